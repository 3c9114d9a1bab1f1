"""No reader elsewhere on the machine makes a run wait, or refuses it for
what it cannot know: a reader on a filesystem that was shut down, an
address space whose lock is contended, a lease that is not let go (a
run waits 1.5 s for it, then says so), a loop device over a file whose
FUSE server is stopped. A /proc that is no proc filesystem refuses a
--fix that must read it, and what lies there is never opened; a loop node of /dev that the kernel
has no device for is not made into one. Every case ends within seconds."""

import contextlib
import errno
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import loopdev
from sbtest import EMULATOR, PROGRAMS, changed_bytes, main, report_lines
from test_in_use import LOOP, Image
from test_writers import OPENER, hold, served_file

# How long a run may take, and how long it is let run before it is killed.
QUICK = 10
PATIENCE = 20

LEASE = "Another program held a lease on {} for 1.5 s"
NOT_PROC = "/proc is not a proc filesystem"


def run_timed(case, prog, *args, wrap=(), release=None):
    """Runs prog; returns (status, stdout, stderr). Fails where the run
    takes QUICK seconds or more; one still running after PATIENCE seconds
    is killed, and where it waits on even then, release is called (what
    lets it go on, such as a stopped server continued)."""
    env = dict(os.environ)
    # LeakSanitizer stops every thread and reads /proc/self/task, which
    # may be neither possible nor there.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    start = time.monotonic()
    p = subprocess.Popen([*wrap, *EMULATOR, PROGRAMS[prog], *args],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env)
    try:
        out, err = p.communicate(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        out = None
    if out is None:
        p.kill()
        try:
            p.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            if release is not None:
                release()
            p.communicate(timeout=PATIENCE)
        case.fail(f"{prog} {' '.join(args)} was still running after "
                  f"{PATIENCE} s")
    elapsed = time.monotonic() - start
    case.assertLess(elapsed, QUICK, f"{prog} {' '.join(args)} took "
                    f"{elapsed:.1f} s")
    return p.returncode, out, err


def task_state(pid, tid):
    """The state letter of thread tid of process pid (R, S, D, T...)."""
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def wait_for(case, what, predicate, seconds=20):
    deadline = time.monotonic() + seconds
    while not predicate():
        case.assertLess(time.monotonic(), deadline, what)
        time.sleep(0.02)


def stop_server(case, stack, server):
    """Stops the server until stack closes, the first thing done then."""
    os.kill(server.pid, signal.SIGSTOP)
    stack.callback(os.kill, server.pid, signal.SIGCONT)
    wait_for(case, "the server did not stop", lambda: all(
        task_state(server.pid, tid) == "T"
        for tid in os.listdir(f"/proc/{server.pid}/task")))


class StallCase(Image):
    def attach_loop(self, image, stack):
        """A loop device of the test's own over image, detached when stack
        closes."""
        if not LOOP:
            self.skipTest("no loop device can be attached on this machine")
        dev = loopdev.attach(image)
        self.assertIsNotNone(dev, "losetup failed")
        stack.callback(loopdev.detach, dev)
        return dev

    def mount_tmpfs(self, name, stack):
        mnt = self.path(name)
        os.mkdir(mnt)
        loopdev.mount(self, "none", mnt, "-t", "tmpfs")
        stack.callback(subprocess.run, ["umount", mnt], check=True)
        return mnt

    def restore(self, image):
        """Puts the original back where a case left image otherwise, so
        that the next case starts from it."""
        if changed_bytes(self.orig, image):
            subprocess.run(["cp", "--sparse=always", self.orig, image],
                           check=True)

    def assert_converts(self, target, image, **how):
        """--fix of target converts image, a copy of the original, within
        QUICK seconds."""
        self.assertEqual(run_timed(self, "forward", "--fix", target, **how),
                         (0, report_lines(self.groups, 0xEF53, 0xEF54), ""))
        self.assertEqual(changed_bytes(self.orig, image), self.converted())


# Opens argv[1] read-only and by O_PATH and keeps both.
TWO_READERS = r"""
import os, sys, time
fds = os.open(sys.argv[1], os.O_RDONLY), os.open(sys.argv[1], os.O_PATH)
print("held", flush=True)
time.sleep(600)
"""


class AShutDownFilesystem(StallCase):
    def test_its_readers_refuse_nothing(self):
        if shutil.which("mkfs.xfs") is None or shutil.which("xfs_io") is None:
            self.skipTest("mkfs.xfs or xfs_io is not installed (xfsprogs)")
        xfs = self.path("xfs.img")
        with open(xfs, "wb") as f:
            f.truncate(512 << 20)
        p = subprocess.run(["mkfs.xfs", "-q", xfs], capture_output=True,
                           text=True)
        if p.returncode != 0:
            self.skipTest("mkfs.xfs failed: " + p.stderr.strip())
        with contextlib.ExitStack() as stack:
            dev = self.attach_loop(xfs, stack)
            mnt = self.path("xfs")
            os.mkdir(mnt)
            p = subprocess.run(["mount", "-t", "xfs", dev, mnt],
                               capture_output=True, text=True)
            if p.returncode != 0:
                self.skipTest("XFS cannot be mounted here: "
                              + p.stderr.strip())
            stack.callback(subprocess.run, ["umount", mnt], check=True)
            read = os.path.join(mnt, "f")
            with open(read, "wb") as f:
                f.write(b"x" * 4096)
            pid = hold(stack, TWO_READERS, read)
            subprocess.run(["xfs_io", "-x", "-c", "shutdown", mnt], check=True)
            # Nothing of the file can be asked any more, by its name or
            # through either of the reader's descriptors.
            def unaskable(path):
                try:
                    os.stat(path)
                except OSError as e:
                    return e.errno == errno.EIO
                return False
            self.assertTrue(unaskable(read))
            self.assertEqual(sum(unaskable(f"/proc/{pid}/fd/{fd}")
                                 for fd in os.listdir(f"/proc/{pid}/fd")), 2)
            other = self.copy(self.orig, "other.img")
            # (what --fix is given, the image it converts)
            cases = [("an image file", self.img),
                     ("a loop device over another image",
                      self.attach_loop(other, stack))]
            for what, target in cases:
                with self.subTest(what):
                    image = self.img if target == self.img else other
                    self.assert_converts(target, image)


# Maps, MAP_SHARED and PROT_READ, the first page of argv[1] (a served
# file) and of argv[2], and prints both addresses and the ids of two
# threads. Told (a line on standard input), the first thread reads the
# served page through /proc/self/mem: the fault waits on the server,
# holding the address space's lock for reading. Told again, the second
# calls mmap(), which queues for it for writing: from then on every
# other reader of the lock waits too.
CONTENDER = r"""
import ctypes, mmap, os, sys, threading, time
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                      ctypes.c_int, ctypes.c_int, ctypes.c_long)
def share(path):
    fd = os.open(path, os.O_RDONLY)
    addr = libc.mmap(None, 4096, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
    assert addr != 2**64 - 1, ctypes.get_errno()
    return addr
served, other = share(sys.argv[1]), share(sys.argv[2])
mem = os.open("/proc/self/mem", os.O_RDONLY)
told = threading.Event(), threading.Event()
def fault():
    told[0].wait()
    os.pread(mem, 1, served)
def queue():
    told[1].wait()
    libc.mmap(None, 4096, mmap.PROT_READ,
              mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
threads = [threading.Thread(target=f, daemon=True) for f in (fault, queue)]
for t in threads:
    t.start()
print(f"{served:x} {other:x}", *(t.native_id for t in threads), flush=True)
for event in told:
    sys.stdin.readline()
    event.set()
time.sleep(600)
"""


class AContendedAddressSpace(StallCase):
    def test_no_lookup_waits_on_it(self):
        with contextlib.ExitStack() as stack:
            server, served = served_file(self, stack)
            # The unrelated file, and an image of the same inode number,
            # each on a tmpfs of its own, where the first file made is
            # numbered alike.
            other = os.path.join(self.mount_tmpfs("t1", stack), "other")
            with open(other, "wb") as f:
                f.write(b"x" * 4096)
            twin = os.path.join(self.mount_tmpfs("t2", stack), "fs.img")
            subprocess.run(["cp", "--sparse=always", self.orig, twin],
                           check=True)
            under = self.copy(self.orig, "under.img")
            dev = self.attach_loop(under, stack)
            p = subprocess.Popen([sys.executable, "-c", CONTENDER, served,
                                  other], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
            stack.callback(lambda: (p.kill(), p.wait(), p.stdin.close(),
                                    p.stdout.close()))
            served_at, other_at, faulter, queuer = p.stdout.readline().split()
            with open(f"/proc/{p.pid}/maps") as f:
                ranges = {int(line.split("-")[0], 16): line.split()[0]
                          for line in f}
            # Continued first when the stack closes: the fault ends, the
            # lock is let go, and the process can be killed.
            stop_server(self, stack, server)

            def release():
                os.kill(server.pid, signal.SIGCONT)
            for tid in (faulter, queuer):
                p.stdin.write("go\n")
                p.stdin.flush()
                wait_for(self, f"thread {tid} did not wait",
                         lambda: task_state(p.pid, tid) == "D")
            # Contended: a lookup in map_files waits.
            probe = ["stat", "-L", f"/proc/{p.pid}/map_files/"
                     + ranges[int(other_at, 16)]]
            try:
                subprocess.run(probe, capture_output=True, timeout=2)
                self.skipTest("a lookup in /proc/PID/map_files does not "
                              "wait on a contended lock on this kernel")
            except subprocess.TimeoutExpired:
                pass
            # (what --fix is given, the image it converts)
            cases = [("a loop device over another image", dev, under),
                     ("an image of the inode number of the unrelated mapping",
                      twin, twin)]
            for what, target, image in cases:
                with self.subTest(what):
                    if target == twin and \
                            os.stat(twin).st_ino != os.stat(other).st_ino:
                        self.skipTest("no image of that inode number could "
                                      "be made")
                    self.assertEqual(
                        [task_state(p.pid, t) for t in (faulter, queuer)],
                        ["D", "D"], "the lock is no longer contended")
                    self.assert_converts(target, image, release=release)


# Opens argv[1] read-only and takes a read lease on it. "keep": the
# signal that tells it to let go (SIGIO) is caught and does nothing, so
# the kernel waits its lease-break-time; "let go": it lets go at once.
LEASE_HOLDER = r"""
import fcntl, os, signal, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
def let_go(*_):
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
signal.signal(signal.SIGIO, let_go if sys.argv[2] == "let go"
              else lambda *_: None)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
print("held", flush=True)
while True:
    time.sleep(600)
"""


def leased(path):
    """True iff /proc/locks shows a lease on the file at path."""
    st = os.stat(path)
    inode = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks") as f:
        return any(line.split()[1] == "LEASE" and line.split()[5] == inode
                   for line in f)


class ALease(StallCase):
    def test_a_lease_is_waited_for_briefly(self):
        # (the holder, the mode, what the run gives: status, stdout, stderr)
        refused = (1, f"Can't open {self.img}\n",
                   LEASE.format(self.img) + "\n")
        cases = [("keep", [], refused),
                 ("keep", ["--fix"], refused),
                 ("let go", [], (0, report_lines(self.groups, 0xEF53), "")),
                 ("let go", ["--fix"],
                  (0, report_lines(self.groups, 0xEF53, 0xEF54), ""))]
        for holder, mode, result in cases:
            with self.subTest(holder=holder, mode=mode), \
                    contextlib.ExitStack() as stack:
                stack.callback(self.restore, self.img)
                hold(stack, LEASE_HOLDER, self.img, holder)
                self.assertTrue(leased(self.img), "no lease was taken")
                self.assertEqual(run_timed(self, "forward", *mode, self.img),
                                 result)
                converted = result[0] == 0 and mode == ["--fix"]
                self.assertEqual(changed_bytes(self.orig, self.img),
                                 self.converted() if converted else {})
                if holder == "let go":
                    self.assertFalse(leased(self.img), "the lease was kept")


# In a mount namespace of its own: a tmpfs on /proc, with a FIFO where
# /proc/self/fd/3 would be, and a reader of it (which waits for a writer,
# then writes "opened" to $1); prints the reader's pid.
PROC_ON_TMPFS = r"""
mount -t tmpfs none /proc && mkdir -p /proc/self/fd &&
  mkfifo /proc/self/fd/3 || exit 1
"$2" -c 'import os, sys
os.open("/proc/self/fd/3", os.O_RDONLY)
with open(sys.argv[1], "w") as f:
    f.write("opened")' "$1" &
echo $!
exec sleep 600
"""


class NoProcFilesystem(StallCase):
    def test_a_tmpfs_on_proc_refuses_fix_and_nothing_there_is_opened(self):
        if os.environ.get("SBFLIP_SANITIZE") == "ON":
            self.skipTest("a sanitizer's runtime reads /proc/self and says "
                          "so on standard error where it cannot")
        if subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no private mount namespace here")
        # A --fix that must look at the processes (another program reads
        # the image, so its write lease is not granted) is refused; one
        # that nothing else has open is answered by its leases alone, and
        # reads nothing of /proc; a report reopens the name.
        cases = [(["--fix"], True,
                  (1, f"Can't open {self.img}\n", NOT_PROC + "\n"), False),
                 (["--fix"], False,
                  (0, report_lines(self.groups, 0xEF53, 0xEF54), ""), True),
                 ([], False, (0, report_lines(self.groups, 0xEF53), ""), False)]
        for mode, read, result, converted in cases:
            with self.subTest(mode=mode, read=read), \
                    contextlib.ExitStack() as stack:
                if read:
                    hold(stack, OPENER, self.img, "r")
                inside, waiting, marker = self.proc_on_tmpfs(stack)
                got = run_timed(self, "forward", *mode, self.img, wrap=[
                    "nsenter", "-t", str(inside), "-m", "-r", "-w"])
                # The reader still waits: nobody opened the FIFO.
                opened = os.path.exists(marker) or not waiting()
                self.assertEqual((*got, opened), (*result, False))
                self.assertEqual(changed_bytes(self.orig, self.img),
                                 self.converted() if converted else {})
                if converted:
                    self.assertEqual(run_timed(self, "reverse", "--fix",
                                               self.img)[0], 0)

    def proc_on_tmpfs(self, stack):
        """Starts PROC_ON_TMPFS; returns the pid of a process in its
        namespace, a function that tells whether its reader still waits
        on the FIFO, and the file the reader makes once it is opened.
        Everything it started is killed when stack closes."""
        marker = self.path("opened")
        if os.path.exists(marker):
            os.unlink(marker)
        inside = subprocess.Popen(
            ["unshare", "-m", "--propagation", "slave", "sh", "-c",
             PROC_ON_TMPFS, "sh", marker, sys.executable],
            stdout=subprocess.PIPE, text=True, start_new_session=True)

        def stop():
            os.killpg(inside.pid, signal.SIGKILL)
            inside.wait()
            inside.stdout.close()
        stack.callback(stop)
        reader = inside.stdout.readline().strip()
        self.assertTrue(reader.isdigit(), "no reader was started")

        def waiting():
            try:
                with open(f"/proc/{reader}/wchan") as f:
                    return f.read() in ("wait_for_partner", "fifo_open")
            except FileNotFoundError:
                return False
        wait_for(self, "the reader does not wait on the FIFO", waiting)
        return inside.pid, waiting, marker


LOOP_CTL_REMOVE = 0x4C81


def loop_minor(index):
    """The minor number of loop device index: with max_part, each device
    has that many minors after its own."""
    try:
        with open("/sys/module/loop/parameters/max_part") as f:
            max_part = int(f.read())
    except (OSError, ValueError):
        max_part = 0
    return index << (max_part.bit_length() if max_part > 0 else 0)


def loop_devices():
    """The loop devices the kernel has, by number: each has its folder in
    /sys/block, bound or not (what losetup -a lists is among them, and
    asking it would wait on a stopped server beneath one)."""
    return {int(m[1]) for name in os.listdir("/sys/block")
            if (m := re.fullmatch(r"loop(\d+)", name))}


class AStrayLoopNode(StallCase):
    def test_opening_no_node_makes_a_device(self):
        if subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no private mount namespace here")
        if not os.path.exists("/dev/loop-control"):
            self.skipTest("no loop driver here")
        taken = loop_devices()
        index = next(i for i in range(200, 1 << 20)
                     if i not in taken and
                     not os.path.exists(f"/dev/loop{i}"))
        made = f"/sys/block/loop{index}"

        def remove():
            # Made by the run: removed, so the machine is left as found.
            if os.path.exists(made):
                fd = os.open("/dev/loop-control", os.O_RDWR)
                try:
                    fcntl.ioctl(fd, LOOP_CTL_REMOVE, index)
                finally:
                    os.close(fd)
        self.addCleanup(remove)
        # A /dev of its own: /dev/null, and a node of that device alone.
        wrap = ["unshare", "-m", "--propagation", "slave", "sh", "-c",
                "mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && "
                f"mknod /dev/loop{index} b 7 {loop_minor(index)} && "
                'exec "$@"', "sh"]
        status, out, err = run_timed(self, "forward", "--fix", self.img,
                                     wrap=wrap)
        self.assertFalse(os.path.exists(made),
                         f"the run made loop{index}: {err!r}")
        # Whatever it made of the node, it converted or wrote nothing.
        self.assertIn(status, (0, 1), err)
        self.assertEqual(changed_bytes(self.orig, self.img),
                         self.converted() if status == 0 else {})


class AStoppedServerUnderALoopDevice(StallCase):
    def test_an_unrelated_image_converts(self):
        with contextlib.ExitStack() as stack:
            server, served = served_file(self, stack)
            self.attach_loop(served, stack)
            stop_server(self, stack, server)
            self.assert_converts(self.img, self.img, release=(
                lambda: os.kill(server.pid, signal.SIGCONT)))


if __name__ == "__main__":
    main()
