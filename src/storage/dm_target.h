// A device mapper table's targets, as DM_TABLE_STATUS gives each (its
// type and its parameter line, the kernel's own text): which devices a
// target lies on, which of their bytes it shows, and whether a write to
// the mapped device can reach them. The kernel names every device in a
// parameter line by its number, "MAJ:MIN".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "storage.h"

// One piece of a mapped device over one device it lies on.
struct map_segment {
  dev_t lower_dev;         // that device, as the table names it
  storage_object lower;    // its storage: a partition as its whole disk
  byte_range upper;        // the bytes of the mapped device
  byte_range lower_range;  // the bytes of `lower` they lie on
  bool linear;   // byte upper.start lies at lower_range.start and each
                 // next at the next; else any byte of upper may lie on any
                 // byte of lower_range
  bool reaches;  // a write to the mapped device can reach lower_range (a
                 // snapshot never writes its origin)
  std::uint64_t pool_id;  // a thin device's id in its pool plus 1: its own
                          // blocks there, which no other thin device
                          // writes; 0 for bytes
};

// How dm_target_segments found a target to lie on its devices.
enum class dm_mapping {
  segments,  // by the segments it wrote
  whole,     // on each device it lies on (sysfs slaves/), any byte of it
  unknown,   // a type this table does not know, or a line it cannot read
};

// The segments of one target: type, from sector start of the mapped
// device for length sectors, with the parameter line params (which it
// may change), into out (max of them), lower and lower_range in the
// lower device's own bytes (lower.kind unknown, for the caller to tell).
dm_mapping dm_target_segments(const char *type, char *params,
                              std::uint64_t start, std::uint64_t length,
                              map_segment *out, std::size_t max,
                              std::size_t *count);
