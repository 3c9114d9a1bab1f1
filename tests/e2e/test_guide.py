"""The guides' commands work as written: the Debian archive that the fresh
Debian 12 is made from is found whichever way apt's sources are written,
every preset, script, file and ctest label that HACKING.md names is
there, of the kind its command needs, its table of what to run after a
change names every source file, and the README stays short."""

import glob
import json
import os
import re
import subprocess
import tempfile
import unittest

from sbtest import ROOT, main

MIRROR = os.path.join(ROOT, "tools", "debian-mirror")

DEBIAN_SOURCES = """\
Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main

Types: deb
# a comment inside a stanza
URIs: http://ftp.de.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
"""


class DebianMirror(unittest.TestCase):
    def lookup(self, files):
        """Runs tools/debian-mirror on a folder laid out as /etc/apt with
        files (relative path: text); returns (status, stdout, stderr)."""
        with tempfile.TemporaryDirectory() as apt:
            os.makedirs(os.path.join(apt, "sources.list.d"))
            for name, text in files.items():
                with open(os.path.join(apt, name), "w") as f:
                    f.write(text)
            p = subprocess.run(["bash", MIRROR, apt], capture_output=True,
                               text=True, timeout=30)
            return p.returncode, p.stdout, p.stderr.replace(apt, "APT")

    def test_each_form_of_the_sources_gives_the_archive(self):
        cases = [
            ("sources.list, as debootstrap and the installer write it",
             {"sources.list": "# main\ndeb-src http://src.example/debian "
              "bookworm main\ndeb http://ftp.fr.debian.org/debian/ bookworm "
              "main\ndeb http://security.debian.org/debian-security "
              "bookworm-security main\n"},
             "http://ftp.fr.debian.org/debian"),
            ("a line with options",
             {"sources.list": "deb [arch=amd64 signed-by=/k.gpg] "
              "http://mirror.example/debian bookworm main\n"},
             "http://mirror.example/debian"),
            ("a .list file alone",
             {"sources.list.d/mirror.list":
              "deb http://10.0.0.1:3142/deb.debian.org/debian bookworm main\n"},
             "http://10.0.0.1:3142/deb.debian.org/debian"),
            ("a .sources file, the security archive first",
             {"sources.list.d/debian.sources": DEBIAN_SOURCES},
             "http://ftp.de.debian.org/debian"),
            ("a disabled stanza, then a snapshot without a blank line last",
             {"sources.list.d/debian.sources":
              "Types: deb\nURIs: http://old.example/debian\nSuites: bookworm"
              "\nEnabled: no\n\nTypes: deb-src deb\nURIs: "
              "http://snapshot.debian.org/archive/debian/20250520T000000Z\n"
              "Suites: bookworm"},
             "http://snapshot.debian.org/archive/debian/20250520T000000Z"),
            ("several: only comments, another archive, then Debian's",
             {"sources.list": "# see sources.list.d\n",
              "sources.list.d/node.list":
              "deb https://deb.nodesource.com/node_20.x nodistro main\n",
              "sources.list.d/debian.sources": DEBIAN_SOURCES},
             "http://ftp.de.debian.org/debian"),
        ]
        for what, files, mirror in cases:
            with self.subTest(what):
                self.assertEqual(self.lookup(files), (0, mirror + "\n", ""))

    def test_no_archive_is_said_in_one_line(self):
        for what, files in [("nothing", {}),
                            ("another archive alone",
                             {"sources.list": "deb https://deb.nodesource.com"
                              "/node_20.x nodistro main\n"})]:
            with self.subTest(what):
                status, out, err = self.lookup(files)
                self.assertEqual((status, out), (1, ""))
                self.assertEqual(err, "no Debian archive in APT/sources.list "
                                 "or APT/sources.list.d/*.list, *.sources\n")


def inline_commands(path):
    """Every code span and indented code line of the Markdown file at
    path."""
    with open(path) as f:
        text = f.read()
    return (re.findall(r"`([^`\n]+)`", text) +
            re.findall(r"^    (\S.*)$", text, re.M))


