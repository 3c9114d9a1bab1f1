"""The round trip on a block device: a loop device over an mke2fs image."""

import os
import subprocess
import unittest

import loopdev
from sbtest import (ImageCase, Layout, changed_bytes, debug_lines,
                    dumpe2fs_recognises, e2fsck_clean, main, report_lines,
                    run, MAGIC_OFFSET)


@unittest.skipUnless(loopdev.loop_devices_work(),
                     "no loop device can be attached on this machine")
class BlockDevice(ImageCase):
    def test_round_trip_on_a_loop_device(self):
        for name, options in (("ext2", ["-t", "ext2", "-b", "1024"]),
                              ("ext4", ["-t", "ext4", "-b", "4096"])):
            with self.subTest(fs=name):
                img = self.mke2fs(name, "2G", *options)
                orig = self.copy(img, name + ".orig")
                dev = loopdev.attach(img)
                self.assertIsNotNone(dev)
                try:
                    layout = Layout(dev)
                    groups = layout.groups()
                    self.assertEqual(run("forward", dev),
                                     (0, report_lines(groups, 0xEF53), ""))
                    self.assertEqual(run("forward", "--debug", dev),
                                     (0, debug_lines(layout, 0xEF53), ""))
                    self.assertEqual(run("forward", "--fix", dev), (
                        0, report_lines(groups, 0xEF53, 0xEF54), ""))
                    self.assertFalse(dumpe2fs_recognises(dev))
                    self.assertEqual(run("forward", "--fix", dev),
                                     (0, report_lines(groups, 0xEF54), ""))
                finally:
                    loopdev.detach(dev)
                # What went through the device reached the image.
                self.assertEqual(changed_bytes(orig, img), {
                    p + MAGIC_OFFSET: (0x53, 0x54)
                    for p in layout.positions()})
                dev = loopdev.attach(img)
                try:
                    self.assertEqual(run("reverse", "--fix", dev), (
                        0, report_lines(groups, 0xEF54, 0xEF53), ""))
                finally:
                    loopdev.detach(dev)
                self.assertEqual(changed_bytes(orig, img), {})
                self.assertTrue(e2fsck_clean(img))

    def test_a_free_device_left_read_only_is_the_tests_once_attached(self):
        # Another program set a free loop device read-only (blockdev
        # --setro) and detached it: the flag stays, and losetup -f hands
        # that device out again.
        img = self.mke2fs("fs.img", "64M", "-t", "ext2", "-b", "1024")
        orig = self.copy(img, "orig")
        for _ in range(5):
            free = subprocess.run(["losetup", "-f"], capture_output=True,
                                  text=True, check=True).stdout.strip()
            loopdev.set_read_only(free, True)
            dev = loopdev.attach(img)
            self.assertIsNotNone(dev)
            self.addCleanup(loopdev.detach, dev)
            if dev == free:
                break
            # Another test took it meanwhile; where it is free again, the
            # flag set here goes.
            name = os.path.basename(free)
            if not os.path.exists(f"/sys/block/{name}/loop/backing_file"):
                loopdev.set_read_only(free, False)
        self.assertEqual(dev, free, "no free device stayed free to try")
        self.assertFalse(loopdev.read_only(dev))
        groups = Layout(img).groups()
        self.assertEqual(run("forward", "--fix", dev),
                         (0, report_lines(groups, 0xEF53, 0xEF54), ""))
        self.assertEqual(len(changed_bytes(orig, img)), len(groups))


if __name__ == "__main__":
    main()
