#!/usr/bin/env python3
"""Writes the fuzz seed corpus into a directory: crafted superblocks in both
byte orders, sparse and not, with ext4 layouts, and the first blocks of
real mke2fs images. An input is the image's first 2048 bytes (the primary
superblock at 1024), then one 1024-byte XOR mask per backup copy."""

import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from records import craft_super, reverse_fields  # noqa: E402


def head(record):
    return bytes(1024) + record


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def with_fields(record, fields, big=False):
    rec = bytearray(record)
    for off, value in fields:
        struct.pack_into(">I" if big else "<I", rec, off, value)
    return bytes(rec)


def crafted():
    seeds = {}
    for big in (False, True):
        o = "be" if big else "le"
        for magic in (0xEF53, 0xEF54):
            m = f"{magic:04x}"
            seeds[f"ext2-1k-sparse-{o}-{m}"] = craft_super(
                1 + 8 * 8192, 1, 0, 8192, 1, magic, big)
            seeds[f"ext2-4k-every-group-{o}-{m}"] = craft_super(
                8 * 32768, 0, 2, 32768, 0, magic, big)
        seeds[f"one-block-groups-{o}"] = craft_super(
            0xFFFFFFFF, 0, 0, 1, 1, 0xEF53, big)
        seeds[f"huge-blocks-{o}"] = craft_super(5, 0, 52, 1, 0, 0xEF53, big)
        # At the edges of 64-bit positions: a last copy at 3 << 62, and a
        # single group whose first block lies past them.
        seeds[f"last-copy-at-3-62-{o}"] = craft_super(4, 0, 52, 1, 0, 0xEF53,
                                                      big)
        seeds[f"single-group-far-out-{o}"] = craft_super(
            0xFFFFFFFF, 0xFFFFFFFE, 53, 8192, 0, 0xEF53, big)
        rec = craft_super(0, 0, 2, 32768, 1, 0xEF53, big)
        seeds[f"64bit-{o}"] = with_fields(rec, [(96, 0x80), (336, 1)], big)
        rec = craft_super(64 * 32768, 0, 2, 32768, 1, 0xEF53, big)
        seeds[f"sparse-super2-{o}"] = with_fields(
            rec, [(92, 0x200), (588, 63), (592, 1)], big)
        rec = craft_super(8 * 8192, 1, 0, 8192, 1, 0xEF53, big)
        seeds[f"journal-dev-{o}"] = with_fields(rec, [(96, 0x8)], big)
        # bigalloc: 4 KiB blocks in 64 KiB clusters, then in 1 MiB ones,
        # then clusters per group that disagree with the blocks per group.
        for name, log_cluster, cpg, bpg in (("64k", 6, 32768, 524288),
                                            ("1m", 10, 32768, 8388608),
                                            ("inconsistent", 6, 32768, 524287)):
            rec = craft_super(10 * bpg, 0, 2, bpg, 0x201, 0xEF53, big)
            seeds[f"bigalloc-{name}-{o}"] = with_fields(
                rec, [(28, log_cluster), (36, cpg)], big)
    seeds["bad-magic"] = craft_super(8192, 1, 0, 8192, 1, 0x1234)
    seeds["no-blocks-per-group"] = craft_super(8192, 1, 0, 0, 1)
    return {name: head(rec) for name, rec in seeds.items()}


def from_mke2fs(tmp):
    seeds = {}
    images = [("ext2-1k", "64M", ["-t", "ext2", "-b", "1024"]),
              ("ext3-1k", "700M", ["-t", "ext3", "-b", "1024"]),
              ("ext4", "2G", ["-t", "ext4"]),
              ("ext4-sparse-super2", "2G", ["-t", "ext4", "-O", "sparse_super2",
                                            "-E", "num_backup_sb=2"]),
              ("ext4-bigalloc-1k", "2G", ["-t", "ext4", "-b", "1024",
                                          "-O", "bigalloc", "-C", "2048"]),
              ("ext4-bigalloc-4k", "8G", ["-t", "ext4", "-O", "bigalloc"]),
              ("journal-dev", "64M", ["-O", "journal_dev", "-b", "1024"])]
    for name, size, options in images:
        path = os.path.join(tmp, name)
        subprocess.run(["truncate", "-s", size, path], check=True)
        subprocess.run(["mke2fs", "-q", "-F", *options, path], check=True,
                       stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            first = f.read(2048)
        seeds["mke2fs-" + name] = first
        primary = first[1024:]
        # The first backup copy stored in the other byte order.
        seeds["mke2fs-" + name + "-swapped-backup"] = (
            first + xor(primary, reverse_fields(primary)))
        # The second backup copy with a foreign magic.
        mask = bytearray(1024)
        mask[56] = 0xFF
        seeds["mke2fs-" + name + "-foreign-backup"] = first + bytes(1024) + mask
        # The first backup never written: all zeros, as genext2fs leaves it.
        seeds["mke2fs-" + name + "-blank-backup"] = first + primary
    return seeds


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        seeds = {**crafted(), **from_mke2fs(tmp)}
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(seeds)} seeds in {out}")


if __name__ == "__main__":
    main()
