// The mounts a process sees, from a mountinfo file of /proc: each mount's
// id (as /proc/PID/fdinfo names it), the number of the filesystem it
// shows, and whether device nodes may be opened there.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Most mounts one table holds; a machine with more is refused.
constexpr std::size_t MOUNT_TABLE_MAX = 16384;

struct mount_entry {
  int id;
  dev_t dev;   // the filesystem's number, the third field of mountinfo
  bool nodev;  // mounted nodev: no device node opens there
};

struct mount_table {
  mount_entry entry[MOUNT_TABLE_MAX];  // sorted by id
  std::size_t count;
};

// Reads the mountinfo file name, below folder dir (or AT_FDCWD), into
// table. Returns 0; -1 with errno set where it cannot be read (EINVAL for
// a line that is not mountinfo's, EOVERFLOW for one too long to hold); -2
// where it lists more than MOUNT_TABLE_MAX mounts.
int mount_table_read(int dir, const char *name, mount_table &table);

// The entry of mount id in table, or nullptr.
const mount_entry *mount_find(const mount_table &table, int id);
