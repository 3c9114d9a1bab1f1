/*
 * Checks opening a filesystem image by its primary superblock, and reading and writing records at
 * positions no file can serve. Most tests craft a superblock, put it in a temporary image, and
 * pass that to open_image, which opens and closes it and keeps the result, the handle and the
 * standard error text for comparison. A bad magic must be reported, while a short image or
 * impossible geometry must fail without a word.
 */
#include "fs_handle.h"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "geometry.h"
#include "test_image.h"

namespace {

// Opens an image holding record as its primary superblock, capturing
// standard error.
struct open_result {
  int result;
  // Already closed when the caller gets it: its decoded fields can be compared, but it is not for
  // further I/O.
  fs_handle handle;
  std::string stderr_text;
};

open_result open_image(const temp_image &img) {
  open_result out{};
  testing::internal::CaptureStderr();
  out.result = open_fs(out.handle, img.path());
  // Capture ends before the close, so the text holds only what the open printed.
  out.stderr_text = testing::internal::GetCapturedStderr();
  if (out.result == 0) {
    EXPECT_EQ(close_fs(out.handle, false), 0);
  }
  return out;
}

// Writes no backup copies, so an image may claim thousands of blocks and still end right after its
// primary; the open has to succeed on that alone.
void put_primary(const temp_image &img, const super_record &r) {
  img.write_at(PRIMARY_SUPER_OFFSET, r.bytes, SUPER_SIZE);
}

TEST(FsOpen, RecognisesBothMagicsInEitherByteOrder) {
  for (std::uint16_t magic : {EXT2_SUPER_MAGIC, FLIPPED_SUPER_MAGIC}) {
    for (int reversed : {0, 1}) {
      // 24577 blocks less the first one leave 24576, which is exactly three groups of 8192.
      super_record r = make_super({1 + 3 * 8192, 1, 0, 8192, 1, magic});
      // The UUID is a string of bytes, not a number, so it must come through in the same order
      // whichever way the fields are stored.
      std::memcpy(r.bytes + super_offset::s_uuid, "0123456789abcdef", 16);
      if (reversed)
        super_swap_fields(r);
      temp_image img;
      put_primary(img, r);
      open_result o = open_image(img);
      ASSERT_EQ(o.result, 0) << std::hex << magic << " reversed " << reversed;
      EXPECT_EQ(o.stderr_text, "");
      EXPECT_EQ(o.handle.swap_needed, reversed);
      EXPECT_EQ(super_get_u16(o.handle.super, super_offset::s_magic), magic);
      EXPECT_EQ(super_get_u32(o.handle.super, super_offset::s_blocks_per_group),
                8192u);
      EXPECT_EQ(o.handle.geo.group_count, 3u);
      EXPECT_EQ(std::memcmp(o.handle.super.bytes + super_offset::s_uuid,
                            "0123456789abcdef", 16),
                0);
    }
  }
}

// The low byte comes first, so 0x34, 0x12 prints as 1234. The last two rows are near misses of
// 0xEF53, one in each byte order.
TEST(FsOpen, ReportsABadMagicAsItWasReadLittleEndian) {
  struct {
    unsigned char lo, hi;
    const char *message;
  } cases[] = {
      {0x00, 0x00, "Bad magic number: 0000\n"},
      {0x34, 0x12, "Bad magic number: 1234\n"},
      {0x55, 0xEF, "Bad magic number: ef55\n"},
      {0xEF, 0x52, "Bad magic number: 52ef\n"},
  };
  for (auto c : cases) {
    super_record r = make_super({8192, 1, 0, 8192});
    r.bytes[super_offset::s_magic] = c.lo;
    r.bytes[super_offset::s_magic + 1] = c.hi;
    temp_image img;
    put_primary(img, r);
    open_result o = open_image(img);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.stderr_text, c.message);
  }
}

