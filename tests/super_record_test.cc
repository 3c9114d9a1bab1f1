#include "super_record.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

super_record patterned_record() {
  super_record r;
  for (std::size_t i = 0; i < SUPER_SIZE; ++i)
    r.bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return r;
}

TEST(SuperRecord, OffsetsMatchTheExt2Layout) {
  struct {
    std::size_t offset, expected;
  } cases[] = {
      {super_offset::s_blocks_count, 4},
      {super_offset::s_first_data_block, 20},
      {super_offset::s_log_block_size, 24},
      {super_offset::s_blocks_per_group, 32},
      {super_offset::s_magic, 56},
      {super_offset::s_feature_compat, 92},
      {super_offset::s_feature_incompat, 96},
      {super_offset::s_feature_ro_compat, 100},
      {super_offset::s_uuid, 104},
      {super_offset::s_algorithm_usage_bitmap, 200},
      {super_offset::s_blocks_count_hi, 336},
      {super_offset::s_backup_bgs, 588},
  };
  for (auto c : cases)
    EXPECT_EQ(c.offset, c.expected);
}

TEST(SuperRecord, SwapReversesEachFieldAndNothingElse) {
  // The converted fields, as runs of equal width: 0-51 in 4s, 52-63 in 2s,
  // 64-79 in 4s, then 2,2,4,2,2,4,4,4 up to 104, and 200-203.
  std::vector<std::pair<std::size_t, std::size_t>> fields;
  for (std::size_t o = 0; o < 52; o += 4)
    fields.push_back({o, 4});
  for (std::size_t o = 52; o < 64; o += 2)
    fields.push_back({o, 2});
  for (std::size_t o = 64; o < 80; o += 4)
    fields.push_back({o, 4});
  std::size_t o = 80;
  for (std::size_t w : {2, 2, 4, 2, 2, 4, 4, 4}) {
    fields.push_back({o, w});
    o += w;
  }
  ASSERT_EQ(o, 104u);
  fields.push_back({200, 4});
  ASSERT_EQ(fields.size(), 32u);

  const super_record before = patterned_record();
  super_record expected = before;
  for (auto [off, w] : fields)
    for (std::size_t i = 0; i < w; ++i)
      expected.bytes[off + i] = before.bytes[off + w - 1 - i];

  super_record r = before;
  super_swap_fields(r);
  for (std::size_t i = 0; i < SUPER_SIZE; ++i)
    ASSERT_EQ(r.bytes[i], expected.bytes[i]) << "byte " << i;

  super_swap_fields(r);
  EXPECT_EQ(std::memcmp(r.bytes, before.bytes, SUPER_SIZE), 0);
}

TEST(SuperRecord, ReverseBytesHandlesEvenOddAndTinyLengths) {
  struct {
    std::size_t n;
    const char *expected;
  } cases[] = {{0, "abcde"}, {1, "abcde"}, {2, "bacde"},
               {3, "cbade"}, {4, "dcbae"}, {5, "edcba"}};
  for (auto c : cases) {
    unsigned char buf[] = "abcde";
    reverse_bytes(c.n, buf);
    EXPECT_STREQ(reinterpret_cast<char *>(buf), c.expected) << "n=" << c.n;
  }
}

TEST(SuperRecord, MagicBytesReadLittleEndianAndSwapToHostOrder) {
  super_record r;
  std::memset(r.bytes, 0, SUPER_SIZE);
  r.bytes[56] = 0x53;
  r.bytes[57] = 0xEF;
  EXPECT_EQ(super_get_le16(r, super_offset::s_magic), 0xEF53);
  if (host_is_big_endian())
    super_swap_fields(r);
  EXPECT_EQ(super_get_u16(r, super_offset::s_magic), 0xEF53);
  EXPECT_EQ(reverse_u16(0xEF53), 0x53EF);
}

TEST(SuperRecord, UnconvertedFieldsFollowTheFilesystemOrder) {
  super_record r;
  std::memset(r.bytes, 0, SUPER_SIZE);
  const unsigned char le[] = {0x04, 0x03, 0x02, 0x01};
  std::memcpy(r.bytes + super_offset::s_backup_bgs, le, 4);
  const int host_swap = host_is_big_endian() ? 1 : 0;
  EXPECT_EQ(super_get_unconverted_u32(r, super_offset::s_backup_bgs, host_swap),
            0x01020304u);
  EXPECT_EQ(
      super_get_unconverted_u32(r, super_offset::s_backup_bgs, !host_swap),
      0x04030201u);
}

TEST(SuperRecord, BothMagicsAreKnownAndNothingElse) {
  EXPECT_TRUE(is_known_magic(0xEF53));
  EXPECT_TRUE(is_known_magic(0xEF54));
  for (std::uint16_t m : {0x0000, 0x53EF, 0x54EF, 0xEF52, 0xEF55, 0xFFFF})
    EXPECT_FALSE(is_known_magic(m)) << std::hex << m;
}

TEST(SuperRecord, BlankMeansEveryByteZero) {
  super_record r;
  std::memset(r.bytes, 0, SUPER_SIZE);
  EXPECT_TRUE(super_is_blank(r));
  for (std::size_t i : {std::size_t{0}, std::size_t{56}, SUPER_SIZE - 1}) {
    r.bytes[i] = 1;
    EXPECT_FALSE(super_is_blank(r)) << i;
    r.bytes[i] = 0;
  }
}

}  // namespace
