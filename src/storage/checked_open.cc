#include "checked_open.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_lock.h"
#include "system_root.h"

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
  // The system call itself: where the kernel lacks it, the C library's
  // stand-in refuses AT_STATX_DONT_SYNC with EINVAL, and ENOSYS says why.
  if (syscall(SYS_statx, dir, name, flags | AT_STATX_DONT_SYNC,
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

int look_checked(const char *path, const struct stat *want, struct stat *seen) {
  const int at = open(path, O_PATH | O_CLOEXEC);
  if (at < 0)
    return -1;
  if (stat_cached(at, "", AT_EMPTY_PATH, seen) != 0) {
    const int error = errno;
    close(at);
    errno = error;
    return -1;
  }
  if (!expected(*seen, want)) {
    close(at);
    errno = S_ISREG(seen->st_mode) || S_ISBLK(seen->st_mode) ? ENXIO : ENODEV;
    return -1;
  }
  return at;
}

namespace {

// Opens what at names, as reopen_checked does, without the look after.
int reopen_only(int at, const char *path, const struct stat &seen, int flags,
                long wait_ms) {
  flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Through a /proc that is not the kernel's, the link could lead to
  // anything, a FIFO included: the name is opened again instead, and what
  // it names now must match.
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", at);
  const bool proc = tree_is_kernels("/proc");
  // A lease another holds on a file: it has been told to let go.
  return while_another_holds(S_ISREG(seen.st_mode) ? wait_ms : 0, [&] {
    const int fd = proc ? open(self, flags) : -1;
    // Without /proc the name is opened again: what it names now may differ,
    // so the fstat after must match.
    return !proc || (fd < 0 && errno == ENOENT) ? open(path, flags) : fd;
  });
}

// Looks at fd, just opened for what seen describes: returns fd, or -1 with
// errno ENXIO (and fd closed) where it is another inode.
int check_reopened(int fd, const struct stat &seen, struct stat *st) {
  if (fd < 0)
    return -1;
  if (fstat(fd, st) != 0 || !same_inode(seen, *st)) {
    close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

}  // namespace

int reopen_checked(int at, const char *path, const struct stat &seen, int flags,
                   long wait_ms, struct stat *st) {
  return check_reopened(reopen_only(at, path, seen, flags, wait_ms), seen, st);
}

int open_checked(const char *path, const struct stat *want, int flags,
                 struct stat *st) {
  const int at = look_checked(path, want, st);
  if (at < 0)
    return -1;
  const struct stat seen = *st;
  const int fd = reopen_only(at, path, seen, flags, LEASE_WAIT_MS);
  const int error = errno;
  close(at);
  errno = error;
  return check_reopened(fd, seen, st);
}

int open_device_node(const char *node, dev_t dev, int extra_flags) {
  char path[4096 + 300];
  if (node[0] == '\0' || !root_path(path, sizeof path, node)) {
    errno = ENOENT;
    return -1;
  }
  struct stat want {};
  want.st_mode = S_IFBLK;
  want.st_rdev = dev;
  struct stat st;
  return open_checked(path, &want, O_RDONLY | extra_flags, &st);
}

bool is_device_node(const char *node, dev_t dev, struct stat *st) {
  char path[4096 + 300];
  struct stat own;
  st = st != nullptr ? st : &own;
  return root_path(path, sizeof path, node) &&
         stat_cached(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, st) == 0 &&
         S_ISBLK(st->st_mode) && st->st_rdev == dev;
}
