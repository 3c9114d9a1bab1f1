// The superblock's own checksum, which the metadata_csum feature adds: a
// crc32c of every byte before s_checksum, as the kernel and e2fsprogs
// compute and check it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "super_record.h"

// The only checksum type s_checksum_type names.
constexpr std::uint8_t EXT4_CRC32C_CHKSUM = 1;

// Continues a crc32c (Castagnoli polynomial, reflected) from crc over the n
// bytes at p, with neither the initial nor the final inversion, as
// e2fsprogs' crc32c_le: crc32c(~0, "123456789", 9) ^ ~0 is 0xE3069283.
std::uint32_t crc32c(std::uint32_t crc, const unsigned char *p, std::size_t n);

// Whether a primary held in host order, as fs_read_primary leaves it
// (swap_needed as it decided), passes its own checksum. The crc32c, seeded
// with ~0, is taken over the on-disk bytes with s_magic as
// EXT2_SUPER_MAGIC: the programs change the magic alone, so a converted
// record keeps the checksum of its 0xEF53 form. Returns 0 when it passes
// or has no metadata_csum; -1 when it fails, or names a checksum type
// other than crc32c, which no ext2 tool opens either.
int super_checksum_verify(const super_record &record, int swap_needed);
