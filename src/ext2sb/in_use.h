// What a conversion checks and holds so that nothing else uses the
// storage while it writes: every name of the target's storage (its whole
// disk, what a loop device lies on, loop devices over any of it) and
// every lock and claim another program declares its use by.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "refusal.h"
#include "storage_stack.h"

constexpr std::size_t STORAGE_HOLDS_MAX = 2 * STACK_LOOPS_MAX + 4;

// Descriptors held open for the run: claims (O_EXCL opens) of loop devices
// and of devices the target lies on, and the files and whole disks whose
// locks are held.
struct storage_holds {
  int fd[STORAGE_HOLDS_MAX];
  bool loop[STORAGE_HOLDS_MAX];  // a claimed loop device, flushed at the end
  std::size_t count;
};

// For the image file or device open at fd (st its fstat; path its name),
// already claimed with O_EXCL where it is a block device: fails when it is
// a read-only device, or when another program holds any of its storage.
// It holds, until release_storage_holds:
// - an exclusive BSD lock (waited for up to FLOCK_WAIT_MS) on the target
//   and on every file or device it lies on; on a partition, on its whole
//   disk, as udev's convention has it;
// - record_lock_hold on each of those (a write lock where the descriptor
//   is open for writing), and a record-lock query on each whole disk;
// - an exclusive claim on every loop device in its storage stack but the
//   target and the whole disk of a partition target, and on every device
//   the target lies on.
// Returns 0, or -1 with why set and nothing held.
int hold_storage(int fd, const struct stat &st, const char *path,
                 storage_holds &holds, fs_refusal *why);

// Drops the cached blocks of every claimed loop device (BLKFLSBUF), so
// that a reader through one sees what was written beneath it. Returns 0, or
// -1 when one cannot be dropped.
int flush_storage_holds(const storage_holds &holds);

// Closes every descriptor held; count becomes 0.
void release_storage_holds(storage_holds &holds);
