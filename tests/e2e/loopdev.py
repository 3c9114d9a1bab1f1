"""Loop devices for the block-device tests, where the machine permits them."""

import subprocess
import tempfile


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
