"""An image mounted with mount -o loop, past what test_in_use's table of
holders covers: under a second name, mounted read-write, beside images of
its own name, and still attached once unmounted. A mounted filesystem may
be inspected but is never rewritten."""

import os
import subprocess

import loopdev
from sbtest import (ImageCase, Layout, changed_bytes, main, read_at,
                    report_lines, run, MAGIC_OFFSET)


class LoopMountedImage(ImageCase):
    """An image file mounted with mount -o loop: O_EXCL on the file does
    nothing, and the kernel would write its own superblock back."""

    def setUp(self):
        super().setUp()
        if not loopdev.loop_devices_work():
            self.skipTest("no loop device can be attached on this machine")
        os.makedirs(self.path("a"))
        os.makedirs(self.path("b"))
        self.img = self.mke2fs("a/fs.img", "64M", "-t", "ext2", "-b", "1024")
        self.layout = Layout(self.img)
        self.groups = self.layout.groups()
        self.orig = self.copy(self.img, "orig")
        self.mnt = self.path("mnt")
        os.mkdir(self.mnt)
        self.mounted = False
        # Read-only, so that the kernel writes nothing of its own and the
        # image can be compared byte for byte.
        self.mount("loop,ro")
        self.addCleanup(self.unmount)

    def mount(self, options):
        loopdev.mount(self, self.img, self.mnt, "-o", options)
        self.mounted = True

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", self.mnt], check=True)
            self.mounted = False

    def in_use(self):
        """What --fix says of the image while the mount holds it."""
        dev = subprocess.run(["findmnt", "-n", "-o", "SOURCE", self.mnt],
                             check=True, capture_output=True,
                             text=True).stdout.strip()
        return (f"Loop device {dev} shares its storage and is mounted: {dev} "
                f"on {self.mnt}\n")

    def converted(self):
        return {p + MAGIC_OFFSET: (0x53, 0x54)
                for p in self.layout.positions()}

    def test_under_a_second_name_it_is_refused_and_left_as_it_was(self):
        link = self.path("b/link.img")
        os.link(self.img, link)
        for prog in ("forward", "reverse"):
            self.assertEqual(run(prog, "--fix", link),
                             (1, f"Can't open {link}\n", self.in_use()))
        self.assertEqual(run("forward", link),
                         (0, report_lines(self.groups, 0xEF53), ""))
        status, out, _ = run("forward", "--debug", link)
        self.assertEqual(status, 0)
        self.assertEqual(out.count("magic number = 0xef53\n"),
                         len(self.groups))
        self.unmount()
        self.assertEqual(changed_bytes(self.orig, self.img), {})

    def test_a_read_write_mount_is_refused_too(self):
        self.unmount()
        self.mount("loop")
        with open(os.path.join(self.mnt, "file"), "w") as f:
            f.write("written while mounted\n")
        subprocess.run(["sync"], check=True)
        dev = subprocess.run(["findmnt", "-n", "-o", "SOURCE", self.mnt],
                             check=True, capture_output=True,
                             text=True).stdout.strip()
        self.assertTrue(dev.startswith("/dev/loop"), dev)
        # The image, and the mounted block device it lies under.
        for path, reason in ((self.img, self.in_use()), (dev, (
                f"{dev} is mounted: {dev} on {self.mnt}\n"))):
            for prog in ("forward", "reverse"):
                self.assertEqual(run(prog, "--fix", path),
                                 (1, f"Can't open {path}\n", reason))
        self.unmount()
        # The kernel wrote its own superblock; no copy's magic was touched.
        self.assertEqual(run("forward", self.img),
                         (0, report_lines(self.groups, 0xEF53), ""))
        changed = changed_bytes(self.orig, self.img)
        for p in self.layout.positions():
            self.assertNotIn(p + MAGIC_OFFSET, changed)

    def test_images_beside_it_or_of_the_same_name_convert(self):
        for name in ("a/other.img", "b/fs.img"):
            with self.subTest(image=name):
                img = self.mke2fs(name, "64M", "-t", "ext2", "-b", "1024")
                groups = Layout(img).groups()
                self.assertEqual(run("forward", "--fix", img), (
                    0, report_lines(groups, 0xEF53, 0xEF54), ""))

    def test_the_mount_point_is_named_as_mountinfo_escapes_it(self):
        self.unmount()
        dev = loopdev.attach(self.img)
        self.assertIsNotNone(dev, "losetup failed")
        self.addCleanup(loopdev.detach, dev)
        # mountinfo escapes a space, a tab, a newline and a backslash; any
        # other byte but printable ASCII, which could drive a terminal, is
        # shown as "?".
        cases = [("a space", "mnt two", "mnt\\040two"),
                 ("a newline", "mnt\nline", "mnt\\012line"),
                 ("an escape sequence", "mnt\x1b[2J", "mnt?[2J"),
                 ("a C1 control in UTF-8", "mnt\u009b2J", "mnt??2J")]
        for what, name, shown in cases:
            with self.subTest(what):
                point = self.path(name)
                os.mkdir(point)
                subprocess.run(["mount", "-t", "ext2", "-o", "ro", dev, point],
                               check=True)
                try:
                    self.assertEqual(run("forward", "--fix", dev), (
                        1, f"Can't open {dev}\n",
                        f"{dev} is mounted: {dev} on {self.path(shown)}\n"))
                finally:
                    subprocess.run(["umount", point], check=True)
        self.assertEqual(changed_bytes(self.orig, self.img), {})

    def test_once_unmounted_and_still_attached_it_converts(self):
        dev = subprocess.run(["findmnt", "-n", "-o", "SOURCE", self.mnt],
                             check=True, capture_output=True,
                             text=True).stdout.strip()
        self.assertTrue(dev.startswith("/dev/loop"), dev)
        # Attach a second loop device of its own, which outlives the mount.
        held = loopdev.attach(self.img)
        self.assertIsNotNone(held)
        self.addCleanup(loopdev.detach, held)
        self.unmount()
        self.assertEqual(run("forward", "--fix", self.img), (
            0, report_lines(self.groups, 0xEF53, 0xEF54), ""))
        self.assertEqual(changed_bytes(self.orig, self.img), self.converted())
        # A read through the attached device sees the flipped magic.
        for p in self.layout.positions():
            self.assertEqual(read_at(held, p + MAGIC_OFFSET, 2), b"\x54\xef")


if __name__ == "__main__":
    main()
