/*
 * Checks the layout and byte order of the superblock record from two sides. One test compares
 * fields read through the accessors with what dumpe2fs prints for images made by mke2fs, and is
 * skipped when those tools are missing. The others work on records filled in memory and need no
 * filesystem. They cover which bytes super_swap_fields reverses, how the fields it leaves alone
 * are read with a swap flag, and the small helpers for magic numbers, byte reversal and blank
 * records.
 */
#include "super_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_image.h"

namespace {

// Neighbouring bytes differ by 7 modulo 256, so reversing a field of 2 or 4 bytes always shows.
// Bytes 0 to 3 are 3, 10, 17, 24 and become 24, 17, 10, 3.
super_record patterned_record() {
  super_record r;
  for (std::size_t i = 0; i < SUPER_SIZE; ++i)
    r.bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return r;
}

// What dumpe2fs -h says of path: each "Name:   value" line.
std::map<std::string, std::string> dumpe2fs(const std::string &path) {
  // Stays empty if the command cannot be started or prints nothing; the caller asserts that it is
  // not empty.
  std::map<std::string, std::string> fields;
  const std::string command = "dumpe2fs -h '" + path + "' 2>/dev/null";
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr)
    return fields;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    // Splits at the first colon, so a value that itself contains colons, such as a time, is kept
    // whole.
    const std::size_t colon = l.find(':');
    if (colon == std::string::npos)
      continue;
    std::size_t v = l.find_first_not_of(' ', colon + 1);
    std::string value = v == std::string::npos ? "" : l.substr(v);
    // fgets keeps the newline, which has to go before values can be compared as strings.
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
      value.pop_back();
    fields[l.substr(0, colon)] = value;
  }
  pclose(p);
  return fields;
}

// The spaces around both strings make this a whole-word match: "sparse_super" is not found in a
// list that has only "sparse_super2".
bool has_feature(const std::string &list, const std::string &name) {
  return (" " + list + " ").find(" " + name + " ") != std::string::npos;
}

