"""The round trip on a block device: a loop device over an mke2fs image."""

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


if __name__ == "__main__":
    main()
