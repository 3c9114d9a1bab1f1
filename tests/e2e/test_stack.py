"""Every name of the target's bytes is asked every question: nothing
printed reaches them through a loop device, a partition's whole disk or
the image under a loop device; the locks of every member refuse --fix;
after a conversion no block cache of the stack still holds the old
copies; and the README's partition recipes work as written, one partition
converted while the other is mounted."""

import contextlib
import os
import subprocess
import sys

import loopdev
from sbtest import (EMULATOR, PROGRAMS, ImageCase, Layout, changed_bytes,
                    main, report_lines, run, MAGIC_OFFSET)
from test_in_use import (BSD_LOCK, LOOP, hold_flock)

MiB = 1 << 20
# Two partitions of 16 MiB, at 1 MiB and at 17 MiB, each holding ext2.
PARTS = [(1 * MiB, 16 * MiB), (17 * MiB, 16 * MiB)]
SFDISK_SCRIPT = "label: dos\n" + "".join(
    f"start={o // 512}, size={s // 512}, type=83\n" for o, s in PARTS)


def run_into(prog, args, stdout=None, stderr=None):
    """Runs prog with standard output and error on the descriptors given
    (a pipe where None); returns (status, stdout, stderr) of the pipes."""
    p = subprocess.run([*EMULATOR, PROGRAMS[prog], *args],
                       stdin=subprocess.DEVNULL,
                       stdout=stdout if stdout is not None else subprocess.PIPE,
                       stderr=stderr if stderr is not None else subprocess.PIPE,
                       text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


class StackCase(ImageCase):
    def setUp(self):
        super().setUp()
        if not LOOP:
            self.skipTest("no loop device can be attached on this machine")

    def attach(self, image, *options):
        dev = loopdev.attach(image, *options)
        self.assertIsNotNone(dev, "losetup failed")
        self.addCleanup(loopdev.detach, dev)
        return dev

    def opened(self, path, flags=os.O_RDWR):
        fd = os.open(path, flags)
        self.addCleanup(os.close, fd)
        return fd

    def partitioned_disk(self):
        """A disk image with a DOS partition table and ext2 in each of
        PARTS; returns its path and a copy of it."""
        disk = self.path("disk.img")
        subprocess.run(["truncate", "-s", str(34 * MiB), disk], check=True)
        subprocess.run(["sfdisk", "-q", disk], input=SFDISK_SCRIPT, text=True,
                       check=True, stdout=subprocess.DEVNULL)
        for offset, size in PARTS:
            subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024",
                            "-E", f"offset={offset}", disk, str(size >> 10)],
                           check=True, stdout=subprocess.DEVNULL)
        return disk, self.copy(disk, "disk.orig")

    def partitioned_loop(self, disk):
        """The README's recipe: a loop device over the disk image with a
        node for each partition."""
        dev = self.attach(disk, "--partscan")
        return dev, loopdev.partition_nodes(self, dev, len(PARTS))


class WhatIsPrintedNeverReachesTheTarget(StackCase):
    def setUp(self):
        super().setUp()
        self.img = self.mke2fs("fs.img", "64M", "-t", "ext2", "-b", "1024")
        self.layout = Layout(self.img)
        self.orig = self.copy(self.img, "orig")

    def assert_refused(self, args, stdout=None, stderr=None, image=None):
        """Status 1, and the image (or the disk image given) unchanged."""
        status, _, _ = run_into("forward", args, stdout, stderr)
        self.assertEqual(status, 1, args)
        orig, img = image or (self.orig, self.img)
        self.assertEqual(changed_bytes(orig, img), {}, args)

    def test_a_stream_on_another_name_of_the_target_is_refused(self):
        dev = self.attach(self.img)
        for mode in ([], ["--debug"], ["--fix"]):
            with self.subTest("1<> a loop device over the image", mode=mode):
                status, _, err = run_into(
                    "forward", [*mode, self.img], stdout=self.opened(dev))
                self.assertEqual(
                    (status, err),
                    (1, f"Standard output shares the storage of {self.img}\n"))
                self.assertEqual(changed_bytes(self.orig, self.img), {})
        with self.subTest("the image as stdout, a loop device the target"):
            self.assert_refused([dev], stdout=self.opened(self.img))
        with self.subTest("1<> a second loop device over the image"):
            self.assert_refused(["--debug", dev],
                                stdout=self.opened(self.attach(self.img)))
        with self.subTest("2<> a loop device on a refusal"), \
                contextlib.ExitStack() as stack:
            hold_flock("-x")(self, stack, self.img)
            status, out, _ = run_into("forward", ["--fix", self.img],
                                      stderr=self.opened(dev))
            self.assertEqual((status, out), (1, f"Can't open {self.img}\n"))
            self.assertEqual(changed_bytes(self.orig, self.img), {})

    def test_a_stream_that_shares_no_byte_is_written(self):
        other = self.mke2fs("other.img", "8M", "-t", "ext2")
        cases = [("a log file", self.path("report.log")),
                 ("a loop device over another image", self.attach(other))]
        for what, path in cases:
            with self.subTest(what):
                with open(path, "r+" if path.startswith("/dev/") else "w") as f:
                    self.assertEqual(
                        run_into("forward", [self.img], stdout=f.fileno()),
                        (0, None, ""))
                report = report_lines(self.layout.groups(), 0xEF53).encode()
                with open(path, "rb") as f:
                    self.assertEqual(f.read(len(report)), report)
        # A loop device over the image's first KiB alone holds no copy, but
        # it shares bytes with the image.
        head = self.attach(self.img, "--sizelimit", "1024")
        self.assert_refused([self.img], stdout=self.opened(head))

    def test_a_partitions_whole_disk_as_stdout_is_refused(self):
        disk, orig = self.partitioned_disk()
        dev, nodes = self.partitioned_loop(disk)
        self.assert_refused(["--debug", nodes[0]], stdout=self.opened(dev),
                            image=(orig, disk))
        self.assert_refused(["--fix", nodes[0]], stdout=self.opened(disk),
                            image=(orig, disk))
        table = subprocess.run(["sfdisk", "-d", disk], capture_output=True,
                               text=True)
        self.assertEqual(table.returncode, 0, table.stderr)


