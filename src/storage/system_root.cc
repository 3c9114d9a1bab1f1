/*
 * Builds paths below system_root and withholds those in /proc and /sys when tree_is_kernels does
 * not accept the tree. root_path and sysfs_device_path ask it before they format anything, and
 * sysfs_has adds a check that the path exists. The answer for each tree is kept in proc_state and
 * sys_state, so the filesystem is asked once.
 */
#include "system_root.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

const char *system_root = "";

namespace {

// What a tree was found to be: not asked yet, the kernel's, or not.
enum class tree_state : unsigned char { unasked, kernels, other };

tree_state proc_state;
tree_state sys_state;

// Whether path lies in tree (its name, or below it).
bool in_tree(const char *path, const char *tree) {
  const std::size_t n = std::strlen(tree);
  // The prefix has to end at a whole name, so /sys/block lies in /sys but /system does not.
  return std::strncmp(path, tree, n) == 0 &&
         (path[n] == '\0' || path[n] == '/');
}

}  // namespace

bool tree_is_kernels(const char *tree) {
  if (system_root[0] != '\0')
    return true;
  const bool proc = tree[1] == 'p';
  tree_state &state = proc ? proc_state : sys_state;
  if (state == tree_state::unasked) {
    // The system call itself: f_type leads the record in every layout.
    struct statfs fs;
    const auto magic =
        static_cast<decltype(fs.f_type)>(proc ? PROC_SUPER_MAGIC : SYSFS_MAGIC);
    // A failed call is kept as other too, and is not tried again.
    state = syscall(SYS_statfs, tree, &fs) == 0 && fs.f_type == magic
                ? tree_state::kernels
                : tree_state::other;
  }
  return state == tree_state::kernels;
}

bool root_path(char *buf, std::size_t size, const char *path) {
  if ((in_tree(path, "/proc") && !tree_is_kernels("/proc")) ||
      (in_tree(path, "/sys") && !tree_is_kernels("/sys"))) {
    errno = ENOENT;
    return false;
  }
  const int n = std::snprintf(buf, size, "%s%s", system_root, path);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

bool sysfs_device_path(char *buf, std::size_t size, dev_t dev,
                       const char *suffix) {
  if (!tree_is_kernels("/sys")) {
    errno = ENOENT;
    return false;
  }
  // Device 8:1 with suffix "/partition" gives system_root followed by
  // /sys/dev/block/8:1/partition.
  const int n = std::snprintf(buf, size, "%s/sys/dev/block/%u:%u%s",
                              system_root, major(dev), minor(dev), suffix);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

bool sysfs_has(dev_t dev, const char *suffix) {
  char path[4096];
  return sysfs_device_path(path, sizeof path, dev, suffix) &&
         access(path, F_OK) == 0;
}
