"""The manual's recovery of a hidden filesystem whose primary superblock is
lost or fails its checksum, followed command by command as sbflip(8)
prints it, on an image that mke2fs made and forward --fix converted."""

import os
import re
import shlex
import subprocess
import unittest

from sbtest import (EMULATOR, REVERSE, ROOT, ImageCase, dumpe2fs_recognises,
                    e2fsck_clean, main, run, write_at)

MANUAL = os.path.join(ROOT, "doc", "sbflip.8")


def recipe():
    """The recovery example's commands, each with the lines the manual
    shows it printing: [(command, [line, ...])]."""
    with open(MANUAL) as f:
        text = f.read()
    start = text.index("\n.SH RECOVERY\n")
    block = re.search(r"^\.nf\n(.*?)^\.fi\n", text[start:], re.M | re.S)[1]
    block = (block.replace("\\-", "-").replace("\\e", "\\")
             .replace("\\&", ""))
    steps, joined = [], ""
    for line in block.splitlines():
        if joined:
            steps[-1][0] += "\n" + line
            joined = line.endswith("\\")
        elif line.startswith("# "):
            steps.append([line[2:], []])
            joined = line.endswith("\\")
        elif line != "...":
            steps[-1][1].append(line.strip())
    return steps


class LostPrimary(ImageCase):
    # (what befell the hidden filesystem's primary, where, the bytes written
    # there, what reverse --fix says of it on standard error)
    CASES = [
        ("zeroed", 0, bytes(1024), "Bad magic number: 0000\n"),
        ("its checksum spoiled (metadata_csum)", 1020, b"\0\0\0\0",
         "The primary superblock of {} fails its checksum: see RECOVERY in "
         "sbflip(8)\n"),
    ]

    def test_the_manuals_recipe_brings_back_a_hidden_filesystem(self):
        steps = recipe()
        self.assertEqual([c.split()[0] for c, _ in steps],
                         ["mke2fs", "od", "dd", "sbflip-reverse", "e2fsck"])
        for what, at, data, refusal in self.CASES:
            with self.subTest(what):
                self.recover(steps, at, data, refusal)

    def recover(self, steps, at, data, refusal):
        img = self.mke2fs("disk.img", "1G", "-t", "ext4")
        with open(self.path("kept"), "wb") as f:
            f.write(os.urandom(300000))
        subprocess.run(["debugfs", "-w", "-R", "write kept kept", img],
                       check=True, cwd=self.dir, capture_output=True)
        self.assertEqual(run("forward", "--fix", img)[0], 0)
        write_at(img, 1024 + at, data)
        self.assertEqual(run("reverse", "--fix", img),
                         (1, f"Can't open {img}\n", refusal.format(img)))
        # e2fsck opens no copy of a hidden filesystem.
        self.assertEqual(subprocess.run(
            ["e2fsck", "-fn", img], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode, 8)

        # The programs as the manual names them, from this build.
        program = shlex.join([*EMULATOR, REVERSE])
        for command, shown in steps:
            with self.subTest(command):
                p = subprocess.run(
                    ["bash", "-c",
                     f'sbflip-reverse() {{ {program} "$@"; }}\n{command}'],
                    cwd=self.dir, capture_output=True, text=True, timeout=120)
                # e2fsck exits 1 where it corrected errors.
                ok = (0, 1) if command.startswith("e2fsck") else (0,)
                self.assertIn(p.returncode, ok, p.stdout + p.stderr)
                printed = [l.strip() for l in p.stdout.splitlines()]
                self.assertEqual([l for l in shown if l not in printed], [],
                                 p.stdout)

        self.assertTrue(dumpe2fs_recognises(img))
        self.assertTrue(e2fsck_clean(img))
        p = subprocess.run(["debugfs", "-R", "cat kept", img],
                           capture_output=True)
        with open(self.path("kept"), "rb") as f:
            self.assertEqual(p.stdout, f.read())
        os.unlink(img)


if __name__ == "__main__":
    main()
