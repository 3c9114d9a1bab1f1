#include "geometry.h"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "test_image.h"

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Decodes a record of this host's byte order.
int decode(const super_record &r, fs_geometry *geo) {
  return geometry_decode(r, host_is_big_endian() ? 1 : 0, geo);
}

fs_geometry decoded(const crafted_geometry &c) {
  fs_geometry geo{};
  EXPECT_EQ(decode(make_super(c), &geo), 0) << "blocks " << c.blocks_count;
  return geo;
}

TEST(Geometry, GroupCountCoversEveryBlockFromTheFirstDataBlock) {
  struct {
    crafted_geometry geo;
    std::uint32_t groups;
  } cases[] = {
      {{1 + 3 * 8192, 1, 0, 8192}, 3},
      {{1 + 3 * 8192 + 1, 1, 0, 8192}, 4},
      {{16384, 0, 2, 32768}, 1},
      {{7, 7, 0, 8192}, 0},  // no block after the first data block
      {{65536, 0, 0, BLOCKS_PER_GROUP_MAX}, 2},
      // Sums near 2^32 must not wrap around to a small count.
      {{U32_MAX, 0, 0, 8192}, 524288},
      {{U32_MAX, 1, 0, 1}, U32_MAX - 1},
      {{U32_MAX, 0, 0, 1}, U32_MAX},
      {{U32_MAX, 0, 2, 65528}, 65545},
      // Block sizes: 1024 << 53 still fits in 64 bits (1024 << 54 and
      // the other impossible geometries are in IMPOSSIBLE_GEOMETRIES, which
      // fs_handle_test runs).
      {{1, 0, LOG_BLOCK_SIZE_MAX, 1}, 1},
      // The last group's copy must be representable.
      {{3, 0, 52, 1}, 3},  // group 2 at 2 << 62
  };
  for (const auto &c : cases) {
    const fs_geometry geo = decoded(c.geo);
    EXPECT_EQ(geo.group_count, c.groups) << "blocks " << c.geo.blocks_count;
    EXPECT_EQ(geo.blocks_per_group, c.geo.blocks_per_group);
    EXPECT_EQ(geo.first_data_block, c.geo.first_data_block);
    EXPECT_EQ(geo.log_block_size, c.geo.log_block_size);
  }
}

TEST(Geometry, CopyPositionIsTheStartOfTheGroupsFirstBlock) {
  struct {
    crafted_geometry geo;
    std::uint32_t g;
    std::uint64_t pos;
  } cases[] = {
      {{65536, 1, 0, 8192}, 0, 0x400},
      {{65536, 1, 0, 8192}, 1, 1024ull * (8192 + 1)},
      {{65536, 1, 0, 8192}, 7, 1024ull * (7 * 8192 + 1)},
      {{65536, 0, 2, 32768}, 0, 0x400},
      {{65536, 0, 2, 32768}, 1, 4096ull * 32768},
      // Beyond 4 GiB: a 32-bit product would wrap here.
      {{U32_MAX, 0, 2, 32768}, 81, 4096ull * 81 * 32768},
      {{U32_MAX, 1, 0, 8192}, 524287, 1024ull * (524287ull * 8192 + 1)},
      {{U32_MAX, 0, 6, 65528}, 65535, 65536ull * 65535 * 65528},
  };
  for (const auto &c : cases) {
    const fs_geometry geo = decoded(c.geo);
    ASSERT_LT(c.g, geo.group_count);
    EXPECT_EQ(super_copy_position(geo, c.g), c.pos) << "group " << c.g;
  }
}

TEST(Geometry, OnlyGeometriesWhoseLastCopyFitsIn64BitsAreDecoded) {
  // Decoding refuses what a position could not hold (the ones just past
  // these are in IMPOSSIBLE_GEOMETRIES), so that no position asked for
  // later can overflow.
  EXPECT_EQ(super_copy_position(decoded({2, 0, 53, 1}), 1), 1ull << 63);
  // The last of 65545 groups, 2^48 bytes in.
  EXPECT_EQ(super_copy_position(decoded({U32_MAX, 0, 6, 65528}), 65544),
            65536ull * 65544 * 65528);
}

