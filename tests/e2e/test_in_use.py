"""--fix converts nothing that another program holds: a record lock (as
QEMU, qemu-nbd and libvirt take them), a BSD lock still held after a short
wait, a loop device over the image that is mounted, held, or cannot be
looked at, a read-only device. It holds what it takes until it is done,
and readers through a loop device see the new copies afterwards."""

import contextlib
import os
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
    loopdev.mount_or_skip(case, target, mnt, "-t", "ext2", "-o", options)
    stack.callback(subprocess.run, ["umount", mnt], check=True)


def hold_loop_exclusively(case, stack, target):
    """Opens a loop device over the image (the target itself, where it is
    one) with O_EXCL, as a mount or a device mapper table holds it."""
    dev = case.attach(stack=stack) if target == case.img else target
    fd = os.open(dev, os.O_RDONLY | os.O_EXCL)
    stack.callback(os.close, fd)


HOLDERS = [
    ("a read-only mount", mount_read_only),
    ("a loop device over it held with O_EXCL", hold_loop_exclusively),
    ("flock(1), exclusive", hold_flock("-x")),
    ("flock(1), shared", hold_flock("-s")),
    ("a POSIX read lock on one byte", hold_record_lock("read")),
    ("a POSIX write lock on the whole file", hold_record_lock("write")),
    ("qemu-nbd serving it read-write", serve_nbd()),
    ("qemu-nbd serving it read-only", serve_nbd("-r")),
]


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

    def assert_refused(self, path, *wrap):
        """--fix of both programs is refused with "Can't open" alone; a
        report and the debug trace still work; nothing is written."""
        for prog in ("forward", "reverse"):
            self.assertEqual(run(prog, "--fix", path, wrap=wrap),
                             (1, f"Can't open {path}\n", ""), prog)
        self.assertEqual(run("forward", path, wrap=wrap),
                         (0, report_lines(self.groups, 0xEF53), ""))
        status, out, _ = run("forward", "--debug", path, wrap=wrap)
        self.assertEqual((status, out.count("magic number = 0xef53\n")),
                         (0, len(self.groups)))
        self.assertEqual(changed_bytes(self.orig, self.img), {})

    def assert_converts(self, path, *wrap):
        self.assertEqual(run("forward", "--fix", path, wrap=wrap),
                         (0, report_lines(self.groups, 0xEF53, 0xEF54), ""))
        self.assertEqual(changed_bytes(self.orig, self.img), self.converted())


class HeldByAnotherProgram(Image):
    def test_held_one_way_so_refused_and_unchanged(self):
        for what, hold in HOLDERS:
            for target in ("image", "loop device"):
                with self.subTest(holder=what, on=target), \
                        contextlib.ExitStack() as stack:
                    path = (self.img if target == "image"
                            else self.attach(stack=stack))
                    hold(self, stack, path)
                    self.assert_refused(path)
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

    def test_the_run_holds_its_own_lock_until_it_is_done(self):
        if not HAVE_STRACE:
            self.skipTest("strace cannot trace here")
        fix = paused_fix(self, 1.5)
        probe = subprocess.run(["flock", "-n", "-s", self.img, "true"])
        self.assertEqual(probe.returncode, 1, "the lock was not held")
        self.assertEqual(fix.communicate()[0],
                         report_lines(self.groups, 0xEF53, 0xEF54))
        self.assertEqual(fix.returncode, 0)


def attached_loop_devices():
    """The loop devices attached on this machine, as sysfs lists them."""
    try:
        names = os.listdir("/sys/block")
    except OSError:
        return []
    return [n for n in names if n.startswith("loop") and
            os.path.exists(f"/sys/block/{n}/loop/backing_file")]


def paused_fix(case, seconds):
    """Starts forward --fix on case.img under strace, which holds its first
    write for the given seconds; returns once the write is held, so that
    every check and claim of the open is behind it."""
    trace = case.path("trace")
    env = dict(os.environ)
    # LeakSanitizer cannot work under ptrace; the other checks still do.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    fix = subprocess.Popen(
        ["strace", "-qq", "-o", trace, "-e", "trace=pwrite64",
         "-e", f"inject=pwrite64:delay_enter={int(seconds * 1e6)}:when=1",
         *EMULATOR, PROGRAMS["forward"], "--fix", case.img],
        stdout=subprocess.PIPE, env=env, text=True)
    case.addCleanup(fix.wait)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if os.path.exists(trace):
            with open(trace) as f:
                if "pwrite64(" in f.read():
                    return fix
        time.sleep(0.05)
    case.fail("the first write was never reached")


class LoopDevicesOverTheImage(Image):
    def setUp(self):
        super().setUp()
        if not LOOP:
            self.skipTest("no loop device can be attached on this machine")
        self.mnt = self.path("mnt")
        os.mkdir(self.mnt)

    def mount(self, source, *options):
        loopdev.mount_or_skip(self, source, self.mnt, *options)
        self.addCleanup(subprocess.run, ["umount", self.mnt], check=True)

    def test_an_unprivileged_owner_cannot_convert_it_under_a_mount(self):
        os.chown(self.img, 65534, 65534)
        cases = [("no loop device over it", False), ("loop-mounted", True)]
        for what, mounted in cases:
            with self.subTest(what):
                if not mounted and attached_loop_devices():
                    # One whose backing file nobody may stat would refuse:
                    # its backing cannot be told.
                    self.skipTest("other loop devices are attached here")
                if mounted:
                    self.mount(self.img, "-o", "loop,ro")
                    expected = (1, f"Can't open {self.img}\n", "")
                else:
                    expected = (0, report_lines(self.groups, 0xEF53, 0xEF54),
                                "")
                self.assertEqual(
                    run(readable_program("forward"), "--fix", self.img,
                        wrap=NOBODY), expected)
                if not mounted:
                    self.assertEqual(changed_bytes(self.orig, self.img),
                                     self.converted())
                    self.assertEqual(run(readable_program("reverse"),
                                         "--fix", self.img, wrap=NOBODY)[0], 0)
                self.assertEqual(changed_bytes(self.orig, self.img), {})

    def test_with_sys_block_hidden_the_loop_devices_are_found_in_dev(self):
        self.mount(self.img, "-o", "loop,ro")
        probe = subprocess.run(["unshare", "-m", "true"])
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here")
        hide = ["unshare", "-m", "sh", "-c",
                'mount -t tmpfs none /sys && test ! -e /sys/block && '
                'exec "$@"', "sh"]
        self.assert_refused(self.img, *hide)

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
        with open(dev, "rb", buffering=0) as held:
            # Its cache now holds every copy as it was.
            for p in self.layout.positions():
                self.assertEqual(os.pread(held.fileno(), 2, p + MAGIC_OFFSET),
                                 b"\x53\xef")
            self.assert_converts(self.img)
            for p in self.layout.positions():
                self.assertEqual(os.pread(held.fileno(), 2, p + MAGIC_OFFSET),
                                 b"\x54\xef")

    def test_a_read_only_loop_device_is_refused_before_any_line(self):
        dev = self.attach("-r")
        self.assert_refused(dev)


if __name__ == "__main__":
    main()
