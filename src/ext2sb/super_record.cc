/*
 * Converts a raw superblock record between disk and host order and reads or sets single fields in
 * it. One table drives the conversion, so a field's place in that table decides how it must be
 * read: listed fields through the host-order getters once converted, the others through
 * super_get_unconverted_u32 or the little-endian getters. The record carries no mark of its
 * current order, so callers must keep track of it.
 */
#include "super_record.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

struct swapped_field {
  std::size_t offset;
  std::size_t width;
};

// Every multi-byte field of the classic ext2 superblock up to
// s_feature_ro_compat, plus s_algorithm_usage_bitmap. The byte arrays
// (s_uuid, s_volume_name, s_last_mounted) and everything from 204 on are
// not converted.
constexpr swapped_field SWAPPED_FIELDS[] = {
    {super_offset::s_inodes_count, 4},
    {super_offset::s_blocks_count, 4},
    {super_offset::s_r_blocks_count, 4},
    {super_offset::s_free_blocks_count, 4},
    {super_offset::s_free_inodes_count, 4},
    {super_offset::s_first_data_block, 4},
    {super_offset::s_log_block_size, 4},
    {super_offset::s_log_frag_size, 4},
    {super_offset::s_blocks_per_group, 4},
    {super_offset::s_frags_per_group, 4},
    {super_offset::s_inodes_per_group, 4},
    {super_offset::s_mtime, 4},
    {super_offset::s_wtime, 4},
    {super_offset::s_mnt_count, 2},
    {super_offset::s_max_mnt_count, 2},
    {super_offset::s_magic, 2},
    {super_offset::s_state, 2},
    {super_offset::s_errors, 2},
    {super_offset::s_minor_rev_level, 2},
    {super_offset::s_lastcheck, 4},
    {super_offset::s_checkinterval, 4},
    {super_offset::s_creator_os, 4},
    {super_offset::s_rev_level, 4},
    {super_offset::s_def_resuid, 2},
    {super_offset::s_def_resgid, 2},
    {super_offset::s_first_ino, 4},
    {super_offset::s_inode_size, 2},
    {super_offset::s_block_group_nr, 2},
    {super_offset::s_feature_compat, 4},
    {super_offset::s_feature_incompat, 4},
    {super_offset::s_feature_ro_compat, 4},
    {super_offset::s_algorithm_usage_bitmap, 4},
};

// Catches an entry dropped or added by accident; a deliberate change to the table must change this
// count too.
static_assert(sizeof(SWAPPED_FIELDS) / sizeof(SWAPPED_FIELDS[0]) == 32);

}  // namespace

void reverse_bytes(std::size_t n, unsigned char *p) {
  // Stops at the middle, since going on would swap each pair back; with an odd n the middle byte
  // stays put.
  for (std::size_t i = 0; i < n / 2; ++i) {
    unsigned char t = p[i];
    p[i] = p[n - 1 - i];
    p[n - 1 - i] = t;
  }
}

void super_swap_fields(super_record &record) {
  for (const swapped_field &f : SWAPPED_FIELDS)
    reverse_bytes(f.width, record.bytes + f.offset);
}

bool host_is_big_endian() {
  const std::uint32_t probe = 0x12345678;
  unsigned char first;
  // The byte at the lowest address is 0x12 on a big-endian host and 0x78 on a little-endian one.
  std::memcpy(&first, &probe, 1);
  return first == 0x12;
}

std::uint16_t super_get_u16(const super_record &record, std::size_t offset) {
  std::uint16_t v;
  // Copying the bytes avoids a misaligned or wrongly typed access through a cast pointer.
  std::memcpy(&v, record.bytes + offset, sizeof v);
  return v;
}

std::uint32_t super_get_u32(const super_record &record, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, record.bytes + offset, sizeof v);
  return v;
}

void super_set_u16(super_record &record, std::size_t offset,
                   std::uint16_t value) {
  std::memcpy(record.bytes + offset, &value, sizeof value);
}

std::uint32_t super_get_unconverted_u32(const super_record &record,
                                        std::size_t offset, int swap_needed) {
  unsigned char b[4];
  // Reversal is done on a local copy, so the record keeps its on-disk order.
  std::memcpy(b, record.bytes + offset, sizeof b);
  if (swap_needed)
    reverse_bytes(sizeof b, b);
  std::uint32_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

std::uint16_t super_get_le16(const super_record &record, std::size_t offset) {
  // The bytes 53 EF give 0x53 | 0xEF00 = 0xEF53 on either kind of host.
  return static_cast<std::uint16_t>(record.bytes[offset] |
                                    record.bytes[offset + 1] << 8);
}

std::uint32_t super_get_le32(const super_record &record, std::size_t offset) {
  // Each byte is widened to 32 unsigned bits first, because a byte promoted to int could overflow
  // when shifted by 24.
  return static_cast<std::uint32_t>(record.bytes[offset]) |
         static_cast<std::uint32_t>(record.bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(record.bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(record.bytes[offset + 3]) << 24;
}

// Turns 0xEF53 into 0x53EF, whatever the host's order.
std::uint16_t reverse_u16(std::uint16_t value) {
  unsigned char b[2];
  std::memcpy(b, &value, sizeof b);
  reverse_bytes(sizeof b, b);
  std::memcpy(&value, b, sizeof value);
  return value;
}

bool super_is_blank(const super_record &record) {
  return std::all_of(std::begin(record.bytes), std::end(record.bytes),
                     [](unsigned char b) { return b == 0; });
}

bool is_known_magic(std::uint16_t value) {
  return value == EXT2_SUPER_MAGIC || value == FLIPPED_SUPER_MAGIC;
}
