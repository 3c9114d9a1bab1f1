// An open ext2 filesystem on a block device or a disk image: the
// descriptor, the byte-order decision and the primary superblock.
#pragma once

#include <cstdint>

#include "super_record.h"

struct fs_handle {
  int fd;
  int swap_needed;     // 1 iff on-disk order differs from the host's
  super_record super;  // the primary superblock, in host order
  std::uint32_t group_count;
};

enum class fs_access {
  shared,     // read-write, as for a report
  exclusive,  // read-write and O_EXCL: refused on a mounted block device,
              // and on an image file under a mounted or held loop device
};

// Opens path read-write (never creating it), reads the primary superblock
// at PRIMARY_SUPER_OFFSET, recognises EXT2_SUPER_MAGIC or
// FLIPPED_SUPER_MAGIC in either byte order and validates the geometry.
// With exclusive access an image file under a claimed loop device
// (image_backs_claimed_loop) fails before anything is read. Returns 0, or
// -1 on any failure; a bad magic also prints "Bad magic number: %04x\n" on
// standard error. After a failure past the open, the descriptor is left
// open.
int fs_open(fs_handle &handle, const char *path, fs_access access);

// Flushes what was written through the descriptor to stable storage when
// sync_first is set, then closes it. Returns 0, or -1 when either fails.
int fs_close(fs_handle &handle, bool sync_first);

// Reads or writes exactly SUPER_SIZE bytes at byte position pos. Returns 0,
// or -1 when the position is beyond what a file offset can hold or fewer
// bytes were transferred in the one call.
int fs_read_record(const fs_handle &handle, std::uint64_t pos,
                   super_record &record);
int fs_write_record(const fs_handle &handle, std::uint64_t pos,
                    const super_record &record);
