"""Run once before every end-to-end file: a --fix of a fresh image made by
mke2fs converts on this machine. Where something on the machine refuses
it (another program's process that the run takes for a writer, a /proc it
cannot read), the suite stops here with that one reason, rather than
failing file after file with it."""

import subprocess
import sys
import tempfile

from sbtest import PROGRAMS, run  # noqa: F401 (finds the programs)


def main():
    with tempfile.TemporaryDirectory(prefix="sbflip-check.") as folder:
        img = f"{folder}/fs.img"
        subprocess.run(["truncate", "-s", "8M", img], check=True)
        subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", img], check=True)
        status, out, err = run("forward", "--fix", img)
        if status != 0 or "(fixed)" not in out:
            reason = (err or out).strip().splitlines() or ["no reason given"]
            print(f"--fix of a fresh image is refused on this machine: "
                  f"{reason[0]}")
            sys.exit(1)
        print("--fix of a fresh image converts on this machine")


if __name__ == "__main__":
    main()
