#include "geometry.h"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "test_image.h"

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

TEST(Geometry, GroupCountCoversEveryBlockFromTheFirstDataBlock) {
  struct {
    crafted_geometry geo;
    int result;
    std::uint32_t groups;
  } cases[] = {
      {{1 + 3 * 8192, 1, 0, 8192}, 0, 3},
      {{1 + 3 * 8192 + 1, 1, 0, 8192}, 0, 4},
      {{16384, 0, 2, 32768}, 0, 1},
      {{7, 7, 0, 8192}, 0, 0},  // no block after the first data block
      {{65536, 0, 0, BLOCKS_PER_GROUP_MAX}, 0, 2},
      // Sums near 2^32 must not wrap around to a small count.
      {{U32_MAX, 0, 0, 8192}, 0, 524288},
      {{U32_MAX, 1, 0, 1}, 0, U32_MAX - 1},
      {{U32_MAX, 0, 0, 1}, 0, U32_MAX},
      {{U32_MAX, 0, 2, 65528}, 0, 65545},
      // Impossible geometry.
      {{8192, 0, 0, 0}, -1, 0},
      {{8192, 0, 0, BLOCKS_PER_GROUP_MAX + 1}, -1, 0},
      {{8192, 0, 0, 65536}, -1, 0},
      {{5, 6, 0, 8192}, -1, 0},  // fewer blocks than the first data block
      // Block sizes: 1024 << 53 still fits in 64 bits, 1024 << 54 does not.
      {{1, 0, LOG_BLOCK_SIZE_MAX, 1}, 0, 1},
      {{1, 0, LOG_BLOCK_SIZE_MAX + 1, 1}, -1, 0},
      {{1, 0, 0xFFFFFFFF, 1}, -1, 0},
      // The last group's copy must be representable.
      {{3, 0, 52, 1}, 0, 3},   // group 2 at 2 << 62
      {{5, 0, 52, 1}, -1, 0},  // group 4 at 4 << 62
  };
  for (const auto &c : cases) {
    const super_record r = make_super(c.geo);
    std::uint32_t groups = 12345;
    EXPECT_EQ(super_group_count(r, 0, &groups), c.result)
        << "blocks " << c.geo.blocks_count << " bpg " << c.geo.blocks_per_group
        << " log " << c.geo.log_block_size;
    if (c.result == 0) {
      EXPECT_EQ(groups, c.groups) << "blocks " << c.geo.blocks_count;
    }
  }
}

TEST(Geometry, CopyPositionIsTheStartOfTheGroupsFirstBlock) {
  struct {
    crafted_geometry geo;
    std::uint64_t g;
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
    std::uint64_t pos = 0;
    ASSERT_TRUE(super_copy_position(make_super(c.geo), c.g, &pos)) << c.g;
    EXPECT_EQ(pos, c.pos) << "group " << c.g;
  }
}

TEST(Geometry, CopyPositionRefusesWhatDoesNotFitIn64Bits) {
  std::uint64_t pos = 99;
  EXPECT_FALSE(super_copy_position(make_super({1, 0, 54, 1}), 1, &pos));
  EXPECT_FALSE(super_copy_position(make_super({1, 0, 53, 1}), 2, &pos));
  EXPECT_FALSE(
      super_copy_position(make_super({1, 0, 0, 65528}), U64_MAX / 2, &pos));
  EXPECT_EQ(pos, 99u);
  EXPECT_TRUE(super_copy_position(make_super({1, 0, 53, 1}), 1, &pos));
  EXPECT_EQ(pos, 1ull << 63);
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
    EXPECT_EQ(super_group_size_valid(
                  bigalloc(c.log_block, c.log_cluster, c.cpg, c.bpg)),
              c.valid)
        << "log block " << c.log_block << " log cluster " << c.log_cluster
        << " cpg " << c.cpg << " bpg " << c.bpg;
  }
}

TEST(Geometry, WithoutBigallocTheClusterFieldsPlayNoPart) {
  // Consistent cluster fields do not lift the bound without the feature.
  EXPECT_FALSE(super_group_size_valid(bigalloc(2, 6, 32768, 524288, 0)));
  EXPECT_FALSE(super_group_size_valid(
      bigalloc(2, 2, BLOCKS_PER_GROUP_MAX + 1, BLOCKS_PER_GROUP_MAX + 1, 0)));
  // And inconsistent ones do not lower it.
  EXPECT_TRUE(
      super_group_size_valid(bigalloc(2, 0, 0, BLOCKS_PER_GROUP_MAX, 0)));
  EXPECT_TRUE(super_group_size_valid(bigalloc(2, 99, 5, 8192, 0)));
}

TEST(Geometry, BigallocGroupCountAndPositionsUseTheBlocksPerGroup) {
  // 40 GiB of 4 KiB blocks in 64 KiB clusters: 524288 blocks per group.
  super_record r = bigalloc(2, 6, 32768, 524288);
  const std::uint32_t blocks = 10485760;
  std::memcpy(r.bytes + super_offset::s_blocks_count, &blocks, 4);
  std::uint32_t groups = 0;
  ASSERT_EQ(super_group_count(r, 0, &groups), 0);
  EXPECT_EQ(groups, 20u);
  for (std::uint64_t g : {1u, 3u, 5u}) {
    std::uint64_t pos = 0;
    ASSERT_TRUE(super_copy_position(r, g, &pos));
    EXPECT_EQ(pos, 4096 * g * 524288);
  }
  r = bigalloc(2, 6, 32768, 524288 + 1);
  EXPECT_EQ(super_group_count(r, 0, &groups), -1);
}

TEST(Geometry, BlockCountTakesTheHighWordOnlyWith64BitFeature) {
  super_record r = make_super({0x10, 0, 2, 32768});
  put_le32(r, super_offset::s_blocks_count_hi, 0x2);
  const int host_swap = host_is_big_endian() ? 1 : 0;
  EXPECT_EQ(super_block_count(r, host_swap), 0x10u);
  std::uint32_t incompat = EXT4_FEATURE_INCOMPAT_64BIT;
  std::memcpy(r.bytes + super_offset::s_feature_incompat, &incompat, 4);
  EXPECT_EQ(super_block_count(r, host_swap), 0x200000010u);
  // On a filesystem of the other byte order the high word is read reversed.
  EXPECT_EQ(super_block_count(r, !host_swap), 0x0200000000000010u);
  std::uint32_t groups;
  ASSERT_EQ(super_group_count(r, host_swap, &groups), 0);
  EXPECT_EQ(groups, 0x200000010u / 32768 + 1);
  EXPECT_EQ(super_group_count(r, !host_swap, &groups), -1);
}

}  // namespace
