"""--fix converts nothing that another process has open for writing, under
any name of the storage (the image, a loop device over it, what a loop
device lies on, a partition or its whole disk), though it takes no lock:
the reason names the process. A reader is no holder, nor are the run's
own descriptors and those it inherited; a parent shell's are."""

import contextlib
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

import loopdev
from sbtest import EMULATOR, PROGRAMS, changed_bytes, main, report_lines
from test_in_use import HAVE_QEMU_NBD, LOOP, Image, wait_gone
from test_stack import PARTS, StackCase

# Opens argv[1] with the flags named in argv[2] and keeps it open, taking
# no lock, as a backup agent or an old virtual machine does.
OPENER = r"""
import os, sys, time
flags = {"r": os.O_RDONLY, "w": os.O_WRONLY, "rw": os.O_RDWR}[sys.argv[2]]
fd = os.open(sys.argv[1], flags)
print("held", flush=True)
time.sleep(600)
"""

WRITER = "Process {pid} \\({comm}\\) has {name} open for writing"


def start_held(stack, program, *args, case=None):
    """Starts program, Python that prints "held" once it holds what args
    name (OPENER, HOLDER, MANY_MOUNTS), or "unavailable: WHY" where it
    cannot (which skips case), and waits for that line; returns the
    process. It is killed when stack closes."""
    p = subprocess.Popen([sys.executable, "-c", program, *args],
                         stdout=subprocess.PIPE, text=True)

    def stop():
        p.kill()
        p.wait()
        p.stdout.close()
    stack.callback(stop)
    line = p.stdout.readline()
    if case is not None and line.startswith("unavailable: "):
        case.skipTest(line.strip())
    assert line == "held\n", f"{args} was not held"
    return p


def hold(stack, program, *args):
    """start_held's process number."""
    return start_held(stack, program, *args).pid


def served_file(case, stack):
    """Starts FUSE_SERVER on a folder of the case's; returns the server
    and its file of 4096 bytes once it is served. When stack closes it is
    unmounted and the server killed."""
    python = fuse_python()
    if python is None or not os.path.exists("/dev/fuse"):
        case.skipTest("no FUSE here, or no fusepy (python3-fusepy)")
    mnt = case.path("fuse")
    os.mkdir(mnt)
    server = subprocess.Popen([python, "-c", FUSE_SERVER, mnt])
    stack.callback(server.wait)
    stack.callback(server.kill)
    stack.callback(subprocess.run, ["umount", "-l", mnt])
    served = os.path.join(mnt, "f")
    deadline = time.monotonic() + 20
    while not os.path.exists(served):
        case.assertLess(time.monotonic(), deadline, "no FUSE mount")
        time.sleep(0.02)
    return server, served


def writer_reason(pid, name, mapped=False, lies=None):
    """The line naming pid's writer of name; lies, where name is not the
    target, is ("beneath" or "over", the target as given)."""
    with open(f"/proc/{pid}/comm") as f:
        comm = f.read().rstrip("\n")
    reason = WRITER.replace("open", "mapped") if mapped else WRITER
    reason = reason.format(pid=pid, comm=re.escape(comm), name=re.escape(name))
    if lies is not None:
        reason += f", which lies {lies[0]} {re.escape(lies[1])}"
    return reason


# Holds argv[2] so that it can be written, in the way argv[1] names, and
# keeps no descriptor of it where /proc/PID/fd would show one.
HOLDER = r"""
import ctypes, mmap, os, sys, threading, time
libc = ctypes.CDLL(None, use_errno=True)
how, path = sys.argv[1], sys.argv[2]
CLONE_FILES, CLONE_NEWNS = 0x400, 0x20000
fd = os.open(path, os.O_RDWR)
if how == "unshare":        # the descriptor opened before the unshare
    assert libc.unshare(CLONE_NEWNS) == 0
elif how.startswith("map"):  # a shared mapping, its descriptor closed
    prot = mmap.PROT_READ | (mmap.PROT_WRITE if how == "map" else 0)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                          ctypes.c_int, ctypes.c_int, ctypes.c_long)
    assert libc.mmap(None, 4096, prot, mmap.MAP_SHARED, fd, 0) != 2**64 - 1
    os.close(fd)
elif how == "own table":    # a thread's copy of the table, the main's closed
    copied = threading.Event()
    def keep():
        assert libc.unshare(CLONE_FILES) == 0
        copied.set()
        time.sleep(600)
    threading.Thread(target=keep, daemon=True).start()
    copied.wait()
    os.close(fd)
elif how == "leader gone":  # the main thread exits, a thread keeps it
    def keep():
        pid = os.getpid()
        while open(f"/proc/{pid}/task/{pid}/stat").read().split()[2] != "Z":
            time.sleep(0.01)
        print("held", flush=True)
        time.sleep(600)
    threading.Thread(target=keep).start()
    libc.pthread_exit(None)
print("held", flush=True)
time.sleep(600)
"""


