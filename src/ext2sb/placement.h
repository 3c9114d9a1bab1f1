// Which block groups hold a superblock copy: pure functions of the
// geometry decoded at open.
#pragma once

#include <cstdint>

#include "geometry.h"

// Returns true iff n is 0, 1 or a power of base. REQUIRES: base >= 2.
bool is_power_of(std::uint64_t n, std::uint64_t base);

// Returns true iff block group g holds a superblock copy, as geo.placement
// says: on an external journal device only group 0, the primary; without
// sparse copies every group; with sparse_super, groups 0, 1 and the powers
// of 3, 5 and 7; with sparse_super2, group 0 and the groups in backup_bgs.
// Says nothing of whether g is below the group count.
bool group_has_super_copy(const fs_geometry &geo, std::uint64_t g);

// Finds the lowest group at or above `from` that holds a copy and lies below
// group_count. Returns true and sets *g, or false when there is none. Costs
// a few operations per copy, however many groups lie between copies.
bool next_copy_group(const fs_geometry &geo, std::uint64_t from,
                     std::uint32_t *g);
