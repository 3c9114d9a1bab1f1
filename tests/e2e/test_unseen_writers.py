"""--fix converts nothing that the kernel counts as open for writing, also
where no look at /proc can find the writer: a descriptor that hops from
process to process faster than a scan of them, a file registered with an
io_uring whose own descriptor was closed, a descriptor in flight in a
socket that nobody has received. A writer that /proc shows is named; one
it does not show is said to be there. A reader holds nothing."""

import contextlib
import os
import re
import signal
import subprocess
import sys

from sbtest import main, report_lines, run, changed_bytes
from test_in_use import Image
from test_writers import OPENER, WRITER, start_held

UNSEEN = "{name} is open for writing, by something no process shows"

# Opens argv[1] read-write, then keeps it open in a chain of processes:
# every millisecond the one that has it forks a child, which inherits it,
# and exits. At every instant one process of the chain has it open, and
# for a moment two. The first process reaps the chain (a subreaper, so
# that each exited link comes back to it) and, told SIGTERM, kills the
# chain, its own process group, as one.
HOPPER = r"""
import ctypes, os, signal, sys, time
libc = ctypes.CDLL(None, use_errno=True)
PR_SET_CHILD_SUBREAPER = 36
assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
fd = os.open(sys.argv[1], os.O_RDWR)
# SIGTERM waits until the chain is there to be killed.
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])
chain = os.fork()
if chain == 0:
    os.setpgid(0, 0)
    while True:
        time.sleep(0.001)
        if os.fork() > 0:
            os._exit(0)
try:
    os.setpgid(chain, chain)
except OSError:
    pass  # the first link set it, and has gone on
os.close(fd)
signal.signal(signal.SIGTERM, lambda *_: os.killpg(chain, signal.SIGKILL))
signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTERM])
print("held", flush=True)
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
"""

# Opens argv[1] read-write, registers it with a new io_uring
# (IORING_REGISTER_FILES) and closes its own descriptor: the ring alone
# has it. Says "unavailable: WHY" where no ring can be set up.
RING = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
# io_uring_setup and io_uring_register, numbered alike on every
# architecture but alpha.
SETUP, REGISTER = 425, 427
IORING_REGISTER_FILES = 2
try:
    with open("/proc/sys/kernel/io_uring_disabled") as f:
        if f.read().strip() == "2":
            print("unavailable: kernel.io_uring_disabled is 2", flush=True)
            sys.exit(0)
except FileNotFoundError:
    pass
fd = os.open(sys.argv[1], os.O_RDWR)
params = ctypes.create_string_buffer(120)  # struct io_uring_params
ring = libc.syscall(SETUP, ctypes.c_uint(4), params)
if ring < 0:
    print("unavailable: io_uring_setup: " + os.strerror(ctypes.get_errno()),
          flush=True)
    sys.exit(0)
files = (ctypes.c_int * 1)(fd)
if libc.syscall(REGISTER, ctypes.c_int(ring),
                ctypes.c_uint(IORING_REGISTER_FILES), files,
                ctypes.c_uint(1)) != 0:
    print("unavailable: io_uring_register: " + os.strerror(ctypes.get_errno()),
          flush=True)
    sys.exit(0)
