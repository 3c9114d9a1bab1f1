#include "file_lease.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "checked_open.h"
#include "file_lock.h"
#include "system_root.h"

namespace {

// Whether a descriptor of this process other than fd (one it was started
// with) has the file open at fd (st its fstat) open for writing; false
// where /proc is not the kernel's, whose list could hide or invent one.
bool own_writer(int fd, const struct stat &st) {
  DIR *list = tree_is_kernels("/proc") ? opendir("/proc/self/fd") : nullptr;
  if (list == nullptr)
    return false;
  bool found = false;
  while (const dirent *d = readdir(list)) {
    char *end = nullptr;
    const int n = static_cast<int>(std::strtol(d->d_name, &end, 10));
    struct stat os;
    if (d->d_name[0] < '0' || d->d_name[0] > '9' || *end != '\0' || n == fd ||
        n == dirfd(list) || fstat(n, &os) != 0)
      continue;
    const int mode = fcntl(n, F_GETFL);
    if (S_ISREG(os.st_mode) && os.st_dev == st.st_dev &&
        os.st_ino == st.st_ino && mode >= 0 && (mode & O_ACCMODE) != O_RDONLY)
      found = true;
  }
  closedir(list);
  return found;
}

// Asks for a read lease on fd, open read-only (st its fstat), and lets go
// of it at once: where another asked meanwhile to open the file for
// writing, its break is under way. A writer among this process's own
// descriptors is one the lease counts: it then tells nothing of others.
file_writers ask_read_lease(int fd, const struct stat &st) {
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    const int now = fcntl(fd, F_GETLEASE);
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return now == F_RDLCK ? file_writers::none : file_writers::some;
  }
  if (errno != EAGAIN || own_writer(fd, st))
    return file_writers::unknown;
  return file_writers::some;
}

// Whether the file at (an O_PATH descriptor) lies on a stacking
// filesystem.
bool stacked(int at) {
  struct statfs fs;
  return fstatfs(at, &fs) == 0 &&
         (fs.f_type ==
              static_cast<decltype(fs.f_type)>(OVERLAYFS_SUPER_MAGIC) ||
          fs.f_type == static_cast<decltype(fs.f_type)>(ECRYPTFS_SUPER_MAGIC));
}

// Asks the read lease, then opens with flags, each without a wait; *lease
// says what the read lease said. Returns the descriptor, or -1 with errno
// set (EWOULDBLOCK where another's lease stood in the way).
int ask_then_open(int at, const char *path, const struct stat &seen, int flags,
                  target_lease *lease, struct stat *st) {
  struct stat rs;
  const int ro = reopen_checked(at, path, seen, O_RDONLY, 0, &rs);
  if (ro < 0 && errno == EWOULDBLOCK)
    return -1;
  lease->writers = ro >= 0 ? ask_read_lease(ro, rs) : file_writers::unknown;
  if (ro >= 0)
    close(ro);
  return reopen_checked(at, path, seen, flags, 0, st);
}

}  // namespace

int open_target(const char *path, int flags, target_lease *lease,
                struct stat *st) {
  if (lease == nullptr)
    return open_checked(path, nullptr, flags, st);
  *lease = {file_writers::unasked, false};
  const int at = look_checked(path, nullptr, st);
  if (at < 0)
    return -1;
  const struct stat seen = *st;
  int fd;
  if (!S_ISREG(seen.st_mode) || stacked(at)) {
    fd = reopen_checked(at, path, seen, flags, LEASE_WAIT_MS, st);
    if (S_ISREG(seen.st_mode))
      lease->writers = file_writers::unknown;
  } else {
    // A holder's default answer to another's open would end this run.
    std::signal(SIGIO, SIG_IGN);
    // Asked again after each wait: what the read lease said before it may
    // be untrue by the time another let go.
    fd = while_another_holds(LEASE_WAIT_MS, [&] {
      return ask_then_open(at, path, seen, flags, lease, st);
    });
  }
  const int error = errno;
  close(at);
  if (fd >= 0 && lease->writers == file_writers::none)
    lease->held = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  errno = error;
  return fd;
}

bool lease_keeps_writers_out(int fd, const target_lease &lease) {
  // A break for a reader leaves a read lease to come; one for a writer,
  // none.
  return !lease.held || fcntl(fd, F_GETLEASE) != F_UNLCK;
}

void let_go_of_lease(int fd, target_lease &lease) {
  if (lease.held)
    fcntl(fd, F_SETLEASE, F_UNLCK);
  lease.held = false;
}
