"""A mounted filesystem may be inspected but is never rewritten."""

import os
import subprocess

import loopdev
from sbtest import ImageCase, Layout, main, report_lines, run


class Mounted(ImageCase):
    def setUp(self):
        super().setUp()
        if not loopdev.loop_devices_work():
            self.skipTest("no loop device can be attached on this machine")
        self.img = self.mke2fs("fs.img", "64M", "-t", "ext2", "-b", "1024")
        self.groups = Layout(self.img).groups()
        self.dev = loopdev.attach(self.img)
        self.addCleanup(loopdev.detach, self.dev)
        mnt = self.path("mnt")
        os.mkdir(mnt)
        p = subprocess.run(["mount", "-t", "ext2", self.dev, mnt],
                           capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("mounting is not permitted here: " + p.stderr.strip())
        self.mnt = mnt
        self.addCleanup(self.unmount)

    def unmount(self):
        if self.mnt:
            subprocess.run(["umount", self.mnt], check=True)
            self.mnt = None

    def test_fix_is_refused_while_mounted_and_a_report_is_not(self):
        for prog in ("forward", "reverse"):
            self.assertEqual(run(prog, "--fix", self.dev),
                             (1, f"Can't open {self.dev}\n", ""))
        self.assertEqual(run("forward", self.dev),
                         (0, report_lines(self.groups, 0xEF53), ""))
        status, out, _ = run("forward", "--debug", self.dev)
        self.assertEqual(status, 0)
        self.assertEqual(out.count("magic number = 0xef53\n"), len(self.groups))

    def test_nothing_was_converted_once_unmounted(self):
        self.assertEqual(run("forward", "--fix", self.dev)[0], 1)
        self.unmount()
        self.assertEqual(run("forward", self.dev),
                         (0, report_lines(self.groups, 0xEF53), ""))


if __name__ == "__main__":
    main()
