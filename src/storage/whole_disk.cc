/*
 * Translates between block device numbers, their whole disks, their partitions and their names
 * under /dev. Disks, extents and kernel names come from sysfs folders; names that sysfs cannot
 * give are looked for among the block nodes of /dev. Those nodes are read once into the static
 * table kept, which start_dev_walk fills and next_dev_node hands out; a /dev too large for the
 * table is read afresh on each walk. A walk runs from start_dev_walk through next_dev_node to
 * end_dev_walk, which closes the folder if one was opened.
 */
#include "whole_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "checked_open.h"
#include "dev_number.h"
#include "sysfs_text.h"
#include "system_root.h"

namespace {

// sysfs counts start and size in units of 512 bytes, whatever the device's logical block size.
constexpr std::uint64_t SECTOR = 512;

// The kernel's name of the device whose sysfs folder is dir, from its
// uevent DEVNAME. Returns 0, or -1.
int devname_of(const char *dir, char *name, std::size_t size) {
  char path[4096 + 16];
  char text[512];
  std::snprintf(path, sizeof path, "%s/uevent", dir);
  if (read_text(path, text, sizeof text) < 0)
    return -1;
  const char *devname = std::strstr(text, "DEVNAME=");
  if (devname == nullptr)
    return -1;
  devname += std::strlen("DEVNAME=");
  const std::size_t n = std::strcspn(devname, "\n");
  // A name of size bytes would leave no room for the NUL.
  if (n == 0 || n >= size)
    return -1;
  std::memcpy(name, devname, n);
  name[n] = '\0';
  // A name under /dev, never a way out of it.
  return std::strstr(name, "..") != nullptr ? -1 : 0;
}

// The "start" and "size" attributes of the partition whose sysfs folder is
// dir, in bytes. Returns 0, or -1.
int extent_in(const char *dir, std::uint64_t *start, std::uint64_t *size) {
  char path[4096 + 16];
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  for (auto [attr, out] : {std::pair{"start", &first}, {"size", &count}}) {
    const int len = std::snprintf(path, sizeof path, "%s/%s", dir, attr);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof path ||
        read_decimal(path, out) != 0)
      return -1;
  }
  // Tested before multiplying, so that the byte values cannot wrap; a start of 2048 becomes
  // 1048576.
  if (first > UINT64_MAX / SECTOR || count > UINT64_MAX / SECTOR)
    return -1;
  *start = first * SECTOR;
  *size = count * SECTOR;
  return 0;
}

// The next block node that dir lists, its name dir's own. The folder's file
// type is trusted only to pass over what it says is no block node.
bool read_dev_node(DIR *dir, dev_node *node) {
  struct stat st;
  // The name in *node points into the directory entry, so it holds only until the next readdir or
  // closedir of dir.
  while (const dirent *d = readdir(dir))
    if (d->d_name[0] != '.' &&
        (d->d_type == DT_BLK || d->d_type == DT_UNKNOWN) &&
        stat_cached(dirfd(dir), d->d_name, AT_SYMLINK_NOFOLLOW, &st) == 0 &&
        S_ISBLK(st.st_mode)) {
      *node = {d->d_name, st.st_rdev, st.st_dev, st.st_ino};
      return true;
    }
  return false;
}

DIR *open_dev_folder() {
  char folder[4096];
  return root_path(folder, sizeof folder, "/dev") ? opendir(folder) : nullptr;
}

// The block nodes of /dev as this run's walk found them, below root.
constexpr std::size_t DEV_NODES_MAX = 4096;
constexpr std::size_t DEV_NAMES_MAX = std::size_t{64} * 1024;
// Names are packed one after another in names, and each node's name points there. Filling the
// table again overwrites them, so no walk or node taken from it may be used past a refill.
struct kept_nodes {
  bool walked;
  bool readable;
  bool whole;  // every node found is kept
  char root[4096];
  dev_node node[DEV_NODES_MAX];
  std::size_t count;
  char names[DEV_NAMES_MAX];
  std::size_t names_used;
};
kept_nodes kept;

void keep_dev_nodes() {
  // Set even when /dev cannot be opened, so that a failure is remembered as well.
  kept.walked = true;
  kept.whole = true;
  kept.count = kept.names_used = 0;
  std::snprintf(kept.root, sizeof kept.root, "%s", system_root);
  DIR *dir = open_dev_folder();
  kept.readable = dir != nullptr;
  dev_node n{};
  while (dir != nullptr && read_dev_node(dir, &n)) {
    const std::size_t len = std::strlen(n.name) + 1;
    // The table stays a partial one here, and whole tells start_dev_walk not to use it.
    if (kept.count == DEV_NODES_MAX || len > DEV_NAMES_MAX - kept.names_used) {
      kept.whole = false;
      break;
    }
    // The entry's own name would not outlast the next readdir, so the node is pointed at a copy.
    n.name = static_cast<char *>(
        std::memcpy(kept.names + kept.names_used, n.name, len));
    kept.names_used += len;
    kept.node[kept.count++] = n;
  }
  if (dir != nullptr)
    closedir(dir);
}

}  // namespace

