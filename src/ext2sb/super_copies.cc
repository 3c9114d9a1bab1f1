/*
 * Moves one group's superblock copy between the device and a host-order record. Both directions
 * first check that the group holds a copy, then find its position from the geometry; a read
 * converts after the transfer and a write before it, when the handle says a swap is needed.
 */
#include "super_copies.h"

#include <cstdio>

#include "geometry.h"
#include "placement.h"

bool debug_enabled = false;

namespace {

// The trace's format prints the UUID's 16 bytes.
static_assert(S_UUID_SIZE == 16);

void print_debug_trace(std::uint64_t pos, const super_record &record) {
  const unsigned char *u = record.bytes + super_offset::s_uuid;
  std::printf("\n");
  std::printf("(debug) super_block_offset = 0x%llx\n",
              static_cast<unsigned long long>(pos));
  std::printf("(debug) uuid = %02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
              "%02x%02x%02x%02x%02x%02x\n",
              u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10],
              u[11], u[12], u[13], u[14], u[15]);
}

// Whether group g exists and holds a copy.
bool holds_copy(const fs_handle &handle, std::uint32_t g) {
  // The bound is tested first, so group_has_super_copy is asked only about groups that exist.
  return g < handle.geo.group_count && group_has_super_copy(handle.geo, g);
}

}  // namespace

int super_read_copy(const fs_handle &handle, std::uint32_t g,
                    super_record &record) {
  if (!holds_copy(handle, g))
    return 1;
  const std::uint64_t pos = super_copy_position(handle.geo, g);
  if (fs_read_record(handle, pos, record) != 0)
    return -1;
  if (handle.swap_needed)
    super_swap_fields(record);
  if (debug_enabled)
    print_debug_trace(pos, record);
  return 0;
}

int super_write_copy(const fs_handle &handle, std::uint32_t g,
                     super_record &record) {
  if (!holds_copy(handle, g))
    return 1;
  // Swapping only after the group check keeps record in host order when 1 is returned.
  if (handle.swap_needed)
    super_swap_fields(record);
  return fs_write_record(handle, super_copy_position(handle.geo, g), record);
}
