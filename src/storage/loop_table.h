// Every loop device of the machine, found by device number and judged:
// what it lies on and which bytes of that it shows. A loop device shares
// the storage of what lies under it, and a filesystem mounted through one
// writes its own superblock back over a change made beneath it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "storage.h"

// Most loop devices a run can judge; a machine with more is refused.
constexpr std::size_t LOOP_TABLE_MAX = 1024;
constexpr std::size_t LOOP_NODE_MAX = 64;

enum class loop_state {
  detached,  // nothing is attached
  attached,  // backing and range say what it shows
  unjudged,  // no node to ask the driver, or what it lies on is unknown
};

struct loop_entry {
  dev_t dev;
  char node[LOOP_NODE_MAX];  // "/dev/NAME", a node whose st_rdev is dev
                             // (below system_root); "" if none
  loop_state state;
  struct stat lower;       // what it lies on, as the driver says: a file's
                           // st_dev and st_ino, or a device's st_rdev
  storage_object backing;  // what it lies on; a partition as its disk
  byte_range range;        // the bytes of backing it shows
  bool read_only;          // attached read-only: it holds what it lies on
                           // open only for reading
  char file_name[64];      // the path it was attached from, as the driver
                           // keeps it (LO_NAME_SIZE bytes, cut to fit)
  bool forbidden;          // its node may not be opened by this process
                           // (EACCES, EPERM), so the driver was not asked
};

struct loop_table {
  loop_entry entry[LOOP_TABLE_MAX];
  std::size_t count;
};

// Lists the loop devices by number as the kernel lists them, from both
// sources together, so that neither can hide one: /sys/block/*/dev and
// /proc/partitions (major 7), below system_root. Judges each by its driver
// (LOOP_GET_STATUS64) through a /dev node whose st_rdev is its number; one
// attached without a node is waited for up to a second to get one, and is
// unjudged without. The driver's answer may wait on the filesystem of the
// backing file, as long as that filesystem's server does not answer.
// Returns 0, -1 when neither source can be read, or -2 when there are more
// than LOOP_TABLE_MAX.
int loop_table_fill(loop_table &table);

// The entry for dev, or nullptr.
const loop_entry *loop_table_find(const loop_table &table, dev_t dev);

// Judges the loop device open at fd, whose number is dev, into its entry
// (added when the sources missed it). Returns 0, or -1 when the table is
// full.
int loop_table_judge_fd(loop_table &table, int fd, dev_t dev);

// Judges loop device dev alone into *e, without a list: through fd where
// it is open on the device (-1 where it is not), else through the node
// device_node_of names for it. e->state says what was found.
void loop_judge_one(dev_t dev, int fd, loop_entry *e);

// A name for loop device e in a message: its node, else find_device_node's.
void loop_name(const loop_entry &e, char *name, std::size_t size);

// The path that loop device entry was attached from, as sysfs
// loop/backing_file says (only its one final newline cut) or, without
// sysfs, as the driver told when it was judged: a name for a message, and
// a name to try for a file, never the file's identity. Returns 0, or -1
// when neither says.
int loop_backing_path(const loop_entry &entry, char *path, std::size_t size);
