#include "super_checksum.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_image.h"

namespace {

const unsigned char *bytes_of(const char *s) {
  return reinterpret_cast<const unsigned char *>(s);
}

// The standard check value and RFC 3720's test vectors (B.4), each a
// crc32c with both inversions.
TEST(SuperChecksum, Crc32cGivesTheStandardValues) {
  unsigned char zeros[32] = {}, ones[32], up[32], down[32];
  for (int i = 0; i < 32; ++i) {
    ones[i] = 0xFF;
    up[i] = static_cast<unsigned char>(i);
    down[i] = static_cast<unsigned char>(31 - i);
  }
  const struct {
    const char *what;
    const unsigned char *data;
    std::size_t n;
    std::uint32_t expected;
  } cases[] = {
      {"nothing", zeros, 0, 0x00000000},
      {"\"123456789\"", bytes_of("123456789"), 9, 0xE3069283},
      {"32 zero bytes", zeros, 32, 0x8A9136AA},
      {"32 bytes of 0xFF", ones, 32, 0x62A8AB43},
      {"0 to 31", up, 32, 0x46DD794E},
      {"31 down to 0", down, 32, 0x113FDB5C},
  };
  for (const auto &c : cases)
    EXPECT_EQ(crc32c(~std::uint32_t{0}, c.data, c.n) ^ ~std::uint32_t{0},
              c.expected)
        << c.what;
}

TEST(SuperChecksum, Crc32cContinuesAcrossPieces) {
  const unsigned char *s = bytes_of("123456789");
  EXPECT_EQ(crc32c(crc32c(~std::uint32_t{0}, s, 4), s + 4, 5),
            crc32c(~std::uint32_t{0}, s, 9));
}

bool have_e2fsprogs() {
  return std::system("mke2fs -V >/dev/null 2>&1") == 0 &&
         std::system("debugfs -V >/dev/null 2>&1") == 0;
}

// Primaries written by mke2fs, some then changed behind its back (bytes
// written into the image: the checksum no longer matches) or through
// debugfs (which stores a new checksum), each judged as e2fsprogs judges
// it.
TEST(SuperChecksum, VerifiesWhatMke2fsAndDebugfsWrote) {
  if (!have_e2fsprogs())
    GTEST_SKIP() << "mke2fs and debugfs (e2fsprogs) are not installed";
  const unsigned char bpg_16384[] = {0x00, 0x40, 0x00, 0x00,
                                     0x00, 0x40, 0x00, 0x00};
  const struct {
    const char *options;
    const char *debugfs;  // a command for debugfs -w, or nullptr
    std::size_t at;       // where bytes are written in the primary
    const unsigned char *bytes;
    std::size_t n;
    int expected;
  } cases[] = {
      {"-t ext4", nullptr, 0, nullptr, 0, 0},
      {"-t ext4 -b 1024", nullptr, 0, nullptr, 0, 0},
      {"-t ext4 -O 64bit,bigalloc -C 16384", nullptr, 0, nullptr, 0, 0},
      {"-t ext4 -O metadata_csum_seed", nullptr, 0, nullptr, 0, 0},
      {"-t ext4", "ssv mtime 20200102030405", 0, nullptr, 0, 0},
      {"-t ext4", "ssv volume_name hidden", 0, nullptr, 0, 0},
      // A checksum type other than crc32c, the sum debugfs stores still a
      // crc32c of the record that matches: the type alone refuses it.
      {"-t ext4", "ssv checksum_type 2", 0, nullptr, 0, -1},
      // The converted magic, in either direction, is taken as 0xEF53.
      {"-t ext4", nullptr, super_offset::s_magic, bytes_of("\x54\xef"), 2, 0},
      {"-t ext4", nullptr, super_offset::s_blocks_per_group, bpg_16384, 8, -1},
      {"-t ext4 -b 1024", nullptr, super_offset::s_blocks_per_group, bpg_16384,
       8, -1},
      {"-t ext4", nullptr, 0x78, bytes_of("x"), 1, -1},  // s_volume_name
      {"-t ext4", nullptr, super_offset::s_checksum - 1, bytes_of("\x01"), 1,
       -1},
      {"-t ext4", nullptr, super_offset::s_checksum, bytes_of("\0"), 1, -1},
      {"-t ext4", nullptr, super_offset::s_checksum_type, bytes_of("\x02"), 1,
       -1},
      // Without metadata_csum there is nothing to check.
      {"-t ext4 -O ^metadata_csum", nullptr, super_offset::s_blocks_per_group,
       bpg_16384, 8, 0},
      {"-t ext2", nullptr, super_offset::s_blocks_per_group, bpg_16384, 8, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.options) + " / " + (c.debugfs ? c.debugfs : "") +
                 " @" + std::to_string(c.at));
    temp_image image;
    image.resize(std::uint64_t{64} << 20);
    const std::string path = image.path();
    ASSERT_EQ(std::system(("mke2fs -q -F " + std::string(c.options) + " '" +
                           path + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    if (c.debugfs != nullptr) {
      ASSERT_EQ(std::system(("debugfs -w -R '" + std::string(c.debugfs) +
                             "' '" + path + "' >/dev/null 2>&1")
                                .c_str()),
                0);
    }
    if (c.bytes != nullptr)
      image.write_at(PRIMARY_SUPER_OFFSET + c.at, c.bytes, c.n);
    fs_handle h;
    ASSERT_EQ(open_fs(h, path.c_str()), 0);
    EXPECT_EQ(super_checksum_verify(h.super, h.swap_needed), c.expected);
    EXPECT_EQ(close_fs(h, false), 0);
  }
}

// The checksum is over the on-disk bytes, whichever order they are in:
// mke2fs's primary stored as a host of the other byte order stores it
// (every converted field reversed) fails until s_checksum is that of the
// reversed bytes, and then passes, converted or not.
TEST(SuperChecksum, IsTakenOverTheOnDiskBytesInEitherOrder) {
  if (!have_e2fsprogs())
    GTEST_SKIP() << "mke2fs and debugfs (e2fsprogs) are not installed";
  const struct {
    bool summed;  // s_checksum is the reversed record's own
    std::uint16_t magic;
    int expected;
  } cases[] = {
      {false, EXT2_SUPER_MAGIC, -1},
      {true, EXT2_SUPER_MAGIC, 0},
      {true, FLIPPED_SUPER_MAGIC, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.summed) + " " + std::to_string(c.magic));
    temp_image image;
    image.resize(std::uint64_t{8} << 20);
    const std::string path = image.path();
    ASSERT_EQ(
        std::system(
            ("mke2fs -q -F -t ext4 '" + path + "' >/dev/null 2>&1").c_str()),
        0);
    super_record other;
    std::memcpy(other.bytes, image.read_all().data() + PRIMARY_SUPER_OFFSET,
                SUPER_SIZE);
    super_swap_fields(other);
    if (c.summed)
      put_le32(
          other, super_offset::s_checksum,
          crc32c(~std::uint32_t{0}, other.bytes, super_offset::s_checksum));
    // The magic, reversed with the other fields, is written the same way.
    other.bytes[super_offset::s_magic] =
        static_cast<unsigned char>(c.magic >> 8);
    other.bytes[super_offset::s_magic + 1] =
        static_cast<unsigned char>(c.magic & 0xFF);
    image.write_at(PRIMARY_SUPER_OFFSET, other.bytes, SUPER_SIZE);
    fs_handle h;
    ASSERT_EQ(open_fs(h, path.c_str()), 0);
    EXPECT_EQ(h.swap_needed, host_is_big_endian() ? 0 : 1);
    EXPECT_EQ(super_checksum_verify(h.super, h.swap_needed), c.expected);
    EXPECT_EQ(close_fs(h, false), 0);
  }
}

}  // namespace
