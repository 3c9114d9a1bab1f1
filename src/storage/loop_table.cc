#include "loop_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "checked_open.h"
#include "sysfs_text.h"
#include "system_root.h"
#include "whole_disk.h"

namespace {

// Loop device dev, not judged yet.
loop_entry unjudged(dev_t dev) {
  loop_entry e{};
  e.dev = dev;
  e.state = loop_state::unjudged;
  return e;
}

// The entry for dev, added when new; nullptr when the table is full.
loop_entry *entry_for(loop_table &table, dev_t dev) {
  if (const loop_entry *e = loop_table_find(table, dev))
    return const_cast<loop_entry *>(e);
  if (table.count == LOOP_TABLE_MAX)
    return nullptr;
  return &(table.entry[table.count++] = unjudged(dev));
}

// The first source: every disk in /sys/block whose dev is a loop device's.
// Returns false when the folder cannot be read; *full when one did not fit.
bool list_sys_block(loop_table &table, bool *full) {
  char folder[4096];
  if (!root_path(folder, sizeof folder, "/sys/block"))
    return false;
  DIR *dir = opendir(folder);
  if (dir == nullptr)
    return false;
  while (const dirent *d = readdir(dir)) {
    if (d->d_name[0] == '.')
      continue;
    dev_t dev;
    if (dev_in(folder, d->d_name, &dev) && is_loop_device(dev) &&
        entry_for(table, dev) == nullptr)
      *full = true;
  }
  closedir(dir);
  return true;
}

// What a line of /proc/partitions is added to.
struct partitions_reading {
  loop_table *table;
  bool full;  // a device did not fit
};

// One line of /proc/partitions, "major minor #blocks name": a loop
// device's number is added to the table.
int add_partitions_line(char *line, std::size_t, void *context) {
  partitions_reading &r = *static_cast<partitions_reading *>(context);
  char *end = nullptr;
  const unsigned long maj = std::strtoul(line, &end, 10);
  if (end == line || maj != LOOP_MAJOR_NUMBER)
    return 0;
  const char *min_text = end;
  const unsigned long min = std::strtoul(min_text, &end, 10);
  if (end != min_text && *end == ' ' && min <= 0xFFFFFFFFUL &&
      entry_for(*r.table, makedev(LOOP_MAJOR_NUMBER,
                                  static_cast<unsigned>(min))) == nullptr)
    r.full = true;
  return 0;
}

// The second source: /proc/partitions, read line by line without stdio.
bool list_proc_partitions(loop_table &table, bool *full) {
  char path[4096];
  if (!root_path(path, sizeof path, "/proc/partitions"))
    return false;
  char buf[4096];
  partitions_reading reading{&table, false};
  const int read = read_lines(AT_FDCWD, path, buf, sizeof buf,
                              add_partitions_line, &reading);
  if (reading.full)
    *full = true;
  return read == 0;
}

// The nodes: the block nodes in /dev with the number of a loop device the
// kernel listed, each the node through which it is judged and claimed. A
// node of a number the kernel did not list is never opened: its open would
// make the loop driver create that device.
void find_dev_nodes(loop_table &table) {
  dev_walk walk;
  dev_node n{};
  if (!start_dev_walk(walk))
    return;
  while (next_dev_node(walk, &n)) {
    auto *e = is_loop_device(n.rdev)
                  ? const_cast<loop_entry *>(loop_table_find(table, n.rdev))
                  : nullptr;
    // A name too long for the entry is none.
    if (e != nullptr && e->node[0] == '\0' &&
        std::snprintf(e->node, sizeof e->node, "/dev/%s", n.name) >=
            static_cast<int>(sizeof e->node))
      e->node[0] = '\0';
  }
  end_dev_walk(walk);
}

// What a loop device lies on, as the driver says (lower: a file by device
// and inode, a block device by its own number): a partition becomes its
// whole disk, and the device's offset and size limit a range of that. A
// device whose disk or range cannot be told leaves e unjudged.
void set_backing(loop_entry &e, const struct stat &lower, std::uint64_t offset,
                 std::uint64_t sizelimit) {
  byte_range whole;
  e.lower = lower;
  storage_of(lower, &e.backing, &whole);
  e.range = sub_range(whole, offset, sizelimit);
  e.state = e.backing.kind == object_kind::unknown ? loop_state::unjudged
                                                   : loop_state::attached;
}

// Whether sysfs shows loop device dev with nothing attached: its folder
// has no loop/ attributes, which it has while anything is.
bool detached_in_sysfs(dev_t dev) {
  return sysfs_has(dev, "") && !sysfs_has(dev, "/loop") && errno == ENOENT;
}

// Judges e by the loop driver, through fd open on it. Where the driver
// cannot be asked (fd is -1, as for a user who may not open the node), e
// is detached only where sysfs says nothing is attached, and otherwise
// stays as it was: sysfs never says what an attached one lies on.
void judge_by_driver(loop_entry &e, int fd) {
  loop_info64 info;
  std::memset(&info, 0, sizeof info);
  if (fd < 0 || ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
    // An unattached loop device answers ENXIO.
    if ((fd >= 0 && errno == ENXIO) || detached_in_sysfs(e.dev))
      e.state = loop_state::detached;
    return;
  }
  struct stat backing;
  std::memset(&backing, 0, sizeof backing);
  // A block device's number is its backing's; a file has none.
  if (info.lo_rdevice != 0) {
    backing.st_mode = S_IFBLK;
    backing.st_rdev = static_cast<dev_t>(info.lo_rdevice);
  } else {
    backing.st_mode = S_IFREG;
    backing.st_dev = static_cast<dev_t>(info.lo_device);
    backing.st_ino = static_cast<ino_t>(info.lo_inode);
  }
  set_backing(e, backing, info.lo_offset, info.lo_sizelimit);
  e.read_only = (info.lo_flags & LO_FLAGS_READ_ONLY) != 0;
  static_assert(sizeof e.file_name == LO_NAME_SIZE);
  std::memcpy(e.file_name, info.lo_file_name, sizeof e.file_name);
}

// How long the loop devices that sysfs shows attached without a node are
// waited for, together, to get one (a /dev that devtmpfs or udev has not
// caught up with).
constexpr long NODE_WAIT_MS = 1000;
constexpr long NODE_POLL_MS = 20;

// Gives e the node device_node_of names for it where that is a block node
// of e's number now. Returns true iff e has a node.
bool find_node(loop_entry &e) {
  char node[LOOP_NODE_MAX];
  if (e.node[0] == '\0' && device_node_of(e.dev, node, sizeof node) == 0 &&
      is_device_node(node, e.dev))
    std::memcpy(e.node, node, sizeof node);
  return e.node[0] != '\0';
}

// Waits, up to NODE_WAIT_MS in all, for every loop device attached without
// a node to get one.
void wait_for_nodes(loop_table &table) {
  const timespec pause{0, NODE_POLL_MS * 1000 * 1000};
  for (long waited = 0;; waited += NODE_POLL_MS) {
    bool missing = false;
    for (std::size_t i = 0; i < table.count; ++i)
      if (!find_node(table.entry[i]) && sysfs_has(table.entry[i].dev, "/loop"))
        missing = true;
    if (!missing || waited >= NODE_WAIT_MS) {
      // Nodes came while it waited: the next look walks /dev again.
      if (waited > 0)
        forget_dev_nodes();
      return;
    }
    nanosleep(&pause, nullptr);
  }
}

// Whether an open of a node failed for want of the right to open it.
bool open_forbidden(int fd) {
  return fd < 0 && (errno == EACCES || errno == EPERM);
}

// Judges e through its node, where it has one.
void judge_through_node(loop_entry &e) {
  const int fd = open_device_node(e.node, e.dev, 0);
  e.forbidden = open_forbidden(fd);
  judge_by_driver(e, fd);
  if (fd >= 0)
    close(fd);
}

}  // namespace

