#include "loop_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Whether the loop device at dev is backed by the file st describes.
bool backed_by(const char *dev, const struct stat &st) {
  const int fd = open(dev, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  loop_info64 info;
  std::memset(&info, 0, sizeof info);
  // An unattached loop device answers ENXIO.
  const bool attached = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  close(fd);
  return attached && info.lo_device == st.st_dev && info.lo_inode == st.st_ino;
}

// Whether another user holds dev: its exclusive open is refused.
bool claimed(const char *dev) {
  const int fd = open(dev, O_RDONLY | O_EXCL | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  return errno == EBUSY;
}

}  // namespace

bool image_backs_claimed_loop(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  DIR *block = opendir("/sys/block");
  if (block == nullptr)
    return false;
  bool found = false;
  while (const dirent *entry = readdir(block)) {
    if (std::strncmp(entry->d_name, "loop", 4) != 0)
      continue;
    char dev[sizeof "/dev/" + sizeof entry->d_name];
    std::snprintf(dev, sizeof dev, "/dev/%s", entry->d_name);
    if (backed_by(dev, st) && claimed(dev)) {
      found = true;
      break;
    }
  }
  closedir(block);
  return found;
}
