// The one way this program opens a path: looked at through an O_PATH
// descriptor first, which opens nothing, and reopened through that very
// descriptor only when it is a regular file or a block device, and the
// one expected. A FIFO, a terminal or any other character device is never
// opened (an open of one acts: a writer is let go, a terminal allocated),
// and no open waits on another program: it is made O_NONBLOCK, so that a
// lease another holds on a file is waited for only as long as
// LEASE_WAIT_MS.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// How long an open waits, polling, for another program to let go of a
// lease on a file (a file server's, which it lets go of when asked).
constexpr long LEASE_WAIT_MS = 1500;

// Looks at path (following symlinks) through an O_PATH descriptor. want
// names the object expected: a block device by its st_rdev, a regular
// file by st_dev and st_ino; nullptr accepts any regular file or block
// device. *seen is what the path led to. Returns the O_PATH descriptor,
// or -1 with errno set (ENODEV: neither a regular file nor a block device;
// ENXIO: not the object expected; ENOSYS: the kernel lacks statx).
int look_checked(const char *path, const struct stat *want, struct stat *seen);

// Opens the object that look_checked's descriptor at names (seen its
// look; path its name) with flags (O_RDONLY or O_RDWR, with O_EXCL to
// claim a block device), adding O_CLOEXEC, O_NOCTTY and O_NONBLOCK; a file
// on which another holds a lease is tried again every FLOCK_POLL_MS for up
// to wait_ms. The reopen goes through /proc/self/fd where /proc is the
// kernel's (never below system_root); elsewhere the name is opened again
// and checked after. *st is the fstat of the descriptor returned. Returns
// it, or -1 with errno set (ENXIO: no longer that object; EBUSY: a claim
// refused; EWOULDBLOCK: another's lease still held after the wait).
int reopen_checked(int at, const char *path, const struct stat &seen, int flags,
                   long wait_ms, struct stat *st);

// look_checked, then reopen_checked waiting up to LEASE_WAIT_MS, then the
// O_PATH descriptor closed.
// Where the open fails after the look, *st is what the path led to then.
int open_checked(const char *path, const struct stat *want, int flags,
                 struct stat *st);

// fstatat(dir, name, st, flags) as the inode's attributes stand, asking no
// filesystem's server (statx, AT_STATX_DONT_SYNC): a node that a stranger
// has mounted a file of a stopped FUSE server over is seen as that file,
// at once. Fills the type and mode, st_dev, st_ino, st_rdev and st_size.
int stat_cached(int dir, const char *name, int flags, struct stat *st);

// Opens the block node `node` ("/dev/NAME") below system_root with
// open_checked, read-only with extra_flags (O_EXCL to claim it), expecting
// block device dev. Returns the descriptor, or -1 with errno set (ENOENT
// for an empty node; ENXIO or ENODEV where the node is not dev's).
int open_device_node(const char *node, dev_t dev, int extra_flags);

// Whether the node `node` ("/dev/NAME") below system_root is a block node
// of dev now, by its stat_cached (a symlink not followed), kept in *st
// where st is not null.
bool is_device_node(const char *node, dev_t dev, struct stat *st = nullptr);
