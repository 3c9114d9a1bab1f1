"""Failures of the walk with real faults: a copy that cannot be read, a
foreign magic in a backup copy, and read, write, flush and close failures
injected at the system-call boundary on the image's descriptor."""

import os
import shutil
import unittest

from sbtest import (EMULATOR, HAVE_STRACE, ImageCase, Layout, changed_bytes,
                    craft_super, crafted_image, main, report_lines, run,
                    write_at, MAGIC_OFFSET)

class FaultImage(ImageCase):
    """A 64 MiB ext2 image with copies in groups 0, 1, 3, 5 and 7."""

    def setUp(self):
        super().setUp()
        self.img = self.mke2fs("fs.img", "64M", "-t", "ext2", "-b", "1024")
        self.layout = Layout(self.img)
        self.groups = self.layout.groups()
        self.positions = self.layout.positions()
        self.assertEqual(self.groups, [0, 1, 3, 5, 7])
        self.orig = self.copy(self.img, "orig")

    def converted(self, count):
        """The changes a forward --fix makes to the first count copies."""
        return {p + MAGIC_OFFSET: (0x53, 0x54)
                for p in self.positions[:count]}

    def fixed_lines(self, groups):
        return report_lines(groups, 0xEF53, 0xEF54)



class WalkFaults(FaultImage):
    def test_a_copy_that_cannot_be_read_stops_the_walk_there(self):
        # Every real read fault: an image cut inside group 5's copy (groups
        # 0, 1 and 3 are read), and a copy past what any file can hold (1
        # TiB blocks put group 1 at 2^40, past the end of a 4 KiB image).
        # Injected read errors and short reads are in InjectedFaults; a
        # group number above 2^31 in test_cli.
        huge = crafted_image(self.path("huge.img"), 4096, [(1024, craft_super(
            blocks=3, first=0, log=30, bpg=1))])
        cut = self.positions[3] + 1023
        os.truncate(self.img, cut)
        os.truncate(self.orig, cut)
        cases = [(self.img, self.groups, 5, self.converted(3)),
                 (huge, [0, 1, 2], 1, None)]
        for img, groups, bad, converted in cases:
            with self.subTest(image=os.path.basename(img)):
                done = groups[:groups.index(bad)]
                cant_read = f"Can't read super block\nBlock group {bad}\n"
                self.assertEqual(run("forward", img), (
                    1, report_lines(done, 0xEF53) + cant_read, ""))
                self.assertEqual(run("forward", "--fix", img), (
                    1, self.fixed_lines(done) + cant_read, ""))
                if converted is not None:
                    self.assertEqual(changed_bytes(self.orig, img), converted)

    def test_foreign_magic_in_a_backup_copy(self):
        write_at(self.img, self.positions[2] + MAGIC_OFFSET, b"\x34\x12")
        write_at(self.orig, self.positions[2] + MAGIC_OFFSET, b"\x34\x12")
        unknown = ("Block group   3: magic number = 0x1234\n"
                   "Unknown magic number\n")
        for prog in ("forward", "reverse"):
            self.assertEqual(run(prog, self.img), (
                1, report_lines([0, 1], 0xEF53) + unknown, ""))
        self.assertEqual(changed_bytes(self.orig, self.img), {})
        # Copies before it stay converted; none after it is touched.
        self.assertEqual(run("forward", "--fix", self.img), (
            1, self.fixed_lines([0, 1]) + unknown, ""))
        self.assertEqual(changed_bytes(self.orig, self.img), self.converted(2))
        # The debug trace shows it and goes on.
        status, out, _ = run("forward", "--debug", self.img)
        self.assertEqual(status, 0)
        self.assertIn("Block group   3: magic number = 0x1234\n", out)
        self.assertIn("Block group   7: magic number = 0xef53\n", out)


