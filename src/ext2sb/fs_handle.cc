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

// Whether the descriptor is the file of st: the same file, or the same
// block device.
bool same_file(const struct stat &a, const struct stat &b) {
  if (S_ISBLK(a.st_mode) || S_ISBLK(b.st_mode))
    return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Fails when standard output or standard error is the image open at fd;
// fills *st with the image's fstat when it took one (*have_st).
int check_streams(int fd, struct stat *st, bool *have_st, fs_refusal *why) {
  const struct {
    int fd;
    refusal cause;
  } streams[] = {{STDOUT_FILENO, refusal::stdout_is_image},
                 {STDERR_FILENO, refusal::stderr_is_image}};
  for (const auto &s : streams) {
    struct stat ss;
    // Only a file or a block device can be the image: a terminal or a pipe
    // costs no look at the image.
    if (fstat(s.fd, &ss) != 0 || (!S_ISREG(ss.st_mode) && !S_ISBLK(ss.st_mode)))
      continue;
    if (!*have_st) {
      if (fstat(fd, st) != 0)
        return -1;
      *have_st = true;
    }
    if (same_file(ss, *st)) {
      set_refusal(why, s.cause, "");
      return -1;
    }
  }
  return 0;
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
            fs_refusal *why) {
  set_refusal(why, refusal::none, "");
  handle.holds.count = 0;
  int flags = O_RDWR | O_NOCTTY | O_CLOEXEC;
  // On a block device O_EXCL without O_CREAT claims it exclusively, so the
  // open fails while the filesystem is mounted; on a file it does nothing.
  if (access == fs_access::exclusive)
    flags |= O_EXCL;
  handle.fd = open(path, flags);
  if (handle.fd < 0) {
    if (access == fs_access::exclusive && errno == EBUSY)
      set_refusal(why, refusal::device_claimed, path);
    return -1;
  }
  // Were a standard descriptor closed, the image would take its number and
  // every message printed there would be written into the image.
  if (handle.fd <= STDERR_FILENO) {
    close(handle.fd);
    handle.fd = -1;
    return -1;
  }
  struct stat st;
  bool have_st = false;
  if (check_streams(handle.fd, &st, &have_st, why) != 0)
    return -1;
  if (access == fs_access::exclusive) {
    if (!have_st && fstat(handle.fd, &st) != 0)
      return -1;
    if (hold_storage(handle.fd, st, path, handle.holds, why) != 0)
      return -1;
  }
  if (read_primary(handle) != 0) {
    release_storage_holds(handle.holds);
    return -1;
  }
  return 0;
}

int fs_close(fs_handle &handle, bool sync_first) {
  int result = 0;
  if (sync_first && fsync(handle.fd) != 0)
    result = -1;
  // Only once the file holds the new copies: dropping a loop device's
  // cache makes its readers read them from what lies beneath.
  if (sync_first && flush_storage_holds(handle.holds) != 0)
    result = -1;
  release_storage_holds(handle.holds);
  if (close(handle.fd) != 0)
    result = -1;
  handle.fd = -1;
  return result;
}
