"""The installed tree: programs in sbin, the manual page in section 8 under
both names, the bash completion, and DESTDIR and the prefix honoured; and
one version in every file that names it."""

import os
import re
import pty
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from sbtest import EMULATOR, NOBODY, ImageCase, Layout, main, report_lines

BUILD_DIR = os.environ.get("SBFLIP_BUILD_DIR", "")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
MANUAL = os.path.join(SOURCE_DIR, "doc", "sbflip.8")
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
            "DIAGNOSTICS", "EXAMPLES", "RECOVERY", "WARNINGS", "SEE ALSO"]


class OneVersion(unittest.TestCase):
    # Each file that names the version, and how: group 1 is the version.
    NAMES = [
        ("doc/sbflip.8", r'^\.TH SBFLIP 8 \S+ "sbflip ([\d.]+)"'),
        ("debian/tests/messages", r"sbflip Version ([\d.]+) "),
        ("rpm/sbflip.spec", r"^Version:\s+([\d.]+)$"),
        ("tests/e2e/sbtest.py", r"sbflip Version ([\d.]+) "),
        ("README.md", r"sbflip[-_]([\d.]+)[/_.-]"),
    ]
    # Each history of releases, and how it names one: a version and its
    # day, in the format that follows.
    HISTORIES = [
        ("NEWS", r"^sbflip (?P<version>[\d.]+) \((?P<day>[\d-]+)\)$",
         "%Y-%m-%d"),
        ("debian/changelog",
         r"^sbflip \((?P<version>[\d.]+)\) [^\n]*\n(?:[^\n]*\n)*?"
         r" -- [^\n]*>  (?P<day>\w{3}, \d\d \w{3} \d{4}) ", "%a, %d %b %Y"),
        ("rpm/sbflip.spec",
         r"^\* (?P<day>\w{3} \w{3} \d\d \d{4}) [^\n]* - (?P<version>[\d.]+)-\d+$",
         "%a %b %d %Y"),
    ]

    @staticmethod
    def read(name):
        with open(os.path.join(SOURCE_DIR, name)) as f:
            return f.read()

    def declared(self):
        return re.search(r"^project\(sbflip VERSION ([\d.]+)",
                         self.read("CMakeLists.txt"), re.M)[1]

    def test_every_file_names_the_version_cmake_declares(self):
        version = self.declared()
        for name, pattern in self.NAMES:
            with self.subTest(file=name, pattern=pattern):
                found = set(re.findall(pattern, self.read(name), re.M))
                self.assertEqual(found, {version})

    def test_every_history_lists_the_same_releases_newest_first(self):
        """NEWS, debian/changelog and the RPM's %changelog list the same
        versions on the same days, the newest first and the one CMake
        declares."""
        histories = {}
        for name, pattern, day_format in self.HISTORIES:
            releases = [(m["version"],
                         time.strptime(m["day"], day_format)[:3])
                        for m in re.finditer(pattern, self.read(name), re.M)]
            histories[name] = releases
            with self.subTest(file=name):
                self.assertTrue(releases)
                self.assertEqual(releases[0][0], self.declared())
                versions = [tuple(map(int, v.split("."))) for v, _ in releases]
                self.assertEqual(versions, sorted(set(versions), reverse=True))
                days = [day for _, day in releases]
                self.assertEqual(days, sorted(days, reverse=True))
        self.assertEqual(histories["NEWS"], histories["debian/changelog"])
        self.assertEqual(histories["NEWS"], histories["rpm/sbflip.spec"])

    def test_the_tools_take_the_version_from_cmake(self):
        """The tarball and the package tests name no version of their own."""
        for name in sorted(os.listdir(os.path.join(SOURCE_DIR, "tools"))):
            with self.subTest(file=name):
                self.assertEqual(re.findall(r"sbflip[-_]\d+\.[\d.]+",
                                            self.read(os.path.join("tools", name))), [])


class ManualSource(unittest.TestCase):
    def test_groff_finds_nothing_to_warn_about(self):
        p = subprocess.run(["groff", "-ww", "-z", "-man", MANUAL],
                           capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stderr), (0, ""))

    @unittest.skipUnless(shutil.which("mandoc"), "mandoc is not installed")
    def test_mandoc_lint_is_clean(self):
        p = subprocess.run(["mandoc", "-T", "lint", "-W", "style", MANUAL],
                           capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))

    def test_every_refusal_line_stands_in_diagnostics(self):
        """Every line a refusal can print matches an entry of DIAGNOSTICS,
        its italic words taken as what the program fills in, an error
        after a ": " as what it adds where a call failed."""
        entries = diagnostics()
        p = subprocess.run(
            [*EMULATOR, os.path.join(BUILD_DIR, "tests", "refusal_lines")],
            capture_output=True, text=True, check=True)
        lines = p.stderr.splitlines()
        self.assertGreater(len(lines), 25)
        for line in lines:
            with self.subTest(line=line):
                self.assertTrue(any(e.fullmatch(line) for e in entries),
                                f"{line!r} is not in DIAGNOSTICS")
        # And the program's own messages.
        for line in ("Bad magic number: 616d", "Can't open /x",
                     "Can't read super block", "Unknown magic number",
                     "Can't write super block", "Can't close /x",
                     "The primary superblock of /x fails its checksum: "
                     "run e2fsck -f",
                     "The primary superblock of /x fails its checksum: "
                     "see RECOVERY in sbflip(8)",
                     "Another program asked to open the image for writing "
                     "during the run"):
            with self.subTest(line=line):
                self.assertTrue(any(e.fullmatch(line) for e in entries))


