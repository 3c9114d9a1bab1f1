"""--fix converts nothing that another process has open for writing, under
any name of the storage (the image, a loop device over it, what a loop
device lies on, a partition or its whole disk), though it takes no lock:
the reason names the process. A reader is no holder, nor are the run's
own descriptors and those it inherited; a parent shell's are."""

import contextlib
import os
import re
import signal
import subprocess
import sys

import loopdev
from sbtest import EMULATOR, PROGRAMS, changed_bytes, main, report_lines
from test_in_use import HAVE_QEMU_NBD, LOOP, Image, wait_gone
from test_stack import PARTS, StackCase

# Opens argv[1] with the flags named in argv[2] and keeps it open, taking
# no lock, as a backup agent or an old virtual machine does.
OPENER = r"""
import os, sys, time
flags = {"r": os.O_RDONLY, "w": os.O_WRONLY, "rw": os.O_RDWR}[sys.argv[2]]
fd = os.open(sys.argv[1], flags)
print("held", flush=True)
time.sleep(600)
"""

WRITER = "Process {pid} \\({comm}\\) has {name} open for writing"


def hold_open(stack, path, flags):
    """Starts a process that holds path open with flags ("r", "w", "rw");
    returns its pid. It is killed when stack closes."""
    p = subprocess.Popen([sys.executable, "-c", OPENER, path, flags],
                         stdout=subprocess.PIPE, text=True)

    def stop():
        p.kill()
        p.wait()
        p.stdout.close()
    stack.callback(stop)
    assert p.stdout.readline() == "held\n", f"{path} was not opened"
    return p.pid


def writer_reason(pid, name):
    with open(f"/proc/{pid}/comm") as f:
        comm = f.read().rstrip("\n")
    return WRITER.format(pid=pid, comm=re.escape(comm), name=re.escape(name))


class AWriterOfTheImage(Image):
    def test_a_writer_of_any_member_is_refused_and_named(self):
        # (what the writer opens, how, what --fix is given)
        cases = [("the image", "rw", "the image"),
                 ("the image", "w", "the image"),
                 ("a loop device over it", "rw", "the image"),
                 ("the image", "rw", "a loop device over it")]
        for held_what, flags, target in cases:
            with self.subTest(held=held_what, flags=flags, target=target), \
                    contextlib.ExitStack() as stack:
                if "loop" in held_what + target and not LOOP:
                    self.skipTest("no loop device can be attached here")
                dev = (self.attach(stack=stack)
                       if "loop" in held_what + target else None)
                held = dev if held_what != "the image" else self.img
                path = dev if target != "the image" else self.img
                pid = hold_open(stack, held, flags)
                # The target is named as it was given, another member by
                # the path the run opened it by.
                name = held if held == path else os.path.realpath(held)
                self.assert_refused(
                    path, writer_reason(pid, name),
                    programs=("forward", "reverse") if path == self.img
                    else ("forward",))
        # The writers gone, it converts.
        self.assert_converts(self.img)

    def test_a_reader_is_no_holder(self):
        with contextlib.ExitStack() as stack:
            hold_open(stack, self.img, "r")
            if LOOP:
                hold_open(stack, self.attach(stack=stack), "r")
            self.assert_converts(self.img)

    def test_qemu_nbd_without_locks_is_refused(self):
        if not HAVE_QEMU_NBD:
            self.skipTest("qemu-nbd is not installed")
        pidfile = self.path("nbd.pid")
        subprocess.run(["qemu-nbd", "--fork", "--pid-file", pidfile,
                        "-k", self.path("nbd.sock"), "--image-opts",
                        "driver=raw,file.driver=file,file.locking=off,"
                        f"file.filename={self.img}"], check=True, timeout=30)
        with open(pidfile) as f:
            pid = int(f.read())
        self.addCleanup(wait_gone, pid)
        self.addCleanup(os.kill, pid, signal.SIGTERM)
        self.assert_refused(self.img, writer_reason(pid, self.img))

    def test_only_a_parent_shells_descriptor_holds_it(self):
        program = [*EMULATOR, PROGRAMS["forward"]]
        # The run's own descriptor, inherited from the shell that became
        # it, read-only and read-write: not a holder.
        for redirect in ("3<", "3<>"):
            with self.subTest(redirect=redirect):
                p = subprocess.run(
                    ["bash", "-c", f'exec "$@" {redirect}"${{@: -1}}"', "sh",
                     *program, "--fix", self.img],
                    capture_output=True, text=True, timeout=60)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertEqual(changed_bytes(self.orig, self.img),
                                 self.converted())
                subprocess.run([*EMULATOR, PROGRAMS["reverse"], "--fix",
                                self.img], check=True, capture_output=True)
        # A shell that holds it open for writing and starts the run, as
        # its parent (the run is not its last command, which it would
        # become).
        p = subprocess.run(
            ["bash", "-c", 'exec 3<>"$1"; shift; echo $$; "$@"; exit $?', "sh",
             self.img, *program, "--fix", self.img],
            capture_output=True, text=True, timeout=60)
        shell, out = p.stdout.split("\n", 1)
        self.assertEqual((p.returncode, out), (1, f"Can't open {self.img}\n"))
        self.assertRegex(p.stderr, "^" + WRITER.format(
            pid=shell, comm="bash", name=re.escape(self.img)) + "\n$")
        self.assertEqual(changed_bytes(self.orig, self.img), {})


class AWriterOfAPartition(StackCase):
    def test_a_writer_of_the_partition_or_its_disk_is_refused(self):
        disk, orig = self.partitioned_disk()
        dev, (p1, p2) = self.partitioned_loop(disk)
        for held in (p1, dev, disk):
            with self.subTest(held=held), contextlib.ExitStack() as stack:
                pid = hold_open(stack, held, "rw")
                status, out, err = self.run_fix(p1)
                self.assertEqual((status, out), (1, f"Can't open {p1}\n"))
                self.assertRegex(err, "^" + writer_reason(
                    pid, held if held == p1 else os.path.realpath(held)) +
                    "\n$")
                self.assertEqual(changed_bytes(orig, disk), {})
        # A writer of the other partition shares no byte of it.
        with contextlib.ExitStack() as stack:
            hold_open(stack, p2, "rw")
            status, out, err = self.run_fix(p1)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out.count("-> 0xef54 (fixed)"),
                             len(out.splitlines()))
        start, size = PARTS[0]
        changed = changed_bytes(orig, disk)
        self.assertTrue(changed)
        self.assertTrue(all(start <= at < start + size for at in changed))

    def run_fix(self, path):
        p = subprocess.run([*EMULATOR, PROGRAMS["forward"], "--fix", path],
                           capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout, p.stderr


if __name__ == "__main__":
    main()
