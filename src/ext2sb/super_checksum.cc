/*
 * Verifies a superblock's own crc32c by rebuilding the on-disk bytes from a host-order record and
 * running a table-driven CRC over them.
 */
#include "super_checksum.h"

#include <array>

namespace {

// The reflected Castagnoli polynomial, 0x1EDC6F41 bit-reversed.
constexpr std::uint32_t CRC32C_POLY = 0x82F63B78;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) != 0 ? (c >> 1) ^ CRC32C_POLY : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> CRC32C_TABLE = make_table();

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const unsigned char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    crc = CRC32C_TABLE[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

int super_checksum_verify(const super_record &record, int swap_needed) {
  const std::uint32_t ro_compat =
      super_get_u32(record, super_offset::s_feature_ro_compat);
  if ((ro_compat & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM) == 0)
    return 0;
  if (record.bytes[super_offset::s_checksum_type] != EXT4_CRC32C_CHKSUM)
    return -1;
  // The copy leaves the caller's record in host order. The magic is set before the swap because
  // super_set_u16 stores host order; the swap then turns it into disk order with the other fields.
  super_record on_disk = record;
  super_set_u16(on_disk, super_offset::s_magic, EXT2_SUPER_MAGIC);
  if (swap_needed)
    super_swap_fields(on_disk);
  const std::uint32_t sum =
      crc32c(~std::uint32_t{0}, on_disk.bytes, super_offset::s_checksum);
  // s_checksum is outside the swapped set, so it is still little-endian here.
  return sum == super_get_le32(on_disk, super_offset::s_checksum) ? 0 : -1;
}
