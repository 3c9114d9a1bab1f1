// Everything that shares a target's storage, worked out from a table of
// the loop devices and one of the mapped devices (device mapper, md):
// down through what the target lies on, and up through every loop or
// mapped device over any of that whose bytes overlap the target's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "loop_table.h"
#include "mapped_table.h"
#include "storage.h"

// Most loop devices a stack holds in each direction, and most members in
// all; more is refused.
constexpr std::size_t STACK_LOOPS_MAX = 16;
constexpr std::size_t STACK_MEMBERS_MAX = 64;

// How a member was reached.
enum class member_via : unsigned char {
  target,       // the target's own storage
  loop,         // what a loop device of the stack lies on
  mapped,       // a device that a mapped device of the stack lies on, and
                // which that device claims
  loop_over,    // a loop device over a member
  mapped_over,  // a mapped device over a member, whose writes reach it
};

// A file or whole disk of the stack, and the target's bytes in it.
struct stack_member {
  storage_object object;
  byte_range range;
  std::uint64_t pool_id = 0;  // where not 0, the range holds only blocks
                              // of that thin device (map_segment) of the
                              // thin pool `pool`, here or beneath it
  member_via via = member_via::target;
  dev_t device = 0;  // for mapped and mapped_over: the block device as the
                     // mapping names it (a partition itself)
  dev_t pool = 0;
};

struct storage_stack {
  // The loop devices the target lies on, from the target down: the first
  // is the target itself, or the whole disk of a partition target, when
  // that is a loop device. Each lies on the next, or on a member reached
  // through a mapped device.
  std::size_t lower[STACK_LOOPS_MAX];
  std::size_t lower_count;
  // Every other loop device over the target or anything it lies on, with
  // a range that overlaps the target's bytes there, followed transitively.
  std::size_t upper[STACK_LOOPS_MAX];
  std::size_t upper_count;
  // Every object of the stack with the target's bytes in it: the target's
  // own first, then what it lies on, down, then what lies over any of it.
  stack_member member[STACK_MEMBERS_MAX];
  std::size_t member_count;
};

enum class stack_problem {
  none,
  unjudged,   // *culprit: a loop or mapped device that could not be judged
  too_many,   // more than STACK_LOOPS_MAX in one direction, or members
  suspended,  // *culprit: a device mapper device of the way down, suspended
};

// Where a walk finds what a device lies on: a loop device's entry
// (nullptr where it has none), a mapped device's entry and the table of
// its segments (nullptr where the device lies on nothing).
struct stack_lookup {
  const loop_entry *(*loop)(dev_t dev, const void *context);
  const mapped_entry *(*mapped)(dev_t dev, const void *context,
                                const mapped_table **table);
  const void *context;
};

// Walks down from every link of links[from, *count), adding what each lies
// on (each link added walked in turn): a loop device's backing, the range
// of it beneath the link's; a mapped device's segments that overlap the
// link's range, with writes_only those alone that a write can reach. A
// link already there (the same object and range) is not added again, so
// a table with a cycle ends. Fails with unjudged (*culprit) for a device
// whose entry is missing or unjudged, suspended for a suspended one, and
// too_many past max links.
stack_problem walk_down(stack_member *links, std::size_t max,
                        std::size_t *count, std::size_t from,
                        const stack_lookup &lookup, bool writes_only,
                        dev_t *culprit);

// True iff members a and b share a byte: the same object, ranges that
// overlap, and not the blocks of two thin devices of one pool.
bool members_meet(const stack_member &a, const stack_member &b);

// Finds the stack of target (range: the bytes of target it uses), where
// loops holds the target's own entry when it is a loop device. Entries are
// loops' indices. Any unjudged loop device is a problem, since it could
// lie on the target, as is a mapped device that cannot be judged and lies
// on a member, and one that lies on a device whose storage is not told.
stack_problem find_storage_stack(const loop_table &loops,
                                 const mapped_table &maps,
                                 const storage_object &target,
                                 const byte_range &range, storage_stack *out,
                                 dev_t *culprit);
