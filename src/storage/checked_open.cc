#include "checked_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// True iff seen is the object want names (any file or block device where
// want is null).
bool expected(const struct stat &seen, const struct stat *want) {
  if (!S_ISREG(seen.st_mode) && !S_ISBLK(seen.st_mode))
    return false;
  if (want == nullptr)
    return true;
  if (S_ISBLK(want->st_mode))
    return S_ISBLK(seen.st_mode) && seen.st_rdev == want->st_rdev;
  return S_ISREG(seen.st_mode) && seen.st_dev == want->st_dev &&
         seen.st_ino == want->st_ino;
}

bool same_inode(const struct stat &a, const struct stat &b) {
  return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

}  // namespace

int stat_cached(int dir, const char *name, int flags, struct stat *st) {
  struct statx stx;
  if (statx(dir, name, flags | AT_STATX_DONT_SYNC,
            STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE, &stx) != 0)
    return -1;
  std::memset(st, 0, sizeof *st);
  st->st_mode = stx.stx_mode;
  st->st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  st->st_ino = static_cast<ino_t>(stx.stx_ino);
  st->st_rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
  st->st_size = static_cast<off_t>(stx.stx_size);
  return 0;
}

int open_checked(const char *path, const struct stat *want, int flags,
                 struct stat *st) {
  const int at = open(path, O_PATH | O_CLOEXEC);
  if (at < 0)
    return -1;
  struct stat seen;
  if (stat_cached(at, "", AT_EMPTY_PATH, &seen) != 0) {
    const int error = errno;
    close(at);
    errno = error;
    return -1;
  }
  *st = seen;
  if (!expected(seen, want)) {
    close(at);
    errno = S_ISREG(seen.st_mode) || S_ISBLK(seen.st_mode) ? ENXIO : ENODEV;
    return -1;
  }
  flags |= O_CLOEXEC | O_NOCTTY | (S_ISBLK(seen.st_mode) ? O_NONBLOCK : 0);
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", at);
  int fd = open(self, flags);
  // Without /proc the name is opened again: what it names now may differ,
  // so the open must not wait and the fstat below must match.
  if (fd < 0 && errno == ENOENT)
    fd = open(path, flags | O_NONBLOCK);
  const int error = errno;
  close(at);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  if (fstat(fd, st) != 0 || !same_inode(seen, *st)) {
    close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}
