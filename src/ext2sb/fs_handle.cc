#include "fs_handle.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "file_lock.h"
#include "whole_disk.h"

// Copies lie anywhere on a disk; a build with 32-bit file offsets could not
// reach those past 2 GiB, so it must not compile.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

bool offset_fits(std::uint64_t pos) {
  return pos <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

// Opens the whole disk of the partition st describes, for its BSD lock.
// Returns its descriptor, or -1 when st is no partition, or its disk cannot
// be found or opened; the partition then holds the lock itself.
int open_whole_disk(const struct stat &st) {
  dev_t disk;
  char name[256];
  if (whole_disk_of("/sys", st.st_rdev, &disk, name, sizeof name) != 0 ||
      disk == st.st_rdev)
    return -1;
  char node[sizeof "/dev/" + sizeof name];
  std::snprintf(node, sizeof node, "/dev/%s", name);
  const int fd = open(node, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  struct stat ds;
  if (fd >= 0 &&
      (fstat(fd, &ds) != 0 || !S_ISBLK(ds.st_mode) || ds.st_rdev != disk)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the block device open at fd is read-only: a write-protected
// medium, or a device set read-only (losetup -r, blockdev --setro). It
// could not take a single write.
bool read_only_device(int fd) {
  int ro = 0;
  return ioctl(fd, BLKROGET, &ro) != 0 || ro != 0;
}

// Releases the loop claims and the whole disk's lock; fd stays open.
void release_holds(fs_handle &handle) {
  release_loop_claims(handle.loops);
  if (handle.disk_fd >= 0)
    close(handle.disk_fd);
  handle.disk_fd = -1;
}

// Reads the primary superblock, settles the byte order and validates the
// geometry. Returns 0, or -1.
int read_primary(fs_handle &handle) {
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

// Everything fs_open checks and takes for a conversion, on the image or
// device open at handle.fd. Returns 0, or -1 with nothing taken.
int hold_for_conversion(fs_handle &handle) {
  struct stat st;
  if (fstat(handle.fd, &st) != 0)
    return -1;
  if (S_ISBLK(st.st_mode)) {
    if (read_only_device(handle.fd))
      return -1;
    handle.disk_fd = open_whole_disk(st);
  }
  const int lock_fd = handle.disk_fd >= 0 ? handle.disk_fd : handle.fd;
  // The record locks are looked at once the BSD lock is held, as late as
  // they can be.
  if (flock_exclusive(lock_fd) != 0 || record_lock_held(handle.fd) != 0 ||
      (handle.disk_fd >= 0 && record_lock_held(handle.disk_fd) != 0) ||
      claim_loops_over(st, handle.loops) != 0) {
    release_holds(handle);
    return -1;
  }
  return 0;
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
  handle.disk_fd = -1;
  handle.loops.count = 0;
  int flags = O_RDWR | O_NOCTTY | O_CLOEXEC;
  // On a block device O_EXCL without O_CREAT claims it exclusively, so the
  // open fails while the filesystem is mounted; on a file it does nothing.
  if (access == fs_access::exclusive)
    flags |= O_EXCL;
  handle.fd = open(path, flags);
  if (handle.fd < 0)
    return -1;
  // Were a standard descriptor closed, the image would take its number and
  // every message printed there would be written into the image.
  if (handle.fd <= STDERR_FILENO) {
    close(handle.fd);
    handle.fd = -1;
    return -1;
  }
  if (access == fs_access::exclusive && hold_for_conversion(handle) != 0)
    return -1;
  if (read_primary(handle) != 0) {
    release_holds(handle);
    return -1;
  }
  return 0;
}

int fs_close(fs_handle &handle, bool sync_first) {
  int result = 0;
  if (sync_first && fsync(handle.fd) != 0)
    result = -1;
  // Only once the file holds the new copies: dropping a loop device's
  // cache makes its readers read them from the file.
  if (sync_first && flush_loop_claims(handle.loops) != 0)
    result = -1;
  release_holds(handle);
  if (close(handle.fd) != 0)
    result = -1;
  handle.fd = -1;
  return result;
}
