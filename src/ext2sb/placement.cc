#include "placement.h"

namespace {

enum class placement { primary_only, every_group, sparse_super, sparse_super2 };

placement placement_of(const fs_handle &handle) {
  // An external journal device has no block groups: its superblock at
  // 1024 is the only one, and the blocks after it are journal blocks.
  if (super_get_u32(handle.super, super_offset::s_feature_incompat) &
      EXT3_FEATURE_INCOMPAT_JOURNAL_DEV)
    return placement::primary_only;
  if (super_get_u32(handle.super, super_offset::s_feature_compat) &
      EXT2_FEATURE_COMPAT_SPARSE_SUPER2)
    return placement::sparse_super2;
  if (super_get_u32(handle.super, super_offset::s_feature_ro_compat) &
      EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER)
    return placement::sparse_super;
  return placement::every_group;
}

// s_backup_bgs[i]: a group number, in on-disk order.
std::uint64_t backup_bg(const fs_handle &handle, std::size_t i) {
  return super_get_unconverted_u32(
      handle.super, super_offset::s_backup_bgs + 4 * i, handle.swap_needed);
}

// Lowest power of base (base^1 on) at or above from.
std::uint64_t power_at_or_above(std::uint64_t from, std::uint64_t base) {
  std::uint64_t p = base;
  // Group numbers are below 2^32, so p never overflows before passing them.
  while (p < from)
    p *= base;
  return p;
}

std::uint64_t min3(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t m = a < b ? a : b;
  return m < c ? m : c;
}

}  // namespace

bool is_power_of(std::uint64_t n, std::uint64_t base) {
  if (n == 0)
    return true;
  while (n != 1) {
    if (n % base != 0)
      return false;
    n /= base;
  }
  return true;
}

bool group_has_super_copy(const fs_handle &handle, std::uint64_t g) {
  switch (placement_of(handle)) {
  case placement::primary_only:
    return g == 0;
  case placement::every_group:
    return true;
  case placement::sparse_super:
    return is_power_of(g, 3) || is_power_of(g, 5) || is_power_of(g, 7);
  case placement::sparse_super2:
    return g == 0 || (g == backup_bg(handle, 0) || g == backup_bg(handle, 1));
  }
  return false;
}

bool next_copy_group(const fs_handle &handle, std::uint64_t from,
                     std::uint32_t *g) {
  std::uint64_t next = from;
  switch (placement_of(handle)) {
  case placement::primary_only:
    if (from > 0)
      return false;
    break;
  case placement::every_group:
    break;
  case placement::sparse_super:
    if (from > 1)
      next = min3(power_at_or_above(from, 3), power_at_or_above(from, 5),
                  power_at_or_above(from, 7));
    break;
  case placement::sparse_super2: {
    if (from == 0)
      break;
    // The two fields may name the same group, or lie in either order; 0
    // there means no copy.
    const std::uint64_t count = handle.group_count;
    next = count;
    for (std::size_t i = 0; i < 2; ++i) {
      const std::uint64_t b = backup_bg(handle, i);
      if (b != 0 && b >= from && b < next)
        next = b;
    }
    break;
  }
  }
  if (next >= handle.group_count)
    return false;
  *g = static_cast<std::uint32_t>(next);
  return true;
}
