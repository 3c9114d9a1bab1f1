// The walk over the block groups: report each superblock copy's magic and,
// under --fix, convert MAGIC_FROM to MAGIC_TO in place.
#pragma once

#include <cstdint>

#include "file_lease.h"
#include "fs_handle.h"

// Visits every group holding a copy, in ascending order, the primary first.
// A backup copy of all zero bytes was never written and is passed over
// without a line, unless debug_enabled.
// Returns 0 when every copy was handled, 1 when the walk stopped on a
// failure after printing its messages. *copies_written counts the copies
// whose write was tried, the failed one included: what a flush must cover.
// Under the target's write lease (lease), no copy is written once another
// program has asked to open the image for writing.
int run_walk(const fs_handle &handle, bool fix_requested,
             const target_lease &lease, std::uint64_t *copies_written);
