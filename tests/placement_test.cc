#include "placement.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "test_image.h"

namespace {

fs_handle handle_for(crafted_geometry geo, std::uint32_t group_count) {
  fs_handle h;
  h.fd = -1;
  h.swap_needed = host_is_big_endian() ? 1 : 0;
  h.super = make_super(geo);
  h.group_count = group_count;
  return h;
}

fs_handle sparse_super2(std::uint32_t group_count, std::uint32_t bg0,
                        std::uint32_t bg1) {
  fs_handle h = handle_for({0, 0, 2, 32768}, group_count);
  const std::uint32_t compat = EXT2_FEATURE_COMPAT_SPARSE_SUPER2;
  std::memcpy(h.super.bytes + super_offset::s_feature_compat, &compat, 4);
  // s_backup_bgs stays little-endian, like the rest of the on-disk record.
  put_le32(h.super, super_offset::s_backup_bgs, bg0);
  put_le32(h.super, super_offset::s_backup_bgs + 4, bg1);
  // The sparse_super bit, if also set, must not matter.
  const std::uint32_t ro = EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER;
  std::memcpy(h.super.bytes + super_offset::s_feature_ro_compat, &ro, 4);
  return h;
}

std::vector<std::uint32_t> walk(const fs_handle &h) {
  std::vector<std::uint32_t> groups;
  std::uint32_t g;
  for (std::uint64_t from = 0; next_copy_group(h, from, &g); from = g + 1ull)
    groups.push_back(g);
  return groups;
}

std::vector<std::uint32_t> every_group_tested(const fs_handle &h) {
  std::vector<std::uint32_t> groups;
  for (std::uint32_t g = 0; g < h.group_count; ++g)
    if (group_has_super_copy(h, g))
      groups.push_back(g);
  return groups;
}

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
  const fs_handle h =
      handle_for({0, 1, 0, 8192, EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER}, 1000);
  const std::vector<std::uint32_t> expected = {
      0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 243, 343, 625, 729};
  EXPECT_EQ(every_group_tested(h), expected);
  EXPECT_EQ(walk(h), expected);
}

TEST(Placement, WithoutSparseCopiesEveryGroupHoldsOne) {
  const fs_handle h = handle_for({0, 1, 0, 8192}, 4);
  EXPECT_EQ(walk(h), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  const fs_handle sparse =
      handle_for({0, 1, 0, 8192, EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER}, 4);
  EXPECT_EQ(walk(sparse), (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_TRUE(walk(handle_for({0, 1, 0, 8192}, 0)).empty());
}

TEST(Placement, WalkFindsTheSameGroupsAsTestingEveryGroup) {
  for (std::uint32_t count : {0u, 1u, 2u, 3u, 4u, 8u, 26u, 27u, 28u, 2402u}) {
    for (std::uint32_t ro : {0u, EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER}) {
      const fs_handle h = handle_for({0, 0, 2, 32768, ro}, count);
      EXPECT_EQ(walk(h), every_group_tested(h)) << count << " " << ro;
    }
  }
}

TEST(Placement, WalkOverTheLargestGroupCountReachesEveryPower) {
  const fs_handle h =
      handle_for({0, 0, 0, 1, EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER}, 0xFFFFFFFF);
  const std::vector<std::uint32_t> groups = walk(h);
  // 0, 1, 3^1..3^20, 5^1..5^13, 7^1..7^11.
  ASSERT_EQ(groups.size(), 46u);
  for (std::size_t i = 1; i < groups.size(); ++i)
    EXPECT_LT(groups[i - 1], groups[i]);
  for (std::uint32_t g : groups)
    EXPECT_TRUE(group_has_super_copy(h, g)) << g;
  EXPECT_EQ(groups.back(), 3486784401u);
}

TEST(Placement, AJournalDeviceHoldsThePrimaryAlone) {
  for (std::uint32_t ro : {0u, EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER}) {
    fs_handle h = handle_for({0, 0, 2, 32768, ro}, 8);
    const std::uint32_t incompat = EXT3_FEATURE_INCOMPAT_JOURNAL_DEV;
    std::memcpy(h.super.bytes + super_offset::s_feature_incompat, &incompat, 4);
    EXPECT_EQ(walk(h), (std::vector<std::uint32_t>{0})) << ro;
    EXPECT_EQ(every_group_tested(h), (std::vector<std::uint32_t>{0})) << ro;
    h.group_count = 0;
    EXPECT_TRUE(walk(h).empty());
  }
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
    const fs_handle h = sparse_super2(c.count, c.bg0, c.bg1);
    EXPECT_EQ(walk(h), c.expected) << c.bg0 << "," << c.bg1;
    EXPECT_EQ(every_group_tested(h), c.expected) << c.bg0 << "," << c.bg1;
  }
}

}  // namespace
