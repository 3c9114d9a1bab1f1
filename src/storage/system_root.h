// The root under which the system's own trees are read: /sys, /proc and
// /dev. Empty on a running system; a test points it at a crafted tree, as
// lsblk --sysroot does.
#pragma once

#include <cstddef>

extern const char *system_root;

// Formats a path below system_root into buf (fmt starts with '/').
// Returns true iff it fit.
bool root_path(char *buf, std::size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
