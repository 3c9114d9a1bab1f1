#include "system_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>

#include "checked_open.h"

const char *system_root = "";

bool root_path(char *buf, std::size_t size, const char *path) {
  const int n = std::snprintf(buf, size, "%s%s", system_root, path);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

bool sysfs_device_path(char *buf, std::size_t size, dev_t dev,
                       const char *suffix) {
  const int n = std::snprintf(buf, size, "%s/sys/dev/block/%u:%u%s",
                              system_root, major(dev), minor(dev), suffix);
  return n >= 0 && static_cast<std::size_t>(n) < size;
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
