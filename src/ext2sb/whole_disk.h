// The whole disk a partition belongs to, as sysfs tells it. udev takes its
// BSD lock on the whole disk, never on a partition, so a tool that wants
// udev to keep away from a partition locks the disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Finds the whole disk of block device dev in the sysfs tree at sysfs
// (normally "/sys"): dev itself unless <sysfs>/dev/block/MAJ:MIN holds a
// "partition" attribute, else the device of the folder above it. Returns 0
// and sets *disk and name (the kernel's name of the disk, as /dev holds
// it, from its uevent DEVNAME), or -1 when the tree does not say.
int whole_disk_of(const char *sysfs, dev_t dev, dev_t *disk, char *name,
                  std::size_t name_size);

// Where partition dev lies on its whole disk, from the sysfs attributes
// "start" and "size" (in 512-byte sectors) under <sysfs>/dev/block/MAJ:MIN.
// Returns 0 and sets *start and *size in bytes, or -1 when dev is no
// partition or the tree does not say.
int partition_extent(const char *sysfs, dev_t dev, std::uint64_t *start,
                     std::uint64_t *size);