void loop_judge_one(dev_t dev, int fd, loop_entry *e) {
  *e = unjudged(dev);
  int own = -1;
  if (fd < 0 && device_node_of(dev, e->node, sizeof e->node) == 0) {
    fd = own = open_device_node(e->node, dev, 0);
    e->forbidden = open_forbidden(own);
  }
  judge_by_driver(*e, fd);
  if (own >= 0)
    close(own);
}

int loop_table_fill(loop_table &table) {
  table.count = 0;
  bool full = false;
  const bool sys = list_sys_block(table, &full);
  const bool proc = list_proc_partitions(table, &full);
  if (!sys && !proc)
    return -1;
  if (full)
    return -2;
  find_dev_nodes(table);
  wait_for_nodes(table);
  for (std::size_t i = 0; i < table.count; ++i)
    judge_through_node(table.entry[i]);
  return 0;
}

const loop_entry *loop_table_find(const loop_table &table, dev_t dev) {
  for (std::size_t i = 0; i < table.count; ++i)
    if (table.entry[i].dev == dev)
      return &table.entry[i];
  return nullptr;
}

int loop_table_judge_fd(loop_table &table, int fd, dev_t dev) {
  loop_entry *e = entry_for(table, dev);
  if (e == nullptr)
    return -1;
  judge_by_driver(*e, fd);
  return 0;
}

void loop_name(const loop_entry &e, char *name, std::size_t size) {
  if (e.node[0] != '\0')
    std::snprintf(name, size, "%s", e.node);
  else
    find_device_node(e.dev, name, size);
}

int loop_backing_path(const loop_entry &entry, char *path, std::size_t size) {
  char attr[4096];
  if (!sysfs_device_path(attr, sizeof attr, entry.dev, "/loop/backing_file"))
    attr[0] = '\0';
  const long n = read_text(attr, path, size);
  // The kernel ends the path with one newline; a name may hold others.
  if (n > 1 && path[n - 1] == '\n' && static_cast<std::size_t>(n) < size - 1) {
    path[n - 1] = '\0';
    return 0;
  }
  const std::size_t len = strnlen(entry.file_name, sizeof entry.file_name);
  // A name that fills the field may have been cut.
  if (len == 0 || len >= sizeof entry.file_name - 1 || len >= size)
    return -1;
  std::memcpy(path, entry.file_name, len);
  path[len] = '\0';
  return 0;
}
