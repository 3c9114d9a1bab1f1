// The one way this program opens a path: looked at through an O_PATH
// descriptor first, which opens nothing, and reopened through that very
// descriptor only when it is a regular file or a block device, and the
// one expected. A FIFO, a terminal or any other character device is never
// opened (an open of one acts: a writer is let go, a terminal allocated),
// and no open can wait: a block device is opened O_NONBLOCK.
#pragma once

#include <sys/stat.h>

// Opens path (following symlinks) with flags (O_RDONLY or O_RDWR, with
// O_EXCL to claim a block device), adding O_CLOEXEC and O_NOCTTY, and
// O_NONBLOCK for a block device. want names the object expected: a block
// device by its st_rdev, a regular file by st_dev and st_ino; nullptr
// accepts any regular file or block device. The reopen goes through
// /proc/self/fd (never below system_root); where that is missing, the name
// is opened again O_NONBLOCK and checked after. *st is the fstat of the
// descriptor returned; where the open fails after the look, what the path
// led to then. Returns the descriptor, or -1 with errno set (ENODEV:
// neither a regular file nor a block device; ENXIO: not the object
// expected; EBUSY: a claim refused).
int open_checked(const char *path, const struct stat *want, int flags,
                 struct stat *st);

// fstatat(dir, name, st, flags) as the inode's attributes stand, asking no
// filesystem's server (statx, AT_STATX_DONT_SYNC): a node that a stranger
// has mounted a file of a stopped FUSE server over is seen as that file,
// at once. Fills the type and mode, st_dev, st_ino, st_rdev and st_size.
int stat_cached(int dir, const char *name, int flags, struct stat *st);