# Makes many mounts in a mount namespace of its own, then holds /dev/null
# open for writing, as a container host does.
MANY_MOUNTS = r"""
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
MS_BIND = 4096
assert libc.unshare(0x20000) == 0
d = sys.argv[1]  # a private mount: nothing made below it propagates
for i in range(int(sys.argv[2])):
    assert libc.mount(d.encode(), f"{d}/{i}".encode(), None, MS_BIND,
                      None) == 0, ctypes.get_errno()
fd = os.open("/dev/null", os.O_WRONLY)
print("held", flush=True)
time.sleep(600)
"""


class AWriterOfTheImage(Image):
    def test_a_writer_of_any_member_is_refused_and_named(self):
        # (what the writer opens, how, what --fix is given)
        cases = [("the image", "rw", "the image"),
                 ("the image", "w", "the image"),
                 ("a loop device over it", "rw", "the image"),
                 ("the image", "rw", "a loop device over it")]
        for held_what, flags, target in cases:
            with self.subTest(held=held_what, flags=flags, target=target), \
                    contextlib.ExitStack() as stack:
                if "loop" in held_what + target and not LOOP:
                    self.skipTest("no loop device can be attached here")
                dev = (self.attach(stack=stack)
                       if "loop" in held_what + target else None)
                held = dev if held_what != "the image" else self.img
                path = dev if target != "the image" else self.img
                pid = hold(stack, OPENER, held, flags)
                # The target is named as it was given, another member by
                # the path the run opened it by.
                name = held if held == path else os.path.realpath(held)
                lies = (None if held == path else
                        ("over", path) if held == dev else ("beneath", path))
                self.assert_refused(
                    path, writer_reason(pid, name, lies=lies),
                    programs=("forward", "reverse") if path == self.img
                    else ("forward",))
        # The writers gone, it converts.
        self.assert_converts(self.img)

    def test_a_reader_is_no_holder(self):
        with contextlib.ExitStack() as stack:
            hold(stack, OPENER, self.img, "r")
            if LOOP:
                hold(stack, OPENER, self.attach(stack=stack), "r")
            self.assert_converts(self.img)

    def test_qemu_nbd_without_locks_is_refused(self):
        if not HAVE_QEMU_NBD:
            self.skipTest("qemu-nbd is not installed")
        pidfile = self.path("nbd.pid")
        subprocess.run(["qemu-nbd", "--fork", "--pid-file", pidfile,
                        "-k", self.path("nbd.sock"), "--image-opts",
                        "driver=raw,file.driver=file,file.locking=off,"
                        f"file.filename={self.img}"], check=True, timeout=30)
        with open(pidfile) as f:
            pid = int(f.read())
        self.addCleanup(wait_gone, pid)
        self.addCleanup(os.kill, pid, signal.SIGTERM)
        self.assert_refused(self.img, writer_reason(pid, self.img))

    def test_only_a_parent_shells_descriptor_holds_it(self):
        program = [*EMULATOR, PROGRAMS["forward"]]
        # The run's own descriptor, inherited from the shell that became
        # it, read-only and read-write: not a holder.
        for redirect in ("3<", "3<>"):
            with self.subTest(redirect=redirect):
                p = subprocess.run(
                    ["bash", "-c", f'exec "$@" {redirect}"${{@: -1}}"', "sh",
                     *program, "--fix", self.img],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertEqual(changed_bytes(self.orig, self.img),
                                 self.converted())
                subprocess.run([*EMULATOR, PROGRAMS["reverse"], "--fix",
                                self.img], check=True, capture_output=True)
        # A shell that holds it open for writing and starts the run, as
        # its parent (the run is not its last command, which it would
        # become).
        p = subprocess.run(
            ["bash", "-c", 'exec 3<>"$1"; shift; echo $$; "$@"; exit $?', "sh",
             self.img, *program, "--fix", self.img],
            capture_output=True, text=True, timeout=60)
        shell, out = p.stdout.split("\n", 1)
        self.assertEqual((p.returncode, out), (1, f"Can't open {self.img}\n"))
        self.assertRegex(p.stderr, "^" + WRITER.format(
            pid=shell, comm="bash", name=re.escape(self.img)) + "\n$")
        self.assertEqual(changed_bytes(self.orig, self.img), {})


class WritersTheKernelStillLets(Image):
    """A writer that no descriptor of the process's own table shows, or
    one opened through a mount it no longer sees."""

    def test_each_is_refused_and_named(self):
        # (how it is held, what: the image or a loop device over it)
        cases = [("unshare", "loop"), ("map", "image"), ("map", "loop"),
                 ("map-read", "image"), ("own table", "image"),
                 ("leader gone", "image")]
        for how, what in cases:
            with self.subTest(how=how, what=what), \
                    contextlib.ExitStack() as stack:
                held = self.img if what == "image" else \
                    self.attach(stack=stack)
                pid = hold(stack, HOLDER, how, held)
                self.assert_refused(self.img, writer_reason(
                    pid, held if held == self.img else os.path.realpath(held),
                    mapped=how.startswith("map"),
                    lies=None if held == self.img else ("over", self.img)),
                    programs=("forward",))
        self.assert_converts(self.img)

    def test_a_mount_gone_or_nodev_hides_no_writer(self):
        with contextlib.ExitStack() as stack:
            # Opened through a bind mount, which is then lazily unmounted.
            bind = self.path("bind")
            os.mkdir(bind)
            subprocess.run(["mount", "--bind", self.dir, bind], check=True)
            stack.callback(subprocess.run, ["umount", "-l", bind])
            pid = hold(stack, OPENER, os.path.join(bind, "fs.img"), "rw")
            subprocess.run(["umount", "-l", bind], check=True)
            self.assert_refused(self.img, writer_reason(pid, self.img),
                                programs=("forward",))
        with contextlib.ExitStack() as stack:
            # A node of a loop device over the image, opened before its
            # mount became nodev, which is checked at open only.
            dev = self.attach(stack=stack)
            nodes = self.path("nodes")
            os.mkdir(nodes)
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", nodes],
                           check=True)
            stack.callback(subprocess.run, ["umount", "-l", nodes])
            node = os.path.join(nodes, "node")
            os.mknod(node, 0o600 | stat.S_IFBLK, os.stat(dev).st_rdev)
            pid = hold(stack, OPENER, node, "rw")
            subprocess.run(["mount", "-o", "remount,nodev", nodes],
                           check=True)
            self.assert_refused(self.img, writer_reason(
                pid, os.path.realpath(dev), lies=("over", self.img)),
                programs=("forward",))
        self.assert_converts(self.img)


