"""Every name of the target's bytes is asked every question: nothing
printed reaches them through a loop device, a partition's whole disk or
the image under a loop device; the locks of every member, and a cache of
one that cannot be flushed, refuse --fix before any write; after a
conversion no block cache of the stack still holds the old copies; and
the README's partition recipes work as written, one partition converted
while the other is mounted."""

import contextlib
import errno
import os
import re
import shutil
import stat
import subprocess
import sys

import loopdev
from sbtest import (EMULATOR, HAVE_STRACE, PROGRAMS, ImageCase, Layout,
                    changed_bytes, main, report_lines, run, MAGIC_OFFSET)
from test_in_use import (BSD_LOCK, LOOP, RECORD_LOCK, hold_flock,
                         hold_process)

MiB = 1 << 20
# Two partitions of 16 MiB, at 1 MiB and at 17 MiB, each holding ext2.
PARTS = [(1 * MiB, 16 * MiB), (17 * MiB, 16 * MiB)]
SFDISK_SCRIPT = "label: dos\n" + "".join(
    f"start={o // 512}, size={s // 512}, type=83\n" for o, s in PARTS)
# The one partition of a GPT disk image of 8 MiB: 6 MiB at 1 MiB.
GPT_PART = (1 * MiB, 6 * MiB)


def run_into(prog, args, stdout=None, stderr=None, wrap=(), pass_fds=()):
    """Runs prog with standard output and error on the descriptors given
    (a pipe where None); returns (status, stdout, stderr) of the pipes."""
    p = subprocess.run([*wrap, *EMULATOR, PROGRAMS[prog], *args],
                       stdin=subprocess.DEVNULL,
                       stdout=stdout if stdout is not None else subprocess.PIPE,
                       stderr=stderr if stderr is not None else subprocess.PIPE,
                       text=True, timeout=60, pass_fds=pass_fds)
    return p.returncode, p.stdout, p.stderr


# Runs a command in a mount namespace of its own with an empty /sys, as in a
# rescue chroot or a container. Every such namespace of the tests is a slave
# of the machine's: where / is shared, another test's unmount reaches it,
# and no copy of that mount keeps the other test's device claimed.
NO_SYSFS = ["unshare", "-m", "--propagation", "slave", "sh", "-c",
            'mount -t tmpfs none /sys && exec "$@"', "sh"]

# Runs a command as root without CAP_SYS_ADMIN.
NO_SYS_ADMIN = ["setpriv", "--inh-caps=-all", "--bounding-set=-sys_admin"]

# Holds an OFD read lock on all of argv[1] until killed, as qemu-nbd does.
OFD_HOLDER = r"""
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_RDLCK,
                                               0, 0, 0, 0))
print("held", flush=True)
time.sleep(600)
"""

REPLACED = "What loop device {0} lies on is no longer what was attached"
UNKNOWN = "What block device {0} is part of cannot be told"
UNJUDGED = "Loop device {0} cannot be judged: what it lies on is unknown"