TEST(FsOpen, FailsSilentlyOnShortImagesAndImpossibleGeometry) {
  struct {
    const char *what;
    std::uint64_t image_size;
    crafted_geometry geo;
  } cases[] = {
      {"empty", 0, {8192, 1, 0, 8192}},
      {"ends inside the primary", 2047, {8192, 1, 0, 8192}},
  };
  for (const auto &c : cases) {
    temp_image img;
    put_primary(img, make_super(c.geo));
    // Cuts the image after a valid primary is written. At 2047 bytes the record, which spans 1024
    // to 2048, lacks its last byte.
    img.resize(c.image_size);
    open_result o = open_image(img);
    EXPECT_EQ(o.result, -1) << c.what;
    EXPECT_EQ(o.stderr_text, "") << c.what;
  }
  // The one table of impossible geometries, at both levels: the decoder
  // refuses each and leaves its result alone, and the open fails silently.
  for (const auto &c : IMPOSSIBLE_GEOMETRIES) {
    fs_geometry geo{};
    // An arbitrary mark that shows whether a refused decode wrote to its result.
    geo.group_count = 12345;
    EXPECT_EQ(
        geometry_decode(make_super(c.geo), host_is_big_endian() ? 1 : 0, &geo),
        -1)
        << c.what;
    EXPECT_EQ(geo.group_count, 12345u) << c.what;
    temp_image img;
    put_primary(img, make_super(c.geo));
    // Long enough to hold the whole primary, so the failure comes from the geometry and not from a
    // short read.
    img.resize(4096);
    open_result o = open_image(img);
    EXPECT_EQ(o.result, -1) << c.what;
    EXPECT_EQ(o.stderr_text, "") << c.what;
  }
}

// The first row fills two groups exactly, with no partial third. The second has no blocks past its
// first, so zero groups still open. The third has one block, which rounds up to one group.
TEST(FsOpen, AcceptsGeometriesAtTheEdges) {
  struct {
    crafted_geometry geo;
    std::uint32_t groups;
  } cases[] = {
      {{65528 * 2, 0, 0, 65528}, 2},
      {{9, 9, 0, 8192}, 0},
      // A single group's copy is the primary at 1024, however far out its
      // first block lies.
      {{0xFFFFFFFF, 0xFFFFFFFE, 53, 8192}, 1},
  };
  for (const auto &c : cases) {
    temp_image img;
    put_primary(img, make_super(c.geo));
    open_result o = open_image(img);
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.handle.geo.group_count, c.groups);
  }
}

TEST(FsOpen, FailsOnAMissingPathOrOneThatCannotBeWritten) {
  fs_handle h;
  EXPECT_EQ(open_fs(h, "/nonexistent/sbflip-image"), -1);
  // A directory exists but cannot be opened for writing.
  EXPECT_EQ(open_fs(h, "/tmp"), -1);
}

TEST(FsOpen, FailsOnAFileItMayNotWrite) {
  temp_image img;
  put_primary(img, make_super({8192, 1, 0, 8192}));
  ASSERT_EQ(chmod(img.path(), 0444), 0);
  // Root may write a read-only file anyway: as root, the open is tried as
  // nobody for file access (which drops CAP_DAC_OVERRIDE), then root again.
  const bool root = geteuid() == 0;
  if (root) {
    setfsgid(65534);
    setfsuid(65534);
    // setfsuid reports no error, so the change is confirmed by passing -1, which is never accepted
    // and returns the id now in force.
    ASSERT_EQ(setfsuid(static_cast<uid_t>(-1)), 65534u);
  }
  fs_handle h;
  const int opened = open_fs(h, img.path());
  // Saved at once, before the calls that restore root can overwrite it.
  const int error = errno;
  // Root comes back before the expectations, so the image's cleanup and later tests run with the
  // usual rights.
  if (root) {
    setfsuid(0);
    setfsgid(0);
    ASSERT_EQ(setfsuid(static_cast<uid_t>(-1)), 0u);
  }
  EXPECT_EQ(opened, -1);
  EXPECT_EQ(error, EACCES);
}

TEST(FsRecord, PositionsBeyondAFileOffsetFail) {
  temp_image img;
  put_primary(img, make_super({8192, 1, 0, 8192}));
  fs_handle h;
  ASSERT_EQ(open_fs(h, img.path()), 0);
  super_record r;
  // 2^63 is one more than the largest signed 64-bit file offset.
  EXPECT_EQ(fs_read_record(h, 1ull << 63, r), -1);
  EXPECT_EQ(fs_write_record(h, 1ull << 63, r), -1);
  // 2^40 is a valid offset, so here the read itself comes up short. Only a read is tried, as a
  // write there could extend the file instead of failing.
  EXPECT_EQ(fs_read_record(h, 1ull << 40, r), -1);  // past the end: short
  EXPECT_EQ(close_fs(h, true), 0);
}

}  // namespace
