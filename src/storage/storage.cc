/*
 * Turns a stat result into an object and a byte range of it, so that storage reached by different
 * names can be compared.
 */
#include "storage.h"

#include <algorithm>

#include "whole_disk.h"

namespace {

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Tested by subtraction, as a + b itself could wrap; an open end stays open.
  return b > RANGE_OPEN - a ? RANGE_OPEN : a + b;
}

}  // namespace

bool same_object(const storage_object &a, const storage_object &b) {
  return a.kind == b.kind && a.dev == b.dev &&
         (a.kind == object_kind::disk || a.ino == b.ino);
}

bool ranges_overlap(const byte_range &a, const byte_range &b) {
  // Without the first two tests an empty [5, 5) would overlap [0, 10).
  return a.start < a.end && b.start < b.end && a.start < b.end &&
         b.start < a.end;
}

byte_range sub_range(const byte_range &outer, std::uint64_t offset,
                     std::uint64_t size) {
  const std::uint64_t start = add_saturating(outer.start, offset);
  const std::uint64_t end =
      size == 0 ? RANGE_OPEN : add_saturating(start, size);
  // Outer [100, 200), offset 50, size 80: [150, 230) is cut to [150, 200).
  return {std::min(start, outer.end), std::min(end, outer.end)};
}

byte_range range_beneath(const byte_range &shown, const byte_range &r) {
  // Must come first: a length of 0 would mean open-ended to sub_range.
  if (r.end <= r.start)
    return {shown.start, shown.start};
  return sub_range(shown, r.start, r.end == RANGE_OPEN ? 0 : r.end - r.start);
}

void storage_of(const struct stat &st, storage_object *object,
                byte_range *range) {
  *range = WHOLE_RANGE;
  if (!S_ISBLK(st.st_mode)) {
    *object = {object_kind::file, st.st_dev, st.st_ino};
    return;
  }
  *object = {object_kind::disk, st.st_rdev, 0};
  if (is_loop_device(st.st_rdev))
    return;
  dev_t disk;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  if (whole_disk_of(st.st_rdev, &disk, &start, &size) != 0) {
    // Keeps its own number and the whole range; same_object never matches it to a disk.
    object->kind = object_kind::unknown;
    return;
  }
  object->dev = disk;
  *range = sub_range(WHOLE_RANGE, start, size);
}
