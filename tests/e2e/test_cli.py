"""The command line, the open and its failures, for both programs."""

import os

from sbtest import (BANNER, ImageCase, craft_super, crafted_image,
                    main, read_at, report_lines, run,
                    sparse_groups)


def one_group_image(case, name="fs.img", **kw):
    """A single-group image with 1 KiB blocks holding just its primary."""
    rec = craft_super(blocks=8192, first=1, log=0, bpg=8192, **kw)
    return crafted_image(case.path(name), 8192 * 1024, [(1024, rec)])


class CommandLine(ImageCase):
    def test_misuse_prints_banner_and_usage_with_status_1(self):
        img = one_group_image(self)
        cases = [
            [],
            ["--fix"],
            ["--debug"],
            [img, "--fix"],
            ["--fix", "--debug", img],
            ["--fix", img, img],
            ["--Fix", img],
            ["--fi", img],
            ["-f", img],
            ["-", img],
            ["--help"],
            ["--version"],
            ["-x"],
            ["--fix="+img],
        ]
        for prog in ("forward", "reverse"):
            for args in cases:
                with self.subTest(prog=prog, args=args):
                    self.assertEqual(run(prog, *args), (1, BANNER, ""))

    def test_report_of_a_valid_image_succeeds_for_both_programs(self):
        img = one_group_image(self)
        for prog in ("forward", "reverse"):
            for args in ([img], ["--debug", img]):
                with self.subTest(prog=prog, args=args):
                    status, out, err = run(prog, *args)
                    self.assertEqual((status, err), (0, ""))
                    self.assertTrue(out.endswith(
                        "Block group   0: magic number = 0xef53\n"), out)

    def test_path_starting_with_dash_is_taken_behind_an_option(self):
        one_group_image(self, name="-fs.img")
        status, out, err = run("forward", "--debug", "-fs.img", cwd=self.dir)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Block group   0: magic number = 0xef53\n", out)
        self.assertEqual(run("forward", "-fs.img", cwd=self.dir),
                         (1, BANNER, ""))


class OpenFailures(ImageCase):
    def expect_cant_open(self, path, err=""):
        for prog in ("forward", "reverse"):
            for args in ([path], ["--debug", path], ["--fix", path]):
                with self.subTest(prog=prog, args=args):
                    self.assertEqual(run(prog, *args),
                                     (1, f"Can't open {path}\n", err))

    def test_missing_path(self):
        # A directory, a read-only file and other paths that cannot be
        # opened are in test_hostile's table.
        self.expect_cant_open(self.path("no-such-image"))

    def test_image_shorter_than_the_primary_superblock(self):
        img = one_group_image(self)
        for size in (0, 1024, 2047):
            os.truncate(img, size)
            self.expect_cant_open(img)

    def test_bad_magic_is_named_on_standard_error(self):
        # 0000 as an all-zero superblock shows it.
        cases = [(None, "0000"), (0xEF52, "ef52"), (0x1234, "1234"),
                 (0x53EE, "53ee")]
        for magic, shown in cases:
            img = (crafted_image(self.path("zero.img"), 65536, [])
                   if magic is None else one_group_image(self, magic=magic))
            self.expect_cant_open(img, f"Bad magic number: {shown}\n")

    def test_impossible_geometry_is_refused_silently(self):
        # Every impossible geometry is in the unit tests' one table
        # (IMPOSSIBLE_GEOMETRIES); here, what the command line makes of one.
        rec = craft_super(blocks=8192, first=1, log=0, bpg=0)
        self.expect_cant_open(crafted_image(self.path("geom.img"), 4096,
                                            [(1024, rec)]))


class Recognition(ImageCase):
    def test_both_magics_in_both_byte_orders(self):
        for big in (False, True):
            for magic in (0xEF53, 0xEF54):
                rec = craft_super(blocks=1 + 8192 * 3, first=1, log=0,
                                  bpg=8192, ro_compat=1, magic=magic,
                                  big_endian=big)
                copies = [(1024, rec)] + [
                    (1024 * (g * 8192 + 1), rec) for g in (1,)]
                img = crafted_image(self.path("fs.img"), 1024 * (1 + 8192 * 3),
                                    copies)
                for prog in ("forward", "reverse"):
                    with self.subTest(big=big, magic=magic, prog=prog):
                        # Group 2 holds no copy with sparse placement.
                        self.assertEqual(run(prog, img),
                                         (0, report_lines([0, 1], magic), ""))

    def test_no_block_after_the_first_data_block_means_no_group(self):
        rec = craft_super(blocks=1, first=1, log=0, bpg=8192, ro_compat=1)
        img = crafted_image(self.path("empty.img"), 4096, [(1024, rec)])
        for prog in ("forward", "reverse"):
            for args in ([img], ["--debug", img], ["--fix", img]):
                self.assertEqual(run(prog, *args), (0, "", ""))

    def test_group_count_does_not_wrap_near_2_to_the_32(self):
        # With a 32-bit sum, 0xFFFFFFFF - 1 + 8191 wraps and the filesystem
        # seems to have no group at all; it has 524288.
        groups = sparse_groups(524288)
        self.assertIn(390625, groups)
        rec = craft_super(blocks=0xFFFFFFFF, first=1, log=0, bpg=8192,
                          ro_compat=1)
        img = crafted_image(self.path("big.img"), 0xFFFFFFFF * 1024,
                            [(1024 if g == 0 else 1024 * (g * 8192 + 1), rec)
                             for g in groups])
        self.assertEqual(run("forward", img), (0, report_lines(groups, 0xEF53), ""))

    def test_group_numbers_above_2_to_the_31_print_in_full(self):
        # One 1 KiB block per group: 2^32 - 2 groups, the last copies in
        # groups 5^13 and 3^20, beyond 2^31.
        count = 0xFFFFFFFE
        groups = sparse_groups(count)
        self.assertEqual((len(groups), groups[-1]), (46, 3**20))
        rec = craft_super(blocks=0xFFFFFFFF, first=1, log=0, bpg=1,
                          ro_compat=1)
        size = 1024 * (groups[-1] + 2)
        img = crafted_image(self.path("groups.img"), size,
                            [(1024 * (g + 1 if g else 1), rec) for g in groups])
        self.assertEqual(run("forward", "--fix", img), (
            0, report_lines(groups, 0xEF53, 0xEF54), ""))
        self.assertEqual(run("reverse", img),
                         (0, report_lines(groups, 0xEF54), ""))
        os.truncate(img, size - 1)
        self.assertEqual(run("reverse", img), (
            1, report_lines(groups[:-1], 0xEF54) +
            f"Can't read super block\nBlock group {3**20}\n", ""))


class Output(ImageCase):
    def test_unwritable_standard_output_is_a_failure(self):
        img = one_group_image(self)
        with open("/dev/full", "w") as full:
            for prog in ("forward", "reverse"):
                for args in ([img], ["--debug", img]):
                    with self.subTest(prog=prog, args=args):
                        self.assertEqual(run(prog, *args, stdout=full)[0], 1)

    def test_a_report_writes_nothing(self):
        img = one_group_image(self)
        before = read_at(img, 0, 8192 * 1024)
        mtime = os.stat(img).st_mtime_ns
        for prog in ("forward", "reverse"):
            run(prog, img)
            run(prog, "--debug", img)
        self.assertEqual(read_at(img, 0, 8192 * 1024), before)
        self.assertEqual(os.stat(img).st_mtime_ns, mtime)


if __name__ == "__main__":
    main()
