// An open ext2 filesystem on a block device or a disk image: the
// descriptor, the byte-order decision and the primary superblock.
#pragma once

#include <cstdint>

#include "geometry.h"
#include "loop_claim.h"
#include "super_record.h"

struct fs_handle {
  int fd;
  int swap_needed;     // 1 iff on-disk order differs from the host's
  super_record super;  // the primary superblock, in host order
  fs_geometry geo;     // decoded from super by fs_open
  // Held for a conversion only: the whole disk of a partition, whose BSD
  // lock stands for the partition's (-1 when fd holds the lock itself),
  // and the loop devices over an image file.
  int disk_fd;
  loop_claims loops;
};

enum class fs_access {
  shared,     // read-write, as for a report: nothing is checked or locked
  exclusive,  // for a conversion: nothing else may hold the image or device
};

// Opens path read-write (never creating it), reads the primary superblock
// at PRIMARY_SUPER_OFFSET, recognises EXT2_SUPER_MAGIC or
// FLIPPED_SUPER_MAGIC in either byte order and validates the geometry.
//
// With exclusive access, before anything is read, it fails when another
// program holds the image or device: a block device that is mounted or
// claimed (O_EXCL) or read-only (BLKROGET); a record lock (POSIX or OFD)
// of another on the file or device, or on a partition's whole disk; a BSD
// lock of another still held after FLOCK_WAIT_MS; an image file under a
// loop device that is mounted or claimed, or whose claim cannot be told
// (claim_loops_over). It then holds, until fs_close, an exclusive BSD lock
// on the image file or device (on a partition, on its whole disk, as
// udev's convention has it) and an exclusive claim on every loop device
// over an image file.
//
// Returns 0, or -1 on any failure; a bad magic also prints "Bad magic
// number: %04x\n" on standard error. A descriptor that would be 0, 1 or 2
// is refused. After a failure past the open, the descriptor is left open;
// every lock and claim besides it is released.
int fs_open(fs_handle &handle, const char *path, fs_access access);

// When sync_first is set, flushes what was written through the descriptor
// to stable storage and then drops the cached blocks of the loop devices
// over the image. Closes the descriptor and releases every lock and claim.
// Returns 0, or -1 when any of it fails.
int fs_close(fs_handle &handle, bool sync_first);

// Reads or writes exactly SUPER_SIZE bytes at byte position pos. Returns 0,
// or -1 when the position is beyond what a file offset can hold or fewer
// bytes were transferred in the one call.
int fs_read_record(const fs_handle &handle, std::uint64_t pos,
                   super_record &record);
int fs_write_record(const fs_handle &handle, std::uint64_t pos,
                    const super_record &record);
