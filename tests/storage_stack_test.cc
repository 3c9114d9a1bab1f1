#include "storage_stack.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t MiB = 1 << 20;
const storage_object IMG{object_kind::file, makedev(254, 1), 12};
const storage_object OTHER_FILE{object_kind::file, makedev(254, 1), 13};
const storage_object DISK{object_kind::disk, makedev(8, 0), 0};

storage_object loop_disk(unsigned n) {
  return {object_kind::disk, makedev(LOOP_MAJOR_NUMBER, n), 0};
}

// One loop device of a crafted table: its number, and what it shows.
struct loop_row {
  unsigned n;
  loop_state state;
  storage_object backing;
  byte_range range;
};

loop_table make_table(std::initializer_list<loop_row> rows) {
  static loop_table t;
  t.count = 0;
  for (const loop_row &r : rows) {
    loop_entry &e = t.entry[t.count++];
    e = {};
    e.dev = makedev(LOOP_MAJOR_NUMBER, r.n);
    e.state = r.state;
    e.backing = r.backing;
    e.range = r.range;
  }
  return t;
}

// The loop numbers of a list of table indices, sorted.
std::vector<unsigned> numbers(const loop_table &t, const std::size_t *list,
                              std::size_t count, bool sort = true) {
  std::vector<unsigned> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(minor(t.entry[list[i]].dev));
  if (sort)
    std::sort(out.begin(), out.end());
  return out;
}

constexpr loop_state A = loop_state::attached;
constexpr loop_state D = loop_state::detached;

TEST(StorageStack, FindsWhatTheTargetLiesOnAndEveryOverlappingLoopOverIt) {
  const struct {
    const char *what;
    std::initializer_list<loop_row> rows;
    storage_object target;
    byte_range range;
    std::vector<unsigned> lower;  // in order, from the target down
    std::vector<unsigned> upper;
  } cases[] = {
      {"an image with no loop device over it",
       {{0, A, OTHER_FILE, WHOLE_RANGE}, {1, D, {}, {}}},
       IMG,
       WHOLE_RANGE,
       {},
       {}},
      {"an image under a loop device and a loop device over that",
       {{0, A, IMG, WHOLE_RANGE},
        {1, A, loop_disk(0), WHOLE_RANGE},
        {2, A, OTHER_FILE, WHOLE_RANGE}},
       IMG,
       WHOLE_RANGE,
       {},
       {0, 1}},
      {"a second loop device over the image of the target",
       {{0, A, IMG, WHOLE_RANGE}, {1, A, IMG, WHOLE_RANGE}},
       loop_disk(1),
       WHOLE_RANGE,
       {1},
       {0}},
      {"partitions of one image: only the overlapping range counts",
       {{0, A, IMG, {MiB, 2 * MiB}},           // the target
        {1, A, IMG, {2 * MiB, 3 * MiB}},       // the next partition
        {2, A, IMG, {MiB + 512, RANGE_OPEN}},  // overlaps from within
        {3, A, IMG, {0, MiB}}},                // ends where it begins
       loop_disk(0),
       WHOLE_RANGE,
       {0},
       {2}},
      {"a loop device over the upper one, inside or past what it shows",
       {{0, A, IMG, {MiB, 2 * MiB}},
        {1, A, IMG, {MiB + MiB / 2, 3 * MiB}},  // its first half MiB overlaps
        {2, A, loop_disk(1), {MiB / 4, MiB / 3}},
        {3, A, loop_disk(1), {MiB / 2 + 1, RANGE_OPEN}}},
       loop_disk(0),
       WHOLE_RANGE,
       {0},
       {1, 2}},
      {"a loop over a loop as the target, and one over its image",
       {{5, A, loop_disk(6), WHOLE_RANGE},
        {6, A, IMG, {MiB, RANGE_OPEN}},
        {7, A, IMG, WHOLE_RANGE},
        {8, A, loop_disk(6), WHOLE_RANGE}},
       loop_disk(5),
       WHOLE_RANGE,
       {5, 6},
       {7, 8}},
      {"a partition of a disk, and loop devices over the disk",
       {{0, A, DISK, {0, MiB / 2}}, {1, A, DISK, {MiB + MiB / 2, RANGE_OPEN}}},
       DISK,
       {MiB, 2 * MiB},
       {},
       {1}},
      {"a loop device whose partition is the target",
       {{0, A, IMG, WHOLE_RANGE},
        {1, A, loop_disk(0), {0, MiB}},
        {2, A, loop_disk(0), {4 * MiB, 5 * MiB}}},
       loop_disk(0),
       {3 * MiB, 6 * MiB},
       {0},
       {2}},
      {"a table with a cycle ends",
       {{8, A, loop_disk(9), WHOLE_RANGE}, {9, A, loop_disk(8), WHOLE_RANGE}},
       loop_disk(8),
       WHOLE_RANGE,
       {8, 9},
       {}},
  };
  for (const auto &c : cases) {
    const loop_table t = make_table(c.rows);
    storage_stack s;
    dev_t culprit = 0;
    ASSERT_EQ(find_storage_stack(t, c.target, c.range, &s, &culprit),
              stack_problem::none)
        << c.what;
    EXPECT_EQ(numbers(t, s.lower, s.lower_count, false), c.lower) << c.what;
    EXPECT_EQ(numbers(t, s.upper, s.upper_count), c.upper) << c.what;
  }
}

