// An open ext2 filesystem on a block device or a disk image: the
// descriptor, the byte-order decision and the primary superblock.
#pragma once

#include <cstdint>

#include "geometry.h"
#include "in_use.h"
#include "refusal.h"
#include "super_record.h"

struct fs_handle {
  int fd;
  int swap_needed;     // 1 iff on-disk order differs from the host's
  super_record super;  // the primary superblock, in host order
  fs_geometry geo;     // decoded from super by fs_open
  // Held for a conversion only: every other name of its storage.
  storage_holds holds;
};

enum class fs_access {
  shared,     // read-write, as for a report: nothing is checked or locked
  exclusive,  // for a conversion: nothing else may hold the image or device
};

// Opens path read-write (never creating it), reads the primary superblock
// at PRIMARY_SUPER_OFFSET, recognises EXT2_SUPER_MAGIC or
// FLIPPED_SUPER_MAGIC in either byte order and validates the geometry.
//
// Before anything is read it fails when standard output or standard error
// is the image itself (the same file, or the same block device), since
// what is printed would be written into it. With exclusive access it opens
// a block device with O_EXCL (failing while it is mounted or claimed) and
// then takes hold_storage: it fails when another program holds any of the
// image's storage, and holds what it checked until fs_close.
//
// Returns 0, or -1 on any failure; a bad magic also prints "Bad magic
// number: %04x\n" on standard error. When a stream is the image, or a
// check of exclusive access fails, why (which may be null) says why; for
// every other failure its cause is refusal::none. A descriptor that would
// be 0, 1 or 2 is refused. After a failure past the open, the descriptor
// is left open; every lock and claim besides it is released.
int fs_open(fs_handle &handle, const char *path, fs_access access,
            fs_refusal *why = nullptr);

// When sync_first is set, flushes what was written through the descriptor
// to stable storage and then drops the cached blocks of the loop devices
// that share its storage. Closes the descriptor and releases every lock and
// claim. Returns 0, or -1 when any of it fails.
int fs_close(fs_handle &handle, bool sync_first);

// Reads or writes exactly SUPER_SIZE bytes at byte position pos. Returns 0,
// or -1 when the position is beyond what a file offset can hold or fewer
// bytes were transferred in the one call.
int fs_read_record(const fs_handle &handle, std::uint64_t pos,
                   super_record &record);
int fs_write_record(const fs_handle &handle, std::uint64_t pos,
                    const super_record &record);
