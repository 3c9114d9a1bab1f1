"""Loop devices and mounts for the block-device tests, where the machine
permits them. A test owns what it attached: each device is made writable
once attached (unless attached read-only), whatever another program left
on it, and is detached again also when that fails."""

import contextlib
import fcntl
import functools
import os
import struct
import subprocess
import tempfile
import time

# <linux/fs.h>: set and get a block device's read-only flag.
BLKROSET = 0x125D
BLKROGET = 0x125E


def read_only(dev):
    """True iff the kernel holds block device dev read-only."""
    fd = os.open(dev, os.O_RDONLY)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, BLKROGET,
                                              struct.pack("i", 0)))[0] != 0
    finally:
        os.close(fd)


def set_read_only(dev, flag):
    """Sets block device dev's read-only flag, as blockdev --setro and
    --setrw do. The kernel keeps it on a free loop device after a detach,
    and losetup -f hands that device out again."""
    fd = os.open(dev, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, BLKROSET, struct.pack("i", 1 if flag else 0))
    finally:
        os.close(fd)


# Two losetup -f may be handed the same free device: the one that loses
# the race holds it open for writing, attached to the other's image, until
# it moves on, and a run of the other test's names it as a writer. The
# tests' attaches take turns (a lock of the machine's, gone with its
# holder; past 30 s an attach goes ahead without it).
ATTACH_LOCK = os.path.join(tempfile.gettempdir(), "sbflip-tests-losetup.lock")


@contextlib.contextmanager
def attach_turn():
    try:
        fd = os.open(ATTACH_LOCK, os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW |
                     os.O_NONBLOCK | os.O_CLOEXEC, 0o644)
    except OSError:
        yield
        return
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except OSError:
                if time.monotonic() > deadline:
                    break
                time.sleep(0.01)
        yield
    finally:
        os.close(fd)


def attach(image, *options):
    """Attaches image to a free loop device, with further losetup options
    (-r: read-only); returns its path, or None where losetup fails. One
    attached read-write is made writable, whatever flag it kept."""
    try:
        with attach_turn():
            p = subprocess.run(["losetup", "-f", "--show", *options, image],
                               text=True, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    dev = p.stdout.strip()
    if p.returncode != 0 or not dev:
        return None
    if "-r" not in options and "--read-only" not in options:
        try:
            set_read_only(dev, False)
        except BaseException:
            detach(dev)
            raise
    return dev


@functools.lru_cache(maxsize=None)
def mount_refusal():
    """Why this machine lets no filesystem be mounted here ("" where it
    does), tried with a tmpfs on a scratch folder."""
    with tempfile.TemporaryDirectory() as mnt:
        p = subprocess.run(["mount", "-t", "tmpfs", "none", mnt],
                           capture_output=True, text=True)
        if p.returncode != 0:
            return p.stderr.strip() or f"mount exited {p.returncode}"
        subprocess.run(["umount", mnt], check=True)
        return ""


def mount(case, source, mnt, *options):
    """Mounts source (a device, or an image with -o loop) on mnt; the
    caller unmounts. Skips the test only where this machine permits no
    mount at all; a mount of what the test made that fails, fails it."""
    refusal = mount_refusal()
    if refusal:
        case.skipTest("mounting is not permitted here: " + refusal)
    p = subprocess.run(["mount", *options, source, mnt], capture_output=True,
                       text=True)
    if p.returncode != 0:
        case.fail(f"mount {' '.join(options)} {source} failed: "
                  + p.stderr.strip())


def detach(dev):
    subprocess.run(["losetup", "-d", dev], check=True)


def loop_devices_work():
    """True iff a loop device can be attached here (tried on a scratch file)."""
    with tempfile.NamedTemporaryFile() as f:
        f.truncate(1 << 20)
        dev = attach(f.name)
        if dev is None:
            return False
        detach(dev)
        return True


def partition_nodes(case, dev, count):
    """The nodes of the first count partitions of loop device dev, attached
    with --partscan: the kernel's own where it reads partition tables,
    else added with partx -a, as the README says. Fails the test when
    they cannot be had."""
    nodes = [f"{dev}p{i}" for i in range(1, count + 1)]
    for _ in range(20):
        if all(os.path.exists(n) for n in nodes):
            return nodes
        time.sleep(0.05)
    p = subprocess.run(["partx", "-a", dev], capture_output=True, text=True)
    for _ in range(40):
        if all(os.path.exists(n) for n in nodes):
            return nodes
        time.sleep(0.05)
    case.fail(f"no partition nodes for {dev}: {p.stderr.strip()}")