class EveryMemberIsLockedAndFlushed(StackCase):
    def test_a_bsd_lock_on_a_partition_node_refuses_it(self):
        disk, orig = self.partitioned_disk()
        _, nodes = self.partitioned_loop(disk)
        with contextlib.ExitStack() as stack:
            hold_flock("-x")(self, stack, nodes[0])
            status, out, err = run("forward", "--fix", nodes[0])
            self.assertEqual((status, out, err), (
                1, f"Can't open {nodes[0]}\n",
                BSD_LOCK.format(nodes[0]) + "\n"))
        self.assertEqual(changed_bytes(orig, disk), {})

    def test_no_reader_through_another_cache_sees_the_old_magic(self):
        disk, orig = self.partitioned_disk()
        dev, nodes = self.partitioned_loop(disk)
        layout = Layout(nodes[0])
        positions = [PARTS[0][0] + p for p in layout.positions()]

        def read_magic(fd, base):
            return {os.pread(fd, 2, base + p + MAGIC_OFFSET)
                    for p in layout.positions()}

        # Each reader holds a device open whose cache now holds every copy
        # as it was; --fix goes through another name of the same bytes.
        offset = ["--offset", str(PARTS[0][0]), "--sizelimit",
                  str(PARTS[0][1])]
        cases = [
            ("a partition node of another loop device, --fix through an "
             "offset loop device", nodes[0], 0,
             lambda: self.attach(disk, *offset)),
            ("the whole disk of a partition target", dev, PARTS[0][0],
             lambda: nodes[0]),
        ]
        for what, held, base, target in cases:
            with self.subTest(what):
                reader = self.opened(held, os.O_RDONLY)
                self.assertEqual(read_magic(reader, base), {b"\x53\xef"})
                path = target()
                self.assertEqual(run("forward", "--fix", path), (
                    0, report_lines(layout.groups(), 0xEF53, 0xEF54), ""))
                self.assertEqual(read_magic(reader, base), {b"\x54\xef"})
                self.assertEqual(changed_bytes(orig, disk), {
                    p + MAGIC_OFFSET: (0x53, 0x54) for p in positions})
                self.assertEqual(run("reverse", "--fix", path)[0], 0)
                self.assertEqual(read_magic(reader, base), {b"\x53\xef"})
                self.assertEqual(changed_bytes(orig, disk), {})


class ThePartitionRecipes(StackCase):
    def test_one_partition_converts_while_the_other_is_mounted(self):
        disk, orig = self.partitioned_disk()
        dev, nodes = self.partitioned_loop(disk)
        mnt = self.path("mnt")
        os.mkdir(mnt)
        loopdev.mount(self, nodes[1], mnt, "-t", "ext2", "-o", "ro")
        self.addCleanup(subprocess.run, ["umount", mnt], check=True)
        layout = Layout(nodes[0])
        status, out, err = run("forward", "--fix", nodes[0])
        self.assertEqual((status, out, err), (
            0, report_lines(layout.groups(), 0xEF53, 0xEF54), ""))
        self.assertEqual(changed_bytes(orig, disk), {
            PARTS[0][0] + p + MAGIC_OFFSET: (0x53, 0x54)
            for p in layout.positions()})
        # The mounted one, and the whole disk under it, are refused.
        for target in (nodes[1], dev):
            status, out, _ = run("forward", "--fix", target)
            self.assertEqual((status, out), (1, f"Can't open {target}\n"))
        self.assertEqual(run("reverse", "--fix", nodes[0])[0], 0)
        self.assertEqual(changed_bytes(orig, disk), {})


if __name__ == "__main__":
    main()
