// What the path given names, looked at before anything is opened: only a
// regular file or a block device may be. A character device, a FIFO or a
// socket is never opened, since opening one acts (a terminal is allocated,
// a writer on a FIFO is let go, a watchdog starts).
#pragma once

#include <sys/stat.h>

// Stats path, following symlinks. Returns 0 when it names a regular file
// or a block device, or -1 (errno set; ENODEV for any other kind).
int probe_target(const char *path, struct stat *st);
