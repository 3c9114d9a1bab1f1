"""Shared helpers for the end-to-end tests: run the two programs, make images
with mke2fs, read the oracle's view of them with dumpe2fs, and compare whole
images byte for byte."""

import atexit
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from records import (MAGIC_OFFSET, SUPER_SIZE,  # noqa: F401 (theirs too)
                     craft_super, reverse_fields)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))


def _find_programs():
    """The programs under test, as ctest names them; a file run directly
    (python3 tests/e2e/test_cli.py) takes those of the build in
    SBFLIP_BUILD_DIR, by default the gcc preset's, or stops at once."""
    if os.environ.get("SBFLIP_FORWARD"):
        return
    build = os.environ.get("SBFLIP_BUILD_DIR") or os.path.join(
        ROOT, "build", "gcc")
    tool = os.path.join(build, "src", "tool")
    if not all(os.access(os.path.join(tool, p), os.X_OK)
               for p in ("sbflip-forward", "sbflip-reverse")):
        sys.exit(f"{sys.argv[0]}: no programs in {tool}: build them "
                 "(cmake --workflow --preset gcc), or set SBFLIP_BUILD_DIR "
                 "to a native build")
    os.environ.update(SBFLIP_FORWARD=os.path.join(tool, "sbflip-forward"),
                      SBFLIP_REVERSE=os.path.join(tool, "sbflip-reverse"),
                      SBFLIP_BUILD_DIR=build,
                      SBFLIP_PROCESSOR=os.uname().machine)


_find_programs()
FORWARD = os.environ["SBFLIP_FORWARD"]
REVERSE = os.environ["SBFLIP_REVERSE"]
PROGRAMS = {"forward": FORWARD, "reverse": REVERSE}
# A cross build's programs run under an emulator (qemu-user), as a command
# put before the program.
EMULATOR = shlex.split(os.environ.get("SBFLIP_EMULATOR", ""))
# What each program's --fix turns into what.
CONVERSION = {"forward": (0xEF53, 0xEF54), "reverse": (0xEF54, 0xEF53)}

BANNER = ("sbflip Version 1.2 - show/fix ext2 magic number\n"
          "Usage: sbflip [--debug|--fix] <device file|disk image file>\n")

# Runs a command as the unprivileged user nobody.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

HAVE_STRACE = shutil.which("strace") is not None and subprocess.run(
    ["strace", "-qq", "-o", "/dev/null", "true"]).returncode == 0

ZERO_UUID = "00000000-0000-0000-0000-000000000000"


def run(program, *args, stdout=subprocess.PIPE, wrap=(), cwd=None,
        timeout=120):
    """Runs one of the programs; returns (status, stdout, stderr)."""
    env = dict(os.environ)
    if wrap and wrap[0] == "strace":
        # LeakSanitizer cannot work under ptrace; the other checks still do.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    p = subprocess.run([*wrap, *EMULATOR, PROGRAMS.get(program, program),
                        *args],
                       stdout=stdout, stderr=subprocess.PIPE, cwd=cwd, env=env,
                       stdin=subprocess.DEVNULL, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


_READABLE = {}


def readable_program(prog):
    """A copy of one of the programs that any user may run, wherever the
    build tree lies (a checkout in a private folder, as in root's home):
    for tests that drop privileges with NOBODY."""
    if prog not in _READABLE:
        folder = tempfile.mkdtemp(prefix="sbflip-bin.")
        os.chmod(folder, 0o755)
        atexit.register(shutil.rmtree, folder, True)
        copy = os.path.join(folder, os.path.basename(PROGRAMS[prog]))
        shutil.copy(PROGRAMS[prog], copy)
        os.chmod(copy, 0o755)
        _READABLE[prog] = copy
    return _READABLE[prog]