// Every field offset the library reads, pinned against filesystems made
// by mke2fs and what dumpe2fs reads in them. s_blocks_count_hi is 0 in
// these; the slow test's image of over 2^32 blocks pins it.
TEST(SuperRecord, OffsetsReadWhatDumpe2fsShows) {
  if (std::system("mke2fs -V >/dev/null 2>&1") != 0 ||
      std::system("dumpe2fs -V >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "mke2fs and dumpe2fs (e2fsprogs) are not installed";
  const char *const makes[] = {
      // 1 KiB blocks, 64-bit, backups in groups 1 and 7 only.
      "-t ext4 -b 1024 -O 64bit,sparse_super2,^resize_inode "
      "-E num_backup_sb=2 -U 01234567-89ab-cdef-0123-456789abcdef",
      // 4 KiB blocks, a copy in every group.
      "-t ext2 -b 4096 -O ^sparse_super,^resize_inode -U "
      "fedcba98-7654-3210-fedc-ba9876543210",
  };
  for (const char *options : makes) {
    SCOPED_TRACE(options);
    temp_image image;
    image.resize(std::uint64_t{64} << 20);
    const std::string path = image.path();
    ASSERT_EQ(std::system(("mke2fs -q -F " + std::string(options) + " '" +
                           path + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    // Not const, because the lookups below use operator[]. A name that dumpe2fs did not print
    // gives an empty string, which fails the comparison with a number.
    std::map<std::string, std::string> d = dumpe2fs(path);
    ASSERT_FALSE(d.empty());
    fs_handle h;
    ASSERT_EQ(open_fs(h, path.c_str()), 0);
    const super_record &r = h.super;
    namespace o = super_offset;
    const std::string features = d["Filesystem features"];
    const bool wide = has_feature(features, "64bit");
    std::uint64_t blocks = super_get_u32(r, o::s_blocks_count);
    // The high half counts only with the 64bit feature. super_swap_fields does not convert it, so
    // the read needs swap_needed, unlike the low half, which is already in host order.
    if (wide)
      blocks |= std::uint64_t{super_get_unconverted_u32(r, o::s_blocks_count_hi,
                                                        h.swap_needed)}
                << 32;
    EXPECT_EQ(std::to_string(blocks), d["Block count"]);
    EXPECT_EQ(std::to_string(super_get_u32(r, o::s_first_data_block)),
              d["First block"]);
    // The field holds a shift: 0 gives 1024 and 2 gives 4096.
    EXPECT_EQ(std::to_string(1024u << super_get_u32(r, o::s_log_block_size)),
              d["Block size"]);
    EXPECT_EQ(std::to_string(super_get_u32(r, o::s_blocks_per_group)),
              d["Blocks per group"]);
    char magic[16];
    std::snprintf(magic, sizeof magic, "0x%04X", super_get_u16(r, o::s_magic));
    EXPECT_EQ(magic, d["Filesystem magic number"]);
    EXPECT_EQ((super_get_u32(r, o::s_feature_compat) &
               EXT2_FEATURE_COMPAT_SPARSE_SUPER2) != 0,
              has_feature(features, "sparse_super2"));
    EXPECT_EQ((super_get_u32(r, o::s_feature_incompat) &
               EXT4_FEATURE_INCOMPAT_64BIT) != 0,
              wide);
    EXPECT_EQ((super_get_u32(r, o::s_feature_ro_compat) &
               EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER) != 0,
              has_feature(features, "sparse_super"));
    // Room for 32 hex digits, 4 dashes and the terminating null. The bytes are printed in stored
    // order, as a UUID is never swapped.
    char uuid[40];
    const unsigned char *u = r.bytes + o::s_uuid;
    std::snprintf(uuid, sizeof uuid,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                  "%02x%02x%02x%02x%02x%02x",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9],
                  u[10], u[11], u[12], u[13], u[14], u[15]);
    EXPECT_EQ(uuid, d["Filesystem UUID"]);
    // The two group numbers are adjacent 32-bit values, also left unconverted. The 64 MiB image of
    // 1 KiB blocks has 8 groups of 8192 blocks, so the line reads "1 7".
    if (has_feature(features, "sparse_super2")) {
      EXPECT_EQ(std::to_string(super_get_unconverted_u32(r, o::s_backup_bgs,
                                                         h.swap_needed)) +
                    " " +
                    std::to_string(super_get_unconverted_u32(
                        r, o::s_backup_bgs + 4, h.swap_needed)),
                d["Backup block groups"]);
    }
    EXPECT_EQ(close_fs(h, false), 0);
  }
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
  // 13 + 6 + 4 + 8 + 1 fields. This guards the table itself, since a slip here would make the
  // expected record wrong.
  ASSERT_EQ(fields.size(), 32u);

  const super_record before = patterned_record();
  super_record expected = before;
  // Builds the result without the function under test. For the magic at offset 56, byte 56 takes
  // the old byte 57 and the reverse.
  for (auto [off, w] : fields)
    for (std::size_t i = 0; i < w; ++i)
      expected.bytes[off + i] = before.bytes[off + w - 1 - i];

  super_record r = before;
  super_swap_fields(r);
  for (std::size_t i = 0; i < SUPER_SIZE; ++i)
    ASSERT_EQ(r.bytes[i], expected.bytes[i]) << "byte " << i;

  // Swapping twice must restore the record, so one function serves both reading and writing.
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
    // A fresh copy for each case. Bytes past n must stay put, so n = 3 gives "cbade", and the
    // terminator is never moved.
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
  // On a big-endian host these bytes would read as 0x53EF until the record is swapped.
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
  // The bytes are little-endian, so only a big-endian host needs the swap. The opposite flag must
  // give the reversed value, which proves that the flag is obeyed.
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
  // The byte-reversed forms 0x53EF and 0x54EF are refused too, so a magic must be in host order
  // before it is tested.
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
    // Cleared again so that each round tests a single nonzero byte: the first, one in the magic,
    // and the last.
    r.bytes[i] = 0;
  }
}

}  // namespace
