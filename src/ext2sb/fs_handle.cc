#include "fs_handle.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

// Copies lie anywhere on a disk; a build with 32-bit file offsets could not
// reach those past 2 GiB, so it must not compile.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

bool offset_fits(std::uint64_t pos) {
  return pos <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

}  // namespace

int fs_read_record(const fs_handle &handle, std::uint64_t pos,
                   super_record &record) {
  if (!offset_fits(pos))
    return -1;
  ssize_t n =
      pread(handle.fd, record.bytes, SUPER_SIZE, static_cast<off_t>(pos));
  return n == static_cast<ssize_t>(SUPER_SIZE) ? 0 : -1;
}

int fs_write_record(const fs_handle &handle, std::uint64_t pos,
                    const super_record &record) {
  if (!offset_fits(pos))
    return -1;
  ssize_t n =
      pwrite(handle.fd, record.bytes, SUPER_SIZE, static_cast<off_t>(pos));
  return n == static_cast<ssize_t>(SUPER_SIZE) ? 0 : -1;
}

int fs_adopt(fs_handle &handle, int fd) {
  handle.fd = fd;
  // Were a standard descriptor closed, the image would take its number and
  // every message printed there would be written into the image.
  if (fd > STDERR_FILENO)
    return 0;
  if (fd >= 0)
    close(fd);
  handle.fd = -1;
  errno = EBADF;
  return -1;
}

int fs_read_primary(fs_handle &handle) {
  std::memset(handle.super.bytes, 0, SUPER_SIZE);
  if (fs_read_record(handle, PRIMARY_SUPER_OFFSET, handle.super) != 0)
    return -1;
  const std::uint16_t m = super_get_le16(handle.super, super_offset::s_magic);
  handle.swap_needed = host_is_big_endian() ? 1 : 0;
  if (!is_known_magic(m)) {
    if (!is_known_magic(reverse_u16(m))) {
      std::fprintf(stderr, "Bad magic number: %04x\n", m);
      return -1;
    }
    handle.swap_needed = !handle.swap_needed;
  }
  if (handle.swap_needed)
    super_swap_fields(handle.super);
  return geometry_decode(handle.super, handle.swap_needed, &handle.geo);
}

int fs_sync(const fs_handle &handle) {
  return fsync(handle.fd) == 0 ? 0 : -1;
}

int fs_close(fs_handle &handle) {
  const int result = close(handle.fd) == 0 ? 0 : -1;
  handle.fd = -1;
  return result;
}
