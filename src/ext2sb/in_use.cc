#include "in_use.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_lock.h"
#include "loop_table.h"
#include "whole_disk.h"

namespace {

// Too large for the stack; a run fills it once.
loop_table table;

// "MAJ:MIN" of dev.
struct dev_text {
  char text[32];
  explicit dev_text(dev_t dev) {
    std::snprintf(text, sizeof text, "%u:%u", major(dev), minor(dev));
  }
};

// Keeps fd until release; closes it and returns -1 when there is no room.
int keep(storage_holds &holds, int fd, bool loop, fs_refusal *why) {
  if (holds.count == STORAGE_HOLDS_MAX) {
    close(fd);
    set_refusal(why, refusal::too_many, "");
    return -1;
  }
  holds.fd[holds.count] = fd;
  holds.loop[holds.count] = loop;
  ++holds.count;
  return 0;
}

// Opens the whole disk of the partition st describes, for its BSD lock,
// and names its node in node. Returns its descriptor, or -1 when st is no
// partition, or its disk cannot be found or opened; the partition then
// holds the lock itself.
int open_whole_disk(const struct stat &st, char *node, std::size_t size) {
  dev_t disk;
  char name[256];
  if (whole_disk_of("/sys", st.st_rdev, &disk, name, sizeof name) != 0 ||
      disk == st.st_rdev)
    return -1;
  std::snprintf(node, size, "/dev/%s", name);
  const int fd = open(node, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  struct stat ds;
  if (fd >= 0 &&
      (fstat(fd, &ds) != 0 || !S_ISBLK(ds.st_mode) || ds.st_rdev != disk)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the block device open at fd is read-only: a write-protected
// medium, or a device set read-only (losetup -r, blockdev --setro). It
// could not take a single write.
bool read_only_device(int fd) {
  int ro = 0;
  return ioctl(fd, BLKROGET, &ro) != 0 || ro != 0;
}

// Takes the locks on the target, or on a file or device it lies on, open
// at fd as name: the BSD lock (on a partition, on its whole disk) and the
// record locks. Returns 0, or -1 with why set.
int lock_member(int fd, const struct stat &st, const char *name,
                storage_holds &holds, fs_refusal *why) {
  char disk_node[300] = "";
  const int disk_fd = S_ISBLK(st.st_mode)
                          ? open_whole_disk(st, disk_node, sizeof disk_node)
                          : -1;
  if (disk_fd >= 0 && keep(holds, disk_fd, false, why) != 0)
    return -1;
  if (flock_exclusive(disk_fd >= 0 ? disk_fd : fd) != 0) {
    set_refusal(why, refusal::bsd_lock, disk_fd >= 0 ? disk_node : name);
    return -1;
  }
  // The record locks once the BSD lock is held, as late as they can be.
  if (record_lock_hold(fd) != 0) {
    set_refusal(why, refusal::record_lock, name);
    return -1;
  }
  if (disk_fd >= 0 && record_lock_held(disk_fd) != 0) {
    set_refusal(why, refusal::record_lock, disk_node);
    return -1;
  }
  return 0;
}

// Claims loop device e, which shares the target's storage.
int claim_loop(const loop_entry &e, storage_holds &holds, fs_refusal *why) {
  if (e.node[0] == '\0') {
    set_refusal(why, refusal::loop_unclaimable, dev_text(e.dev).text);
    return -1;
  }
  // The claim is refused (EBUSY) while the device is mounted or held with
  // O_EXCL by another.
  const int fd = open(e.node, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_EXCL);
  if (fd < 0) {
    set_refusal(
        why, errno == EBUSY ? refusal::loop_in_use : refusal::loop_unclaimable,
        e.node);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != e.dev) {
    close(fd);
    set_refusal(why, refusal::loop_unclaimable, e.node);
    return -1;
  }
  return keep(holds, fd, true, why);
}

// Opens what loop device e lies on, by the path it was attached from, and
// checks that it is that: a device claimed, a file for writing where it
// may be (for its write lock), else for reading.
int open_lower(const loop_entry &e, char *path, std::size_t size,
               struct stat *st, fs_refusal *why) {
  const dev_text number(e.dev);
  const char *name = e.node[0] != '\0' ? e.node : number.text;
  if (loop_backing_path(e, path, size) != 0) {
    set_refusal(why, refusal::lower_unopenable, name);
    return -1;
  }
  const int base = O_CLOEXEC | O_NOCTTY;
  int fd;
  if (e.backing.kind == object_kind::disk) {
    fd = open(path, O_RDONLY | O_EXCL | base);
    if (fd < 0 && errno == EBUSY) {
      set_refusal(why,
                  major(e.backing.dev) == LOOP_MAJOR_NUMBER
                      ? refusal::loop_in_use
                      : refusal::device_claimed,
                  path);
      return -1;
    }
  } else {
    fd = open(path, O_RDWR | base);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
      fd = open(path, O_RDONLY | base);
  }
  storage_object object;
  byte_range range;
  if (fd >= 0 && fstat(fd, st) == 0) {
    storage_of(*st, &object, &range);
    if (same_object(object, e.backing))
      return fd;
  }
  if (fd >= 0)
    close(fd);
  set_refusal(why, refusal::lower_unopenable, name);
  return -1;
}

int hold_stack(int fd, const struct stat &st, const char *path,
               storage_holds &holds, fs_refusal *why) {
  if (S_ISBLK(st.st_mode) && read_only_device(fd)) {
    set_refusal(why, refusal::read_only, path);
    return -1;
  }
  if (lock_member(fd, st, path, holds, why) != 0)
    return -1;
  if (const int listed = loop_table_fill(table); listed != 0) {
    set_refusal(why, listed == -1 ? refusal::no_loop_list : refusal::too_many,
                "");
    return -1;
  }
  storage_object target;
  byte_range range;
  storage_of(st, &target, &range);
  // The target's own entry, from the driver, whatever the sources say.
  if (S_ISBLK(st.st_mode) && major(st.st_rdev) == LOOP_MAJOR_NUMBER &&
      loop_table_judge_fd(table, fd, st.st_rdev) != 0) {
    set_refusal(why, refusal::too_many, "");
    return -1;
  }
  storage_stack stack;
  dev_t culprit = 0;
  switch (find_storage_stack(table, target, range, &stack, &culprit)) {
  case stack_problem::none:
    break;
  case stack_problem::unjudged:
    set_refusal(why, refusal::loop_unjudged, dev_text(culprit).text);
    return -1;
  case stack_problem::too_many:
    set_refusal(why, refusal::too_many, "");
    return -1;
  }
  // Down: what each loop device lies on is opened, claimed where it is a
  // device (the next loop device's claim), and locked.
  for (std::size_t i = 0; i < stack.lower_count; ++i) {
    const loop_entry &e = table.entry[stack.lower[i]];
    char lower[4096 + 2];
    struct stat ls;
    const int lower_fd = open_lower(e, lower, sizeof lower, &ls, why);
    if (lower_fd < 0 ||
        keep(holds, lower_fd,
             S_ISBLK(ls.st_mode) && major(ls.st_rdev) == LOOP_MAJOR_NUMBER,
             why) != 0 ||
        lock_member(lower_fd, ls, lower, holds, why) != 0)
      return -1;
  }
  // Up: every loop device over any of it is claimed.
  for (std::size_t i = 0; i < stack.upper_count; ++i)
    if (claim_loop(table.entry[stack.upper[i]], holds, why) != 0)
      return -1;
  return 0;
}

}  // namespace

int hold_storage(int fd, const struct stat &st, const char *path,
                 storage_holds &holds, fs_refusal *why) {
  holds.count = 0;
  if (hold_stack(fd, st, path, holds, why) != 0) {
    release_storage_holds(holds);
    return -1;
  }
  return 0;
}

int flush_storage_holds(const storage_holds &holds) {
  int result = 0;
  for (std::size_t i = 0; i < holds.count; ++i)
    if (holds.loop[i] && ioctl(holds.fd[i], BLKFLSBUF, 0) != 0)
      result = -1;
  return result;
}

void release_storage_holds(storage_holds &holds) {
  for (std::size_t i = 0; i < holds.count; ++i)
    close(holds.fd[i]);
  holds.count = 0;
}
