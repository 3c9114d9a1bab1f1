"""--fix converts nothing that another program holds, whichever name of
the storage it is given: a record lock (as QEMU, qemu-nbd and libvirt take
them), a BSD lock still held after a short wait, a loop device that shares
the storage and is mounted, held, or cannot be judged, a read-only device.
Each refusal says why on standard error. It holds what it checked until
it is done, and readers through a loop device see the new copies
afterwards."""

import contextlib
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import loopdev
from sbtest import (EMULATOR, HAVE_STRACE, NOBODY, PROGRAMS, ImageCase,
                    Layout, changed_bytes, main, readable_program,
                    report_lines, run, MAGIC_OFFSET)

HAVE_QEMU_NBD = shutil.which("qemu-nbd") is not None
LOOP = loopdev.loop_devices_work()

# Holds a record lock on argv[1] until killed: "read" takes a shared lock
# on one byte far into the file, "write" an exclusive one on all of it.
POSIX_HOLDER = r"""
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)
if sys.argv[2] == "read":
    fcntl.lockf(fd, fcntl.LOCK_SH, 1, 4096)
else:
    fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""


def wait_gone(pid):
    for _ in range(200):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)


def hold_process(stack, argv):
    """Starts a holder that prints a line once it holds; stops it, and
    whatever it started, when stack closes."""
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True,
                         start_new_session=True)

    def stop():
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        p.stdout.close()
    stack.callback(stop)
    if p.stdout.readline() != "held\n":
        raise AssertionError(f"{argv} did not take its lock")


def hold_flock(mode):
    return lambda case, stack, target: hold_process(
        stack, ["flock", mode, target, "-c", "echo held; exec sleep 600"])


def hold_record_lock(kind):
    return lambda case, stack, target: hold_process(
        stack, [sys.executable, "-c", POSIX_HOLDER, target, kind])


def serve_nbd(*options):
    def start(case, stack, target):
        if not HAVE_QEMU_NBD:
            case.skipTest("qemu-nbd is not installed")
        pidfile = case.path("nbd.pid")
        subprocess.run(["qemu-nbd", "--fork", "--pid-file", pidfile,
                        "-k", case.path("nbd.sock"), "-f", "raw", *options,
                        target], check=True, timeout=30)
        with open(pidfile) as f:
            pid = int(f.read())

        def stop():
            os.kill(pid, signal.SIGTERM)
            wait_gone(pid)
        stack.callback(stop)
    return start


def mount_read_only(case, stack, target):
    """Mounts the target read-only, an image through a loop device of the
    kernel's choosing; read-only, so that the kernel writes nothing of its
    own and the image can be compared byte for byte."""
    if not LOOP:
        case.skipTest("no loop device can be attached on this machine")
    mnt = case.path("mnt-held")
    os.makedirs(mnt, exist_ok=True)
    options = "loop,ro" if target == case.img else "ro"
    loopdev.mount(case, target, mnt, "-t", "ext2", "-o", options)
    stack.callback(subprocess.run, ["umount", mnt], check=True)


def hold_loop_exclusively(case, stack, target):
    """Opens a loop device over the image (the target itself, where it is
    one) with O_EXCL, as a mount or a device mapper table holds it."""
    dev = case.attach(stack=stack) if target == case.img else target
    fd = os.open(dev, os.O_RDONLY | os.O_EXCL)
    stack.callback(os.close, fd)


# What each refusal says on standard error, as patterns: {0} is the path
# the reason names.
MOUNTED = "{0} is mounted: {0} on {1}"
CLAIMED = "{0} is claimed by another program"
LOOP_SHARES = "Loop device /dev/loop\\d+ shares its storage and is "
LOOP_CLAIMED = LOOP_SHARES + "claimed by another program"


def loop_mounted(point):
    """The reason for a loop device over the storage mounted on point."""
    return LOOP_SHARES + "mounted: /dev/loop\\d+ on " + re.escape(point)


LOOP_UNCLAIMABLE = "Loop device {0} shares its storage and cannot be claimed"
UNJUDGED = ("Loop device (/dev/loop\\d+|7:\\d+) cannot be judged: what it lies "
            "on is unknown")
FORBIDDEN = ("Loop device (/dev/loop\\d+) cannot be opened by this user to ask "
             "what it lies on: --fix needs root, or read access to the loop "
             "devices")
BSD_LOCK = "Another program held a BSD lock on {0} for 1.5 s"
RECORD_LOCK = "Another program holds a record lock on {0}"
READ_ONLY = "{0} is a read-only device"

# Each holder, and what --fix says when it holds the image, a loop device
# over the image as the target, and the image under such a target: a
# claim is seen through the loop devices, a lock on what it was taken on.
HOLDERS = [
    ("a read-only mount", mount_read_only, "mount"),
    ("a loop device over it held with O_EXCL", hold_loop_exclusively, "claim"),
    ("flock(1), exclusive", hold_flock("-x"), BSD_LOCK),
    ("flock(1), shared", hold_flock("-s"), BSD_LOCK),
    ("a POSIX read lock on one byte", hold_record_lock("read"), RECORD_LOCK),
    ("a POSIX write lock on the whole file", hold_record_lock("write"),
     RECORD_LOCK),
    ("qemu-nbd serving it read-write", serve_nbd(), RECORD_LOCK),
    ("qemu-nbd serving it read-only", serve_nbd("-r"), RECORD_LOCK),
]


def device_number(name):
    """"MAJ:MIN" of a device as a reason names it: by its node, or so."""
    if not name.startswith("/dev/"):
        return name
    dev = os.stat(name).st_rdev
    return f"{os.major(dev)}:{os.minor(dev)}"


def held_reason(kind, held, target, point):
    """The reason line for a holder of this kind on held, --fix given
    target; a mount's is on point."""
    if kind not in ("mount", "claim"):
        return kind.format(re.escape(os.path.realpath(held)
                                     if not held.startswith("/dev/")
                                     else held))
    own = held == target and target.startswith("/dev/")
    if kind == "mount":
        return (MOUNTED.format(re.escape(target), re.escape(point)) if own
                else loop_mounted(point))
    return CLAIMED.format(re.escape(target)) if own else LOOP_CLAIMED


