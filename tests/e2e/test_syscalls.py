"""What the programs ask of the system: the calls made on the image, and
what the linker recorded in the binaries."""

import os
import re
import subprocess
import unittest

from sbtest import HAVE_STRACE, PROGRAMS, ImageCase, Layout, main, run


@unittest.skipUnless(HAVE_STRACE, "strace cannot trace here")
class CallsOnTheImage(ImageCase):
    def image_calls(self, prog, *args):
        """The names of the system calls made on the image, in order: the
        look at what its path names, then those on its descriptors."""
        trace = self.path("trace")
        img = os.path.realpath(args[-1])
        run(prog, *args, wrap=["strace", "-qq", "-y", "-o", trace])
        with open(trace) as f:
            names = [re.match(r"(\w+)\(", l)[1] for l in f
                     if (f"<{img}>" in l or
                         re.search(rf'stat\w*\(AT_FDCWD[^,]*, "{img}"', l))
                     and re.match(r"\w+\(", l)]
        # One name for each call whichever of its forms the C library
        # makes: the stat of the descriptor, and fcntl.
        return [self.SAME.get(n, n) for n in names]

    SAME = {"fstat64": "fstat", "newfstatat": "fstat", "fstatat64": "fstat",
            "statx": "fstat", "fcntl64": "fcntl"}

    def test_one_read_per_copy_and_one_write_per_converted_copy(self):
        for size, options in (("64M", ["-b", "1024"]), ("12G", [])):
            img = self.mke2fs("fs-" + size, size, "-t", "ext2", *options)
            copies = len(Layout(img).groups())
            # Its path is opened O_PATH and looked at (a regular file or a
            # block device, else it is not opened), that descriptor is
            # reopened through /proc/self/fd and closed, and the one
            # opened is checked to be that object (fstat).
            opened = ["openat", "fstat", "openat", "close", "fstat"]
            report = opened + ["pread64"] * (1 + copies) + ["close"]
            # Under --fix it is asked whether it lies on a stacking
            # filesystem (fstatfs), then opened for reading and asked for a
            # read lease, whether it still holds and let go of at once
            # (whether anything has it open for writing), and closed;
            # reopened for writing, it takes a write lease (nothing else
            # has it open), is locked (flock, held to the end) and asked
            # for other programs' record locks (fcntl). Before each write
            # the lease is asked whether a writer waits, and it is let go
            # of after the last.
            asked = ["openat", "fstat", "fstatfs", "openat", "fstat", "fcntl",
                     "fcntl", "fcntl", "close", "openat", "fstat", "close",
                     "fcntl"]
            held = asked + ["flock", "fcntl"]
            fix = (held + ["pread64"] + ["pread64", "fcntl", "pwrite64"] *
                   copies + ["fcntl", "fsync", "close"])
            fix_nothing = held + report[len(opened):-1] + ["fcntl", "close"]
            with self.subTest(size=size):
                self.assertEqual(self.image_calls("forward", img), report)
                self.assertEqual(self.image_calls("forward", "--debug", img),
                                 report)
                self.assertEqual(self.image_calls("forward", "--fix", img), fix)
                # Nothing left to convert: no write and no flush.
                self.assertEqual(self.image_calls("forward", "--fix", img),
                                 fix_nothing)
                self.assertEqual(self.image_calls("reverse", "--fix", img), fix)


@unittest.skipIf(os.environ.get("SBFLIP_SANITIZE") == "ON",
                 "a sanitizer build links the sanitizer runtimes")
class Linkage(unittest.TestCase):
    """The programs need the C library alone, allocate nothing themselves
    and run no static constructors."""

    STATIC = os.environ.get("SBFLIP_STATIC") == "ON"
    # A cross build's symbols are read with the target's own nm.
    NM = os.environ.get("SBFLIP_NM") or "nm"

    def elf(self, tool, *args):
        return subprocess.run([tool, *args], check=True, text=True,
                              stdout=subprocess.PIPE).stdout

    # readelf's name of the machine each build's processor is.
    MACHINES = {"x86_64": "Advanced Micro Devices X86-64",
                "i686": "Intel 80386", "s390x": "IBM S/390"}

    def test_programs_are_built_for_the_host_under_test(self):
        # A cross build that fell back to the build machine's compiler
        # would test nothing of the host it names.
        processor = os.environ.get("SBFLIP_PROCESSOR", "")
        if processor not in self.MACHINES:
            self.skipTest(f"no ELF machine known for {processor!r}")
        for prog, path in PROGRAMS.items():
            with self.subTest(prog=prog):
                header = self.elf("readelf", "-h", path)
                machine = re.search(r"Machine:\s+(.+)", header)[1].strip()
                self.assertEqual(machine, self.MACHINES[processor])

    def test_only_the_c_library_is_needed(self):
        for prog, path in PROGRAMS.items():
            with self.subTest(prog=prog):
                dynamic = self.elf("readelf", "-d", path)
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]",
                                    dynamic)
                if self.STATIC:
                    self.assertIn("no dynamic section", dynamic)
                    self.assertNotIn("INTERP", self.elf("readelf", "-l", path))
                else:
                    self.assertEqual(needed, ["libc.so.6"])

    def test_no_heap_no_iostreams_no_static_constructors(self):
        for prog, path in PROGRAMS.items():
            with self.subTest(prog=prog):
                symbols = self.elf(self.NM, "-C", path).splitlines()
                found = [s for s in symbols if re.search(
                    r"_GLOBAL__sub_I_|std::(ios_base|basic_[io]stream|cout|cerr)"
                    r"|operator new|operator delete|__cxa_throw", s)]
                self.assertEqual(found, [])
                if not self.STATIC:
                    imported = re.findall(r"U (\w+)", self.elf(
                        self.NM, "-D", "--undefined-only", path))
                    self.assertEqual(
                        {"malloc", "calloc", "realloc", "free"} & set(imported),
                        set())


if __name__ == "__main__":
    main()
