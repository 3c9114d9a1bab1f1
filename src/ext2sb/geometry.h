// Geometry of an ext2 filesystem as its primary superblock states it,
// decoded and validated once, at open: block size, group size, block and
// group counts, and which groups hold a superblock copy. Every question
// asked later (placement.h, super_copy_position) is a pure function of it.
#pragma once

#include <cstdint>

#include "super_record.h"

constexpr std::uint64_t PRIMARY_SUPER_OFFSET = 1024;
constexpr std::uint32_t BLOCKS_PER_GROUP_MAX = 65528;

// Largest s_log_block_size whose block size (1024 << it) fits in 64 bits.
constexpr std::uint32_t LOG_BLOCK_SIZE_MAX = 53;

// Largest s_log_cluster_size under bigalloc: clusters of at most 2^30
// bytes, the kernel's own limit.
constexpr std::uint32_t LOG_CLUSTER_SIZE_MAX = 20;

// Which groups hold a superblock copy.
enum class placement_kind {
  primary_only,   // journal_dev: no groups, the primary alone
  every_group,    // neither sparse feature
  sparse_super,   // groups 0, 1 and the powers of 3, 5 and 7
  sparse_super2,  // group 0 and the groups s_backup_bgs names
};

// The geometry of a filesystem, decoded from its primary superblock.
struct fs_geometry {
  std::uint32_t log_block_size;    // block size is 1024 << log_block_size
  std::uint32_t blocks_per_group;  // s_blocks_per_group
  std::uint32_t first_data_block;  // s_first_data_block
  std::uint32_t group_count;       // groups from first_data_block on
  placement_kind placement;
  std::uint32_t backup_bgs[2];  // sparse_super2 only; 0 means none
};

// Decodes and validates the geometry of a primary superblock held in host
// order; swap_needed says whether the fields that super_swap_fields leaves
// alone (s_blocks_count_hi, s_backup_bgs) are in the other byte order.
// Returns 0 and fills *geo, or -1, leaving it alone, when the group size
// is not one the format allows (1 to BLOCKS_PER_GROUP_MAX; under bigalloc,
// s_clusters_per_group clusters of that range of 2^(s_log_cluster_size -
// s_log_block_size) blocks, with s_log_block_size <= s_log_cluster_size <=
// LOG_CLUSTER_SIZE_MAX, and s_blocks_per_group exactly their product), the
// block size does not fit in 64 bits, the block count is below
// s_first_data_block, the group count does not fit in 32 bits, or the last
// group's copy position does not fit in 64 bits.
int geometry_decode(const super_record &super, int swap_needed,
                    fs_geometry *geo);

// Byte position of group g's superblock copy: PRIMARY_SUPER_OFFSET for
// group 0, else the start of the group's first block. REQUIRES: geo came
// from geometry_decode and g < geo.group_count, so the position fits.
std::uint64_t super_copy_position(const fs_geometry &geo, std::uint32_t g);
