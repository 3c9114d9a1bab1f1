// What a conversion checks and holds so that nothing else uses the
// storage while it writes: every member of the target's storage stack
// (its whole disk, what a loop or mapped device lies on, loop and mapped
// devices over any of it, and the partitions of each of those disks that
// overlap the target's bytes), and every lock and claim another program
// declares its use by.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "file_lease.h"
#include "refusal.h"
#include "storage_stack.h"

// Most descriptors a run holds besides the target's: every member of the
// stack, the whole disk of each partition among them, the overlapping
// partitions of each disk, and every other node in /dev of each.
constexpr std::size_t STORAGE_HOLD_MAX = 128;

struct held_member {
  int fd;
  dev_t dev;  // a block device's number, whose cached blocks are dropped at
              // the end; 0 for a file
  member_relation relation;  // where it lies from the target
  bool mapped;  // a mapped device or one beneath it: named by find_device_node
};

// Descriptors held open for the run, each with its locks or claim.
struct storage_hold {
  held_member member[STORAGE_HOLD_MAX];
  std::size_t count;
  dev_t target;  // the target's number when it is a block device, else 0
};

// For the target open at fd (st its fstat; path its name; lease what its
// leases said, from open_target), already claimed with O_EXCL where it is a
// block device: fails when it is a read-only device, or when another
// program holds any member of its stack. A file whose write lease is held
// has nothing else open on it and no loop device over it, and a writer
// that asks to open it waits (run_walk writes nothing more once one asks):
// it is only locked. Elsewhere the processes are looked at once the stack
// is held and, for those new since, again after the caches are flushed; a
// file whose read lease was refused is refused though no process shows a
// writer, unless a loop device over it, which holds it open for writing,
// tells why. It holds, until release_storage:
// - an exclusive BSD lock (waited for up to FLOCK_WAIT_MS) on the target,
//   on a partition's whole disk as well (udev's convention), on every file
//   or device it lies on, on every loop device over any of it and on the
//   overlapping partitions of each disk in the stack, and on every other
//   node in /dev of each;
// - record_lock_hold on each (a write lock where the descriptor is open for
//   writing, else a query);
// - an exclusive claim on every loop device of the stack but the target and
//   the whole disk of a partition target, on every device a loop device of
//   it lies on, and on every mapped device over it that no other mapped
//   device lies on (a device a mapped device lies on is claimed by that
//   device, and held without a claim).
// Returns 0, or -1 with why set and nothing held.
int hold_storage(int fd, const struct stat &st, const char *path,
                 const target_lease &lease, storage_hold &hold,
                 fs_refusal *why);

// Drops the cached blocks (BLKFLSBUF) of every block device held, which
// may hold the target's old bytes: loop and mapped devices over it and
// their partitions, what it lies on (a mapped device keeps those open, so
// their caches outlive every reader), the whole disk of a partition target
// and that disk's other overlapping partitions. REQUIRES: what was written is
// on stable storage. Returns 0, or -1 with errno set when one cannot be
// dropped (the first such member in *failed, where failed is not null).
int drop_stale_caches(const storage_hold &hold,
                      const held_member **failed = nullptr);

// Closes every descriptor held, letting go of its locks; count becomes 0.
void release_storage(storage_hold &hold);
