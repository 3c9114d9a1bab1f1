#include "file_lease.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "checked_open.h"

namespace {

// Whether a descriptor of this process other than fd (one it was started
// with) has the file open at fd (st its fstat) open for writing.
bool own_writer(int fd, const struct stat &st) {
  DIR *list = opendir("/proc/self/fd");
  if (list == nullptr)
    return false;
  bool found = false;
  while (const dirent *d = readdir(list)) {
    char *end = nullptr;
    const long number = std::strtol(d->d_name, &end, 10);
    const int n = static_cast<int>(number);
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
// of it at once. A writer among this process's own descriptors is one the
// lease counts: it then tells nothing of others.
file_writers ask_read_lease(int fd, const struct stat &st) {
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return file_writers::none;
  }
  if (errno != EAGAIN || own_writer(fd, st))
    return file_writers::unknown;
  return file_writers::some;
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
  if (S_ISREG(seen.st_mode)) {
    // A holder's default answer to another's open would end this run.
    std::signal(SIGIO, SIG_IGN);
    struct stat rs;
    const int ro = reopen_checked(at, path, seen, O_RDONLY, &rs);
    lease->writers = ro >= 0 ? ask_read_lease(ro, rs) : file_writers::unknown;
    if (ro >= 0)
      close(ro);
  }
  const int fd = reopen_checked(at, path, seen, flags, st);
  const int error = errno;
  close(at);
  if (fd >= 0 && lease->writers == file_writers::none)
    lease->held = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  errno = error;
  return fd;
}
