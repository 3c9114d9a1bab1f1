/*
 * Builds a small image by hand, opens it with open_fs, and checks how the record copies kept in
 * its block groups are read, written, traced and refused. make_image lays out the copies in either
 * byte order, and each test passes the opened fs_handle to super_read_copy or super_write_copy.
 * Those return 0 for success and 1 for a group without a copy, and a read that fails gives -1.
 * Each test makes its own image, so what one writes cannot reach another.
 */
#include "super_copies.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "geometry.h"
#include "test_image.h"

namespace {

constexpr std::uint32_t BPG = 8192;

// An image of 4 groups with 1 KiB blocks, sparse copies, whose copies carry
// their group number in s_block_group_nr, stored in the given order.
void make_image(const temp_image &img, bool reversed) {
  for (std::uint32_t g : {0u, 1u, 3u}) {
    super_record r = make_super(
        {1 + 4 * BPG, 1, 0, BPG, EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER});
    super_set_u16(r, super_offset::s_block_group_nr,
                  static_cast<std::uint16_t>(g));
    for (std::size_t i = 0; i < S_UUID_SIZE; ++i)
      r.bytes[super_offset::s_uuid + i] = static_cast<unsigned char>(0xA0 + i);
    // Swapped only after the fields are set, because the setters work in host order. The UUID is
    // plain bytes and stays as it is.
    if (reversed)
      super_swap_fields(r);
    // Block 0 lies before group 0, so group g begins at block g * 8192 + 1. Group 3's copy is
    // therefore at 1024 * 24577 = 0x1800400.
    std::uint64_t pos = g == 0 ? 1024 : 1024ull * (g * BPG + 1);
    img.write_at(pos, r.bytes, SUPER_SIZE);
  }
  img.resize(1024ull * (1 + 4 * BPG));
}

TEST(SuperCopies, ReadsEachCopyInHostOrderAndSkipsGroupsWithout) {
  for (bool reversed : {false, true}) {
    temp_image img;
    make_image(img, reversed);
    fs_handle h;
    ASSERT_EQ(open_fs(h, img.path()), 0);
    ASSERT_EQ(h.geo.group_count, 4u);
    for (std::uint32_t g = 0; g < 4; ++g) {
      super_record r;
      // A filler that shows whether the buffer was touched: for group 2 the read must return 1 and
      // leave it alone.
      std::memset(r.bytes, 0x5A, SUPER_SIZE);
      const int result = super_read_copy(h, g, r);
      if (g == 2) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(r.bytes[0], 0x5A);
        EXPECT_EQ(super_write_copy(h, g, r), 1);
        continue;
      }
      ASSERT_EQ(result, 0) << g;
      EXPECT_EQ(super_get_u16(r, super_offset::s_block_group_nr), g);
      EXPECT_EQ(super_get_u16(r, super_offset::s_magic), EXT2_SUPER_MAGIC);
    }
    EXPECT_EQ(close_fs(h, false), 0);
  }
}

TEST(SuperCopies, WriteStoresInDiskOrderAndReadsBackInHostOrder) {
  for (bool reversed : {false, true}) {
    temp_image img;
    make_image(img, reversed);
    const std::string before = img.read_all();
    fs_handle h;
    ASSERT_EQ(open_fs(h, img.path()), 0);
    super_record r;
    ASSERT_EQ(super_read_copy(h, 3, r), 0);
    super_set_u16(r, super_offset::s_magic, FLIPPED_SUPER_MAGIC);
    ASSERT_EQ(super_write_copy(h, 3, r), 0);
    // The caller's buffer now holds the on-disk order: little-endian
    // exactly when a host of the other order would have to reverse it.
    const bool disk_little_endian = host_is_big_endian() == reversed;
    EXPECT_EQ(super_get_le16(r, super_offset::s_magic),
              disk_little_endian ? 0xEF54 : 0x54EF);
    super_record again;
    ASSERT_EQ(super_read_copy(h, 3, again), 0);
    EXPECT_EQ(super_get_u16(again, super_offset::s_magic), FLIPPED_SUPER_MAGIC);
    EXPECT_EQ(close_fs(h, true), 0);

    // Only the two magic bytes of group 3's copy changed.
    const std::string after = img.read_all();
    ASSERT_EQ(after.size(), before.size());
    const std::uint64_t magic_pos = 1024ull * (3 * BPG + 1) + 56;
    std::string expected = before;
    // Takes the two magic bytes from the new image, so the comparison covers everything else. The
    // last check then proves that those two did change.
    expected.replace(magic_pos, 2, after, magic_pos, 2);
    // Compared whole first: a byte-by-byte loop is slow in a debug build.
    if (expected != after) {
      const auto other =
          std::mismatch(expected.begin(), expected.end(), after.begin());
      ADD_FAILURE() << "byte " << other.first - expected.begin()
                    << " changed too";
    }
    EXPECT_NE(before.substr(magic_pos, 2), after.substr(magic_pos, 2));
  }
}

TEST(SuperCopies, DebugTracePrintsPositionAndUuid) {
  temp_image img;
  make_image(img, false);
  fs_handle h;
  ASSERT_EQ(open_fs(h, img.path()), 0);
  super_record r;
  // A global switch, turned off again below so that later tests in this process print no trace.
  // Group 2 has no copy and adds nothing to the output.
  debug_enabled = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(super_read_copy(h, 0, r), 0);
  EXPECT_EQ(super_read_copy(h, 2, r), 1);
  EXPECT_EQ(super_read_copy(h, 3, r), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  debug_enabled = false;
  EXPECT_EQ(out, "\n(debug) super_block_offset = 0x400\n"
                 "(debug) uuid = a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf\n"
                 "\n(debug) super_block_offset = 0x1800400\n"
                 "(debug) uuid = a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf\n");
  EXPECT_EQ(close_fs(h, false), 0);
}

TEST(SuperCopies, ReadOfACopyPastTheEndFails) {
  temp_image img;
  make_image(img, false);
  // Leaves 1023 bytes of group 3's copy, one too few. Opening and reading group 1 must still work,
  // since both lie before the cut.
  img.resize(1024ull * (3 * BPG + 1) + 1023);  // group 3's copy cut short
  fs_handle h;
  ASSERT_EQ(open_fs(h, img.path()), 0);
  super_record r;
  EXPECT_EQ(super_read_copy(h, 1, r), 0);
  EXPECT_EQ(super_read_copy(h, 3, r), -1);
  EXPECT_EQ(close_fs(h, false), 0);
}

}  // namespace
