// An open ext2 filesystem on a block device or a disk image: the
// descriptor, the byte-order decision and the primary superblock.
#pragma once

#include <cstdint>

#include "geometry.h"
#include "super_record.h"

struct fs_handle {
  int fd;
  int swap_needed;     // 1 iff on-disk order differs from the host's
  super_record super;  // the primary superblock, in host order
  fs_geometry geo;     // decoded from super by fs_read_primary
};

// Takes the descriptor fd, opened read-write on the filesystem's file or
// block device, as the handle's. A descriptor that is 0, 1 or 2 is
// refused and closed: what is printed would be written into the image.
// Returns 0, or -1 with errno EBADF and the handle's fd -1.
int fs_adopt(fs_handle &handle, int fd);

// Reads the primary superblock at PRIMARY_SUPER_OFFSET, recognises
// EXT2_SUPER_MAGIC or FLIPPED_SUPER_MAGIC in either byte order and decodes
// the geometry. Returns 0, or -1; a bad magic also prints "Bad magic
// number: %04x\n" on standard error.
int fs_read_primary(fs_handle &handle);

// Flushes what was written through the descriptor to stable storage.
// Returns 0, or -1.
int fs_sync(const fs_handle &handle);

// Closes the descriptor. Returns 0, or -1 when the close fails.
int fs_close(fs_handle &handle);

// Reads or writes exactly SUPER_SIZE bytes at byte position pos. Returns 0,
// or -1 when the position is beyond what a file offset can hold or fewer
// bytes were transferred in the one call.
int fs_read_record(const fs_handle &handle, std::uint64_t pos,
                   super_record &record);
int fs_write_record(const fs_handle &handle, std::uint64_t pos,
                    const super_record &record);