class Image(ImageCase):
    """A 64 MiB ext2 image with copies in groups 0, 1, 3, 5 and 7, in a
    folder that every user may enter."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.img = self.mke2fs("fs.img", "64M", "-t", "ext2", "-b", "1024")
        self.layout = Layout(self.img)
        self.groups = self.layout.groups()
        self.orig = self.copy(self.img, "orig")

    def converted(self):
        return {p + MAGIC_OFFSET: (0x53, 0x54)
                for p in self.layout.positions()}

    def attach(self, *options, stack=None):
        """A loop device over the image, detached at cleanup (or when stack
        closes)."""
        if not LOOP:
            self.skipTest("no loop device can be attached on this machine")
        dev = loopdev.attach(self.img, *options)
        self.assertIsNotNone(dev, "losetup failed")
        (stack.callback if stack else self.addCleanup)(loopdev.detach, dev)
        return dev

    def assert_refused(self, path, reason, *wrap, groups=None,
                       programs=("forward", "reverse")):
        """--fix of the programs is refused with "Can't open" and the
        reason (a pattern) on standard error; a report and the debug trace
        still work (showing groups, by default the image's); nothing is
        written to the image."""
        groups = self.groups if groups is None else groups
        for prog in programs:
            status, out, err = run(prog, "--fix", path, wrap=wrap)
            self.assertEqual((status, out), (1, f"Can't open {path}\n"), prog)
            self.assertRegex(err, f"^{reason}\n$", prog)
        self.assertEqual(run("forward", path, wrap=wrap),
                         (0, report_lines(groups, 0xEF53), ""))
        status, out, _ = run("forward", "--debug", path, wrap=wrap)
        self.assertEqual((status, out.count("magic number = 0xef53\n")),
                         (0, len(groups)))
        self.assertEqual(changed_bytes(self.orig, self.img), {})

    def assert_converts(self, path, *wrap):
        self.assertEqual(run("forward", "--fix", path, wrap=wrap),
                         (0, report_lines(self.groups, 0xEF53, 0xEF54), ""))
        self.assertEqual(changed_bytes(self.orig, self.img), self.converted())


class HeldByAnotherProgram(Image):
    def test_held_one_way_so_refused_and_unchanged(self):
        targets = ("the image", "a loop device over it",
                   "a loop device over the held image",
                   "the image, held through a loop device over it")
        for (what, hold, kind), target in itertools.product(HOLDERS, targets):
            if what == "flock(1), shared" and target != "the image":
                # Shared or exclusive matters to the lock alone; the wait
                # for it is long.
                continue
            with self.subTest(holder=what, target=target), \
                    contextlib.ExitStack() as stack:
                if target == "a loop device over it":
                    path = held = self.attach(stack=stack)
                    hold(self, stack, held)
                elif target.startswith("the image, held through"):
                    # qemu-nbd locks the device it serves, not the image.
                    held = self.attach(stack=stack)
                    hold(self, stack, held)
                    path = self.img
                else:
                    # Held first: a loop mount would take over a loop
                    # device already attached.
                    held = self.img
                    hold(self, stack, held)
                    path = (self.img if target == "the image"
                            else self.attach(stack=stack))
                # Both programs once; each waits out a BSD lock.
                self.assert_refused(
                    path, held_reason(kind, held, path,
                                      self.path("mnt-held")),
                    programs=("forward", "reverse") if path == self.img
                    else ("forward",))
        # Once let go, it converts.
        self.assert_converts(self.img)

    def test_a_shared_lock_let_go_within_the_wait_is_waited_for(self):
        # As udev holds one for a moment while it probes a device.
        holder = subprocess.Popen(["flock", "-s", self.img, "-c",
                                   "echo held; exec sleep 0.5"],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.assertEqual(holder.stdout.readline(), "held\n")
        start = time.monotonic()
        self.assert_converts(self.img)
        self.assertGreater(time.monotonic() - start, 0.2)

    def test_the_run_holds_what_it_checked_until_it_is_done(self):
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        # A reader keeps the image open, so that the run cannot be its one
        # opener (below): it holds the locks.
        reader = subprocess.Popen(
            [sys.executable, "-c", "import os, sys, time; "
             "fd = os.open(sys.argv[1], os.O_RDONLY); print('held', "
             "flush=True); time.sleep(600)", self.img],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(reader.stdout.close)
        self.addCleanup(reader.wait)
        self.addCleanup(reader.kill)
        self.assertEqual(reader.stdout.readline(), "held\n")
        fix = paused_fix(self, 2)
        # While its first write is held, every lock another asks for is
        # refused: a BSD lock, a POSIX lock and an OFD lock.
        probe = subprocess.run(["flock", "-n", "-s", self.img, "true"])
        self.assertEqual(probe.returncode, 1, "the BSD lock was not held")
        for kind in ("posix", "ofd"):
            with self.subTest(lock=kind):
                p = subprocess.run([sys.executable, "-c", LOCK_ASKER,
                                    self.img, kind], capture_output=True,
                                   text=True)
                self.assertEqual(p.stdout, "refused\n", p.stderr)
        self.assertEqual(fix.communicate()[0],
                         report_lines(self.groups, 0xEF53, 0xEF54))
        self.assertEqual(fix.returncode, 0)

    def test_a_writer_that_asks_in_during_the_run_stops_its_writes(self):
        # A run held up (here at its first write) while another program
        # asks to open the image for writing writes no copy after: the
        # kernel would let that program in once lease-break-time passed. A
        # reader that asks is let in after the run, which goes on.
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        first = report_lines(self.groups[:1], 0xEF53, 0xEF54)
        cases = [
            ("for writing", os.O_RDWR, 1, first + (
                f"Block group {self.groups[1]:3}: magic number = 0xef53\n"
                "Can't write super block\n"),
             "Another program asked to open the image for writing during "
             "the run\n",
             {k: v for k, v in self.converted().items() if k < 2048}),
            ("for reading", os.O_RDONLY, 0,
             report_lines(self.groups, 0xEF53, 0xEF54), "", self.converted()),
        ]
        for what, flags, status, out, err, changed in cases:
            with self.subTest(what):
                fix = paused_fix(self, 1)
                with self.assertRaises(BlockingIOError):
                    os.close(os.open(self.img, flags | os.O_NONBLOCK))
                self.assertEqual(fix.communicate(), (out, err))
                self.assertEqual(fix.returncode, status)
                self.assertEqual(changed_bytes(self.orig, self.img), changed)
                run("reverse", "--fix", self.img)
                self.assertEqual(changed_bytes(self.orig, self.img), {})

    def test_the_one_opener_keeps_every_other_open_waiting(self):
        # Nothing else has the image open: the run holds a write lease, and
        # any other open waits for it to end (one that may not wait fails).
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        fix = paused_fix(self, 2)
        with self.assertRaises(BlockingIOError):
            os.close(os.open(self.img, os.O_RDONLY | os.O_NONBLOCK))
        start = time.monotonic()
        fd = os.open(self.img, os.O_RDONLY)
        try:
            # It got in once the run was done: every copy converted.
            self.assertGreater(time.monotonic() - start, 1)
            self.assertEqual(os.pread(fd, 2, 1024 + MAGIC_OFFSET),
                             b"\x54\xef")
        finally:
            os.close(fd)
        self.assertEqual(fix.communicate()[0],
                         report_lines(self.groups, 0xEF53, 0xEF54))
        self.assertEqual(fix.returncode, 0)


# Asks once for a write lock on the whole of argv[1], POSIX or OFD, and
# says whether it was given.
LOCK_ASKER = r"""
import errno, fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDWR)
cmd = fcntl.F_SETLK if sys.argv[2] == "posix" else fcntl.F_OFD_SETLK
# struct flock: l_type, l_whence, l_start, l_len, l_pid.
lock = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
try:
    fcntl.fcntl(fd, cmd, lock)
    print("given")
