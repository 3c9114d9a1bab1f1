#include "file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <ctime>

int record_lock_held(int fd) {
  // An OFD query conflicts with every record lock but those of fd's own
  // open file description, which takes none: a write lock over the whole
  // file meets any lock, shared or exclusive, on any range.
  struct flock query;
  std::memset(&query, 0, sizeof query);
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;
  if (fcntl(fd, F_OFD_GETLK, &query) != 0)
    return -1;
  return query.l_type == F_UNLCK ? 0 : 1;
}

int flock_exclusive(int fd) {
  const timespec pause{0, FLOCK_POLL_MS * 1000 * 1000};
  for (long waited = 0;; waited += FLOCK_POLL_MS) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      return 0;
    if (errno != EWOULDBLOCK || waited >= FLOCK_WAIT_MS)
      return -1;
    nanosleep(&pause, nullptr);
  }
}
