// Everything that shares a target's storage, worked out from a table of
// the loop devices: down through what the target lies on, and up through
// every loop device over any of that whose bytes overlap the target's.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "loop_table.h"
#include "storage.h"

// Most loop devices a stack holds in each direction; more is refused.
constexpr std::size_t STACK_LOOPS_MAX = 16;
constexpr std::size_t STACK_MEMBERS_MAX = 2 * STACK_LOOPS_MAX + 1;

// A file or whole disk of the stack, and the target's bytes in it.
struct stack_member {
  storage_object object;
  byte_range range;
};

struct storage_stack {
  // The loop devices the target lies on, from the target down: the first
  // is the target itself, or the whole disk of a partition target, when
  // that is a loop device. Each lies on the next.
  std::size_t lower[STACK_LOOPS_MAX];
  std::size_t lower_count;
  // Every other loop device over the target or anything it lies on, with
  // a range that overlaps the target's bytes there, followed transitively.
  std::size_t upper[STACK_LOOPS_MAX];
  std::size_t upper_count;
  // Every object of the stack with the target's bytes in it: the target's
  // own first, then what each lower loop device lies on, then each upper
  // loop device.
  stack_member member[STACK_MEMBERS_MAX];
  std::size_t member_count;
};

enum class stack_problem {
  none,
  unjudged,  // *culprit: a loop device the table could not judge
  too_many,  // more than STACK_LOOPS_MAX in one direction
};

// Where follow_down finds the entry of loop device dev: nullptr where it
// has none.
using loop_lookup = const loop_entry *(*)(dev_t dev, const void *context);

// Extends the chain links[0, *count) down from its last link, while that
// is a loop device, by what each lies on as lookup gives its entry: the
// range of it beneath the link's. Stops at a detached device, and at an
// object already in the chain (a table could hold a cycle the kernel
// never would). Fails with unjudged (*culprit) for a device whose entry is
// missing or unjudged, and too_many past max links.
stack_problem follow_down(stack_member *links, std::size_t max,
                          std::size_t *count, loop_lookup lookup,
                          const void *context, dev_t *culprit);

// Finds the stack of target (range: the bytes of target it uses), where
// table holds the target's own entry when it is a loop device. Entries are
// table indices. Any unjudged loop device is a problem: it could lie on
// the target.
stack_problem find_storage_stack(const loop_table &table,
                                 const storage_object &target,
                                 const byte_range &range, storage_stack *out,
                                 dev_t *culprit);
