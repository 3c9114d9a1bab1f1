"""Paths that are not an ext2 image: each ends in its message and status 1
for both programs in every mode, quickly, with nothing written; and a path
that is neither a regular file nor a block device is never opened."""

import os
import re
import subprocess

from sbtest import (HAVE_STRACE, NOBODY, ImageCase, craft_super,
                    crafted_image, main, read_at, readable_program, run)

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


if __name__ == "__main__":
    main()