class UnitTestsOfAUser(unittest.TestCase):
    """The unit tests pass for a user without root, as the packages' builds
    run them (a buildd's, mock's): what a test shuts out it can still give
    back."""

    @unittest.skipUnless(os.geteuid() == 0, "only root can become nobody")
    def test_they_pass_as_nobody(self):
        for program in ("ext2sb_tests", "storage_tests"):
            with self.subTest(program):
                self.pass_as_nobody(program)

    def pass_as_nobody(self, program):
        tests = os.path.join(BUILD_DIR, "tests", program)
        if not os.access(tests, os.X_OK):
            self.skipTest(f"{tests} is not built")
        # nobody's own folder, its HOME and TMPDIR, and a copy of the tests
        # that nobody may run wherever the build lies.
        home = tempfile.mkdtemp(prefix="sbflip-unit.")
        self.addCleanup(shutil.rmtree, home, True)
        os.chmod(home, 0o755)
        copy = os.path.join(home, program)
        shutil.copy(tests, copy)
        os.chmod(copy, 0o755)
        os.chown(home, 65534, 65534)
        env = dict(os.environ, HOME=home, TMPDIR=home)
        p = subprocess.run([*NOBODY, *EMULATOR, copy, "--gtest_brief=1"],
                           cwd=home, env=env, capture_output=True,
                           text=True, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout[-3000:] + p.stderr[-1000:])


def diagnostics():
    """The entries of the manual's DIAGNOSTICS, as patterns: .B words are
    literal; .BI and .IB alternate literal and italic (anything); a
    trailing ": " error, or [: error], may be left out."""
    with open(MANUAL) as f:
        text = f.read()
    section = text.split(".SH DIAGNOSTICS\n", 1)[1].split("\n.SH ", 1)[0]
    entries = []
    for head in re.findall(r"^\.TP\n(\.(?:B|BI|IB) .*)$", section, re.M):
        macro, rest = head.split(" ", 1)
        optional = rest.endswith(r"\fR[: \fIerror\fR]")
        rest = rest.replace(r"\fR[: \fIerror\fR]", "").replace("\\-", "-")
        words = shlex.split(rest)
        if macro == ".B":
            parts = [re.escape(" ".join(words))]
        else:
            literal = 0 if macro == ".BI" else 1
            parts = [re.escape(w) if i % 2 == literal else ".+"
                     for i, w in enumerate(words)]
        pattern = "".join(parts)
        if pattern.endswith(re.escape(": ") + ".+"):
            pattern = f"{pattern[:-len(re.escape(': ') + '.+')]}(: .+)?"
        elif optional:
            pattern += "(: .+)?"
        entries.append(re.compile(pattern))
    return entries


