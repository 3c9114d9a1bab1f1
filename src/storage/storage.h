// One piece of storage and a byte range of it, whatever name it was
// reached by: an image file or a whole disk. A partition is its whole disk
// and the range it covers there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "dev_number.h"

enum class object_kind {
  file,     // a regular file: st_dev and st_ino
  disk,     // a whole disk: its device number, in dev
  unknown,  // a block device (dev) whose whole disk or range is not told
};

struct storage_object {
  object_kind kind;
  dev_t dev;
  ino_t ino;  // 0 for a disk
};

// The bytes [start, end); RANGE_OPEN as end runs to the end of the object.
constexpr std::uint64_t RANGE_OPEN = UINT64_MAX;

struct byte_range {
  std::uint64_t start;
  std::uint64_t end;
};

constexpr byte_range WHOLE_RANGE{0, RANGE_OPEN};

// True iff a and b name the same object.
bool same_object(const storage_object &a, const storage_object &b);

// True iff the two ranges share at least one byte; an empty one shares none.
bool ranges_overlap(const byte_range &a, const byte_range &b);

// The part of outer that a window of size bytes from offset shows, where
// size 0 shows everything from offset on: [outer.start + offset, ...),
// never past outer.end. Sums that would pass 64 bits stop at RANGE_OPEN.
byte_range sub_range(const byte_range &outer, std::uint64_t offset,
                     std::uint64_t size);

// Range r of a loop device's own bytes, as bytes of what it lies on, where
// the device shows `shown` of that; an empty r gives an empty range.
byte_range range_beneath(const byte_range &shown, const byte_range &r);

// True iff o is a loop device.
inline bool is_loop_disk(const storage_object &o) {
  return o.kind == object_kind::disk && is_loop_device(o.dev);
}

// The storage that st describes: a regular file is itself; a loop device
// is a whole disk; any other block device is its whole disk (from sysfs)
// and, for a partition, the range it covers there, or unknown where sysfs
// does not tell.
void storage_of(const struct stat &st, storage_object *object,
                byte_range *range);
