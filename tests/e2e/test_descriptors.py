"""However the programs are started, nothing but the magic fields of the
superblock copies is written to the path given: with standard input,
output or error closed, the image must not take their number; with
standard output or error opened on the image itself, nothing is printed
into it; and a reader of the report that goes away ends no conversion."""

import itertools
import os
import subprocess

from sbtest import (EMULATOR, HAVE_STRACE, PROGRAMS, ImageCase, Layout,
                    changed_bytes, crafted_image, main, report_lines,
                    MAGIC_OFFSET)

NAMES = {0: "stdin", 1: "stdout", 2: "stderr"}
# Every non-empty set of closed standard descriptors.
CLOSED = [c for n in (1, 2, 3) for c in itertools.combinations((0, 1, 2), n)]


def run_closed(prog, closed, *args):
    """Runs prog with the descriptors in closed closed; the others are
    pipes (stdin /dev/null). Returns (status, stdout, stderr), the text of a
    closed stream being None."""
    def close_them():
        for fd in closed:
            os.close(fd)
    p = subprocess.run([*EMULATOR, PROGRAMS[prog], *args],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, preexec_fn=close_them,
                       text=True, timeout=60)
    return (p.returncode, None if 1 in closed else p.stdout,
            None if 2 in closed else p.stderr)


class ClosedStandardDescriptors(ImageCase):
    def setUp(self):
        super().setUp()
        # 128 groups with a copy in each: a report of about 5 KB, longer
        # than the buffer of standard output, so it is written while the
        # image is still open.
        self.img = self.mke2fs("fs.img", "128M", "-t", "ext2", "-b", "1024",
                               "-g", "1024", "-O", "^sparse_super,^resize_inode")
        self.layout = Layout(self.img)
        self.assertEqual(len(self.layout.groups()), 128)
        self.orig = self.copy(self.img, "orig")

    def expected(self, closed, status, out, err=""):
        return (1 if 1 in closed else status, None if 1 in closed else out,
                None if 2 in closed else err)

    def test_the_image_never_takes_a_standard_descriptor(self):
        groups = self.layout.groups()
        converted = {p + MAGIC_OFFSET: (0x53, 0x54)
                     for p in self.layout.positions()}
        for closed in CLOSED:
            what = "+".join(NAMES[fd] for fd in closed)
            with self.subTest(closed=what, mode="report"):
                for args in ([self.img], ["--debug", self.img]):
                    status, out, err = run_closed("forward", closed, *args)
                    self.assertEqual(status, 1 if 1 in closed else 0, args)
                    self.assertIn(err, (None, ""))
                    self.assertEqual(changed_bytes(self.orig, self.img), {})
                self.assertEqual(
                    run_closed("forward", closed, self.img),
                    self.expected(closed, 0, report_lines(groups, 0xEF53)))
            with self.subTest(closed=what, mode="--fix"):
                self.assertEqual(
                    run_closed("forward", closed, "--fix", self.img),
                    self.expected(closed, 0,
                                  report_lines(groups, 0xEF53, 0xEF54)))
                self.assertEqual(changed_bytes(self.orig, self.img), converted)
                self.assertEqual(
                    run_closed("reverse", closed, "--fix", self.img),
                    self.expected(closed, 0,
                                  report_lines(groups, 0xEF54, 0xEF53)))
                self.assertEqual(changed_bytes(self.orig, self.img), {})

    def test_a_file_without_a_filesystem_gets_no_message(self):
        plain = crafted_image(self.path("plain"), 64 * 1024, [])
        for closed in CLOSED:
            what = "+".join(NAMES[fd] for fd in closed)
            for args in ([plain], ["--fix", plain]):
                with self.subTest(closed=what, args=args):
                    self.assertEqual(
                        run_closed("forward", closed, *args),
                        self.expected(closed, 1, f"Can't open {plain}\n",
                                      "Bad magic number: 0000\n"))
                    with open(plain, "rb") as f:
                        self.assertEqual(f.read(), bytes(64 * 1024))


    def test_a_stream_opened_on_the_image_refuses_every_mode(self):
        # As a shell opens them: 1<>img, >>img, 2<>img.
        streams = [("stdout read-write", 1, os.O_RDWR),
                   ("stdout appending", 1, os.O_WRONLY | os.O_APPEND),
                   ("stderr read-write", 2, os.O_RDWR)]
        plain = crafted_image(self.path("plain"), 64 * 1024, [])
        reason = {1: "Standard output shares the storage of {}\n", 2: ""}
        for (what, fd, flags), args in itertools.product(
                streams, (["fs"], ["--debug", "fs"], ["--fix", "fs"],
                          ["--fix", "plain"])):
            target = self.img if args[-1] == "fs" else plain
            args = [*args[:-1], target]
            with self.subTest(stream=what, args=args):
                size = os.path.getsize(target)
                stream = os.open(target, flags)
                try:
                    p = subprocess.run(
                        [*EMULATOR, PROGRAMS["forward"], *args],
                        stdin=subprocess.DEVNULL,
                        stdout=stream if fd == 1 else subprocess.PIPE,
                        stderr=stream if fd == 2 else subprocess.PIPE,
                        timeout=60)
                finally:
                    os.close(stream)
                printed = p.stdout if fd == 2 else p.stderr
                self.assertEqual(p.returncode, 1)
                self.assertEqual(printed.decode(), f"Can't open {target}\n"
                                 if fd == 2 else reason[fd].format(target))
                self.assertEqual(os.path.getsize(target), size)
                if target == self.img:
                    self.assertEqual(changed_bytes(self.orig, self.img), {})
                else:
                    with open(plain, "rb") as f:
                        self.assertEqual(f.read(), bytes(64 * 1024))

    def test_a_reader_that_goes_away_ends_no_conversion(self):
        converted = {p + MAGIC_OFFSET: (0x53, 0x54)
                     for p in self.layout.positions()}
        trace = self.path("trace")
        wrap = (["strace", "-qq", "-o", trace, "-e", "trace=fsync"]
                if HAVE_STRACE else [])
        env = dict(os.environ)
        # LeakSanitizer cannot work under ptrace; the other checks still do.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        for args, changes in ((["--fix", self.img], converted),
                              ([self.img], {})):
            with self.subTest(args=args):
                # The reader is gone before the first line is written.
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    p = subprocess.run([*wrap, *EMULATOR, PROGRAMS["forward"],
                                        *args], stdin=subprocess.DEVNULL,
                                       stdout=writer, stderr=subprocess.PIPE,
                                       env=env, timeout=60)
                finally:
                    os.close(writer)
                self.assertEqual((p.returncode, p.stderr), (1, b""))
                self.assertEqual(changed_bytes(self.orig, self.img), changes)
                if HAVE_STRACE:
                    with open(trace) as f:
                        synced = "fsync(" in f.read()
                    self.assertEqual(synced, bool(changes))
                run_closed("reverse", (), "--fix", self.img)
                self.assertEqual(changed_bytes(self.orig, self.img), {})


if __name__ == "__main__":
    main()