@unittest.skipUnless(BUILD_DIR, "SBFLIP_BUILD_DIR names no build")
class InstalledTree(ImageCase):
    def setUp(self):
        super().setUp()
        self.dest = self.path("dest")
        self.prefix = "/opt/sbflip-test"
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix",
                        self.prefix], check=True, stdout=subprocess.DEVNULL,
                       env={**os.environ, "DESTDIR": self.dest})
        self.root = self.dest + self.prefix

    def test_layout_under_destdir_and_prefix(self):
        expected = {
            "sbin/sbflip-forward": "file", "sbin/sbflip-reverse": "file",
            "share/man/man8/sbflip.8": "file",
            "share/man/man8/sbflip-forward.8": "sbflip.8",
            "share/man/man8/sbflip-reverse.8": "sbflip.8",
            "share/bash-completion/completions/sbflip-forward": "file",
            "share/bash-completion/completions/sbflip-reverse":
                "sbflip-forward",
        }
        found = {}
        for dirpath, _, files in os.walk(self.dest):
            for name in files:
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, self.root)
                found[rel] = (os.readlink(path) if os.path.islink(path)
                              else "file")
        self.assertEqual(found, expected)
        for prog in ("sbflip-forward", "sbflip-reverse"):
            self.assertTrue(os.access(os.path.join(self.root, "sbin", prog),
                                      os.X_OK))

    def test_installed_programs_run(self):
        img = self.mke2fs("fs.img", "64M", "-t", "ext2", "-b", "1024")
        groups = Layout(img).groups()
        for prog in ("sbflip-forward", "sbflip-reverse"):
            p = subprocess.run([*EMULATOR, os.path.join(self.root, "sbin", prog),
                                img],
                               capture_output=True, text=True)
            self.assertEqual((p.returncode, p.stdout),
                             (0, report_lines(groups, 0xEF53)))

    def test_man_renders_the_installed_page_under_every_name(self):
        manpath = os.path.join(self.root, "share", "man")
        for name in ("sbflip", "sbflip-forward", "sbflip-reverse"):
            with self.subTest(name=name):
                p = subprocess.run(
                    ["man", "--manpath", manpath, "8", name],
                    capture_output=True, text=True,
                    env={**os.environ, "MANPAGER": "cat", "PAGER": "cat",
                         "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
                self.assertEqual(p.returncode, 0, p.stderr)
                for section in SECTIONS:
                    self.assertIn("\n" + section + "\n", p.stdout)

    def test_completion_in_an_interactive_bash(self):
        script = os.path.join(self.root, "share", "bash-completion",
                              "completions", "sbflip-reverse")
        for name in ("disk.img", "by-path/pci-0000:00:1f.2-ata-1.img",
                     "by-id/wwn=0x5000c500a1b2c3d4.img",
                     "dev/disk/by-path/pci-0000:00:04.0-part1",
                     "dev/disk/by-path/pci-0000:00:04.0-part2"):
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            open(self.path(name), "w").close()
        # (typed, the arguments the completed line runs with; a Tab that
        # finds two names rings no bell and lists them)
        cases = [
            ("sbflip-reverse --f\t", ["--fix"]),
            ("sbflip-forward --d\t /dev/null", ["--debug", "/dev/null"]),
            ("sbflip-forward di\t", ["disk.img"]),
            ("sbflip-forward --fix di\t", ["--fix", "disk.img"]),
            ("sbflip-forward --debug /dev/nul\t", ["--debug", "/dev/null"]),
            ("sbflip-forward disk.img x\t", ["disk.img", "x"]),
            # Names as /dev/disk/by-path and by-id have them, completed
            # past the ':' and the '=' where readline splits words.
            ("sbflip-forward --fix by-path/pci-0000:0\t",
             ["--fix", "by-path/pci-0000:00:1f.2-ata-1.img"]),
            ("sbflip-forward --fix by-path/pci-0000:00:1f\t",
             ["--fix", "by-path/pci-0000:00:1f.2-ata-1.img"]),
            ("sbflip-reverse --debug by-id/wwn=0x5\t",
             ["--debug", "by-id/wwn=0x5000c500a1b2c3d4.img"]),
            # Two names: the first Tab writes the common part back with
            # its ':' escaped, the second lists both and keeps the line.
            ("sbflip-forward --fix dev/disk/by-path/pci-0000:00\t\t1\t",
             ["--fix", "dev/disk/by-path/pci-0000:00:04.0-part1"]),
            ("sbflip-reverse dev/disk/by-path/pci-0000:00\\:04\t\t2\t",
             ["dev/disk/by-path/pci-0000:00:04.0-part2"]),
        ]
        helpers = "/usr/share/bash-completion/bash_completion"
        setups = [("without bash-completion", "true")]
        if os.path.exists(helpers):
            setups.append(("with bash-completion", f"source {helpers}"))
        for what, setup in setups:
            with self.subTest(what), Terminal(self.dir) as term:
                term.run(f"{setup}; source '{script}'")
                for typed, args in cases:
                    out = term.run(typed)
                    self.assertIn("<ARGS>" + "".join(f"<{a}>" for a in args),
                                  out, typed)


class Terminal:
    """An interactive bash in a pseudo-terminal, as a user types into it.
    Both programs are shell functions there that print their arguments."""

    def __init__(self, cwd):
        self.cwd = cwd
        self.count = 0

    def __enter__(self):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(self.cwd)
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"],
                       {"PATH": os.environ["PATH"], "TERM": "dumb",
                        "HOME": self.cwd, "INPUTRC": "/dev/null"})
        self.run("PS1='$ '; bind 'set enable-bracketed-paste off'; "
                 "bind 'set bell-style none'; "
                 "sbflip-forward() { printf '<%s>' ARGS \"$@\"; echo; }; "
                 "sbflip-reverse() { sbflip-forward \"$@\"; }")
        return self

    def __exit__(self, *exc):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)

    def run(self, typed):
        """Types typed and Enter, then a marker command; returns what the
        terminal showed up to the marker's output."""
        self.count += 1
        marker = f"MARK{self.count}"
        # The marker is printed from two pieces, so that its echo as typed
        # is not taken for its output.
        os.write(self.fd, (typed + "\n" +
                           f"echo MA''RK{self.count}\n").encode())
        out = b""
        deadline = time.monotonic() + 30
        while marker.encode() + b"\r\n" not in out:
            ready, _, _ = select.select([self.fd], [], [], 1)
            if ready:
                out += os.read(self.fd, 4096)
            if time.monotonic() > deadline:
                raise AssertionError(f"no {marker} after {typed!r}: {out!r}")
        return out.decode(errors="replace")


if __name__ == "__main__":
    main()