class ImageCase(unittest.TestCase):
    """A test with a scratch directory of its own."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sbflip-e2e.")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def mke2fs(self, name, size, *options):
        """Makes a filesystem on a new sparse file; returns its path."""
        path = self.path(name)
        subprocess.run(["truncate", "-s", str(size), path], check=True)
        subprocess.run(["mke2fs", "-q", "-F", *options, path],
                       check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        return path

    def copy(self, src, name):
        """A sparse copy of an image."""
        dst = self.path(name)
        subprocess.run(["cp", "--sparse=always", src, dst], check=True)
        return dst


class Layout:
    """What dumpe2fs says of a filesystem: block size, UUID, and the groups
    that hold a superblock with the block each copy starts in."""

    def __init__(self, path):
        out = subprocess.run(["dumpe2fs", path], check=True, text=True,
                             stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout
        self.block_size = int(re.search(r"^Block size:\s+(\d+)", out, re.M)[1])
        self.uuid = re.search(r"^Filesystem UUID:\s+(\S+)", out, re.M)[1]
        if self.uuid == "<none>":
            self.uuid = ZERO_UUID
        features = re.search(r"^Filesystem features:\s+(.*)$", out, re.M)[1]
        self.journal_dev = "journal_dev" in features.split()
        self.copies = []  # (group, block)
        if self.journal_dev:
            # A journal device has no groups, and dumpe2fs lists none: its
            # superblock at 1024 is the only one.
            self.copies = [(0, 1024 // self.block_size)]
            return
        group = None
        for line in out.splitlines():
            m = re.match(r"Group (\d+): ", line)
            if m:
                group = int(m[1])
            m = re.match(r"\s+(Primary|Backup) superblock at (\d+)", line)
            if m:
                self.copies.append((group, int(m[2])))
        assert self.copies and self.copies[0][0] == 0, out[:2000]

    def groups(self):
        return [g for g, _ in self.copies]

    def positions(self):
        """Byte position of each copy: group 0's is always 1024."""
        return [1024 if g == 0 else b * self.block_size
                for g, b in self.copies]


def image_calls(case, prog, syscall, img, *args):
    """strace's numbers (from 1, among all its calls of syscall) for the
    calls of syscall that a run of prog with these arguments makes on the
    descriptor of img, in order. The loader's own calls (it preads the C
    library) come before them and are not among them. The run may change
    img; the caller restores it."""
    trace = os.path.join(case.dir, "trace")
    run(prog, *args, wrap=["strace", "-qq", "-y", "-o", trace,
                           "-e", f"trace={syscall}"])
    with open(trace) as f:
        calls = [l for l in f if l.startswith(syscall + "(")]
    return [i + 1 for i, l in enumerate(calls)
            if f"<{os.path.realpath(img)}>" in l]


