#include "placement.h"

#include <algorithm>

namespace {

// Lowest power of base (base^1 on) at or above from.
std::uint64_t power_at_or_above(std::uint64_t from, std::uint64_t base) {
  std::uint64_t p = base;
  // Group numbers are below 2^32, so p never overflows before passing them.
  while (p < from)
    p *= base;
  return p;
}

// A backup group named in s_backup_bgs, if it counts from `from` on; else
// a group past every real one.
std::uint64_t backup_at_or_above(std::uint64_t b, std::uint64_t from) {
  return b != 0 && b >= from ? b : std::uint64_t{1} << 32;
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

bool group_has_super_copy(const fs_geometry &geo, std::uint64_t g) {
  switch (geo.placement) {
  case placement_kind::primary_only:
    return g == 0;
  case placement_kind::every_group:
    return true;
  case placement_kind::sparse_super:
    return is_power_of(g, 3) || is_power_of(g, 5) || is_power_of(g, 7);
  case placement_kind::sparse_super2:
    return g == 0 || g == geo.backup_bgs[0] || g == geo.backup_bgs[1];
  }
  return false;
}

bool next_copy_group(const fs_geometry &geo, std::uint64_t from,
                     std::uint32_t *g) {
  std::uint64_t next = from;
  switch (geo.placement) {
  case placement_kind::primary_only:
    if (from > 0)
      return false;
    break;
  case placement_kind::every_group:
    break;
  case placement_kind::sparse_super:
    if (from > 1)
      next = min3(power_at_or_above(from, 3), power_at_or_above(from, 5),
                  power_at_or_above(from, 7));
    break;
  case placement_kind::sparse_super2:
    if (from == 0)
      break;
    // The two fields may name the same group, or lie in either order; 0
    // there means no copy.
    next = std::min(backup_at_or_above(geo.backup_bgs[0], from),
                    backup_at_or_above(geo.backup_bgs[1], from));
    break;
  }
  if (next >= geo.group_count)
    return false;
  *g = static_cast<std::uint32_t>(next);
  return true;
}