# A FUSE server of one file, f, that answers every read and write, and
# is asked again each time the file is looked up or stat'ed.
FUSE_SERVER = r"""
import errno, stat, sys, fusepy
class One(fusepy.Operations):
    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        if path == "/f":
            return dict(st_mode=stat.S_IFREG | 0o666, st_nlink=1, st_size=4096)
        raise fusepy.FuseOSError(errno.ENOENT)
    def readdir(self, path, fh):
        return [".", "..", "f"]
    def open(self, path, flags):
        return 0
    def read(self, path, size, offset, fh):
        return bytes(size)
    def write(self, path, data, offset, fh):
        return len(data)
fusepy.FUSE(One(), sys.argv[1], foreground=True, allow_other=True,
            attr_timeout=0, entry_timeout=0)
"""

# Opens argv[1] for writing, then, once told (a line on standard input),
# adds it to an epoll: the kernel asks the FUSE server, and the epoll's
# lock is held until it answers.
EPOLL_WAITER = r"""
import os, select, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
print("opened", flush=True)
sys.stdin.readline()
epoll = select.epoll()
epoll.register(fd, select.EPOLLIN)
time.sleep(600)
"""


def fuse_python():
    """A python that has fusepy, or None."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.access(python, os.X_OK) and subprocess.run(
                [python, "-c", "import fusepy"],
                capture_output=True).returncode == 0:
            return python
    return None


class AStoppedFuseServer(Image):
    """A stranger's FUSE server stopped, with what it serves in use: no
    --fix waits on it."""

    def stop(self, stack, server):
        """Stops the server; the first thing done when stack closes is to
        let it go on, so that nothing waits on it any more."""
        os.kill(server.pid, signal.SIGSTOP)
        stack.callback(os.kill, server.pid, signal.SIGCONT)
        self.wait_stopped(server.pid)

    def fix(self, server, *command):
        """Runs --fix of the image, after command where one is given;
        returns (status, stdout, stderr), or fails where it waits."""
        env = dict(os.environ)
        # LeakSanitizer stops every thread, and one may wait on the server.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        fix = subprocess.Popen([*command, *EMULATOR, PROGRAMS["forward"],
                                "--fix", self.img], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env)
        try:
            out, err = fix.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            os.kill(server.pid, signal.SIGCONT)
            fix.kill()
            fix.communicate()
            self.fail("--fix waited on the stopped FUSE server")
        return fix.returncode, out, err

    def test_an_epoll_waiting_on_a_stopped_fuse_server(self):
        with contextlib.ExitStack() as stack:
            server, served = served_file(self, stack)
            waiter = subprocess.Popen(
                [sys.executable, "-c", EPOLL_WAITER, served],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            stack.callback(lambda: (waiter.kill(), waiter.wait(),
                                    waiter.stdin.close(), waiter.stdout.close()))
            self.assertEqual(waiter.stdout.readline(), "opened\n")
            self.stop(stack, server)
            waiter.stdin.write("go\n")
            waiter.stdin.flush()
            self.wait_for_fuse(waiter.pid)
            self.assertEqual(self.fix(server), (
                0, report_lines(self.groups, 0xEF53, 0xEF54), ""))
        self.assertEqual(changed_bytes(self.orig, self.img), self.converted())

    def test_a_served_file_mounted_over_a_dev_node_is_no_node(self):
        # A node of /dev looked at for its number is not a node where a
        # served file is mounted over it, and is not waited on.
        if not LOOP:
            self.skipTest("no loop device can be attached on this machine")
        with contextlib.ExitStack() as stack:
            server, served = served_file(self, stack)
            dev = loopdev.attach(self.copy(self.img, "other.img"))
            self.assertIsNotNone(dev, "losetup failed")
            stack.callback(loopdev.detach, dev)
            # A reader of the image: its write lease is not granted, so the
            # loop devices are judged.
            hold(stack, OPENER, self.img, "r")
            # The server is stopped once the served file is mounted over
            # the node, in a mount namespace of the run's own. Its /dev is
            # made private there, not its /, which a chroot's is no mount.
            stack.callback(os.kill, server.pid, signal.SIGCONT)
            status, out, err = self.fix(server,
                "unshare", "-m", "--propagation", "unchanged", "sh", "-c",
                'mount --make-rprivate /dev && mount --bind "$1" "$2" && '
                'kill -STOP "$3" && shift 3 && exec "$@"', "sh", served, dev,
                str(server.pid))
            # Its node covered, the loop device cannot be asked; nor has it
            # another node to be named by.
            self.assertEqual((status, out, err), (
                1, f"Can't open {self.img}\n",
                f"Loop device 7:{os.minor(os.stat(dev).st_rdev)} cannot be "
                "judged: what it lies on is unknown\n"))
            self.wait_stopped(server.pid)
        self.assertEqual(changed_bytes(self.orig, self.img), {})

    def wait_stopped(self, pid):
        """Waits until every thread of process pid has stopped."""
        deadline = time.monotonic() + 20
        while True:
            states = set()
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    states.add(f.read().rsplit(")", 1)[1].split()[0])
            if states == {"T"}:
                return
            self.assertLess(time.monotonic(), deadline, "not stopped")
            time.sleep(0.01)

    def wait_for_fuse(self, pid):
        """Waits until process pid has its epoll and is blocked on its FUSE
        request."""
        deadline = time.monotonic() + 20
        while True:
            fd = f"/proc/{pid}/fd"
            with open(f"/proc/{pid}/wchan") as f:
                if f.read() == "request_wait_answer" and any(
                        os.readlink(f"{fd}/{n}") == "anon_inode:[eventpoll]"
                        for n in os.listdir(fd)):
                    return
            self.assertLess(time.monotonic(), deadline, "no FUSE request")
            time.sleep(0.05)


class NoStrangerRefusesIt(Image):
    def test_a_namespace_of_many_mounts_with_a_writer_of_its_own(self):
        # A tmpfs of the test's own, private, so that the mounts the
        # holder makes in its namespace stay there, even where / is
        # shared or, as in a chroot, no mount of its own.
        folder = self.path("bound")
        os.mkdir(folder)
        loopdev.mount(self, "none", folder, "-t", "tmpfs")
        self.addCleanup(subprocess.run, ["umount", folder], check=True)
        subprocess.run(["mount", "--make-private", folder], check=True)
        for i in range(17000):
            os.mkdir(os.path.join(folder, str(i)))
        with contextlib.ExitStack() as stack:
            hold(stack, MANY_MOUNTS, folder, "17000")
            self.assert_converts(self.img)

    def test_a_mapping_of_a_path_longer_than_a_page(self):
        # /proc/PID/maps gives the whole path, 9 KiB of it: no call takes a
        # path that long, so the folders are made and entered one by one.
        deep = r"""
