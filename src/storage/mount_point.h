// Where a block device is mounted, as this run's own mount namespace shows
// it in /proc/self/mountinfo: the words that tell a user why the kernel
// refused a claim (EBUSY). The refusal is the kernel's; what mountinfo
// says only names it, and a mount of another namespace is not shown.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "refusal.h"

// Finds a mount of block device dev, of a partition of it, or of its whole
// disk where it is a partition: one whose device number is one of theirs,
// or a btrfs one whose source ("/dev/NAME") is. Returns true and sets
// device (find_device_node of the device mounted) and point (the mount point,
// escaped as mountinfo has it; "..." where the line was too long to
// read it), or false.
bool find_mount_point(dev_t dev, char *device, std::size_t device_size,
                      char *point, std::size_t point_size);

// Sets why for block device dev, named name, whose claim the kernel
// refused: cause `mounted`, with the device and its mount point, where
// find_mount_point finds one; else device_held, with the device that lies
// on it, where sysfs holders/ names one (a mapped device claims each
// device beneath it); else cause `claimed`.
void set_claim_refusal(fs_refusal *why, dev_t dev, const char *name,
                       refusal mounted, refusal claimed);
