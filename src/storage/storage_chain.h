// What a file or block device lies on, down to the bottom: a partition is
// its whole disk and a range of it, a loop device what it is attached to
// and the range it shows. Two names share bytes iff their chains meet: the
// same object, with ranges that overlap. Worked out from the one device
// alone, without a list of the machine's loop devices.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "storage_stack.h"

struct storage_chain {
  stack_member link[STACK_LOOPS_MAX + 1];  // the name's own object first
  std::size_t count;
};

enum class chain_problem {
  none,
  unjudged,  // *culprit: a loop device whose backing cannot be told
  unknown,   // *culprit: a block device whose disk or range is not told
  too_deep,  // more than STACK_LOOPS_MAX loop devices, one on the next
};

// The chain of the file or block device open at fd (st its fstat). A loop
// device is judged by its driver, through fd where fd is that device, else
// through its node (loop_judge_one).
chain_problem chain_down(int fd, const struct stat &st, storage_chain *out,
                         dev_t *culprit);

// True iff some link of a and some link of b are the same object with
// overlapping ranges.
bool chains_meet(const storage_chain &a, const storage_chain &b);
