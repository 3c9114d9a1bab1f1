// Geometry of an ext2 filesystem as its primary superblock states it: block
// size, block count, number of block groups and where each group's
// superblock copy lies. Pure functions of a host-order record.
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

// Returns true iff s_blocks_per_group is a group size the format allows.
// Without bigalloc that is 1 to BLOCKS_PER_GROUP_MAX. With it, a group
// holds s_clusters_per_group clusters (1 to BLOCKS_PER_GROUP_MAX) of
// 2^(s_log_cluster_size - s_log_block_size) blocks, where
// s_log_block_size <= s_log_cluster_size <= LOG_CLUSTER_SIZE_MAX, and
// s_blocks_per_group must be exactly their product.
bool super_group_size_valid(const super_record &super);

// Returns the number of blocks: s_blocks_count, widened by
// s_blocks_count_hi (in on-disk order) when the 64bit feature is set.
std::uint64_t super_block_count(const super_record &super, int swap_needed);

// Checks that the geometry can be walked and computes the number of block
// groups: the groups needed to cover the blocks from s_first_data_block
// on, the last one possibly partial. Returns 0 and sets *group_count, or -1
// when the group size is not valid (super_group_size_valid), the block
// count is below s_first_data_block, the group count does not fit in 32
// bits, or the block size or the last group's copy position does not fit
// in 64 bits.
int super_group_count(const super_record &super, int swap_needed,
                      std::uint32_t *group_count);

// Byte position of group g's superblock copy: PRIMARY_SUPER_OFFSET for group
// 0, else the start of the group's first block. Returns false, leaving *pos
// alone, when the block size or the position does not fit in 64 bits.
bool super_copy_position(const super_record &super, std::uint64_t g,
                         std::uint64_t *pos);
