"""ext4 features that move superblock copies, change the size of a group or
the block count: sparse_super2, bigalloc and 64-bit block numbers; and the
primary's own checksum (metadata_csum), which --fix requires to match."""

import os
import struct
import subprocess

from sbtest import (ImageCase, Layout, changed_bytes, check_round_trip,
                    craft_super, crafted_image, dumpe2fs_recognises, main,
                    report_lines, reverse_copy, run, sparse_groups, write_at,
                    read_at)

INCOMPAT_64BIT_OFFSET, BLOCKS_COUNT_HI_OFFSET, BACKUP_BGS_OFFSET = 96, 336, 588


class MovedCopies(ImageCase):
    def test_sparse_super2_backup_groups(self):
        cases = [("0", [0]), ("1", [0, 1]), ("2", [0, 1, 15])]
        for backups, groups in cases:
            with self.subTest(num_backup_sb=backups):
                img = self.mke2fs("ss2-" + backups, "2G", "-t", "ext4",
                                  "-O", "sparse_super2",
                                  "-E", "num_backup_sb=" + backups)
                self.assertEqual(check_round_trip(self, img).groups(), groups)

    def test_sparse_super2_in_the_other_byte_order(self):
        img = self.mke2fs("ss2", "2G", "-t", "ext4", "-O", "sparse_super2",
                          "-E", "num_backup_sb=2")
        layout = Layout(img)
        for p in layout.positions():
            reverse_copy(img, p)
            # A host of the other order stores s_backup_bgs its way too.
            for field in (BACKUP_BGS_OFFSET, BACKUP_BGS_OFFSET + 4):
                write_at(img, p + field, read_at(img, p + field, 4)[::-1])
        self.assertEqual(run("forward", img),
                         (0, report_lines(layout.groups(), 0xEF53), ""))

    def test_bigalloc_at_every_cluster_size(self):
        # (blocks, cluster, size, extra options, groups holding a copy).
        # With 4 KiB blocks a group spans 32768 clusters, so 16 KiB to
        # 1 MiB clusters make groups of 131072 to 8388608 blocks.
        cases = [
            ("1024", "2048", "2G", [], sparse_groups(128)),
            ("1024", "4096", "2G", [], sparse_groups(64)),
            ("1024", "65536", "2G", [], [0, 1, 3]),
            ("4096", "16384", "2G", [], [0, 1, 3]),
            ("4096", "65536", "20G", [], [0, 1, 3, 5, 7, 9]),
            ("4096", "1048576", "100G", [], [0, 1, 3]),
            ("4096", "65536", "20G", ["-O", "sparse_super2",
                                      "-E", "num_backup_sb=2"], [0, 1, 9]),
        ]
        for block, cluster, size, extra, groups in cases:
            with self.subTest(block=block, cluster=cluster, extra=extra):
                img = self.mke2fs(f"bigalloc-{block}-{cluster}", size,
                                  "-t", "ext4", "-b", block, "-O", "bigalloc",
                                  "-C", cluster, *extra)
                self.assertEqual(check_round_trip(self, img).groups(), groups)
                os.unlink(img)


# Where a refusal of a primary that fails its checksum sends the user, by
# what the primary holds: e2fsck mends a filesystem it can open; one whose
# primary is hidden it cannot open.
CHECKSUM_ADVICE = {False: "run e2fsck -f", True: "see RECOVERY in sbflip(8)"}