def whole(path):
    """Every byte of a file or device, read through its own cache."""
    with open(path, "rb") as f:
        return f.read()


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

    def gpt_disk(self, *options):
        """A disk image with a GPT and a filesystem made with the mke2fs
        options given in its one partition, GPT_PART; returns its path."""
        start, size = GPT_PART
        disk = self.path("gpt.img")
        subprocess.run(["truncate", "-s", str(8 * MiB), disk], check=True)
        subprocess.run(["sfdisk", "-q", disk], text=True, check=True,
                       input=f"label: gpt\nstart={start // 512}, "
                       f"size={size // 512}\n", stdout=subprocess.DEVNULL)
        subprocess.run(["mke2fs", "-q", "-F", *options, "-E",
                        f"offset={start}", disk, str(size >> 10)],
                       check=True, stdout=subprocess.DEVNULL)
        return disk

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

    def test_a_node_made_while_a_lock_is_waited_for_is_locked_too(self):
        if subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no private mount namespace here")
        img = self.mke2fs("fs.img", "8M", "-t", "ext2", "-b", "1024")
        orig = self.copy(img, "orig")
        dev = self.attach(img)
        rdev = os.stat(dev).st_rdev
        folder = self.path("dev")
        os.mkdir(folder)
        alias = "/dev/sbflip-alias"
        # In a private /dev with the machine's block nodes: another holds
        # the loop device's lock for 1 s, and meanwhile makes a second node
        # of it and keeps that one locked. The run, which waits for the
        # first, must find the second as /dev holds it after the wait.
        holder = ("import fcntl, os, sys, time; fd = os.open(sys.argv[1], "
                  "os.O_RDONLY); fcntl.flock(fd, fcntl.LOCK_EX); "
                  "open(sys.argv[2], 'w').close(); time.sleep(float("
                  "sys.argv[3]))")
        script = (
            f'd="{folder}" && mount -t tmpfs none "$d" && '
            'for n in /dev/*; do if [ -b "$n" ]; then '
            'cp -a "$n" "$d"/ || exit; fi; done && '
            'mknod -m 666 "$d/null" c 1 3 && mount --move "$d" /dev || exit; '
            f'"{sys.executable}" -c "$h" "{dev}" "{folder}.first" 1 & a=$!; '
            f'while [ ! -e "{folder}.first" ]; do sleep 0.01; done; '
            f'(sleep 0.3 && mknod "{alias}" b {os.major(rdev)} '
            f'{os.minor(rdev)} && exec "{sys.executable}" -c "$h" "{alias}" '
            f'"{folder}.second" 30) & b=$!; '
            '"$@"; s=$?; kill $a $b 2>/dev/null; wait; exit $s')
        wrap = ["env", f"h={holder}", "unshare", "-m", "--propagation",
                "slave", "sh", "-c", script, "sh"]
        self.assertEqual(run("forward", "--fix", img, wrap=wrap), (
            1, f"Can't open {img}\n", BSD_LOCK.format(alias) + "\n"))
        self.assertEqual(changed_bytes(orig, img), {})

    def test_a_cache_that_cannot_be_flushed_refuses_before_any_write(self):
        # Root without CAP_SYS_ADMIN, as in a container: every node opens,
        # but BLKFLSBUF on the partition's whole disk, held, fails.
        if subprocess.run([*NO_SYS_ADMIN, "true"]).returncode != 0:
            self.skipTest("setpriv cannot drop CAP_SYS_ADMIN here")
        disk = self.gpt_disk("-t", "ext4")
        orig = self.copy(disk, "gpt.orig")
        dev = self.attach(disk, "--partscan")
        (part,) = loopdev.partition_nodes(self, dev, 1)
        status, out, err = run("forward", "--fix", part, wrap=NO_SYS_ADMIN)
        self.assertEqual((status, out, err), (
            1, f"Can't open {part}\n",
            f"The cache of {dev} cannot be flushed: "
            f"{os.strerror(errno.EACCES)}\n"))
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
        # The mounted one, and the whole disk under it, are refused, each
        # naming the partition mounted and where.
        for target in (nodes[1], dev):
            self.assertEqual(run("forward", "--fix", target), (
                1, f"Can't open {target}\n",
                f"{target} is mounted: {nodes[1]} on {mnt}\n"))
        self.assertEqual(run("reverse", "--fix", nodes[0])[0], 0)
        self.assertEqual(changed_bytes(orig, disk), {})


