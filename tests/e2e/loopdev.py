"""Loop devices for the block-device tests, where the machine permits them."""

import os
import subprocess
import tempfile
import time


def attach(image, *options):
    """Attaches image to a free loop device, with further losetup options
    (-r: read-only); returns its path or None."""
    try:
        p = subprocess.run(["losetup", "-f", "--show", *options, image],
                           text=True, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    dev = p.stdout.strip()
    return dev if p.returncode == 0 and dev else None


def mount_or_skip(case, source, mnt, *options):
    """Mounts source (a device, or an image with -o loop) on mnt, or skips
    the test where mounting is not permitted; the caller unmounts."""
    p = subprocess.run(["mount", *options, source, mnt], capture_output=True,
                       text=True)
    if p.returncode != 0:
        case.skipTest("mounting is not permitted here: " + p.stderr.strip())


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
