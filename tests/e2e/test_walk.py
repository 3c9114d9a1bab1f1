"""The walk on filesystems made by mke2fs, judged by dumpe2fs, e2fsck and
whole-image byte comparison."""

from sbtest import (ImageCase, Layout, changed_bytes, check_round_trip,
                    debug_lines, main, report_lines, reverse_copy, run,
                    MAGIC_OFFSET)

# name, size, mke2fs options: the spread a user meets.
IMAGES = [
    ("ext2-1k-sparse", "64M", ["-t", "ext2", "-b", "1024"]),
    ("ext2-1k-every-group", "64M", ["-t", "ext2", "-b", "1024",
                                    "-O", "^sparse_super,^resize_inode"]),
    ("ext2-4k-every-group", "1G", ["-t", "ext2", "-b", "4096",
                                   "-O", "^sparse_super,^resize_inode"]),
    ("ext3-1k-86-groups", "700M", ["-t", "ext3", "-b", "1024"]),
    ("ext4-defaults-beyond-4G", "12G", ["-t", "ext4"]),
    ("ext2-1k-beyond-4G", "5632M", ["-t", "ext2", "-b", "1024"]),
]


class RoundTrip(ImageCase):
    def test_images_made_by_mke2fs(self):
        seen = set()
        for name, size, options in IMAGES:
            with self.subTest(image=name):
                layout = check_round_trip(self, self.mke2fs(name, size, *options))
                seen.update(layout.groups())
                if name.endswith("beyond-4G"):
                    self.assertGreater(max(layout.positions()), 1 << 32)
        # The spread reaches the sparse groups a plain test would miss.
        self.assertTrue({2, 25, 27, 49, 81, 625} <= seen, sorted(seen))


class ByteSwapped(ImageCase):
    def setUp(self):
        super().setUp()
        self.img = self.mke2fs("fs.img", "64M", "-t", "ext2", "-b", "1024")
        self.layout = Layout(self.img)
        self.orig = self.copy(self.img, "orig")

    def test_filesystem_stored_in_the_other_byte_order(self):
        groups, positions = self.layout.groups(), self.layout.positions()
        for p in positions:
            reverse_copy(self.img, p)
        swapped = self.copy(self.img, "swapped")

        self.assertEqual(run("forward", self.img),
                         (0, report_lines(groups, 0xEF53), ""))
        self.assertEqual(run("forward", "--debug", self.img),
                         (0, debug_lines(self.layout, 0xEF53), ""))
        self.assertEqual(run("forward", "--fix", self.img),
                         (0, report_lines(groups, 0xEF53, 0xEF54), ""))
        # On disk the magic is big-endian: its second byte is the low one.
        self.assertEqual(changed_bytes(swapped, self.img),
                         {p + MAGIC_OFFSET + 1: (0x53, 0x54) for p in positions})
        self.assertEqual(run("reverse", "--fix", self.img),
                         (0, report_lines(groups, 0xEF54, 0xEF53), ""))
        self.assertEqual(changed_bytes(swapped, self.img), {})
        # Turned back to little-endian, it is the filesystem mke2fs made.
        for p in positions:
            reverse_copy(self.img, p)
        self.assertEqual(changed_bytes(self.orig, self.img), {})

    def test_one_backup_copy_in_the_other_order(self):
        groups = self.layout.groups()
        self.assertEqual(groups[:3], [0, 1, 3])
        reverse_copy(self.img, self.layout.positions()[2])
        stop = (report_lines([0, 1], 0xEF53) +
                "Block group   3: magic number = 0x53ef\nUnknown magic number\n")
        for prog in ("forward", "reverse"):
            self.assertEqual(run(prog, self.img), (1, stop, ""))
        status, out, err = run("forward", "--debug", self.img)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.count("Block group"), len(groups))
        self.assertIn("Block group   3: magic number = 0x53ef\n", out)
        self.assertTrue(out.endswith(report_lines(groups[-1:], 0xEF53)))


if __name__ == "__main__":
    main()
