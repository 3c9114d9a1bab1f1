// Reading and writing one block group's superblock copy.
#pragma once

#include <cstdint>

#include "fs_handle.h"

// When set, each successful super_read_copy prints the copy's byte
// position and the filesystem UUID on standard output. False at start.
extern bool debug_enabled;

// Reads group g's copy into record, in host order. Returns 0; 1 when the
// group holds no copy or lies beyond the group count (record untouched);
// -1 when the copy cannot be read in full at its position.
int super_read_copy(const fs_handle &handle, std::uint32_t g,
                    super_record &record);

// Writes record, given in host order, as group g's copy. Returns 0; 1 when
// the group holds no copy or lies beyond the group count (record
// untouched); -1 when the copy cannot be written in full. After a swapped
// write attempt record holds on-disk order and must be read again before
// use.
int super_write_copy(const fs_handle &handle, std::uint32_t g,
                     super_record &record);