// A bigalloc record: block and cluster logs, clusters and blocks per group.
super_record bigalloc(std::uint32_t log_block, std::uint32_t log_cluster,
                      std::uint32_t cpg, std::uint32_t bpg,
                      std::uint32_t ro = EXT4_FEATURE_RO_COMPAT_BIGALLOC) {
  super_record r = make_super({U32_MAX, 0, log_block, bpg, ro});
  std::memcpy(r.bytes + super_offset::s_log_cluster_size, &log_cluster, 4);
  std::memcpy(r.bytes + super_offset::s_clusters_per_group, &cpg, 4);
  return r;
}

TEST(Geometry, BigallocGroupsHoldClustersPerGroupTimesTheClusterRatio) {
  constexpr std::uint32_t CPG_MAX = BLOCKS_PER_GROUP_MAX;
  struct {
    std::uint32_t log_block, log_cluster, cpg, bpg;
    bool valid;
  } cases[] = {
      // What mke2fs makes: 4 KiB blocks in 16 KiB, 64 KiB and 1 MiB
      // clusters, 1 KiB blocks in 64 KiB clusters, 64 KiB blocks in 256 KiB.
      {2, 4, 32768, 131072, true},
      {2, 6, 32768, 524288, true},
      {2, 10, 32768, 8388608, true},
      {0, 6, 8192, 524288, true},
      {6, 8, 32768, 131072, true},
      // A cluster of one block.
      {2, 2, 32768, 32768, true},
      // Clusters per group at its edges.
      {2, 6, 1, 16, true},
      {2, 6, 0, 0, false},
      {2, 6, CPG_MAX, CPG_MAX * 16, true},
      {2, 6, CPG_MAX + 1, (CPG_MAX + 1) * 16, false},
      // Cluster size at its edges: 2^30 bytes is the largest.
      {0, LOG_CLUSTER_SIZE_MAX, 1, 1u << 20, true},
      {0, LOG_CLUSTER_SIZE_MAX + 1, 1, 1u << 21, false},
      {LOG_CLUSTER_SIZE_MAX, LOG_CLUSTER_SIZE_MAX, 7, 7, true},
      {LOG_CLUSTER_SIZE_MAX + 1, LOG_CLUSTER_SIZE_MAX + 1, 7, 7, false},
      {0, U32_MAX, 1, 1, false},
      // A cluster smaller than a block.
      {2, 1, 32768, 16384, false},
      {2, 1, 32768, 32768, false},
      // Blocks per group that disagree with the clusters.
      {2, 6, 32768, 524288 - 1, false},
      {2, 6, 32768, 524288 + 16, false},
      {2, 6, 32768, 32768, false},
  };
  for (const auto &c : cases) {
    fs_geometry geo{};
    EXPECT_EQ(decode(bigalloc(c.log_block, c.log_cluster, c.cpg, c.bpg), &geo),
              c.valid ? 0 : -1)
        << "log block " << c.log_block << " log cluster " << c.log_cluster
        << " cpg " << c.cpg << " bpg " << c.bpg;
  }
}

TEST(Geometry, WithoutBigallocTheClusterFieldsPlayNoPart) {
  struct {
    super_record r;
    int result;
  } cases[] = {
      // Consistent cluster fields do not lift the bound without the feature.
      {bigalloc(2, 6, 32768, 524288, 0), -1},
      {bigalloc(2, 2, BLOCKS_PER_GROUP_MAX + 1, BLOCKS_PER_GROUP_MAX + 1, 0),
       -1},
      // And inconsistent ones do not lower it.
      {bigalloc(2, 0, 0, BLOCKS_PER_GROUP_MAX, 0), 0},
      {bigalloc(2, 99, 5, 8192, 0), 0},
  };
  for (const auto &c : cases) {
    fs_geometry geo{};
    EXPECT_EQ(decode(c.r, &geo), c.result);
  }
}

