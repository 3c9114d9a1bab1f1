#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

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
  if (while_another_holds(FLOCK_WAIT_MS,
                          [fd] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0)
    return 0;
  return errno == EWOULDBLOCK ? 1 : -1;
}
