/*
 * Compares storage objects and cuts half-open byte ranges, with sums that stop at RANGE_OPEN
 * instead of wrapping.
 */
#include "storage.h"

#include <algorithm>

namespace {

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > RANGE_OPEN - a ? RANGE_OPEN : a + b;
}

}  // namespace

bool same_object(const storage_object &a, const storage_object &b) {
  return a.kind == b.kind && a.dev == b.dev &&
         (a.kind == object_kind::disk || a.ino == b.ino);
}

bool ranges_overlap(const byte_range &a, const byte_range &b) {
  return a.start < a.end && b.start < b.end && a.start < b.end &&
         b.start < a.end;
}

byte_range sub_range(const byte_range &outer, std::uint64_t offset,
                     std::uint64_t size) {
  const std::uint64_t start = add_saturating(outer.start, offset);
  // Size 0 sets no limit, so {100, 200} with offset 30 and size 0 gives {130, 200}.
  const std::uint64_t end =
      size == 0 ? RANGE_OPEN : add_saturating(start, size);
  return {std::min(start, outer.end), std::min(end, outer.end)};
}
