#include "geometry.h"

#include <limits>

std::uint64_t super_block_count(const super_record &super, int swap_needed) {
  std::uint64_t count = super_get_u32(super, super_offset::s_blocks_count);
  if (super_get_u32(super, super_offset::s_feature_incompat) &
      EXT4_FEATURE_INCOMPAT_64BIT) {
    std::uint64_t hi = super_get_unconverted_u32(
        super, super_offset::s_blocks_count_hi, swap_needed);
    count |= hi << 32;
  }
  return count;
}

bool super_copy_position(const super_record &super, std::uint64_t g,
                         std::uint64_t *pos) {
  if (g == 0) {
    *pos = PRIMARY_SUPER_OFFSET;
    return true;
  }
  const std::uint32_t log =
      super_get_u32(super, super_offset::s_log_block_size);
  if (log > LOG_BLOCK_SIZE_MAX)
    return false;
  const std::uint64_t bpg =
      super_get_u32(super, super_offset::s_blocks_per_group);
  const std::uint64_t first =
      super_get_u32(super, super_offset::s_first_data_block);
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  if (bpg != 0 && g > (MAX - first) / bpg)
    return false;
  const std::uint64_t block = g * bpg + first;
  const unsigned shift = 10 + log;
  if (block > (MAX >> shift))
    return false;
  *pos = block << shift;
  return true;
}

bool super_group_size_valid(const super_record &super) {
  const std::uint64_t bpg =
      super_get_u32(super, super_offset::s_blocks_per_group);
  if (!(super_get_u32(super, super_offset::s_feature_ro_compat) &
        EXT4_FEATURE_RO_COMPAT_BIGALLOC))
    return bpg != 0 && bpg <= BLOCKS_PER_GROUP_MAX;
  const std::uint32_t log_block =
      super_get_u32(super, super_offset::s_log_block_size);
  const std::uint32_t log_cluster =
      super_get_u32(super, super_offset::s_log_cluster_size);
  if (log_cluster < log_block || log_cluster > LOG_CLUSTER_SIZE_MAX)
    return false;
  const std::uint64_t cpg =
      super_get_u32(super, super_offset::s_clusters_per_group);
  if (cpg == 0 || cpg > BLOCKS_PER_GROUP_MAX)
    return false;
  // At most 65528 << 20: no overflow.
  return (cpg << (log_cluster - log_block)) == bpg;
}

int super_group_count(const super_record &super, int swap_needed,
                      std::uint32_t *group_count) {
  if (!super_group_size_valid(super))
    return -1;
  const std::uint64_t bpg =
      super_get_u32(super, super_offset::s_blocks_per_group);
  if (super_get_u32(super, super_offset::s_log_block_size) > LOG_BLOCK_SIZE_MAX)
    return -1;
  const std::uint64_t blocks = super_block_count(super, swap_needed);
  const std::uint64_t first =
      super_get_u32(super, super_offset::s_first_data_block);
  if (blocks < first)
    return -1;
  const std::uint64_t span = blocks - first;
  const std::uint64_t groups = span / bpg + (span % bpg != 0 ? 1 : 0);
  if (groups > std::numeric_limits<std::uint32_t>::max())
    return -1;
  std::uint64_t last_pos;
  if (groups > 0 && !super_copy_position(super, groups - 1, &last_pos))
    return -1;
  *group_count = static_cast<std::uint32_t>(groups);
  return 0;
}
