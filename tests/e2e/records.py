"""Superblock records as the tests craft them, with no program or build
needed: the record's size, where its magic lies, a record of a given
geometry, and the byte order of the other kind of host."""

import struct

SUPER_SIZE = 1024
MAGIC_OFFSET = 56


# The multi-byte fields of the classic superblock, as widths from offset 0
# to 104, then s_algorithm_usage_bitmap at 200: the fields an ext2 host of
# the other byte order stores reversed.
_SWAPPED_WIDTHS = [4] * 13 + [2] * 6 + [4] * 4 + [2, 2, 4, 2, 2, 4, 4, 4]


def reverse_fields(record):
    """The record as a host of the other byte order would have stored it."""
    out = bytearray(record)
    fields, pos = [], 0
    for w in _SWAPPED_WIDTHS:
        fields.append((pos, w))
        pos += w
    assert pos == 104
    fields.append((200, 4))
    for off, w in fields:
        out[off:off + w] = out[off:off + w][::-1]
    return bytes(out)


def craft_super(blocks, first, log, bpg, ro_compat=0, magic=0xEF53,
                big_endian=False, group_nr=0, uuid=bytes(range(16))):
    """A minimal superblock record with the given geometry."""
    rec = bytearray(SUPER_SIZE)
    struct.pack_into("<IIIII", rec, 4, blocks, 0, 0, 0, first)
    struct.pack_into("<II", rec, 24, log, log)
    struct.pack_into("<I", rec, 32, bpg)
    struct.pack_into("<H", rec, MAGIC_OFFSET, magic)
    struct.pack_into("<H", rec, 90, group_nr)
    struct.pack_into("<I", rec, 100, ro_compat)
    rec[104:120] = uuid
    rec = bytes(rec)
    return reverse_fields(rec) if big_endian else rec
