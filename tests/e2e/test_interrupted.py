"""A --fix killed at any point leaves only copies' magic bytes changed, and
running the same program again converges: every copy converted, and the
other program's --fix then gives back the original image byte for byte."""

import os
import unittest

from sbtest import (CONVERSION, HAVE_STRACE, ImageCase, Layout, changed_bytes,
                    image_calls, main, report_lines, reverse_copy, run,
                    MAGIC_OFFSET)

OTHER = {"forward": "reverse", "reverse": "forward"}

# name, mke2fs options, whether the test stores it in the other byte order.
IMAGES = [
    ("sparse", ["-t", "ext2", "-b", "1024"], False),
    ("every-group", ["-t", "ext2", "-b", "1024",
                     "-O", "^sparse_super,^resize_inode"], False),
    ("byte-swapped", ["-t", "ext2", "-b", "1024"], True),
]


@unittest.skipUnless(HAVE_STRACE, "strace cannot trace here")
class KilledAtEachWrite(ImageCase):
    def kill_at(self, syscall, k, prog, img):
        """Runs prog --fix on img, killed with SIGKILL on entering its k-th
        call of syscall on the image's descriptor, before the call runs.
        Returns the exit status."""
        before = self.copy(img, "before-trace")
        on_image = image_calls(self, prog, syscall, img, "--fix", img)
        self.assertGreaterEqual(len(on_image), k)
        os.replace(before, img)
        return run(prog, "--fix", img, wrap=[
            "strace", "-qq", "-o", "/dev/null",
            "-e", f"inject={syscall}:signal=KILL:when={on_image[k - 1]}"])[0]

    def test_a_rerun_converges_after_a_kill_at_any_write_or_the_flush(self):
        for name, options, swapped in IMAGES:
            img = self.mke2fs(name, "64M", *options)
            layout = Layout(img)
            positions = layout.positions()
            if swapped:
                for p in positions:
                    reverse_copy(img, p)
            # The magic's low byte, the one a conversion changes.
            low = MAGIC_OFFSET + (1 if swapped else 0)
            original = self.copy(img, name + ".orig")
            for prog in ("forward", "reverse"):
                src, dst = CONVERSION[prog]
                start = original
                if prog == "reverse":
                    # Start from the hidden filesystem.
                    self.assertEqual(run("forward", "--fix", img)[0], 0)
                    start = self.copy(img, name + ".hidden")
                every = {p + low: (src & 0xFF, dst & 0xFF) for p in positions}
                points = [("pwrite64", k) for k in
                          range(1, len(positions) + 1)] + [("fsync", 1)]
                for syscall, k in points:
                    with self.subTest(image=name, prog=prog, at=(syscall, k)):
                        os.replace(self.copy(start, "scratch"), img)
                        self.assertEqual(self.kill_at(syscall, k, prog, img),
                                         -9)
                        # The copies before the kill point are converted,
                        # nothing else is changed.
                        done = k - 1 if syscall == "pwrite64" else len(positions)
                        self.assertEqual(changed_bytes(start, img), {
                            p + low: every[p + low]
                            for p in positions[:done]})
                        # The same program again finishes the job.
                        status, out, err = run(prog, "--fix", img)
                        self.assertEqual((status, err), (0, ""))
                        self.assertEqual(out.count(" (fixed)\n"),
                                         len(positions) - done)
                        self.assertEqual(changed_bytes(start, img), every)
                        # And the other program gives the start back.
                        self.assertEqual(run(OTHER[prog], "--fix", img), (
                            0, report_lines(layout.groups(), dst, src), ""))
                        self.assertEqual(changed_bytes(start, img), {})
                if prog == "reverse":
                    os.unlink(start)
            os.unlink(img)
            os.unlink(original)


if __name__ == "__main__":
    main()
