/*
 * Builds the inputs for tests of superblock code and drives a handle through its life. Records are
 * crafted in memory, either from a geometry or a field at a time, and a temporary file holds
 * whatever bytes a test places in it. The two handle helpers fold the separate library steps into
 * one result, so a test needs just one check to open and one to close.
 */
#include "test_image.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

super_record make_super(const crafted_geometry &geo) {
  super_record r;
  std::memset(r.bytes, 0, sizeof r.bytes);
  // Copying the bytes keeps the host's order and needs no alignment at off.
  auto put32 = [&](std::size_t off, std::uint32_t v) {
    std::memcpy(r.bytes + off, &v, sizeof v);
  };
  put32(super_offset::s_blocks_count, geo.blocks_count);
  put32(super_offset::s_first_data_block, geo.first_data_block);
  put32(super_offset::s_log_block_size, geo.log_block_size);
  put32(super_offset::s_blocks_per_group, geo.blocks_per_group);
  put32(super_offset::s_feature_ro_compat, geo.feature_ro_compat);
  super_set_u16(r, super_offset::s_magic, geo.magic);
  return r;
}

// Initialisers run blocks_count, first_data_block, log_block_size, blocks_per_group. In the last
// row the block size is 1024 << 53 = 2^63, so group 2 starts at byte 2 * 2^63 = 2^64, one past
// what 64 bits hold.
const impossible_geometry IMPOSSIBLE_GEOMETRIES[11] = {
    {"zero blocks per group", {8192, 0, 0, 0}},
    {"65529 blocks per group", {8192, 1, 0, 65529}},
    {"65536 blocks per group", {8192, 0, 0, 65536}},
    {"2^32 - 1 blocks per group", {8192, 1, 0, 0xFFFFFFFF}},
    {"fewer blocks than the first data block", {5, 6, 0, 8192}},
    {"no block at all, first data block 1", {0, 1, 0, 8192}},
    {"block size 1024 << 54", {8192, 0, 54, 8192}},
    {"block size 1024 << 54, one block", {1, 0, 54, 1}},
    {"block size 1024 << (2^32 - 1)", {1, 0, 0xFFFFFFFF, 1}},
    {"group 4 of one block at 4 << 62", {5, 0, 52, 1}},
    {"group 2 of one block at 2 << 63", {3, 0, 53, 1}},
};

// Shifting makes the result independent of the host: 0x01020304 is stored as 04 03 02 01.
void put_le32(super_record &record, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    record.bytes[offset + static_cast<std::size_t>(i)] =
        static_cast<unsigned char>(v >> (8 * i));
}

temp_image::temp_image() {
  // mkstemp overwrites the X's in place, so this must be a writable array.
  char name[] = "/tmp/ext2sb_test.XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  close(fd);
  path_ = name;
}

temp_image::~temp_image() {
  unlink(path_.c_str());
}

void temp_image::write_at(std::uint64_t pos, const void *data,
                          std::size_t n) const {
  int fd = open(path_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data, n, static_cast<off_t>(pos)),
            static_cast<ssize_t>(n));
  close(fd);
}

void temp_image::resize(std::uint64_t size) const {
  ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(size)), 0);
}

std::string temp_image::read_all() const {
  std::string out;
  int fd = open(path_.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  char buf[65536];
  ssize_t n;
  // read gives 0 at end of file; holes come back as zero bytes.
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

int open_fs(fs_handle &handle, const char *path) {
  // Set first, so that a failed open leaves no stale descriptor number in the handle.
  handle.fd = -1;
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0 || fs_adopt(handle, fd) != 0)
    return -1;
  if (fs_read_primary(handle) != 0) {
    fs_close(handle);
    return -1;
  }
  return 0;
}

int close_fs(fs_handle &handle, bool sync_first) {
  const int synced = sync_first ? fs_sync(handle) : 0;
  // fs_close comes first in the condition, so the handle is closed even when the sync failed;
  // either failure gives -1.
  return fs_close(handle) == 0 && synced == 0 ? 0 : -1;
}