@unittest.skipUnless(HAVE_STRACE, "strace cannot trace here")
class InjectedFaults(FaultImage):
    def on_image(self, trace, syscalls):
        """strace, tracing only these calls made on the image's path: -P
        leaves out the loader's and every other file's, so that an
        injection's when= counts the image's calls alone."""
        return ["strace", "-qq", "-y", "-o", trace,
                "-P", os.path.realpath(self.img), "-e", "trace=" + syscalls]

    def injected(self, syscall, k, how, *args, prog="forward"):
        """Runs prog, on a fresh copy of the image, with the k-th (from 1)
        call of syscall on the image failing."""
        shutil.copyfile(self.orig, self.img)
        return run(prog, *args, wrap=self.on_image("/dev/null", syscall) + [
            "-e", f"inject={syscall}:{how}:when={k}"])

    def test_a_kernel_without_statx_is_named(self):
        # Linux before 4.11: the first look at the path says why.
        if EMULATOR:
            self.skipTest("qemu-user answers a statx the kernel lacks itself")
        for args in ([self.img], ["--fix", self.img]):
            with self.subTest(args=args):
                self.assertEqual(
                    self.injected("statx", 1, "error=ENOSYS", *args),
                    (1, f"Can't open {self.img}\n", "This kernel lacks "
                     "statx: Linux 4.11 or later is needed\n"))

    def test_write_failures_leave_earlier_copies_converted(self):
        # (k-th write fails, how): the k-th write is the k-th copy's.
        cases = [(1, "error=EIO"), (2, "error=EIO"), (5, "error=ENOSPC"),
                 (3, "retval=512")]  # a short write
        for k, how in cases:
            with self.subTest(k=k, how=how):
                self.assertEqual(
                    self.injected("pwrite64", k, how, "--fix", self.img),
                    (1, self.fixed_lines(self.groups[:k]) +
                     "Can't write super block\n", ""))
                self.assertEqual(changed_bytes(self.orig, self.img),
                                 self.converted(k - 1))

    def test_a_failed_write_still_flushes_the_writes_before_it(self):
        # The third write fails: the two copies converted before it, and
        # whatever part of the third reached the file, are made stable.
        trace = self.path("trace")
        status, out, _ = run("forward", "--fix", self.img, wrap=self.on_image(
            trace, "pwrite64,fsync") + ["-e", "inject=pwrite64:error=EIO:when=3"])
        self.assertEqual((status, out), (1, self.fixed_lines(self.groups[:3])
                                         + "Can't write super block\n"))
        with open(trace) as f:
            img = f"<{os.path.realpath(self.img)}>"
            calls = [l.split("(")[0] + (" failed" if "EIO" in l else "")
                     for l in f if img in l]
        self.assertEqual(calls, ["pwrite64", "pwrite64", "pwrite64 failed",
                                 "fsync"])
        self.assertEqual(changed_bytes(self.orig, self.img), self.converted(2))

    def test_read_failure_names_the_group(self):
        # The 1st read is the primary in the open, the 2nd group 0's copy.
        cases = [(3, "error=EIO", 1), (4, "retval=100", 3)]
        for k, how, group in cases:
            with self.subTest(k=k, how=how):
                done = self.groups.index(group)
                self.assertEqual(
                    self.injected("pread64", k, how, "--fix", self.img),
                    (1, self.fixed_lines(self.groups[:done]) +
                     f"Can't read super block\nBlock group {group}\n", ""))
                self.assertEqual(changed_bytes(self.orig, self.img),
                                 self.converted(done))
        self.assertEqual(self.injected("pread64", 1, "error=EIO", self.img),
                         (1, f"Can't open {self.img}\n", ""))

    def test_flush_failure_after_writing_is_reported(self):
        self.assertEqual(self.injected("fsync", 1, "error=EIO", "--fix",
                                       self.img),
                         (1, self.fixed_lines(self.groups) +
                          f"Can't close {self.img}\n", ""))
        self.assertEqual(changed_bytes(self.orig, self.img),
                         self.converted(len(self.groups)))

    def test_flush_only_when_something_was_written(self):
        # A report, and a --fix with nothing to convert, never flush.
        for args in ([self.img], ["--fix", self.img]):
            status, out, _ = run("reverse", *args,
                                 wrap=["strace", "-qq", "-o", "/dev/null",
                                       "-e", "inject=fsync:error=EIO"])
            self.assertEqual((status, out),
                             (0, report_lines(self.groups, 0xEF53)), args)

    def test_close_failure_is_reported(self):
        report = report_lines(self.groups, 0xEF53)
        # The image's own close: in a report, after that of the O_PATH
        # descriptor it was looked at through; under --fix, after that of
        # the read-only descriptor its read lease was asked on, too.
        cases = [("forward", [self.img], report, 2),
                 ("forward", ["--fix", self.img], self.fixed_lines(self.groups),
                  3),
                 ("reverse", [self.img], report, 2),
                 ("reverse", ["--fix", self.img], report, 3)]
        for prog, args, lines, nth in cases:
            with self.subTest(prog=prog, args=args):
                self.assertEqual(
                    self.injected("close", nth, "error=EIO", *args, prog=prog),
                    (1, lines + f"Can't close {self.img}\n", ""))


if __name__ == "__main__":
    main()
