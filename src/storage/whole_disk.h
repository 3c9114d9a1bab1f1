// Partitions and the whole disks they belong to, as sysfs tells it. udev
// takes its BSD lock on the whole disk, so a tool that wants udev to keep
// away from a partition locks the disk as well; and each of the two has a
// block cache of its own.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Longest kernel name of a block device that a node under /dev is made for.
constexpr std::size_t DISK_NAME_MAX = 256;

// Finds the whole disk of block device dev, and where dev lies on it: dev
// itself unless /sys/dev/block/MAJ:MIN holds a "partition" attribute, else
// the device of the folder above it, and the partition's "start" and
// "size" attributes (in 512-byte sectors). Returns 0 and sets *disk and,
// where start is not null, *start and *size in bytes (both 0 for a whole
// disk), or -1 when the tree does not say.
int whole_disk_of(dev_t dev, dev_t *disk, std::uint64_t *start,
                  std::uint64_t *size);

// The node of block device dev below /dev: "/dev/<DEVNAME>" from its sysfs
// uevent, or for a loop device that sysfs does not name "/dev/loopMINOR".
// The node is only a name to try: its opener checks the number. Returns 0,
// or -1 when no name fits.
int device_node_of(dev_t dev, char *node, std::size_t size);

// One partition of a disk and where it lies there.
struct partition_entry {
  dev_t dev;
  std::uint64_t start;       // bytes from the start of the disk
  std::uint64_t size;        // bytes
  char name[DISK_NAME_MAX];  // its DEVNAME: /dev/<name> is its node
};

// Lists the partitions of whole disk `disk`: the folders inside its sysfs
// folder that hold a "partition" attribute. Returns 0 and sets *count;
// -1 when the disk's folder cannot be read or a partition's attributes do
// not say where it lies; -2 when it has more than max.
int disk_partitions(dev_t disk, partition_entry *out, std::size_t max,
                    std::size_t *count);

// One block node of /dev's top level: its name there, the device it is a
// node of, and its own device and inode.
struct dev_node {
  const char *name;
  dev_t rdev;
  dev_t dev;
  ino_t ino;
};

// A look at the block nodes of /dev's top level, hidden names passed over,
// each stat_cached (a symlink not followed). /dev is walked below
// system_root, and what was found is kept for every later look below the
// same root until forget_dev_nodes; where more nodes were found than are
// kept, each look walks it again.
struct dev_walk {
  std::size_t next;
  DIR *dir;  // where /dev is walked again
};

// Starts a look. Returns false where /dev cannot be read.
bool start_dev_walk(dev_walk &walk);

// The next node of the look; false after the last.
bool next_dev_node(dev_walk &walk, dev_node *node);

void end_dev_walk(dev_walk &walk);

// Has the next look walk /dev afresh: a new run's (hold_storage's), and
// one after the run waited (for a lock, for a loop device's node).
void forget_dev_nodes();

// Finds a node of block device dev, the name a message gives it: for a
// device mapper device /dev/mapper/NAME (sysfs dm/name) where that is a
// node of dev; else its node in /dev (device_node_of) where that is a
// block node of dev, else the first block node of dev in /dev's top
// level. Returns true iff one was found; else name is "MAJ:MIN".
bool find_device_node(dev_t dev, char *name, std::size_t size);

// The node /dev/mapper/NAME of device mapper device dev, as sysfs dm/name
// names it, where that is a block node of dev (a symlink followed).
// Returns true iff name was set so.
bool mapper_name(dev_t dev, char *name, std::size_t size);
