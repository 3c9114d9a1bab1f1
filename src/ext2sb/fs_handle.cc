#include "fs_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Whether the descriptor's fstat `opened` is the object `probed` named.
bool same_object(const struct stat &probed, const struct stat &opened) {
  if (S_ISBLK(probed.st_mode))
    return S_ISBLK(opened.st_mode) && opened.st_rdev == probed.st_rdev;
  return S_ISREG(opened.st_mode) && opened.st_dev == probed.st_dev &&
         opened.st_ino == probed.st_ino;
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

int fs_open(fs_handle &handle, const char *path, fs_access access,
            const struct stat &probed) {
  int flags = O_RDWR | O_NOCTTY | O_CLOEXEC;
  // On a block device O_EXCL without O_CREAT claims it exclusively, so the
  // open fails while the filesystem is mounted; on a file it does nothing.
  if (access == fs_access::exclusive)
    flags |= O_EXCL;
  handle.fd = open(path, flags);
  if (handle.fd < 0)
    return -1;
  struct stat st;
  int error = ENXIO;
  // Were a standard descriptor closed, the image would take its number and
  // every message printed there would be written into the image.
  if (handle.fd > STDERR_FILENO && fstat(handle.fd, &st) == 0 &&
      same_object(probed, st))
    return 0;
  if (handle.fd <= STDERR_FILENO)
    error = EBADF;
  close(handle.fd);
  handle.fd = -1;
  errno = error;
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
