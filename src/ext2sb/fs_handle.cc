#include "fs_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "geometry.h"
#include "loop_claim.h"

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

int fs_open(fs_handle &handle, const char *path, fs_access access) {
  int flags = O_RDWR | O_NOCTTY | O_CLOEXEC;
  // On a block device O_EXCL without O_CREAT claims it exclusively, so the
  // open fails while the filesystem is mounted; on a file it does nothing.
  if (access == fs_access::exclusive)
    flags |= O_EXCL;
  handle.fd = open(path, flags);
  if (handle.fd < 0)
    return -1;
  // O_EXCL does nothing on an image file; a filesystem mounted from it
  // through a loop device would undo the conversion.
  if (access == fs_access::exclusive && image_backs_claimed_loop(handle.fd))
    return -1;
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
  return super_group_count(handle.super, handle.swap_needed,
                           &handle.group_count);
}

int fs_close(fs_handle &handle, bool sync_first) {
  int result = 0;
  if (sync_first && fsync(handle.fd) != 0)
    result = -1;
  if (close(handle.fd) != 0)
    result = -1;
  handle.fd = -1;
  return result;
}