import mmap, os, sys, time
os.chdir(sys.argv[1])
for _ in range(36):
    os.mkdir("d" * 250)
    os.chdir("d" * 250)
with open("f", "wb") as f:
    f.write(bytes(4096))
fd = os.open("f", os.O_RDWR)
m = mmap.mmap(fd, 4096, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
print("held", flush=True)
time.sleep(600)
"""
        with contextlib.ExitStack() as stack:
            pid = hold(stack, deep, self.dir)
            with open(f"/proc/{pid}/maps") as f:
                self.assertGreater(max(len(line) for line in f), 9000)
            self.assert_converts(self.img)

    def test_a_same_inode_file_of_another_btrfs_subvolume(self):
        if not os.path.exists("/sbin/mkfs.btrfs") and \
                not shutil.which("mkfs.btrfs"):
            self.skipTest("mkfs.btrfs is not installed (btrfs-progs)")
        with open("/proc/filesystems") as f:
            if "btrfs" not in f.read():
                self.skipTest("the kernel has no btrfs")
        fs = self.path("btrfs.img")
        with open(fs, "wb") as f:
            f.truncate(256 << 20)
        subprocess.run(["mkfs.btrfs", "-q", fs], check=True,
                       capture_output=True)
        mnt = self.path("btrfs")
        os.mkdir(mnt)
        dev = self.attach_file(fs)
        loopdev.mount(self, dev, mnt)
        self.addCleanup(subprocess.run, ["umount", mnt], check=True)
        for sub in ("A", "B"):
            subprocess.run(["btrfs", "-q", "subvolume", "create",
                            os.path.join(mnt, sub)], check=True)
        img = os.path.join(mnt, "A", "fs.img")
        shutil.copyfile(self.orig, img)
        other = os.path.join(mnt, "B", "other")
        open(other, "wb").close()
        self.assertEqual(os.stat(img).st_ino, os.stat(other).st_ino)
        with contextlib.ExitStack() as stack:
            hold(stack, OPENER, other, "rw")
            self.assertEqual(
                run_fix(img)[:2],
                (0, report_lines(self.groups, 0xEF53, 0xEF54)))
        self.assertEqual(changed_bytes(self.orig, img), self.converted())

    def attach_file(self, path):
        dev = loopdev.attach(path)
        self.assertIsNotNone(dev, "losetup failed")
        self.addCleanup(loopdev.detach, dev)
        return dev


def run_fix(path):
    p = subprocess.run([*EMULATOR, PROGRAMS["forward"], "--fix", path],
                       capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


class AWriterOfAPartition(StackCase):
    def test_a_writer_of_the_partition_or_its_disk_is_refused(self):
        disk, orig = self.partitioned_disk()
        dev, (p1, p2) = self.partitioned_loop(disk)
        for held in (p1, dev, disk):
            with self.subTest(held=held), contextlib.ExitStack() as stack:
                pid = hold(stack, OPENER, held, "rw")
                status, out, err = self.run_fix(p1)
                self.assertEqual((status, out), (1, f"Can't open {p1}\n"))
                self.assertRegex(err, "^" + writer_reason(
                    pid, held if held == p1 else os.path.realpath(held),
                    lies=None if held == p1 else ("beneath", p1)) + "\n$")
                self.assertEqual(changed_bytes(orig, disk), {})
        # A writer of the other partition shares no byte of it.
        with contextlib.ExitStack() as stack:
            hold(stack, OPENER, p2, "rw")
            status, out, err = self.run_fix(p1)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out.count("-> 0xef54 (fixed)"),
                             len(out.splitlines()))
        start, size = PARTS[0]
        changed = changed_bytes(orig, disk)
        self.assertTrue(changed)
        self.assertTrue(all(start <= at < start + size for at in changed))

    def run_fix(self, path):
        p = subprocess.run([*EMULATOR, PROGRAMS["forward"], "--fix", path],
                           capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout, p.stderr


if __name__ == "__main__":
    main()
