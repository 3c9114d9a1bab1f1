"""Paths that are not an ext2 image: each ends in its message and status 1
for both programs in every mode, quickly, with nothing written; and a path
that is neither a regular file nor a block device is never opened."""

import os
import re
import subprocess
import unittest

from sbtest import (HAVE_STRACE, MAGIC_OFFSET, NOBODY, ImageCase, Layout,
                    changed_bytes, craft_super, crafted_image, main, read_at,
                    readable_program, run)

MODES = ([], ["--debug"], ["--fix"])


class HostilePaths(ImageCase):
    def make_cases(self):
        """(what, path, standard error, run as) for each hostile path."""
        d = self.dir
        os.chmod(d, 0o755)
        os.mkfifo(self.path("fifo"))
        os.symlink(self.path("nowhere"), self.path("dangling"))
        os.symlink(self.path("loop-b"), self.path("loop-a"))
        os.symlink(self.path("loop-a"), self.path("loop-b"))
        readonly = crafted_image(
            self.path("readonly.img"), 8192 * 1024,
            [(1024, craft_super(8192, 1, 0, 8192, 1))])
        os.chmod(readonly, 0o444)
        long_path = d + "/" + "/".join(["x" * 200] * 40)
        long_path = long_path[:4096]
        self.assertEqual(len(long_path), 4096)
        return [
            ("directory", d, "", None),
            ("fifo", self.path("fifo"), "", None),
            ("zero device", "/dev/zero", "", None),
            ("full device", "/dev/full", "", None),
            ("file readable but not writable", readonly, "", NOBODY),
            ("dangling symlink", self.path("dangling"), "", None),
            ("symlink loop", self.path("loop-a"), "", None),
            ("path of 4096 characters", long_path, "", None),
        ]

    def test_each_ends_in_its_message_and_status_1(self):
        cases = self.make_cases()
        readonly = self.path("readonly.img")
        before = read_at(readonly, 0, 8192 * 1024)
        for what, path, err, user in cases:
            for prog in ("forward", "reverse"):
                for mode in MODES:
                    with self.subTest(what=what, prog=prog, mode=mode):
                        program = readable_program(prog) if user else prog
                        self.assertEqual(
                            run(program, *mode, path, wrap=user or (),
                                timeout=10),
                            (1, f"Can't open {path}\n", err))
        self.assertEqual(read_at(readonly, 0, 8192 * 1024), before)
        self.assertEqual(os.stat(self.path("fifo")).st_size, 0)
        self.assertFalse(os.path.exists(self.path("nowhere")))

    def test_what_is_neither_a_file_nor_a_block_device_is_never_opened(self):
        # Opening one acts: /dev/ptmx allocates a terminal, and the open of
        # a FIFO lets go of a writer blocked in its own open.
        os.mkfifo(self.path("fifo"))
        os.symlink("/dev/ptmx", self.path("to-ptmx"))
        writer = subprocess.Popen(["sh", "-c", f"echo x > {self.path('fifo')}"])
        self.addCleanup(writer.wait)
        self.addCleanup(lambda: writer.poll() is None and writer.kill())
        trace = self.path("trace")
        wrap = (["strace", "-qq", "-f", "-e", "trace=open,openat,openat2",
                 "-o", trace] if HAVE_STRACE else [])
        for path in ("/dev/ptmx", self.path("to-ptmx"), self.path("fifo")):
            for mode in ([], ["--fix"]):
                with self.subTest(path=path, mode=mode):
                    self.assertEqual(run("forward", *mode, path, wrap=wrap),
                                     (1, f"Can't open {path}\n", ""))
                    if HAVE_STRACE:
                        # An O_PATH descriptor opens nothing: it is how
                        # the path is looked at.
                        with open(trace) as f:
                            opens = [l for l in f if re.search(
                                r"ptmx|to-ptmx|fifo", l) and "O_PATH" not in l]
                        self.assertEqual(opens, [])
        # The writer is still waiting for a reader.
        self.assertIsNone(writer.poll())


# Swaps the symlink argv[1] between argv[2] and argv[3] until killed.
FLIPPER = r"""
import os, sys
link, targets = sys.argv[1], sys.argv[2:]
while True:
    for t in targets:
        os.symlink(t, link + ".new")
        os.replace(link + ".new", link)
"""


class ASymlinkSwappedMidRun(ImageCase):
    """The path names the image, then a FIFO or a terminal, then the image
    again, while the runs go on: what it names when it is looked at is
    what is opened, or nothing is."""

    RUNS = 200

    def flip(self, other):
        img = self.mke2fs("fs.img", "8M", "-t", "ext2", "-b", "1024")
        orig = self.copy(img, "orig")
        link = self.path("t")
        os.symlink(img, link)
        flipper = subprocess.Popen(
            ["python3", "-c", FLIPPER, link, img, other])
        self.addCleanup(flipper.wait)
        self.addCleanup(flipper.kill)
        return img, orig, link

    def runs(self, link, wrap=()):
        """Status of each run in each mode; each mode both reaches the image
        and is refused at least once, or the test proves nothing."""
        for mode in MODES:
            statuses = {run("forward", *mode, link, wrap=wrap,
                            timeout=60)[0] for _ in range(self.RUNS)}
            self.assertEqual(statuses, {0, 1}, mode)

    def assert_converted_once(self, img, orig):
        self.assertEqual(changed_bytes(orig, img), {
            p + MAGIC_OFFSET: (0x53, 0x54) for p in Layout(orig).positions()})

    def test_a_fifo_is_never_opened(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        # Blocked in its open until anything opens the FIFO for writing.
        reader = subprocess.Popen(["sh", "-c", f"exec cat < {fifo}"])
        self.addCleanup(reader.wait)
        self.addCleanup(lambda: reader.poll() is None and reader.kill())
        img, orig, link = self.flip(fifo)
        self.runs(link)
        self.assertIsNone(reader.poll(), "the FIFO was opened")
        self.assert_converted_once(img, orig)

    @unittest.skipUnless(HAVE_STRACE, "strace cannot trace here")
    def test_no_terminal_is_allocated(self):
        img, orig, link = self.flip("/dev/ptmx")
        trace = self.path("trace")
        self.RUNS = 60
        self.runs(link, wrap=["strace", "-qq", "-f", "-y", "-A", "-o", trace,
                              "-e", "trace=open,openat,openat2"])
        # strace -y names the object a descriptor is open on; an O_PATH one
        # opens nothing.
        with open(trace) as f:
            opened = [l for l in f
                      if re.search(r"= \d+<(/dev/ptmx|/dev/pts/)", l)
                      and "O_PATH" not in l]
        self.assertEqual(opened, [])
        self.assert_converted_once(img, orig)


if __name__ == "__main__":
    main()
