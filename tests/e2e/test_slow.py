"""The tests that take most of a minute to prove what faster ones reach too,
run by one build (SBFLIP_SLOW_TESTS=ON, the clang preset's)."""

from sbtest import ImageCase, check_round_trip, main


class BlockCountBeyond2To32(ImageCase):
    # mke2fs writes 640 MB for it and dumpe2fs reads them back.
    def test_64bit_filesystem_made_by_mke2fs(self):
        # 4100 GiB of 1 KiB blocks: more than 2^32 blocks. Without the high
        # word of the block count only the first 512 groups would be seen.
        img = self.mke2fs("64bit", "4100G", "-t", "ext4", "-b", "1024",
                          "-O", "64bit")
        layout = check_round_trip(self, img)
        self.assertIn(390625, layout.groups())


if __name__ == "__main__":
    main()
