#include "storage_chain.h"
#include "storage_stack.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <initializer_list>
#include <string>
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

// A machine without mapped devices.
const mapped_table NO_MAPS{};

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
    ASSERT_EQ(find_storage_stack(t, NO_MAPS, c.target, c.range, &s, &culprit),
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
    EXPECT_EQ(
        find_storage_stack(t, NO_MAPS, c.target, WHOLE_RANGE, &s, &culprit),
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
  EXPECT_EQ(find_storage_stack(t, NO_MAPS, IMG, WHOLE_RANGE, &s, &culprit),
            stack_problem::too_many);
  --t.count;
  EXPECT_EQ(find_storage_stack(t, NO_MAPS, IMG, WHOLE_RANGE, &s, &culprit),
            stack_problem::none);
  EXPECT_EQ(s.upper_count, STACK_LOOPS_MAX);
}

// One mapped device of a crafted table and its segments: lower is a loop
// device's number or a disk's (DM_MAJOR), upper and lower in MiB.
constexpr unsigned DM_MAJOR = 253;
struct segment_row {
  storage_object lower;
  std::uint64_t upper_start, upper_end, lower_start;
  bool linear = true;
  bool reaches = true;
  std::uint64_t pool_id = 0;
};
struct mapped_row {
  unsigned n;  // dm-n
  mapped_state state;
  std::vector<segment_row> segments;
};

storage_object dm(unsigned n) {
  return {object_kind::disk, makedev(DM_MAJOR, n), 0};
}

const mapped_table &make_maps(const std::vector<mapped_row> &rows) {
  static mapped_table t;
  mapped_table_clear(t);
  for (const mapped_row &r : rows) {
    mapped_entry &e = t.entry[t.count++];
    e = {makedev(DM_MAJOR, r.n), r.state, t.segment_count, r.segments.size(),
         false};
    for (const segment_row &g : r.segments) {
      const std::uint64_t size = (g.upper_end - g.upper_start) * MiB;
      t.segment[t.segment_count++] = {
          g.lower.dev,
          g.lower,
          {g.upper_start * MiB, g.upper_end * MiB},
          g.linear ? byte_range{g.lower_start * MiB, g.lower_start * MiB + size}
                   : WHOLE_RANGE,
          g.linear,
          g.reaches,
          g.pool_id};
    }
  }
  return t;
}

// The members of a stack, as "via:device" words, sorted.
std::vector<std::string> members_of(const storage_stack &s) {
  static const char *const VIA[] = {"target", "loop", "mapped", "loop_over",
                                    "mapped_over"};
  std::vector<std::string> out;
  for (std::size_t i = 1; i < s.member_count; ++i) {
    const stack_member &m = s.member[i];
    const bool disk = m.object.kind == object_kind::disk;
    out.push_back(std::string(VIA[static_cast<int>(m.via)]) + ":" +
                  (!disk                             ? "file"
                   : is_loop_device(m.object.dev)    ? "loop"
                   : major(m.object.dev) == DM_MAJOR ? "dm"
                                                     : "disk") +
                  (disk ? std::to_string(minor(m.object.dev)) : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StorageStack, MappedDevicesAreFollowedDownAndUpWhereTheirWritesReach) {
  const storage_object PV = loop_disk(0);
  // An LVM volume group on loop0 (over IMG): lv (dm0) at 1 MiB, another
  // volume (dm1) at 9 MiB; an origin dm2 over its -real dm3 (at 20 MiB),
  // a snapshot dm4 of it with its cow dm5 (at 30 MiB); a thin pool dm8
  // over tmeta dm6 and tdata dm7 (at 40 and 41 MiB), its visible volume
  // dm9, thin volumes dm10 (id 1) and dm11 (id 2).
  const std::vector<mapped_row> lvm = {
      {0, mapped_state::mapped, {{PV, 0, 8, 1}}},
      {1, mapped_state::mapped, {{PV, 0, 8, 9}}},
      {2, mapped_state::mapped, {{dm(3), 0, 8, 0}}},
      {3, mapped_state::mapped, {{PV, 0, 8, 20}}},
      {4,
       mapped_state::mapped,
       {{dm(3), 0, 8, 0, true, false}, {dm(5), 0, 8, 0, false}}},
      {5, mapped_state::mapped, {{PV, 0, 4, 30}}},
      {6, mapped_state::mapped, {{PV, 0, 1, 40}}},
      {7, mapped_state::mapped, {{PV, 0, 8, 41}}},
      {8,
       mapped_state::mapped,
       {{dm(6), 0, 8, 0, false}, {dm(7), 0, 8, 0, false}}},
      {9, mapped_state::mapped, {{dm(8), 0, 8, 0}}},
      {10, mapped_state::mapped, {{dm(8), 0, 8, 0, false, true, 2}}},
      {11, mapped_state::mapped, {{dm(8), 0, 8, 0, false, true, 3}}},
  };
  const struct {
    const char *what;
    std::vector<mapped_row> maps;
    storage_object target;
    std::vector<std::string> members;
  } cases[] = {
      {"a volume: its PV and the image beneath, and no other volume",
       lvm,
       dm(0),
       {"loop:file", "mapped:loop0"}},
      {"a second mapping over the same bytes of the PV lies over it",
       {{0, mapped_state::mapped, {{PV, 0, 8, 1}}},
        {12, mapped_state::mapped, {{PV, 0, 2, 8}}},
        {13, mapped_state::mapped, {{PV, 0, 1, 9}}}},
       dm(0),
       {"loop:file", "mapped:loop0", "mapped_over:dm12"}},
      {"an origin: its -real, not the snapshot that only reads it",
       lvm,
       dm(2),
       {"loop:file", "mapped:dm3", "mapped:loop0"}},
      {"a snapshot: the origin writes what it reads, its cow too",
       lvm,
       dm(4),
       {"loop:file", "loop:file", "mapped:dm3", "mapped:dm5", "mapped:loop0",
        "mapped:loop0", "mapped_over:dm2"}},
      {"a thin volume: its pool and what that lies on, the pool's visible "
       "volume, and no sibling",
       lvm,
       dm(10),
       {"loop:file", "loop:file", "mapped:dm6", "mapped:dm7", "mapped:dm8",
        "mapped:loop0", "mapped:loop0", "mapped_over:dm9"}},
      {"a PV: every volume lies over it, a snapshot by its cow, and loop2 "
       "over its image",
       lvm,
       PV,
       {"loop:file", "loop_over:loop2", "mapped_over:dm0", "mapped_over:dm1",
        "mapped_over:dm10", "mapped_over:dm11", "mapped_over:dm2",
        "mapped_over:dm3", "mapped_over:dm4", "mapped_over:dm5",
        "mapped_over:dm6", "mapped_over:dm7", "mapped_over:dm8",
        "mapped_over:dm9"}},
      {"md raid1 over loop0 and loop2: both mirrors, beneath",
       {{20, mapped_state::mapped, {{PV, 0, 16, 1}, {loop_disk(2), 0, 16, 1}}}},
       dm(20),
       {"loop:file", "loop:file", "mapped:loop0", "mapped:loop2"}},
      {"a mapped device that cannot be judged, on nothing of the stack",
       {{0, mapped_state::mapped, {{PV, 0, 8, 1}}},
        {30, mapped_state::unjudged, {{DISK, 0, 8, 0, false}}}},
       dm(0),
       {"loop:file", "mapped:loop0"}},
  };
  const loop_table loops = make_table({{0, A, IMG, WHOLE_RANGE},
                                       {2, A, IMG, {64 * MiB, 128 * MiB}},
                                       {3, A, dm(1), WHOLE_RANGE}});
  for (const auto &c : cases) {
    storage_stack s;
    dev_t culprit = 0;
    ASSERT_EQ(find_storage_stack(loops, make_maps(c.maps), c.target,
                                 WHOLE_RANGE, &s, &culprit),
              stack_problem::none)
        << c.what;
    // loop3 lies on the other volume: over the stack only where dm1 is.
    std::vector<std::string> want = c.members;
    if (std::find(want.begin(), want.end(), "mapped_over:dm1") != want.end())
      want.push_back("loop_over:loop3");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(members_of(s), want) << c.what;
  }
}

TEST(StorageStack, TheTargetsBytesAreCarriedThroughEachMapping) {
  // dm0 shows 4 MiB of loop0 from 1 MiB, then 4 MiB from 10 MiB; a
  // partition of it from 5 MiB lies on loop0 from 11 MiB alone.
  const mapped_table &maps =
      make_maps({{0,
                  mapped_state::mapped,
                  {{loop_disk(0), 0, 4, 1}, {loop_disk(0), 4, 8, 10}}}});
  const loop_table loops = make_table({{0, A, IMG, {2 * MiB, RANGE_OPEN}}});
  storage_stack s;
  dev_t culprit = 0;
  ASSERT_EQ(
      find_storage_stack(loops, maps, dm(0), {5 * MiB, 6 * MiB}, &s, &culprit),
      stack_problem::none);
  ASSERT_EQ(s.member_count, 3U);
  EXPECT_EQ(s.member[1].range.start, 11 * MiB);
  EXPECT_EQ(s.member[1].range.end, 12 * MiB);
  EXPECT_EQ(s.member[2].range.start, 13 * MiB);  // in IMG, past 2 MiB
  EXPECT_EQ(s.member[2].range.end, 14 * MiB);
}

TEST(StorageStack, AMappedDeviceThatCannotBeJudgedIsAProblemWhereItTouches) {
  const struct {
    std::vector<mapped_row> maps;
    storage_object target;
    unsigned culprit;
  } cases[] = {
      // The target itself.
      {{{0, mapped_state::unjudged, {{loop_disk(0), 0, 8, 0, false}}}},
       dm(0),
       0},
      // One that lies on a member of the stack.
      {{{0, mapped_state::mapped, {{loop_disk(0), 0, 8, 0}}},
        {5, mapped_state::unjudged, {{loop_disk(0), 0, 8, 0, false}}}},
       dm(0),
       5},
      // One on a device whose storage is not told, anywhere.
      {{{0, mapped_state::mapped, {{loop_disk(0), 0, 8, 0}}},
        {6,
         mapped_state::unjudged,
         {{{object_kind::unknown, makedev(8, 1), 0}, 0, 8, 0, false}}}},
       dm(0),
       6},
  };
  const loop_table loops = make_table({{0, A, IMG, WHOLE_RANGE}});
  for (const auto &c : cases) {
    storage_stack s;
    dev_t culprit = 0;
    EXPECT_EQ(find_storage_stack(loops, make_maps(c.maps), c.target,
                                 WHOLE_RANGE, &s, &culprit),
              stack_problem::unjudged);
    EXPECT_EQ(culprit, makedev(DM_MAJOR, c.culprit));
  }
}

const loop_entry *no_loop(dev_t, const void *) {
  return nullptr;
}

const mapped_entry *mapped_of(dev_t dev, const void *context,
                              const mapped_table **table) {
  *table = static_cast<const mapped_table *>(context);
  return mapped_table_find(**table, dev);
}

TEST(StorageStack, AStreamMeetsTheTargetOnlyWhereItsWritesReach) {
  // An origin dm2 over its -real dm3, a snapshot dm4 reading dm3 and
  // writing its cow dm5, all on the disk DISK; dm6 over the last MiB of
  // dm3's bytes there, dm7 over the two between dm3's and dm5's; a thin
  // pool dm10 over its metadata dm8 and data dm9, and two thin devices of
  // it, dm11 and dm12.
  const mapped_table &maps = make_maps(
      {{2, mapped_state::mapped, {{dm(3), 0, 8, 0}}},
       {3, mapped_state::mapped, {{DISK, 0, 8, 20}}},
       {4,
        mapped_state::mapped,
        {{dm(3), 0, 8, 0, true, false}, {dm(5), 0, 8, 0, false}}},
       {5, mapped_state::mapped, {{DISK, 0, 4, 30}}},
       {6, mapped_state::mapped, {{DISK, 0, 1, 27}}},
       {7, mapped_state::mapped, {{DISK, 0, 2, 28}}},
       {8, mapped_state::mapped, {{DISK, 0, 1, 40}}},
       {9, mapped_state::mapped, {{DISK, 0, 8, 41}}},
       {10,
        mapped_state::mapped,
        {{dm(8), 0, 8, 0, false}, {dm(9), 0, 8, 0, false}}},
       {11, mapped_state::mapped, {{dm(10), 0, 8, 0, false, true, 2}}},
       {12, mapped_state::mapped, {{dm(10), 0, 8, 0, false, true, 3}}}});
  const stack_lookup lookup{no_loop, mapped_of, &maps};
  const auto chain = [&](unsigned n, bool writes_only) {
    storage_chain c{};
    c.link[0] = {dm(n), WHOLE_RANGE};
    c.count = 1;
    dev_t culprit = 0;
    EXPECT_EQ(walk_down(c.link, STACK_MEMBERS_MAX, &c.count, 0, lookup,
                        writes_only, &culprit),
              stack_problem::none);
    return c;
  };
  const struct {
    unsigned target, stream;
    bool meet;
  } cases[] = {
      {2, 4, false},  // the snapshot writes only its cow
      {4, 2, true},   // the origin writes what the snapshot reads
      {4, 3, true},   // and so does its -real beneath
      {2, 6, true},   // another mapping of the same bytes of the disk
      {4, 6, true},    {2, 7, false},  // a mapping of other bytes
      {4, 7, false},   {5, 4, true},
      {11, 12, false},  // a thin sibling writes only its own blocks
      {11, 9, true},    // the pool's data device, anywhere
      {11, 10, true},   // the pool itself
  };
  for (const auto &c : cases)
    EXPECT_EQ(chains_meet(chain(c.target, false), chain(c.stream, true)),
              c.meet)
        << "dm" << c.target << ", stream on dm" << c.stream;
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
