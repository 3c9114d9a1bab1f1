#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// A write lock over the whole file: it meets any lock, shared or
// exclusive, on any range.
struct flock whole_file_write_lock() {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

int record_lock_held(int fd) {
  // An OFD query conflicts with every record lock but those of fd's own
  // open file description.
  struct flock query = whole_file_write_lock();
  if (fcntl(fd, F_OFD_GETLK, &query) != 0)
    return -1;
  return query.l_type == F_UNLCK ? 0 : 1;
}

int record_lock_hold(int fd) {
  struct flock lock = whole_file_write_lock();
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
    return 0;
  // A descriptor open for reading alone cannot take a write lock.
  if (errno == EBADF)
    return record_lock_held(fd);
  // Only EAGAIN says that another holds one; any other error is kept.
  return errno == EAGAIN ? 1 : -1;
}

int flock_exclusive(int fd) {
  const timespec pause{0, FLOCK_POLL_MS * 1000 * 1000};
  for (long waited = 0;; waited += FLOCK_POLL_MS) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      return 0;
    if (errno != EWOULDBLOCK)
      return -1;
    if (waited >= FLOCK_WAIT_MS)
      return 1;
    nanosleep(&pause, nullptr);
  }
}
