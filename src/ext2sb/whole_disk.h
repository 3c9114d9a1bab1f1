// The whole disk a partition belongs to, as sysfs tells it. udev takes its
// BSD lock on the whole disk, never on a partition, so a tool that wants
// udev to keep away from a partition locks the disk.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Finds the whole disk of block device dev in the sysfs tree at sysfs
// (normally "/sys"): dev itself unless <sysfs>/dev/block/MAJ:MIN holds a
// "partition" attribute, else the device of the folder above it. Returns 0
// and sets *disk and name (the kernel's name of the disk, as /dev holds
// it, from its uevent DEVNAME), or -1 when the tree does not say.
int whole_disk_of(const char *sysfs, dev_t dev, dev_t *disk, char *name,
                  std::size_t name_size);