class TheGuidesCommands(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(ROOT, "CMakePresets.json")) as f:
            presets = json.load(f)
        self.presets = {kind: {p["name"] for p in presets.get(kind + "Presets",
                                                              [])}
                        for kind in ("configure", "build", "test", "workflow")}
        with open(os.path.join(ROOT, "tests", "CMakeLists.txt")) as f:
            cmake = f.read()
        self.labels = set(re.findall(r"LABELS (\w+)", cmake))
        suites = " ".join(re.findall(
            r"(?:set|list\(APPEND)\(?\s*e2e_suites ([^)]*)\)", cmake)).split()
        self.tests = {f"e2e_{s}" for s in suites}
        self.gtest_suites = set()
        for source in glob.glob(os.path.join(ROOT, "tests", "*.cc")):
            with open(source) as f:
                self.gtest_suites |= set(re.findall(
                    r"^TEST(?:_F|_P)?\((\w+),", f.read(), re.M))

    def problems(self, command):
        """What in command names nothing there, as a list of texts."""
        found = []
        words = command.split()
        for kind, flag in (("workflow", "--workflow"), ("build", "--build")):
            if words[:1] == ["cmake"] and flag in words:
                break
        else:
            kind = "configure" if words[:1] == ["cmake"] else None
        if words[:1] == ["ctest"]:
            kind = "test"
        if kind and "--preset" in words:
            name = words[words.index("--preset") + 1]
            # An upper-case word stands for any name (NAME, PRESET).
            if not name.isupper() and name not in self.presets[kind]:
                found.append(f"no {kind} preset {name}")
        if words[:1] == ["ctest"]:
            if "-L" in words and words[words.index("-L") + 1] not in \
                    self.labels:
                found.append("no label " + words[words.index("-L") + 1])
            if "-R" in words and words[words.index("-R") + 1] not in \
                    self.tests:
                found.append("no test " + words[words.index("-R") + 1])
        for word in words:
            path = word.strip("'\"")
            if re.fullmatch(r"(tools|bench|tests|doc|debian|rpm|src|cmake)/"
                            r"[\w./-]*", path) or \
                    re.fullmatch(r"[\w-]+\.(md|json|txt)", path):
                if not os.path.exists(os.path.join(ROOT, path)):
                    found.append("no file " + path)
        filt = re.search(r"--gtest_filter='?([^' ]+)", command)
        if filt:
            for pattern in filt.group(1).split(":"):
                suite = pattern.split(".")[0]
                if suite not in self.gtest_suites:
                    found.append("no test suite " + suite)
        return found

    def test_every_name_in_hacking_is_there(self):
        commands = inline_commands(os.path.join(ROOT, "HACKING.md"))
        self.assertGreater(len(commands), 20)
        for command in commands:
            with self.subTest(command):
                self.assertEqual(self.problems(command), [])

    def test_the_file_to_test_table_names_every_source_file(self):
        with open(os.path.join(ROOT, "HACKING.md")) as f:
            text = f.read()
        table = text[text.index("## Checking a small change"):
                     text.index("## What the test command runs")]
        named = set(re.findall(r"`(src/[\w/]+\.cc)`", table))
        sources = {os.path.relpath(p, ROOT) for p in
                   glob.glob(os.path.join(ROOT, "src", "*", "*.cc"))}
        self.assertGreater(len(sources), 20)
        self.assertEqual(sorted(sources - named), [])

    def test_the_readme_stays_a_users_first_ten_minutes(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            self.assertLessEqual(len(f.read().splitlines()), 160)

    def test_a_name_that_is_not_there_is_found(self):
        cases = [("cmake --workflow --preset fuzz", ["no workflow preset fuzz"]),
                 ("ctest --preset gcc -L units", ["no label units"]),
                 ("ctest --preset gcc -R e2e_nothing", ["no test e2e_nothing"]),
                 ("bash tools/nothing", ["no file tools/nothing"]),
                 ("build/gcc/tests/ext2sb_tests --gtest_filter='Nothing.*'",
                  ["no test suite Nothing"]),
                 ("cmake --build --preset gcc", [])]
        for command, problems in cases:
            with self.subTest(command):
                self.assertEqual(self.problems(command), problems)


if __name__ == "__main__":
    main()
