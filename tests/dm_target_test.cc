/*
 * Feeds device-mapper table lines, each a type, a parameter string and a sector range, to
 * dm_target_segments and checks the mapping and segments that come back. The first test is driven
 * by a table whose rows pair one line with its expected outcome. The call appends to the caller's
 * array through a count, so the checks cover both what is added and what a refused line leaves
 * alone. The second test gives it an array too small for the line.
 */
#include "dm_target.h"

#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t S = 512;  // a sector

// What a segment is expected to say.
struct want {
  unsigned major, minor;
  // Byte ranges with an exclusive end: upper on the mapped device, lower on the device named.
  // WHOLE_RANGE stands where the line does not tell which part of the lower device is used.
  byte_range upper, lower;
  // Stripes interleave, so linear is false for them even though their lower range is known. An
  // origin that is only read has reaches false.
  bool linear, reaches;
  // One more than the id in a thin line: id 0 gives 1 and id 5 gives 6, which leaves 0 for
  // segments without one.
  std::uint64_t pool_id;
};

TEST(DmTarget, EachTypeLiesOnTheDevicesItsLineNames) {
  const struct {
    const char *type;
    const char *params;
    // Start shifts only the upper range: start 100 and length 50 on "8:2 0" give upper [51200,
    // 76800) but lower [0, 25600).
    std::uint64_t start, length;  // sectors
    dm_mapping mapping;
    // In the striped row, 1000 sectors over two devices make 500 on each, so the second covers
    // sectors 384 to 884. In the overflow rows, 36028797018963968 is 2^55, and that many 512-byte
    // sectors make 2^64 bytes, one more than 64 bits can hold.
    std::vector<want> segments;
  } cases[] = {
      {"linear",
       "7:0 2048",
       0,
       100,
       dm_mapping::segments,
       {{7, 0, {0, 100 * S}, {2048 * S, 2148 * S}, true, true, 0}}},
      {"linear",
       "8:2 0",
       100,
       50,
       dm_mapping::segments,
       {{8, 2, {100 * S, 150 * S}, {0, 50 * S}, true, true, 0}}},
      // The key stands before the device: never taken for one.
      {"crypt",
       "aes-xts-plain64 :64:logon:cryptsetup:x 0 7:3 4096",
       0,
       8,
       dm_mapping::segments,
       {{7, 3, {0, 8 * S}, {4096 * S, 4104 * S}, true, true, 0}}},
      {"crypt",
       "aes-cbc-essiv:sha256 0123abcd 0 253:1 0 1 allow_discards",
       0,
       8,
       dm_mapping::segments,
       {{253, 1, {0, 8 * S}, {0, 8 * S}, true, true, 0}}},
      {"striped",
       "2 128 7:1 0 7:2 384",
       0,
       1000,
       dm_mapping::segments,
       {{7, 1, {0, 1000 * S}, {0, 500 * S}, false, true, 0},
        {7, 2, {0, 1000 * S}, {384 * S, 884 * S}, false, true, 0}}},
      {"snapshot-origin",
       "253:4",
       0,
       10,
       dm_mapping::segments,
       {{253, 4, {0, 10 * S}, {0, 10 * S}, true, true, 0}}},
      // A snapshot reads its origin and writes only its cow.
      {"snapshot",
       "253:4 253:5 P 8",
       0,
       10,
       dm_mapping::segments,
       {{253, 4, {0, 10 * S}, {0, 10 * S}, true, false, 0},
        {253, 5, {0, 10 * S}, WHOLE_RANGE, false, true, 0}}},
      {"snapshot-merge",
       "253:4 253:5 P 8",
       0,
       10,
       dm_mapping::segments,
       {{253, 4, {0, 10 * S}, {0, 10 * S}, true, true, 0},
        {253, 5, {0, 10 * S}, WHOLE_RANGE, false, true, 0}}},
      {"thin",
       "253:7 0",
       0,
       10,
       dm_mapping::segments,
       {{253, 7, {0, 10 * S}, WHOLE_RANGE, false, true, 1}}},
      {"thin",
       "253:7 5 253:9",
       0,
       10,
       dm_mapping::segments,
       {{253, 7, {0, 10 * S}, WHOLE_RANGE, false, true, 6},
        {253, 9, {0, 10 * S}, {0, 10 * S}, true, false, 0}}},
      {"thin-pool",
       "253:2 253:3 128 0 1 skip_block_zeroing",
       0,
       10,
       dm_mapping::segments,
       {{253, 2, {0, 10 * S}, WHOLE_RANGE, false, true, 0},
        {253, 3, {0, 10 * S}, WHOLE_RANGE, false, true, 0}}},
      {"zero", "", 0, 10, dm_mapping::segments, {}},
      {"error", "", 0, 10, dm_mapping::segments, {}},
      {"mirror",
       "core 1 1024 2 7:1 0 7:2 0 1 handle_errors",
       0,
       10,
       dm_mapping::whole,
       {}},
      {"cache",
       "253:1 253:2 253:3 512 1 writeback default 0",
       0,
       10,
       dm_mapping::whole,
       {}},
      {"not-a-kind", "7:0 0", 0, 10, dm_mapping::unknown, {}},
      {"linear", "7:0", 0, 10, dm_mapping::unknown, {}},
      {"linear", "sda 0", 0, 10, dm_mapping::unknown, {}},
      {"linear", "7:0 -1", 0, 10, dm_mapping::unknown, {}},
      {"striped", "3 128 7:1 0 7:2 0", 0, 10, dm_mapping::unknown, {}},
      {"thin", "253:7", 0, 10, dm_mapping::unknown, {}},
      // Sectors past 64 bits of bytes.
      {"linear", "7:0 36028797018963968", 0, 10, dm_mapping::unknown, {}},
      {"linear", "7:0 0", 36028797018963968ULL, 10, dm_mapping::unknown, {}},
  };
  for (const auto &c : cases) {
    const std::string what = std::string(c.type) + " " + c.params;
    // A fresh writable copy for each case, so the table's literals and the text in what stay as
    // they are.
    std::string params = c.params;
    map_segment out[4];
    std::size_t count = 1;  // a segment written before stays
    EXPECT_EQ(dm_target_segments(c.type, params.data(), c.start, c.length, out,
                                 4, &count),
              c.mapping)
        << what;
    if (c.mapping != dm_mapping::segments) {
      EXPECT_EQ(count, 1U) << what;
      continue;
    }
    // Fatal, because the loop below indexes out by the expected number of segments. For zero and
    // error that number is none, and count stays 1.
    ASSERT_EQ(count, 1 + c.segments.size()) << what;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      const map_segment &s = out[1 + i];
      const want &w = c.segments[i];
      EXPECT_EQ(s.lower_dev, makedev(w.major, w.minor)) << what;
      EXPECT_EQ(s.lower.kind, object_kind::unknown) << what;
      EXPECT_EQ(s.upper.start, w.upper.start) << what;
      EXPECT_EQ(s.upper.end, w.upper.end) << what;
      EXPECT_EQ(s.lower_range.start, w.lower.start) << what;
      EXPECT_EQ(s.lower_range.end, w.lower.end) << what;
      EXPECT_EQ(s.linear, w.linear) << what;
      EXPECT_EQ(s.reaches, w.reaches) << what;
      EXPECT_EQ(s.pool_id, w.pool_id) << what;
    }
  }
}

// Two stripes need two segments and there is room for one. The count must stay 0, so a caller
// never takes half a table for the whole.
TEST(DmTarget, ATableWithMoreSegmentsThanRoomIsUnknown) {
  std::string params = "2 128 7:1 0 7:2 0";
  map_segment out[1];
  std::size_t count = 0;
  EXPECT_EQ(dm_target_segments("striped", params.data(), 0, 10, out, 1, &count),
            dm_mapping::unknown);
  EXPECT_EQ(count, 0U);
}

}  // namespace