class CorruptPrimary(ImageCase):
    # (what, the program that --fix runs, whether forward --fix ran first,
    # where in the primary, the bytes written there behind e2fsprogs' back)
    CASES = [
        ("s_blocks_per_group and s_clusters_per_group", "forward", False,
         32, struct.pack("<II", 16384, 16384)),
        ("the same, on a converted filesystem", "reverse", True,
         32, struct.pack("<II", 16384, 16384)),
        ("a byte of s_volume_name", "forward", False, 120, b"x"),
        ("a checksum type other than crc32c", "forward", False, 373, b"\x02"),
        ("s_checksum itself", "reverse", True, 1020, b"\0\0\0\0"),
        ("a converted filesystem, by the program that converted it",
         "forward", True, 120, b"x"),
        ("a visible filesystem, by the program that turns it back",
         "reverse", False, 1020, b"\0\0\0\0"),
    ]

    def test_fix_refuses_a_primary_that_fails_its_checksum(self):
        for what, prog, converted, at, data in self.CASES:
            with self.subTest(what):
                img = self.mke2fs("csum.img", "1G", "-t", "ext4",
                                  "-O", "metadata_csum")
                groups = Layout(img).groups()
                if converted:
                    self.assertEqual(run("forward", "--fix", img)[0], 0)
                write_at(img, 1024 + at, data)
                if not converted:
                    self.assertFalse(dumpe2fs_recognises(img))
                orig = self.copy(img, "csum.orig")
                self.assertEqual(run(prog, "--fix", img), (
                    1, f"Can't open {img}\n",
                    f"The primary superblock of {img} fails its checksum: "
                    f"{CHECKSUM_ADVICE[converted]}\n"))
                self.assertEqual(changed_bytes(orig, img), {})
                # A report and the trace still show what is there.
                magic = 0xEF54 if converted else 0xEF53
                for args in ([img], ["--debug", img]):
                    status, out, err = run(prog, *args)
                    self.assertEqual((status, out.count(
                        f"Block group   0: magic number = 0x{magic:04x}\n"),
                        err), (0, 1, ""))
                # A hidden filesystem is one e2fsck cannot open (its
                # recovery: test_recovery.py); a visible one, mended by
                # e2fsck from a backup, converts again.
                if converted:
                    self.assertEqual(subprocess.run(
                        ["e2fsck", "-fy", img], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode, 8)
                    self.assertEqual(changed_bytes(orig, img), {})
                else:
                    subprocess.run(["e2fsck", "-fy", img],
                                   stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
                    self.assertEqual(subprocess.run(
                        ["e2fsck", "-fn", img], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode, 0)
                    self.assertEqual(run("forward", "--fix", img),
                                     (0, report_lines(groups, 0xEF53, 0xEF54),
                                      ""))
                os.unlink(img)
                os.unlink(orig)


class BlockCountBeyond2To32(ImageCase):
    # A real mke2fs image of more than 2^32 blocks: test_slow.py, in the
    # build with SBFLIP_SLOW_TESTS=ON. The crafted superblocks below reach
    # the same code everywhere.
    def test_crafted_copies_beyond_block_2_to_32(self):
        # 1 KiB blocks, 65528 per group, 2^32 + 2^30 blocks: 81931 groups,
        # group 78125's copy starts in block 5119375001.
        blocks = (1 << 32) + (1 << 30)
        count = -(-(blocks - 1) // 65528)
        groups = sparse_groups(count)
        self.assertEqual((count, groups[-1]), (81931, 78125))
        for big in (False, True):
            rec = bytearray(craft_super(blocks=blocks & 0xFFFFFFFF, first=1,
                                        log=0, bpg=65528, ro_compat=1,
                                        big_endian=big))
            order = ">" if big else "<"
            struct.pack_into(order + "I", rec, INCOMPAT_64BIT_OFFSET, 0x80)
            struct.pack_into(order + "I", rec, BLOCKS_COUNT_HI_OFFSET, 1)
            positions = [1024 if g == 0 else 1024 * (g * 65528 + 1)
                         for g in groups]
            self.assertGreater(positions[-1], 1024 << 32)
            img = crafted_image(self.path("crafted.img"), positions[-1] + 1024,
                                [(p, bytes(rec)) for p in positions])
            with self.subTest(big_endian=big):
                self.assertEqual(run("forward", "--fix", img), (
                    0, report_lines(groups, 0xEF53, 0xEF54), ""))
                magic = b"\xef\x54" if big else b"\x54\xef"
                for p in positions:
                    self.assertEqual(read_at(img, p + 56, 2), magic, p)
            os.unlink(img)

    def test_group_count_beyond_32_bits_is_refused(self):
        # 2^45 blocks of one block per group.
        rec = bytearray(craft_super(blocks=0, first=0, log=0, bpg=1))
        struct.pack_into("<I", rec, INCOMPAT_64BIT_OFFSET, 0x80)
        struct.pack_into("<I", rec, BLOCKS_COUNT_HI_OFFSET, 1 << 13)
        img = crafted_image(self.path("huge.img"), 4096, [(1024, bytes(rec))])
        self.assertEqual(run("forward", img), (1, f"Can't open {img}\n", ""))


if __name__ == "__main__":
    main()
