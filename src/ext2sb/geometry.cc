#include "geometry.h"

#include <limits>

namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Whether group g's copy position fits in 64 bits: group 0's copy lies at
// PRIMARY_SUPER_OFFSET whatever its first block; any other group's at its
// first block, whose number and byte position must both fit.
// REQUIRES: log_block_size <= LOG_BLOCK_SIZE_MAX.
bool copy_position_fits(std::uint64_t g, std::uint64_t bpg, std::uint64_t first,
                        std::uint32_t log_block_size) {
  if (g == 0)
    return true;
  if (bpg != 0 && g > (U64_MAX - first) / bpg)
    return false;
  return g * bpg + first <= (U64_MAX >> (10 + log_block_size));
}

placement_kind placement_of(std::uint32_t compat, std::uint32_t incompat,
                            std::uint32_t ro_compat) {
  // An external journal device has no block groups: its superblock at
  // 1024 is the only one, and the blocks after it are journal blocks.
  if (incompat & EXT3_FEATURE_INCOMPAT_JOURNAL_DEV)
    return placement_kind::primary_only;
  if (compat & EXT2_FEATURE_COMPAT_SPARSE_SUPER2)
    return placement_kind::sparse_super2;
  if (ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER)
    return placement_kind::sparse_super;
  return placement_kind::every_group;
}

}  // namespace

int geometry_decode(const super_record &super, int swap_needed,
                    fs_geometry *geo) {
  namespace off = super_offset;
  fs_geometry g{};
  g.log_block_size = super_get_u32(super, off::s_log_block_size);
  g.blocks_per_group = super_get_u32(super, off::s_blocks_per_group);
  g.first_data_block = super_get_u32(super, off::s_first_data_block);
  const std::uint32_t compat = super_get_u32(super, off::s_feature_compat);
  const std::uint32_t incompat = super_get_u32(super, off::s_feature_incompat);
  const std::uint32_t ro_compat =
      super_get_u32(super, off::s_feature_ro_compat);
  g.placement = placement_of(compat, incompat, ro_compat);

  const std::uint64_t bpg = g.blocks_per_group;
  if (ro_compat & EXT4_FEATURE_RO_COMPAT_BIGALLOC) {
    const std::uint32_t log_cluster =
        super_get_u32(super, off::s_log_cluster_size);
    const std::uint64_t cpg = super_get_u32(super, off::s_clusters_per_group);
    if (log_cluster < g.log_block_size || log_cluster > LOG_CLUSTER_SIZE_MAX ||
        cpg == 0 || cpg > BLOCKS_PER_GROUP_MAX)
      return -1;
    const std::uint32_t cluster_ratio_bits = log_cluster - g.log_block_size;
    // At most 65528 << 20: no overflow.
    if ((cpg << cluster_ratio_bits) != bpg)
      return -1;
  } else if (bpg == 0 || bpg > BLOCKS_PER_GROUP_MAX) {
    return -1;
  }
  if (g.log_block_size > LOG_BLOCK_SIZE_MAX)
    return -1;

  // s_blocks_count, with its high word under the 64bit feature.
  std::uint64_t blocks_count = super_get_u32(super, off::s_blocks_count);
  if (incompat & EXT4_FEATURE_INCOMPAT_64BIT)
    blocks_count |= std::uint64_t{super_get_unconverted_u32(
                        super, off::s_blocks_count_hi, swap_needed)}
                    << 32;
  if (blocks_count < g.first_data_block)
    return -1;
  const std::uint64_t span = blocks_count - g.first_data_block;
  const std::uint64_t groups = span / bpg + (span % bpg != 0 ? 1 : 0);
  if (groups > std::numeric_limits<std::uint32_t>::max())
    return -1;
  if (groups > 0 && !copy_position_fits(groups - 1, bpg, g.first_data_block,
                                        g.log_block_size))
    return -1;
  g.group_count = static_cast<std::uint32_t>(groups);

  if (g.placement == placement_kind::sparse_super2)
    for (std::uint32_t i = 0; i < 2; ++i)
      g.backup_bgs[i] = super_get_unconverted_u32(
          super, off::s_backup_bgs + 4 * std::size_t{i}, swap_needed);
  *geo = g;
  return 0;
}

std::uint64_t super_copy_position(const fs_geometry &geo, std::uint32_t g) {
  if (g == 0)
    return PRIMARY_SUPER_OFFSET;
  // geometry_decode checked that the last group's position fits, so no
  // earlier one overflows.
  const std::uint64_t block =
      std::uint64_t{g} * geo.blocks_per_group + geo.first_data_block;
  return block << (10 + geo.log_block_size);
}