int whole_disk_of(dev_t dev, dev_t *disk, std::uint64_t *start,
                  std::uint64_t *size) {
  char node[4096];
  if (!sysfs_device_path(node, sizeof node, dev, ""))
    return -1;
  // A partition's folder lies inside its disk's: ".." after the link is
  // the disk's folder, since the kernel resolves it after the link.
  const bool partition = sysfs_has(dev, "/partition");
  if (!dev_in(node, partition ? ".." : ".", disk))
    return -1;
  // A null start means that only the disk is wanted; size is then left alone too.
  if (start == nullptr)
    return 0;
  *start = *size = 0;
  // A whole disk keeps the 0 and 0 set above, so a size of 0 does not mean an empty device.
  return partition ? extent_in(node, start, size) : 0;
}

int device_node_of(dev_t dev, char *node, std::size_t size) {
  char dir[4096];
  char name[DISK_NAME_MAX];
  int n = -1;
  if (sysfs_device_path(dir, sizeof dir, dev, "") &&
      devname_of(dir, name, sizeof name) == 0)
    n = std::snprintf(node, size, "/dev/%s", name);
  else if (is_loop_device(dev))
    n = std::snprintf(node, size, "/dev/loop%u", minor(dev));
  return n >= 0 && static_cast<std::size_t>(n) < size ? 0 : -1;
}

bool mapper_name(dev_t dev, char *name, std::size_t size) {
  char attr[4096];
  char text[DISK_NAME_MAX];
  char path[4096 + DISK_NAME_MAX];
  struct stat st;
  // A length of 1 is a lone newline, hence no name.
  if (!sysfs_device_path(attr, sizeof attr, dev, "/dm/name") ||
      read_text(attr, text, sizeof text) <= 1)
    return false;
  text[std::strcspn(text, "\n")] = '\0';
  const int n = std::snprintf(name, size, "/dev/mapper/%s", text);
  // name stays without system_root while path, which has it, is what gets checked. The node must
  // carry dev's own number, since a stale one could name another device. On failure name may
  // already hold the rejected path.
  return n > 0 && static_cast<std::size_t>(n) < size &&
         std::strchr(text, '/') == nullptr &&
         root_path(path, sizeof path, name) &&
         stat_cached(AT_FDCWD, path, 0, &st) == 0 && S_ISBLK(st.st_mode) &&
         st.st_rdev == dev;
}

bool start_dev_walk(dev_walk &walk) {
  // A changed system_root makes the table stale, so it is filled again.
  if (!kept.walked || std::strcmp(kept.root, system_root) != 0)
    keep_dev_nodes();
  walk = {0, kept.readable && !kept.whole ? open_dev_folder() : nullptr};
  return kept.readable && (kept.whole || walk.dir != nullptr);
}

bool next_dev_node(dev_walk &walk, dev_node *node) {
  // An open folder means that the table was too small, and the walk reads /dev itself.
  if (walk.dir != nullptr)
    return read_dev_node(walk.dir, node);
  if (walk.next == kept.count)
    return false;
  *node = kept.node[walk.next++];
  return true;
}

void end_dev_walk(dev_walk &walk) {
  if (walk.dir != nullptr)
    closedir(walk.dir);
  walk.dir = nullptr;
}

void forget_dev_nodes() {
  kept.walked = false;
}

// Tries the mapper name, then the kernel's name, then a search of /dev. On false, name still holds
// text fit for a message: MAJ:MIN, such as 8:1.
bool find_device_node(dev_t dev, char *name, std::size_t size) {
  if (mapper_name(dev, name, size) ||
      (device_node_of(dev, name, size) == 0 && is_device_node(name, dev)))
    return true;
  // Without sysfs, the first node of that number in /dev will do.
  dev_walk walk;
  dev_node n{};
  bool found = false;
  if (start_dev_walk(walk))
    while (!found && next_dev_node(walk, &n))
      found = n.rdev == dev;
  // Formatted before end_dev_walk, because closing the folder would free the entry that n.name may
  // point into.
  if (found)
    std::snprintf(name, size, "/dev/%s", n.name);
  else
    std::snprintf(name, size, "%u:%u", major(dev), minor(dev));
  // Fine after a failed start too, which leaves walk.dir null.
  end_dev_walk(walk);
  return found;
}

// Lists the subfolders of the disk's sysfs folder that have a partition attribute. Returns 0, -1
// when something cannot be read, or -2 when there are more than max.
int disk_partitions(dev_t disk, partition_entry *out, std::size_t max,
                    std::size_t *count) {
  *count = 0;
  char node[4096];
  if (!sysfs_device_path(node, sizeof node, disk, ""))
    return -1;
  DIR *dir = opendir(node);
  if (dir == nullptr)
    return -1;
  int result = 0;
  while (const dirent *d = readdir(dir)) {
    // An entry's name has at most 255 bytes, so the slash, the name and the NUL fit in the extra
    // 300.
    char sub[sizeof node + 300];
    char path[sizeof sub + 16];
    std::snprintf(sub, sizeof sub, "%s/%s", node, d->d_name);
    std::snprintf(path, sizeof path, "%s/partition", sub);
    if (d->d_name[0] == '.' || access(path, F_OK) != 0)
      continue;
    if (*count == max) {
      result = -2;
      break;
    }
    partition_entry &p = out[*count];
    if (!dev_in(node, d->d_name, &p.dev) ||
        extent_in(sub, &p.start, &p.size) != 0 ||
        devname_of(sub, p.name, sizeof p.name) != 0) {
      result = -1;
      break;
    }
    // Counted only once complete, so after a failure *count covers just the finished entries.
    ++*count;
  }
  closedir(dir);
  return result;
}
