"""Layouts with fewer copies than groups: external journal devices, whose
primary is the only superblock, and backups that were never written, as
genext2fs leaves them."""

import os
import shutil
import subprocess
import unittest

from sbtest import (ImageCase, Layout, changed_bytes, check_round_trip,
                    dumpe2fs_recognises, e2fsck_clean, main, read_at,
                    report_lines, reverse_copy, run, write_at, MAGIC_OFFSET,
                    SUPER_SIZE, ZERO_UUID)


def blank_debug_lines(group, pos):
    """The trace of a backup place holding 1024 zero bytes."""
    return (f"\n(debug) super_block_offset = 0x{pos:x}\n"
            f"(debug) uuid = {ZERO_UUID}\n"
            f"Block group {group:3d}: magic number = 0x0000\n")


class JournalDevice(ImageCase):
    def test_the_primary_is_the_only_copy(self):
        for block in ("1024", "4096"):
            with self.subTest(block=block):
                img = self.mke2fs("journal-" + block, "16M",
                                  "-O", "journal_dev", "-b", block)
                layout = check_round_trip(self, img)
                self.assertTrue(layout.journal_dev)
                self.assertEqual(layout.positions(), [1024])

    def test_in_the_other_byte_order(self):
        img = self.mke2fs("journal", "16M", "-O", "journal_dev", "-b", "4096")
        reverse_copy(img, 1024)
        swapped = self.copy(img, "swapped")
        for prog, (src, dst) in (("forward", (0xEF53, 0xEF54)),
                                 ("reverse", (0xEF54, 0xEF53))):
            self.assertEqual(run(prog, img), (0, report_lines([0], src), ""))
            self.assertEqual(run(prog, "--fix", img),
                             (0, report_lines([0], src, dst), ""))
        self.assertEqual(changed_bytes(swapped, img), {})


@unittest.skipUnless(shutil.which("genext2fs"), "genext2fs is not installed")
class BackupsNeverWritten(ImageCase):
    def genext2fs(self, name, blocks, *options):
        root = self.path("root")
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "hello"), "w") as f:
            f.write("hello\n")
        img = self.path(name)
        subprocess.run(["genext2fs", "-b", str(blocks), "-d", root, *options,
                        img], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return img

    def test_images_made_by_genext2fs(self):
        # (block size, blocks): eight groups, then 4 KiB blocks in two.
        for block, blocks in ((1024, 65536), (4096, 65536)):
            with self.subTest(block=block):
                img = self.genext2fs(f"gen-{block}", blocks, "-B", str(block))
                self.assertTrue(e2fsck_clean(img))
                layout = Layout(img)
                backups = list(zip(layout.groups(), layout.positions()))[1:]
                self.assertGreater(len(backups), 0)
                for _, pos in backups:
                    self.assertEqual(read_at(img, pos, SUPER_SIZE),
                                     bytes(SUPER_SIZE))
                orig = self.copy(img, f"gen-{block}.orig")

                for prog in ("forward", "reverse"):
                    self.assertEqual(run(prog, img),
                                     (0, report_lines([0], 0xEF53), ""))
                # The trace still shows every place, zeros and all.
                primary = (f"\n(debug) super_block_offset = 0x400\n"
                           f"(debug) uuid = {layout.uuid}\n" +
                           report_lines([0], 0xEF53))
                self.assertEqual(run("forward", "--debug", img), (
                    0, primary + "".join(blank_debug_lines(g, p)
                                         for g, p in backups), ""))
                self.assertEqual(run("forward", "--fix", img),
                                 (0, report_lines([0], 0xEF53, 0xEF54), ""))
                self.assertEqual(changed_bytes(orig, img),
                                 {1024 + MAGIC_OFFSET: (0x53, 0x54)})
                self.assertFalse(dumpe2fs_recognises(img))
                self.assertEqual(run("reverse", "--fix", img),
                                 (0, report_lines([0], 0xEF54, 0xEF53), ""))
                self.assertEqual(changed_bytes(orig, img), {})
                self.assertTrue(e2fsck_clean(img))


class OneBackupNeverWritten(ImageCase):
    def test_every_other_copy_converts_in_both_byte_orders(self):
        for big in (False, True):
            with self.subTest(big_endian=big):
                img = self.mke2fs(f"fs-{big}", "64M", "-t", "ext2",
                                  "-b", "1024")
                layout = Layout(img)
                groups, positions = layout.groups(), layout.positions()
                self.assertEqual(groups, [0, 1, 3, 5, 7])
                if big:
                    for p in positions:
                        reverse_copy(img, p)
                write_at(img, positions[2], bytes(SUPER_SIZE))
                orig = self.copy(img, f"fs-{big}.orig")
                others = [g for g in groups if g != 3]
                magic_byte = MAGIC_OFFSET + (1 if big else 0)

                self.assertEqual(run("forward", img),
                                 (0, report_lines(others, 0xEF53), ""))
                status, out, err = run("forward", "--debug", img)
                self.assertEqual((status, err), (0, ""))
                self.assertIn(blank_debug_lines(3, positions[2]), out)
                self.assertEqual(out.count("Block group"), len(groups))
                self.assertEqual(run("forward", "--fix", img),
                                 (0, report_lines(others, 0xEF53, 0xEF54), ""))
                self.assertEqual(changed_bytes(orig, img), {
                    p + magic_byte: (0x53, 0x54)
                    for g, p in zip(groups, positions) if g != 3})
                self.assertEqual(run("reverse", "--fix", img),
                                 (0, report_lines(others, 0xEF54, 0xEF53), ""))
                self.assertEqual(changed_bytes(orig, img), {})
                os.unlink(img)

    def test_a_nonzero_byte_makes_it_a_foreign_copy(self):
        img = self.mke2fs("fs.img", "64M", "-t", "ext2", "-b", "1024")
        pos = Layout(img).positions()[2]
        record = bytearray(SUPER_SIZE)
        record[SUPER_SIZE - 1] = 1
        write_at(img, pos, bytes(record))
        self.assertEqual(run("forward", "--fix", img), (
            1, report_lines([0, 1], 0xEF53, 0xEF54) +
            "Block group   3: magic number = 0x0000\nUnknown magic number\n",
            ""))

    def test_a_blank_primary_is_still_a_bad_magic(self):
        img = self.mke2fs("fs.img", "64M", "-t", "ext2", "-b", "1024")
        write_at(img, 1024, bytes(SUPER_SIZE))
        for prog in ("forward", "reverse"):
            self.assertEqual(run(prog, "--fix", img), (
                1, f"Can't open {img}\n", "Bad magic number: 0000\n"))


if __name__ == "__main__":
    main()
