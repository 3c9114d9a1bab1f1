/*
 * Checks which block groups hold a superblock copy under each placement kind. The expected groups
 * are reached by two routes: stepping with next_copy_group, and asking group_has_super_copy about
 * each group in turn. Most tests compare one route or both with a written list, or with each
 * other, so that the two cannot drift apart unnoticed. Geometries are built directly and not
 * decoded from a record.
 */
#include "placement.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

// Fields not set here stay zero, so backup groups default to 0, which sparse_super2 takes as no
// backup.
fs_geometry geometry(placement_kind placement, std::uint32_t group_count,
                     std::uint32_t bg0 = 0, std::uint32_t bg1 = 0) {
  fs_geometry geo{};
  geo.log_block_size = 2;
  geo.blocks_per_group = 32768;
  geo.group_count = group_count;
  geo.placement = placement;
  geo.backup_bgs[0] = bg0;
  geo.backup_bgs[1] = bg1;
  return geo;
}

std::vector<std::uint32_t> walk(const fs_geometry &geo) {
  std::vector<std::uint32_t> groups;
  std::uint32_t g;
  // The next search starts one past the group found. The sum is 64-bit, so a find at group
  // 0xFFFFFFFF would continue from 2^32 and not wrap to 0 and loop forever.
  for (std::uint64_t from = 0; next_copy_group(geo, from, &g); from = g + 1ull)
    groups.push_back(g);
  return groups;
}

// Visits groups in ascending order, so the result compares directly with that of walk.
std::vector<std::uint32_t> every_group_tested(const fs_geometry &geo) {
  std::vector<std::uint32_t> groups;
  for (std::uint32_t g = 0; g < geo.group_count; ++g)
    if (group_has_super_copy(geo, g))
      groups.push_back(g);
  return groups;
}

constexpr placement_kind SPARSE = placement_kind::sparse_super;
constexpr placement_kind EVERY = placement_kind::every_group;

TEST(Placement, IsPowerOfCountsZeroAndOneAsPowers) {
  struct {
    std::uint64_t n, base;
    bool expected;
  } cases[] = {
      {0, 3, true},
      {1, 3, true},
      {3, 3, true},
      {9, 3, true},
      {2, 3, false},
      {6, 3, false},
      {25, 5, true},
      {50, 5, false},
      {343, 7, true},
      {2401, 7, true},
      {2400, 7, false},
      {3486784401ull, 3, true},
      {3486784402ull, 3, false},
  };
  for (auto c : cases)
    EXPECT_EQ(is_power_of(c.n, c.base), c.expected) << c.n << " " << c.base;
}

TEST(Placement, SparseCopiesLieInZeroOneAndPowersOfThreeFiveSeven) {
  const fs_geometry h = geometry(SPARSE, 1000);
  const std::vector<std::uint32_t> expected = {
      0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 243, 343, 625, 729};
  EXPECT_EQ(every_group_tested(h), expected);
  EXPECT_EQ(walk(h), expected);
}

TEST(Placement, WithoutSparseCopiesEveryGroupHoldsOne) {
  EXPECT_EQ(walk(geometry(EVERY, 4)), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(walk(geometry(SPARSE, 4)), (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_TRUE(walk(geometry(EVERY, 0)).empty());
}

TEST(Placement, WalkFindsTheSameGroupsAsTestingEveryGroup) {
  // Counts on both sides of a power catch an off-by-one at the end: with 27 groups the last is 26,
  // and only 28 groups include group 27. Likewise 2402 groups just include 2401, which is 7^4.
  for (std::uint32_t count : {0u, 1u, 2u, 3u, 4u, 8u, 26u, 27u, 28u, 2402u}) {
    for (placement_kind kind : {EVERY, SPARSE}) {
      const fs_geometry h = geometry(kind, count);
      EXPECT_EQ(walk(h), every_group_tested(h))
          << count << " " << static_cast<int>(kind);
    }
  }
}

TEST(Placement, WalkOverTheLargestGroupCountReachesEveryPower) {
  const fs_geometry h = geometry(SPARSE, 0xFFFFFFFF);
  // Only the walk is practical here, as testing every group would take over four billion calls.
  const std::vector<std::uint32_t> groups = walk(h);
  // 0, 1, 3^1..3^20, 5^1..5^13, 7^1..7^11.
  ASSERT_EQ(groups.size(), 46u);
  // Strict ascent also rules out duplicates, such as 1 reported once for each base.
  for (std::size_t i = 1; i < groups.size(); ++i)
    EXPECT_LT(groups[i - 1], groups[i]);
  for (std::uint32_t g : groups)
    EXPECT_TRUE(group_has_super_copy(h, g)) << g;
  EXPECT_EQ(groups.back(), 3486784401u);
}

TEST(Placement, AJournalDeviceHoldsThePrimaryAlone) {
  fs_geometry h = geometry(placement_kind::primary_only, 8);
  EXPECT_EQ(walk(h), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(every_group_tested(h), (std::vector<std::uint32_t>{0}));
  h.group_count = 0;
  EXPECT_TRUE(walk(h).empty());
}

TEST(Placement, SparseSuper2UsesTheBackupGroupsInAscendingOrder) {
  struct {
    std::uint32_t count, bg0, bg1;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {100, 1, 99, {0, 1, 99}},
      {100, 99, 1, {0, 1, 99}},  // fields in either order
      {100, 0, 0, {0}},          // no backups
      {100, 0, 42, {0, 42}},
      {100, 42, 42, {0, 42}},  // the same group once
      {100, 1, 100, {0, 1}},   // beyond the group count: ignored
      {1, 1, 0, {0}},
  };
  for (const auto &c : cases) {
    const fs_geometry h =
        geometry(placement_kind::sparse_super2, c.count, c.bg0, c.bg1);
    EXPECT_EQ(walk(h), c.expected) << c.bg0 << "," << c.bg1;
    EXPECT_EQ(every_group_tested(h), c.expected) << c.bg0 << "," << c.bg1;
  }
}

}  // namespace