class EveryLinkIsJudgedByItsDriver(StackCase):
    """What a loop device lies on is what its driver says, whatever its
    path names now; nothing else by that name is ever opened."""

    def setUp(self):
        super().setUp()
        self.img = self.mke2fs("fs.img", "8M", "-t", "ext2", "-b", "1024")
        self.orig = self.copy(self.img, "orig")
        self.converted = {p + MAGIC_OFFSET: (0x53, 0x54)
                          for p in Layout(self.orig).positions()}

    def tmpfs_over(self, folder):
        loopdev.mount(self, "none", folder, "-t", "tmpfs")
        self.addCleanup(subprocess.run, ["umount", folder], check=True)

    def blocked_reader(self, fifo):
        """A reader blocked in its open of fifo until a writer opens it."""
        reader = subprocess.Popen(["sh", "-c", f"exec cat < '{fifo}'"])
        self.addCleanup(reader.wait)
        self.addCleanup(lambda: reader.poll() is None and reader.kill())
        return reader

    def test_an_attached_path_that_names_another_file_is_never_opened(self):
        folder = self.path("d")
        os.mkdir(folder)
        img = self.copy(self.orig, "d/i.img")
        dev = self.attach(img)
        self.tmpfs_over(folder)
        name = os.path.join(folder, "i.img")
        os.mkfifo(name)
        reader = self.blocked_reader(name)
        trace = self.path("trace")
        wrap = (["strace", "-qq", "-f", "-y", "-A", "-o", trace, "-e",
                 "trace=open,openat,openat2"] if HAVE_STRACE else [])
        # Each by that name in turn: the FIFO, then each in its place.
        cases = [("a FIFO", None),
                 ("a symlink to /dev/ptmx",
                  lambda: os.symlink("/dev/ptmx", name)),
                 ("a copy of the image, another file of the same kind",
                  lambda: shutil.copy(self.orig, name))]
        for what, put in cases:
            with self.subTest(what):
                if put is not None:
                    os.unlink(name)
                    put()
                status, out, err = run("forward", "--fix", dev, wrap=wrap,
                                       timeout=10)
                self.assertEqual((status, out, err), (
                    1, f"Can't open {dev}\n", REPLACED.format(dev) + "\n"))
        self.assertIsNone(reader.poll(), "the FIFO was opened")
        if HAVE_STRACE:
            opened = rf"= \d+<(/dev/ptmx|/dev/pts/|{re.escape(name)}>)"
            with open(trace) as f:
                self.assertEqual([l for l in f if re.search(opened, l) and
                                  "O_PATH" not in l], [])
        self.assertEqual(whole(dev), whole(self.orig))
        self.assertEqual(whole(name), whole(self.orig))

    def test_a_fifo_mounted_over_the_attached_block_node_is_never_opened(self):
        under = self.attach(self.img)
        node = self.path("node")
        os.mknod(node, stat.S_IFBLK | 0o600, os.stat(under).st_rdev)
        dev = self.attach(node)
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        loopdev.mount(self, fifo, node, "--bind")
        self.addCleanup(subprocess.run, ["umount", node], check=True)
        reader = self.blocked_reader(node)
        # The device under it is found by its number, not by that name.
        status, out, err = run("forward", "--fix", dev, timeout=10)
        self.assertEqual((status, err), (0, ""))
        self.assertIsNone(reader.poll(), "the FIFO was opened")
        self.assertEqual(changed_bytes(self.orig, self.img), self.converted)

    def test_a_dev_name_covered_by_another_devices_node_is_not_taken(self):
        if subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no private mount namespace here")
        disk = self.gpt_disk("-t", "ext2", "-b", "1024")
        disk_orig = self.copy(disk, "gpt.orig")
        dev = self.attach(disk, "--partscan")
        (part,) = loopdev.partition_nodes(self, dev, 1)
        on_part = self.attach(part)
        lower = self.attach(self.img)
        upper = self.attach(lower)
        other = self.attach(self.copy(self.orig, "other.img"))
        node = self.path("node")
        os.mknod(node, stat.S_IFBLK | 0o600, os.stat(lower).st_rdev)
        number = {n: "{}:{}".format(os.major(os.stat(n).st_rdev),
                                    os.minor(os.stat(n).st_rdev))
                  for n in (dev, lower)}
        # Each run's folder holds a node named as the whole disk's number,
        # which no name of the disk may become.
        os.mknod(self.path(number[dev]), stat.S_IFBLK | 0o600,
                 os.stat(dev).st_rdev)
        unopenable = "{} shares its storage and cannot be opened: {}"
        groups = Layout(self.img).groups()
        # (what, the /dev name covered, the node over it, the target, the
        # stream standard output is on or None, what the run gives)
        cases = [
            ("a partition of the target", part, other, dev, None,
             (1, f"Can't open {dev}\n",
              unopenable.format(part, os.strerror(errno.ENXIO)) + "\n")),
            ("the partition a loop device target lies on", part, other,
             on_part, None, (1, f"Can't open {on_part}\n",
                             REPLACED.format(on_part) + "\n")),
            ("the whole disk of a partition target", dev, other, part, None,
             (1, f"Can't open {part}\n", unopenable.format(
                 number[dev], os.strerror(errno.ENOENT)) + "\n")),
            ("a loop device target's own, the target another node of it",
             lower, other, node, None,
             (0, report_lines(groups, 0xEF53, 0xEF54), "")),
            ("a loop device under a stream, by a loop device's", lower, other,
             self.img, upper, (1, None, UNJUDGED.format(number[lower])
                               + "\n")),
            ("a loop device under a stream, by a partition's", lower, part,
             self.img, upper, (1, None, UNJUDGED.format(number[lower])
                               + "\n")),
        ]
        for what, covered, cover, target, stream, result in cases:
            with self.subTest(what):
                wrap = ["unshare", "-m", "--propagation", "slave", "sh",
                        "-c", f'mount --bind "{cover}" "{covered}" && '
                        f'cd "{self.dir}" && exec "$@"', "sh"]
                fix = [] if stream else ["--fix"]
                self.assertEqual(run_into(
                    "forward", [*fix, target], wrap=wrap,
                    stdout=self.opened(stream) if stream else None), result)
                if result[0] == 0:
                    self.assertEqual(changed_bytes(self.orig, self.img),
                                     self.converted)
                    self.assertEqual(run_into("reverse", ["--fix", target],
                                              wrap=wrap)[::2], (0, ""))
                self.assertEqual(changed_bytes(self.orig, self.img), {})
                self.assertEqual(changed_bytes(disk_orig, disk), {})

    def test_a_deleted_image_under_two_loop_devices_is_known(self):
        fd = os.open(self.img, os.O_RDWR)
        self.addCleanup(os.close, fd)
        upper = self.attach(self.attach(self.img))
        os.unlink(self.img)
        # A decoy by the very name sysfs shows for the lower one's file.
        decoy = self.img + " (deleted)"
        shutil.copy(self.orig, decoy)
        target = f"/dev/fd/{fd}"
        status, _, err = run_into("forward", [target],
                                  stdout=self.opened(upper), pass_fds=(fd,))
        self.assertEqual((status, err), (
            1, f"Standard output shares the storage of {target}\n"))
        size = os.path.getsize(self.orig)
        self.assertEqual(os.pread(fd, size, 0), whole(self.orig))
        self.assertEqual(whole(decoy), whole(self.orig))
        # Both streams on files of their own: the report, in full.
        with open(self.path("out.log"), "w") as out, \
                open(self.path("err.log"), "w") as log:
            self.assertEqual(run_into("forward", [upper], stdout=out.fileno(),
                                      stderr=log.fileno())[0], 0)
        self.assertEqual(whole(self.path("out.log")), report_lines(
            Layout(self.orig).groups(), 0xEF53).encode())
        self.assertEqual(whole(self.path("err.log")), b"")

    def test_an_image_of_another_mount_namespace_under_two_loop_devices(self):
        if subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no private mount namespace here")
        folder = self.path("d")
        os.mkdir(folder)
        name = os.path.join(folder, "i.img")
        # The image, attached in a namespace of its own whose tmpfs hides
        # it; here the same path names a copy.
        inside = subprocess.Popen(
            ["unshare", "-m", "--propagation", "slave", "sh", "-c",
             f'mount -t tmpfs none "{folder}" && cp "{self.orig}" "{name}" && '
             f'losetup -f --show "{name}" && exec sleep 600'],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(inside.wait)
        self.addCleanup(inside.kill)
        lower = inside.stdout.readline().strip()
        self.assertTrue(lower.startswith("/dev/loop"), "losetup failed")
        self.addCleanup(loopdev.detach, lower)
        loopdev.set_read_only(lower, False)
        shutil.copy(self.orig, name)
        upper = self.attach(lower)
        fd = self.opened(f"/proc/{inside.pid}/root{name}")
        target = f"/dev/fd/{fd}"
        status, _, err = run_into("forward", [target],
                                  stdout=self.opened(upper), pass_fds=(fd,))
        self.assertEqual((status, err), (
            1, f"Standard output shares the storage of {target}\n"))
        self.assertEqual(os.pread(fd, os.path.getsize(self.orig), 0),
                         whole(self.orig))
        self.assertEqual(whole(name), whole(self.orig))

    def test_without_sysfs_a_stream_on_a_partition_or_its_disk_is_refused(self):
        if subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no private mount namespace here")
        start, size = GPT_PART
        disk = self.gpt_disk("-t", "ext2", "-b", "1024")
        dev = self.attach(disk, "--partscan")
        (part,) = loopdev.partition_nodes(self, dev, 1)
        offset = self.attach(disk, "--offset", str(start), "--sizelimit",
                             str(size))
        upper = self.attach(part)
        groups = Layout(part).groups()
        before = whole(dev)
        # (what, the stream, seeked to the partition's primary superblock,
        # or None for pipes; the target; the reason, which names what
        # /dev still has a node of)
        cases = [("the whole disk, the partition the target", dev,
                  start + 1024, part, UNKNOWN.format(part)),
                 ("the partition, an offset loop device the target", part,
                  1024, offset, UNKNOWN.format(part)),
                 ("a loop device over the partition, an offset loop device "
                  "the target", upper, 1024, offset, UNJUDGED.format(upper)),
                 ("both on pipes, the partition the target", None, None,
                  part, UNKNOWN.format(part))]
        for what, stream, pos, target, reason in cases:
            for mode in ([], ["--fix"]):
                with self.subTest(what, mode=mode):
                    fd = None
                    if stream is not None:
                        fd = self.opened(stream)
                        os.lseek(fd, pos, os.SEEK_SET)
                    result = run_into("forward", [*mode, target], stdout=fd,
                                      wrap=NO_SYSFS)
                    if stream is not None:
                        self.assertEqual(result[::2], (1, reason + "\n"))
                    elif not mode:
                        # Nothing printed can reach the target: the report.
                        self.assertEqual(result, (
                            0, report_lines(groups, 0xEF53), ""))
                    else:
                        self.assertEqual(result, (
                            1, f"Can't open {target}\n", reason + "\n"))
                    self.assertEqual(whole(dev), before)
                    self.assertEqual(whole(part), before[start:start + size])

    def test_a_lock_on_the_dev_node_is_seen_through_another_node(self):
        disk, disk_orig = self.partitioned_disk()
        _, nodes = self.partitioned_loop(disk)
        holders = [("flock(1), shared", hold_flock("-s"), BSD_LOCK),
                   ("an OFD read lock", lambda case, stack, t: hold_process(
                       stack, [sys.executable, "-c", OFD_HOLDER, t]),
                    RECORD_LOCK)]
        # (what, its /dev node, the image it is on, that image's copy, and
        # the bytes a conversion changes there)
        cases = [("a loop device", self.attach(self.img), self.img,
                  self.orig, self.converted),
                 ("a partition", nodes[0], disk, disk_orig,
                  {PARTS[0][0] + p + MAGIC_OFFSET: (0x53, 0x54)
                   for p in Layout(nodes[0]).positions()})]
        node = self.path("node")
        for what, device, img, orig, converted in cases:
            os.mknod(node, stat.S_IFBLK | 0o600, os.stat(device).st_rdev)
            for held, hold, reason in holders:
                with self.subTest(what, held=held), \
                        contextlib.ExitStack() as stack:
                    hold(self, stack, device)
                    self.assertEqual(run("forward", "--fix", node), (
                        1, f"Can't open {node}\n",
                        reason.format(device) + "\n"))
                    self.assertEqual(changed_bytes(orig, img), {})
            with self.subTest(what, held="nothing"):
                self.assertEqual(run("forward", "--fix", node)[::2], (0, ""))
                self.assertEqual(changed_bytes(orig, img), converted)
                self.assertEqual(run("reverse", "--fix", node)[0], 0)
                self.assertEqual(changed_bytes(orig, img), {})
            os.unlink(node)

    def test_more_members_than_a_run_holds_refuse_it(self):
        if subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no private mount namespace here")
        dev = self.attach(self.img)
        rdev = os.stat(dev).st_rdev
        folder = self.path("dev")
        os.mkdir(folder)
        groups = Layout(self.img).groups()
        # A run holds 128 descriptors (the manual's limit): the image under
        # the target, and every other node of the target in /dev, here a
        # tmpfs in a private namespace with the machine's block nodes and
        # as many more of the target as each case says.
        cases = [("as many as a run holds", 127,
                  (0, report_lines(groups, 0xEF53, 0xEF54), "")),
                 ("one more", 128, (1, f"Can't open {dev}\n",
                                    "Too many devices share its storage\n"))]
        for what, nodes, result in cases:
            with self.subTest(what):
                wrap = ["unshare", "-m", "--propagation", "slave", "sh",
                        "-c", f'd="{folder}" && mount -t tmpfs none "$d" && '
                        'for n in /dev/*; do if [ -b "$n" ]; then '
                        'cp -a "$n" "$d"/ || exit; fi; done && i=0 && '
                        f'while [ $i -lt {nodes} ]; do mknod "$d/node$i" b '
                        f'{os.major(rdev)} {os.minor(rdev)} || exit; '
                        'i=$((i + 1)); done && mount --move "$d" /dev && '
                        'exec "$@"', "sh"]
                self.assertEqual(run("forward", "--fix", dev, wrap=wrap),
                                 result)
                if result[0] == 0:
                    self.assertEqual(changed_bytes(self.orig, self.img),
                                     self.converted)
                    self.assertEqual(run("reverse", "--fix", dev,
                                         wrap=wrap)[0], 0)
                self.assertEqual(changed_bytes(self.orig, self.img), {})

    def test_a_dirty_block_of_another_name_lands_before_the_conversion(self):
        dev = self.attach(self.img)
        with open(dev, "rb") as keep:
            # Another process writes the old first 4 KiB through the loop
            # device and closes it; the reader keeps the block in its cache,
            # dirty.
            subprocess.run([sys.executable, "-c",
                            "import os, sys; fd = os.open(sys.argv[1], "
                            "os.O_WRONLY); os.pwrite(fd, open(sys.argv[2], "
                            "'rb').read(4096), 0); os.close(fd)",
                            dev, self.orig], check=True)
            status, _, err = run("forward", "--fix", self.img)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(changed_bytes(self.orig, self.img),
                             self.converted)
            self.assertEqual(whole(dev)[1024 + MAGIC_OFFSET], 0x54)
            self.assertIsNotNone(keep)


if __name__ == "__main__":
    main()
