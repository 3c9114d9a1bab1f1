"""The installed tree: programs in sbin, the manual page in section 8 under
both names, the bash completion, and DESTDIR and the prefix honoured."""

import os
import shutil
import subprocess
import unittest

from sbtest import EMULATOR, ImageCase, Layout, main, report_lines

BUILD_DIR = os.environ.get("SBFLIP_BUILD_DIR", "")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
MANUAL = os.path.join(SOURCE_DIR, "doc", "sbflip.8")
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
            "DIAGNOSTICS", "EXAMPLES", "WARNINGS", "SEE ALSO"]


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

    def test_every_message_of_the_programs_is_explained(self):
        with open(MANUAL) as f:
            text = f.read()
        for message in ("Bad magic number", "Can't open", "Can't read super block",
                        "Block group", "Unknown magic number",
                        "Can't write super block", "Can't close"):
            self.assertIn(message, text)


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

    def test_completion_offers_options_then_paths(self):
        script = os.path.join(self.root, "share", "bash-completion",
                              "completions", "sbflip-reverse")
        open(self.path("disk.img"), "w").close()

        def complete(*words):
            line = " ".join(f"'{w}'" for w in words)
            p = subprocess.run(
                ["bash", "-c", f"source '{script}'; COMP_WORDS=({line}); "
                 f"COMP_CWORD={len(words) - 1}; _sbflip; "
                 "printf '%s\\n' \"${COMPREPLY[@]}\""],
                capture_output=True, text=True, cwd=self.dir, check=True)
            return sorted(filter(None, p.stdout.split("\n")))

        cases = [
            (("sbflip-forward", "--"), ["--debug", "--fix"]),
            (("sbflip-reverse", "--f"), ["--fix"]),
            (("sbflip-forward", "di"), ["disk.img"]),
            (("sbflip-forward", "--fix", "di"), ["disk.img"]),
            (("sbflip-forward", "--debug", "/dev/nul"), ["/dev/null"]),
            (("sbflip-forward", "disk.img", "x"), []),
            (("sbflip-forward", "--fix", "disk.img", ""), []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(*words), expected)
        first = complete("sbflip-forward", "")
        self.assertIn("--fix", first)
        self.assertIn("disk.img", first)


if __name__ == "__main__":
    main()
