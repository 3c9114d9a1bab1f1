"""Paths that are not an ext2 image: each ends in its message and status 1
for both programs in every mode, quickly, with nothing written."""

import os

from sbtest import (NOBODY, ImageCase, craft_super, crafted_image, main,
                    read_at, readable_program, run)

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
        zeros = "Bad magic number: 0000\n"
        return [
            ("directory", d, "", None),
            ("fifo", self.path("fifo"), "", None),
            ("zero device", "/dev/zero", zeros, None),
            ("full device", "/dev/full", zeros, None),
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


if __name__ == "__main__":
    main()