TEST(Geometry, BigallocGroupCountAndPositionsUseTheBlocksPerGroup) {
  // 40 GiB of 4 KiB blocks in 64 KiB clusters: 524288 blocks per group.
  super_record r = bigalloc(2, 6, 32768, 524288);
  const std::uint32_t blocks = 10485760;
  std::memcpy(r.bytes + super_offset::s_blocks_count, &blocks, 4);
  fs_geometry geo{};
  ASSERT_EQ(decode(r, &geo), 0);
  EXPECT_EQ(geo.group_count, 20u);
  for (std::uint32_t g : {1u, 3u, 5u})
    EXPECT_EQ(super_copy_position(geo, g), 4096ull * g * 524288);
  r = bigalloc(2, 6, 32768, 524288 + 1);
  EXPECT_EQ(decode(r, &geo), -1);
}

TEST(Geometry, BlockCountTakesTheHighWordOnlyWith64BitFeature) {
  super_record r = make_super({0x10, 0, 2, 32768});
  put_le32(r, super_offset::s_blocks_count_hi, 0x2);
  const int host_swap = host_is_big_endian() ? 1 : 0;
  fs_geometry geo{};
  ASSERT_EQ(geometry_decode(r, host_swap, &geo), 0);
  EXPECT_EQ(geo.group_count, 1u);
  std::uint32_t incompat = EXT4_FEATURE_INCOMPAT_64BIT;
  std::memcpy(r.bytes + super_offset::s_feature_incompat, &incompat, 4);
  ASSERT_EQ(geometry_decode(r, host_swap, &geo), 0);
  EXPECT_EQ(geo.group_count, 0x200000010u / 32768 + 1);
  // On a filesystem of the other byte order the high word is read
  // reversed: 0x0200000000000010 blocks, too many groups for 32 bits.
  EXPECT_EQ(geometry_decode(r, !host_swap, &geo), -1);
  put_le32(r, super_offset::s_blocks_count_hi, 0x01000000);
  ASSERT_EQ(geometry_decode(r, !host_swap, &geo), 0);
  EXPECT_EQ(geo.group_count, 0x100000010u / 32768 + 1);
}

TEST(Geometry, PlacementIsDecidedOnceFromTheFeatureWords) {
  const std::uint32_t sparse = EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER;
  struct {
    std::uint32_t compat, incompat, ro_compat;
    placement_kind expected;
  } cases[] = {
      {0, 0, 0, placement_kind::every_group},
      {0, 0, sparse, placement_kind::sparse_super},
      {EXT2_FEATURE_COMPAT_SPARSE_SUPER2, 0, sparse,
       placement_kind::sparse_super2},
      {EXT2_FEATURE_COMPAT_SPARSE_SUPER2, EXT3_FEATURE_INCOMPAT_JOURNAL_DEV,
       sparse, placement_kind::primary_only},
      {0, EXT3_FEATURE_INCOMPAT_JOURNAL_DEV, 0, placement_kind::primary_only},
  };
  for (const auto &c : cases) {
    super_record r = make_super({65536, 0, 2, 32768, c.ro_compat});
    std::memcpy(r.bytes + super_offset::s_feature_compat, &c.compat, 4);
    std::memcpy(r.bytes + super_offset::s_feature_incompat, &c.incompat, 4);
    put_le32(r, super_offset::s_backup_bgs, 1);
    put_le32(r, super_offset::s_backup_bgs + 4, 0x0100);
    fs_geometry geo{};
    ASSERT_EQ(decode(r, &geo), 0);
    EXPECT_EQ(geo.placement, c.expected) << c.compat << " " << c.incompat;
    if (c.expected == placement_kind::sparse_super2) {
      EXPECT_EQ(geo.backup_bgs[0], 1u);
      EXPECT_EQ(geo.backup_bgs[1], 0x0100u);
      // s_backup_bgs lies outside the converted fields: on a filesystem of
      // the other byte order it is read reversed.
      ASSERT_EQ(geometry_decode(r, host_is_big_endian() ? 0 : 1, &geo), 0);
      EXPECT_EQ(geo.backup_bgs[0], 0x01000000u);
      EXPECT_EQ(geo.backup_bgs[1], 0x00010000u);
    }
  }
}

}  // namespace
