// The root under which the system's own trees are read: /sys, /proc and
// /dev. Empty on a running system; a test points it at a crafted tree, as
// lsblk --sysroot does.
#pragma once

#include <sys/types.h>

#include <cstddef>

extern const char *system_root;

// Writes system_root followed by path (which starts with '/') into buf.
// Returns true iff it fit, and, for a path below /proc or /sys, iff that
// tree is the kernel's (tree_is_kernels); otherwise errno is ENOENT, as
// for a tree that is missing.
bool root_path(char *buf, std::size_t size, const char *path);

// Whether tree ("/proc" or "/sys") is the kernel's own filesystem of that
// kind (procfs, sysfs, by statfs's magic), asked once per run: a tmpfs or a
// directory in its place could show any processes, devices or links. A
// crafted system_root stands in for the kernel's trees and is trusted.
bool tree_is_kernels(const char *tree);

// The sysfs folder of block device dev, /sys/dev/block/MAJ:MIN, followed
// by suffix ("" or "/attribute"), below system_root. Returns true iff it
// fit.
bool sysfs_device_path(char *buf, std::size_t size, dev_t dev,
                       const char *suffix);

// Whether sysfs_device_path(dev, suffix) names something. Where it does
// not, errno says why (ENOENT: it is not there).
bool sysfs_has(dev_t dev, const char *suffix);