os.close(fd)
print("held", flush=True)
time.sleep(600)
"""

# Opens argv[1] read-write, sends the descriptor (SCM_RIGHTS) on one end of
# a socket pair and closes it; nobody ever receives it. Both ends stay
# open, so it stays in flight.
IN_FLIGHT = r"""
import array, os, socket, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
a.sendmsg([b"x"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                    array.array("i", [fd]))])
os.close(fd)
print("held", flush=True)
time.sleep(600)
"""


def comm_of(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().rstrip("\n")


class WritersNoScanSees(Image):
    """The image is given by the name it has in the test's folder, as a
    user in that folder gives it: a reason names it so."""

    NAME = "fs.img"

    def fix(self, prog="forward"):
        return run(prog, "--fix", self.NAME, cwd=self.dir, timeout=20)

    def assert_unchanged(self):
        self.assertEqual(changed_bytes(self.orig, self.img), {})

    def restore(self):
        """Puts the original back where a case failed to leave it, so that
        the next case starts from it."""
        if changed_bytes(self.orig, self.img):
            subprocess.run(["cp", "--sparse=always", self.orig, self.img],
                           check=True)

    def test_each_holder_is_refused_as_the_kernel_counts_it(self):
        # (what holds it, the holder's program and flags, the reason as a
        # pattern made of the holder's process, or None where it converts)
        def writer(p):
            return "^" + WRITER.format(pid=p.pid, comm=re.escape(comm_of(
                p.pid)), name=re.escape(self.NAME)) + "\n$"

        def unseen(p):
            return "^" + re.escape(UNSEEN.format(name=self.NAME)) + "\n$"
        cases = [
            ("a descriptor open read-write", OPENER, ["rw"], writer),
            ("a file registered with an io_uring", RING, [], unseen),
            ("a descriptor in flight in a socket", IN_FLIGHT, [], unseen),
            ("a descriptor open read-only", OPENER, ["r"], None),
            ("nothing", None, [], None),
        ]
        for what, program, flags, reason in cases:
            with self.subTest(what), contextlib.ExitStack() as stack:
                stack.callback(self.restore)
                if program is not None:
                    p = start_held(stack, program, self.img, *flags, case=self)
                status, out, err = self.fix()
                if reason is None:
                    self.assertEqual((status, out, err), (0, report_lines(
                        self.groups, 0xEF53, 0xEF54), ""))
                    self.assertEqual(changed_bytes(self.orig, self.img),
                                     self.converted())
                    # The way back, every byte as mke2fs left it.
                    self.assertEqual(self.fix("reverse"), (0, report_lines(
                        self.groups, 0xEF54, 0xEF53), ""))
                    self.assert_unchanged()
                    continue
                self.assertEqual((status, out),
                                 (1, f"Can't open {self.NAME}\n"))
                self.assertRegex(err, reason(p))
                self.assert_unchanged()

    def test_a_writer_that_hops_from_process_to_process(self):
        with contextlib.ExitStack() as stack:
            hopper = subprocess.Popen([sys.executable, "-c", HOPPER,
                                       self.img], stdout=subprocess.PIPE,
                                      text=True)

            def stop():
                hopper.send_signal(signal.SIGTERM)
                try:
                    hopper.wait(timeout=10)
                finally:
                    hopper.kill()
                    hopper.wait()
                    hopper.stdout.close()
            stack.callback(stop)
            self.assertEqual(hopper.stdout.readline(), "held\n")
            # Every link of the chain is a fork of the first.
            either = "^({}|{})\n$".format(
                WRITER.format(pid=r"\d+", comm=re.escape(comm_of(hopper.pid)),
                              name=re.escape(self.NAME)),
                re.escape(UNSEEN.format(name=self.NAME)))
            for attempt in range(1, 21):
                status, out, err = self.fix()
                self.assertEqual((status, out),
                                 (1, f"Can't open {self.NAME}\n"),
                                 f"run {attempt} of 20: {err!r}")
                self.assertRegex(err, either, f"run {attempt} of 20")
                self.assert_unchanged()


# Maps argv[1] shared and writable, closes its descriptor and keeps the
# mapping, as a program that writes an image through memory does.
MAPPER = r"""
import ctypes, mmap, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                      ctypes.c_int, ctypes.c_int, ctypes.c_long]
fd = os.open(sys.argv[1], os.O_RDWR)
# Python's own mmap keeps a descriptor of its own: the C library's keeps none.
assert libc.mmap(None, 4096, mmap.PROT_READ | mmap.PROT_WRITE,
                 mmap.MAP_SHARED, fd, 0) not in (None, ctypes.c_void_p(-1).value)
os.close(fd)
print("held", flush=True)
time.sleep(600)
"""


class AnOverlay(Image):
    def test_a_mapping_through_the_merged_path_is_refused(self):
        # A mapping of an overlay's file holds the upper layer's file, which
        # no lease on the merged one counts: the processes are looked at.
        with contextlib.ExitStack() as stack:
            dirs = {d: self.path(d) for d in ("lower", "upper", "work",
                                               "merged")}
            for d in dirs.values():
                os.mkdir(d)
            if subprocess.run(
                    ["mount", "-t", "overlay", "overlay", "-o",
                     "lowerdir={lower},upperdir={upper},workdir={work}".format(
                         **dirs), dirs["merged"]]).returncode != 0:
                self.skipTest("no overlayfs here")
            stack.callback(subprocess.run, ["umount", dirs["merged"]])
            img = os.path.join(dirs["merged"], "fs.img")
            subprocess.run(["cp", "--sparse=always", self.orig, img],
                           check=True)
            p = start_held(stack, MAPPER, img)
            status, out, err = run("forward", "--fix", img, timeout=20)
            self.assertEqual((status, out), (1, f"Can't open {img}\n"))
            self.assertRegex(err, "^" + WRITER.replace("open", "mapped").format(
                pid=p.pid, comm=re.escape(comm_of(p.pid)),
                name=re.escape(img)) + "\n$")
            self.assertEqual(changed_bytes(self.orig, img), {})


if __name__ == "__main__":
    main()