TEST(StorageStack, AnUnjudgedOrMissingLoopDeviceIsAProblem) {
  const struct {
    std::initializer_list<loop_row> rows;
    storage_object target;
    unsigned culprit;
  } cases[] = {
      // Anywhere in the table: it could lie on the target.
      {{{0, A, OTHER_FILE, WHOLE_RANGE}, {3, loop_state::unjudged, {}, {}}},
       IMG,
       3},
      // The loop device the target lies on is in no source.
      {{{0, A, loop_disk(4), WHOLE_RANGE}}, loop_disk(0), 4},
  };
  for (const auto &c : cases) {
    const loop_table t = make_table(c.rows);
    storage_stack s;
    dev_t culprit = 0;
    EXPECT_EQ(find_storage_stack(t, c.target, WHOLE_RANGE, &s, &culprit),
              stack_problem::unjudged);
    EXPECT_EQ(culprit, makedev(LOOP_MAJOR_NUMBER, c.culprit));
  }
}

TEST(StorageStack, MoreLoopDevicesThanAStackHoldsAreAProblem) {
  static loop_table t;
  t.count = 0;
  for (unsigned n = 0; n <= STACK_LOOPS_MAX; ++n) {
    loop_entry &e = t.entry[t.count++];
    e = {};
    e.dev = makedev(LOOP_MAJOR_NUMBER, n);
    e.state = A;
    e.backing = IMG;
    e.range = WHOLE_RANGE;
  }
  storage_stack s;
  dev_t culprit = 0;
  EXPECT_EQ(find_storage_stack(t, IMG, WHOLE_RANGE, &s, &culprit),
            stack_problem::too_many);
  --t.count;
  EXPECT_EQ(find_storage_stack(t, IMG, WHOLE_RANGE, &s, &culprit),
            stack_problem::none);
  EXPECT_EQ(s.upper_count, STACK_LOOPS_MAX);
}

TEST(StorageRange, WindowsAndOverlapsStopAtTheirEnds) {
  const struct {
    byte_range outer;
    std::uint64_t offset, size;
    byte_range window;
  } cases[] = {
      {WHOLE_RANGE, MiB, 0, {MiB, RANGE_OPEN}},
      {WHOLE_RANGE, MiB, MiB, {MiB, 2 * MiB}},
      {{MiB, 2 * MiB}, MiB / 2, 0, {MiB + MiB / 2, 2 * MiB}},
      {{MiB, 2 * MiB}, 3 * MiB, MiB, {2 * MiB, 2 * MiB}},  // past the end
      {WHOLE_RANGE, RANGE_OPEN - 1, 10, {RANGE_OPEN - 1, RANGE_OPEN}},
  };
  for (const auto &c : cases) {
    const byte_range w = sub_range(c.outer, c.offset, c.size);
    EXPECT_EQ(w.start, c.window.start);
    EXPECT_EQ(w.end, c.window.end);
  }
  EXPECT_TRUE(ranges_overlap({0, 2}, {1, 3}));
  EXPECT_FALSE(ranges_overlap({0, 2}, {2, 3}));
  EXPECT_FALSE(ranges_overlap({5, 5}, WHOLE_RANGE));
}

}  // namespace
