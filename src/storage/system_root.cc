#include "system_root.h"

#include <sys/sysmacros.h>

#include <cstdio>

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