def dumpe2fs_recognises(path):
    return subprocess.run(["dumpe2fs", "-h", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def e2fsck_clean(path):
    return subprocess.run(["e2fsck", "-fn", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def report_lines(groups, magic, fixed_to=None):
    """The report the walk prints for these groups, all holding magic."""
    note = "" if fixed_to is None else f" -> 0x{fixed_to:04x} (fixed)"
    return "".join(f"Block group {g:3d}: magic number = 0x{magic:04x}{note}\n"
                   for g in groups)


def debug_lines(layout, magic):
    return "".join(
        f"\n(debug) super_block_offset = 0x{pos:x}\n"
        f"(debug) uuid = {layout.uuid}\n"
        f"Block group {g:3d}: magic number = 0x{magic:04x}\n"
        for g, pos in zip(layout.groups(), layout.positions()))


def check_round_trip(case, img):
    """The whole job on an mke2fs image, judged by dumpe2fs, e2fsck (which
    does not check a journal device) and a byte comparison with the
    original. Returns the image's Layout."""
    layout = Layout(img)
    groups, positions = layout.groups(), layout.positions()
    orig = case.copy(img, os.path.basename(img) + ".orig")

    # Reports and the debug trace show every copy and write nothing.
    for prog in ("forward", "reverse"):
        case.assertEqual(run(prog, img), (0, report_lines(groups, 0xEF53), ""))
        case.assertEqual(run(prog, "--debug", img),
                         (0, debug_lines(layout, 0xEF53), ""))
    case.assertEqual(changed_bytes(orig, img), {})

    # Forward --fix changes exactly one magic byte per copy.
    case.assertEqual(run("forward", "--fix", img),
                     (0, report_lines(groups, 0xEF53, 0xEF54), ""))
    case.assertEqual(changed_bytes(orig, img),
                     {p + MAGIC_OFFSET: (0x53, 0x54) for p in positions})
    case.assertFalse(dumpe2fs_recognises(img))

    # A second forward --fix is a report that writes nothing.
    mtime = os.stat(img).st_mtime_ns
    case.assertEqual(run("forward", "--fix", img),
                     (0, report_lines(groups, 0xEF54), ""))
    case.assertEqual(os.stat(img).st_mtime_ns, mtime)

    # Reverse --fix restores the original, byte for byte.
    case.assertEqual(run("reverse", "--fix", img),
                     (0, report_lines(groups, 0xEF54, 0xEF53), ""))
    case.assertEqual(changed_bytes(orig, img), {})
    case.assertTrue(dumpe2fs_recognises(img))
    if not layout.journal_dev:
        case.assertTrue(e2fsck_clean(img))
    return layout


def _data_ranges(path):
    """The ranges of a file that hold data, as SEEK_DATA/SEEK_HOLE see it."""
    ranges = []
    with open(path, "rb") as f:
        fd, end, pos = f.fileno(), os.fstat(f.fileno()).st_size, 0
        while pos < end:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:
                break
            stop = os.lseek(fd, start, os.SEEK_HOLE)
            ranges.append((start, stop))
            pos = stop
    return ranges


def changed_bytes(a, b):
    """Every offset at which two images differ, as {offset: (byte a, byte b)}.
    Reads every byte that either file holds as data; holes read as zeros."""
    assert os.path.getsize(a) == os.path.getsize(b), "sizes differ"
    spans = sorted(_data_ranges(a) + _data_ranges(b))
    diffs = {}
    chunk = 1 << 20
    with open(a, "rb") as fa, open(b, "rb") as fb:
        done = 0
        for start, stop in spans:
            pos = max(start, done)
            while pos < stop:
                n = min(chunk, stop - pos)
                fa.seek(pos)
                fb.seek(pos)
                x, y = fa.read(n), fb.read(n)
                if x != y:
                    for i in range(n):
                        if x[i] != y[i]:
                            diffs[pos + i] = (x[i], y[i])
                pos += n
            done = max(done, stop)
    return diffs


def read_at(path, pos, n):
    with open(path, "rb") as f:
        f.seek(pos)
        return f.read(n)


def write_at(path, pos, data):
    with open(path, "r+b") as f:
        f.seek(pos)
        f.write(data)


def reverse_copy(path, pos):
    write_at(path, pos, reverse_fields(read_at(path, pos, SUPER_SIZE)))


def main():
    """Runs the module's tests; exits 77 (skipped) when every test skipped."""
    prog = unittest.main(exit=False, verbosity=2)
    r = prog.result
    if not r.wasSuccessful():
        sys.exit(1)
    if r.testsRun and len(r.skipped) == r.testsRun:
        print("SKIPPED: " + "; ".join(sorted({s for _, s in r.skipped})))
        sys.exit(77)
    sys.exit(0)


def crafted_image(path, size, copies):
    """A sparse image of the given size with records at given positions."""
    with open(path, "wb") as f:
        f.truncate(size)
        for pos, rec in copies:
            f.seek(pos)
            f.write(rec)
    return path


def sparse_groups(count):
    """Groups 0, 1 and the powers of 3, 5 and 7 below count, ascending."""
    groups = {g for g in (0, 1) if g < count}
    for base in (3, 5, 7):
        p = base
        while p < count:
            groups.add(p)
            p *= base
    return sorted(groups)