except OSError as e:
    print("refused" if e.errno in (errno.EAGAIN, errno.EACCES) else e)
"""


def paused_fix(case, seconds):
    """Starts forward --fix on case.img under strace, which holds its first
    write for the given seconds; returns once the write is held, so that
    every check and claim of the open is behind it."""
    trace = case.path("trace")
    if os.path.exists(trace):
        os.unlink(trace)
    env = dict(os.environ)
    # LeakSanitizer cannot work under ptrace; the other checks still do.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    fix = subprocess.Popen(
        ["strace", "-qq", "-o", trace, "-e", "trace=pwrite64",
         "-e", f"inject=pwrite64:delay_enter={int(seconds * 1e6)}:when=1",
         *EMULATOR, PROGRAMS["forward"], "--fix", case.img],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    case.addCleanup(fix.wait)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if os.path.exists(trace):
            with open(trace) as f:
                if "pwrite64(" in f.read():
                    return fix
        time.sleep(0.05)
    case.fail("the first write was never reached")


class LoopCase(Image):
    """An image and a mount point, where loop devices can be attached."""

    def setUp(self):
        super().setUp()
        if not LOOP:
            self.skipTest("no loop device can be attached on this machine")
        self.mnt = self.path("mnt")
        os.mkdir(self.mnt)

    def mount(self, source, *options):
        loopdev.mount(self, source, self.mnt, *options)
        self.addCleanup(subprocess.run, ["umount", self.mnt], check=True)


class LoopDevicesOverTheImage(LoopCase):
    def test_an_unprivileged_owner_cannot_convert_it_under_a_mount(self):
        # A name with a newline in it: sysfs ends the path with one more.
        named = self.path("fs\nimg")
        os.rename(self.img, named)
        self.img = named
        os.chown(self.img, 65534, 65534)
        cases = [("no loop device over it", False), ("loop-mounted", True)]
        for what, mounted in cases:
            with self.subTest(what):
                own = None
                if mounted:
                    self.mount(self.img, "-o", "loop,ro")
                    own = subprocess.run(
                        ["findmnt", "-n", "-o", "SOURCE", self.mnt],
                        check=True, capture_output=True,
                        text=True).stdout.strip()
                status, out, err = self.fix_as_nobody("forward", own)
                if not mounted:
                    self.assertEqual((status, out, err), (0, report_lines(
                        self.groups, 0xEF53, 0xEF54), ""))
                    self.assertEqual(changed_bytes(self.orig, self.img),
                                     self.converted())
                    self.assertEqual(self.fix_as_nobody("reverse")[0], 0)
                elif self.nobody_may_open(own):
                    self.assertEqual((status, out),
                                     (1, f"Can't open {self.img}\n"))
                    self.assertRegex(err, "^" + LOOP_UNCLAIMABLE.format(
                        re.escape(own)) + ": Permission denied\n$")
                else:
                    # The mount's own loop device, whose node nobody may
                    # open, so that its driver cannot be asked.
                    self.assertEqual((status, out),
                                     (1, f"Can't open {self.img}\n"))
                    self.assertRegex(err, f"^{FORBIDDEN}\n$")
                    self.assertEqual(device_number(err.split()[2]),
                                     device_number(own))
                self.assertEqual(changed_bytes(self.orig, self.img), {})

    # How long a stranger's loop device is waited for: another test's lives
    # for a few seconds.
    STRANGER_WAIT = 30

    def fix_as_nobody(self, prog, own=None):
        """--fix of the image by prog, run as nobody: (status, stdout,
        stderr). Where it is refused first for a loop device attached to
        another file, not the test's, whose node nobody may not open, what
        it would say of the image is not told: the run is tried again until
        that device is gone (another test's, running beside this one), and
        past STRANGER_WAIT the image is put back as it was and the test
        skips."""
        deadline = time.monotonic() + self.STRANGER_WAIT
        while True:
            status, out, err = run(readable_program(prog), "--fix", self.img,
                                   wrap=NOBODY)
            stranger = self.strangers_loop_device(status, err, own)
            if stranger is None:
                return status, out, err
            if time.monotonic() > deadline:
                break
            time.sleep(0.5)
        subprocess.run(["cp", "--sparse=always", self.orig, self.img],
                       check=True)
        self.skipTest(f"loop device {stranger[0]}, attached to "
                      f"{stranger[1]!r} by another program, cannot be judged "
                      f"by nobody, and refuses every run of nobody's first "
                      f"(waited for {self.STRANGER_WAIT} s)")

    def strangers_loop_device(self, status, err, own):
        """(name, backing file) of the loop device another program attached
        that refused the run as one nobody may not judge, or None where the
        run's outcome is its own."""
        if status != 1 or not re.fullmatch(f"({UNJUDGED}|{FORBIDDEN})\n",
                                           err):
            return None
        name = err.split()[2]
        number = device_number(name)
        backing = self.backing_of(number)
        if (backing is None or os.path.realpath(backing) ==
                os.path.realpath(self.img) or
                (own is not None and number == device_number(own)) or
                (name.startswith("/dev/") and self.nobody_may_open(name))):
            return None
        return name, backing

    def test_a_user_without_root_is_told_what_fix_needs(self):
        # nobody's own image, held open by a reader (so that the kernel's
        # lease does not settle it and every loop device is judged), and a
        # loop device of the test's own over another file: until nobody
        # may read that device's node its driver cannot be asked what it
        # lies on, and the run says what it needs.
        os.chown(self.img, 65534, 65534)
        other = self.mke2fs("other.img", "8M", "-t", "ext2")
        dev = loopdev.attach(other)
        self.assertIsNotNone(dev, "losetup failed")
        self.addCleanup(loopdev.detach, dev)
        self.addCleanup(os.chmod, dev, os.stat(dev).st_mode & 0o7777)
        reader = open(self.img, "rb")
        self.addCleanup(reader.close)
        # Closed to others, the node refuses nobody's run: this device's
        # or another's that nobody may not open either, which may come
        # first.
        os.chmod(dev, 0o600)
        self.assertFalse(self.nobody_may_open(dev))
        status, out, err = run(readable_program("forward"), "--fix", self.img,
                               wrap=NOBODY)
        self.assertEqual((status, out), (1, f"Can't open {self.img}\n"))
        self.assertRegex(err, f"^{FORBIDDEN}\n$")
        self.assertFalse(self.nobody_may_open(err.split()[2]))
        self.assertEqual(changed_bytes(self.orig, self.img), {})
        # Readable by others, it is judged, and the run converts unless
        # another's loop device refuses it first.
        os.chmod(dev, 0o604)
        self.assertTrue(self.nobody_may_open(dev))
        self.assertEqual(self.fix_as_nobody("forward", dev), (0, report_lines(
            self.groups, 0xEF53, 0xEF54), ""))
        self.assertEqual(changed_bytes(self.orig, self.img), self.converted())
        self.assertEqual(self.fix_as_nobody("reverse", dev)[0], 0)
        self.assertEqual(changed_bytes(self.orig, self.img), {})

    def test_root_refused_the_loop_devices_is_not_told_to_be_root(self):
        # Root under a /dev remounted nodev (a container's, say) may open no
        # node: its loop device cannot be judged, and nothing says that
        # --fix needs root.
        if subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no private mount namespace here")
        other = self.mke2fs("other.img", "8M", "-t", "ext2")
        dev = loopdev.attach(other)
        self.assertIsNotNone(dev, "losetup failed")
        self.addCleanup(loopdev.detach, dev)
        reader = open(self.img, "rb")
        self.addCleanup(reader.close)
        status, out, err = run("forward", "--fix", self.img, wrap=[
            "unshare", "-m", "--propagation", "slave", "sh", "-c",
            'mount --bind /dev /dev && mount -o remount,bind,nodev /dev && '
            'exec "$@"', "sh"])
        self.assertEqual((status, out), (1, f"Can't open {self.img}\n"))
        self.assertRegex(err, f"^{UNJUDGED}\n$")
        self.assertEqual(changed_bytes(self.orig, self.img), {})

    @staticmethod
    def backing_of(number):
        """The file loop device MAJ:MIN is attached to, or None."""
        try:
            with open(f"/sys/dev/block/{number}/loop/backing_file") as f:
                return f.read()[:-1]
        except FileNotFoundError:
            return None

    @staticmethod
    def nobody_may_open(node):
        return subprocess.run(
            [*NOBODY, "dd", f"if={node}", "of=/dev/null", "count=0"],
            capture_output=True).returncode == 0

    def test_no_source_of_the_loop_devices_can_hide_one(self):
        self.mount(self.img, "-o", "loop,ro")
        mounted = next(l.split()[0] for l in open("/proc/mounts")
                       if l.split()[1] == self.mnt)
        free = subprocess.run(["losetup", "-f"], capture_output=True,
                              text=True).stdout.strip()
        if subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no private mount namespace here")
        # Each hides what a source says, in a private mount namespace.
        cases = [
            ("an empty tmpfs over /sys/block",
             "mount -t tmpfs none /sys/block", loop_mounted(self.mnt)),
            ("/sys unmounted and a bare /dev",
             "mount -t tmpfs none /sys && mount -t tmpfs none /dev",
             UNJUDGED),
            # The mounted one has no node left to ask its driver through.
            ("a free loop device's node bound over the mounted one's",
             f"mount --bind {free} {mounted}", UNJUDGED),
        ]
        for what, hide, reason in cases:
            with self.subTest(what):
                wrap = ["unshare", "-m", "--propagation", "slave", "sh",
                        "-c", f'{hide} && exec "$@"', "sh"]
                self.assert_refused(self.img, reason, *wrap)

    def test_a_mount_cannot_start_while_the_copies_are_written(self):
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        dev = self.attach()
        fix = paused_fix(self, 2)
        for source, options in ((dev, ["-o", "ro"]),
                                (self.img, ["-o", "loop,ro"])):
            with self.subTest(mount=source):
                p = subprocess.run(["mount", *options, source, self.mnt],
                                   capture_output=True, text=True)
                if p.returncode == 0:
                    subprocess.run(["umount", self.mnt], check=True)
                self.assertNotEqual(p.returncode, 0, "mounted mid-run")
        self.assertEqual(fix.communicate()[0],
                         report_lines(self.groups, 0xEF53, 0xEF54))
        self.assertEqual(fix.returncode, 0)
        self.assertEqual(changed_bytes(self.orig, self.img), self.converted())

    def test_a_reader_through_a_held_loop_device_sees_the_new_magic(self):
        dev = self.attach()

        def magic(held):
            return {os.pread(held.fileno(), 2, p + MAGIC_OFFSET)
                    for p in self.layout.positions()}

        # When the reader's cache takes every copy as it was: before the
        # run, or after the run's own flush, while its first write is held.
        cases = ["before the run", "while the first write is held"]
        with open(dev, "rb", buffering=0) as held:
            for when in cases:
                with self.subTest(when):
                    paused = when.startswith("while")
                    if paused and not HAVE_STRACE:
                        self.skipTest("strace cannot trace here")
                    fix = paused_fix(self, 1) if paused else None
                    self.assertEqual(magic(held), {b"\x53\xef"})
                    if fix is None:
                        self.assert_converts(self.img)
                    else:
                        self.assertEqual(fix.communicate()[0], report_lines(
                            self.groups, 0xEF53, 0xEF54))
                        self.assertEqual(fix.returncode, 0)
                        self.assertEqual(changed_bytes(self.orig, self.img),
                                         self.converted())
                    self.assertEqual(magic(held), {b"\x54\xef"})
                    self.assertEqual(run("reverse", "--fix", self.img)[0], 0)
                    self.assertEqual(magic(held), {b"\x53\xef"})

    def test_a_loop_device_over_a_file_it_may_only_read_converts(self):
        # Attached read-write, then its file may only be read by the run:
        # what it lies on is held for reading, and written through it.
        dev = self.attach()
        cases = [
            ("a file of mode 0444, to root without CAP_DAC_OVERRIDE",
             ["setpriv", "--inh-caps=-all",
              "--bounding-set=-dac_override,-dac_read_search"]),
            ("its folder bound read-only over itself",
             ["unshare", "-m", "--propagation", "slave", "sh", "-c",
              f'mount --bind "{self.dir}" "{self.dir}" && mount -o '
              f'remount,bind,ro "{self.dir}" && exec "$@"', "sh"]),
        ]
        for what, wrap in cases:
            with self.subTest(what):
                if wrap[0] == "unshare" and subprocess.run(
                        ["unshare", "-m", "true"]).returncode != 0:
                    self.skipTest("no private mount namespace here")
                os.chmod(self.img, 0o444 if "0444" in what else 0o644)
                self.assertNotEqual(subprocess.run(
                    [*wrap, "sh", "-c", f': >> "{self.img}"'],
                    capture_output=True).returncode, 0,
                    "the run may write the file")
                self.assert_converts(dev, *wrap)
                self.assertEqual(run("reverse", "--fix", dev, wrap=wrap),
                                 (0, report_lines(self.groups, 0xEF54,
                                                  0xEF53), ""))
                self.assertEqual(changed_bytes(self.orig, self.img), {})

    def test_a_read_only_loop_device_is_refused_before_any_line(self):
        dev = self.attach("-r")
        self.assert_refused(dev, READ_ONLY.format(re.escape(dev)))


class EveryNameOfTheStorage(LoopCase):
    def test_every_name_of_a_mounted_image_is_refused(self):
        cases = ["a second loop device over a loop-mounted image",
                 "a loop over a loop, the upper one mounted"]
        for what in cases:
            with self.subTest(what), contextlib.ExitStack() as stack:
                if what.startswith("a second"):
                    loopdev.mount(self, self.img, self.mnt, "-o", "loop,ro")
                    stack.callback(subprocess.run, ["umount", self.mnt],
                                   check=True)
                    targets = [(self.attach(stack=stack),
                                loop_mounted(self.mnt))]
                else:
                    lower = self.attach(stack=stack)
                    upper = loopdev.attach(lower)
                    self.assertIsNotNone(upper, "losetup failed")
                    stack.callback(loopdev.detach, upper)
                    loopdev.mount(self, upper, self.mnt, "-o", "ro")
                    stack.callback(subprocess.run, ["umount", self.mnt],
                                   check=True)
                    # The mounted one is named, from the lower ones too.
                    shown = (LOOP_SHARES + "mounted: " + re.escape(upper)
                             + " on " + re.escape(self.mnt))
                    targets = [(self.img, shown), (lower, shown),
                               (upper, MOUNTED.format(re.escape(upper),
                                                      re.escape(self.mnt)))]
                for target, reason in targets:
                    self.assert_refused(target, reason)
        # Nothing holds it any more.
        self.assert_converts(self.attach())

    def test_a_partition_is_refused_only_while_a_range_it_overlaps_is_mounted(self):
        # A disk image with two filesystems, at 1 MiB and at 17 MiB, reached
        # as the README shows: a loop device with an offset and a size limit.
        disk = self.path("disk.img")
        parts = [(1 << 20, 16 << 20), (17 << 20, 16 << 20)]
        subprocess.run(["truncate", "-s", str(34 << 20), disk], check=True)
        for offset, size in parts:
            subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024",
                            "-E", f"offset={offset}", disk, str(size >> 10)],
                           check=True, stdout=subprocess.DEVNULL)
        orig = self.copy(disk, "disk.orig")
        first, second = (["--offset", str(o), "--sizelimit", str(z)]
                         for o, z in parts)
        loopdev.mount(self, disk, self.mnt, "-o",
                      "loop,ro,offset={},sizelimit={}".format(*parts[0]))
        self.addCleanup(subprocess.run, ["umount", self.mnt], check=True)
        devs = [loopdev.attach(disk, *first), loopdev.attach(disk, *second)]
        for d in devs:
            self.assertIsNotNone(d, "losetup failed")
            self.addCleanup(loopdev.detach, d)
        layout = Layout(devs[1])
        self.assert_refused(devs[0], loop_mounted(self.mnt),
                            groups=layout.groups())
        self.assertEqual(changed_bytes(orig, disk), {})
        status, out, err = run("forward", "--fix", devs[1])
        self.assertEqual((status, out, err), (0, report_lines(
            layout.groups(), 0xEF53, 0xEF54), ""))
        self.assertEqual(changed_bytes(orig, disk), {
            parts[1][0] + p + MAGIC_OFFSET: (0x53, 0x54)
            for p in layout.positions()})
        self.assertEqual(run("reverse", "--fix", devs[1])[0], 0)
        self.assertEqual(changed_bytes(orig, disk), {})


if __name__ == "__main__":
    main()
