// What a file or block device lies on, down to the bottom: a partition is
// its whole disk and a range of it, a loop device what it is attached to
// and the range it shows, a mapped device each range of what it lies on.
// Two names share bytes iff their chains meet: the same object, with
// ranges that overlap. Worked out from the one device alone, without a
// list of the machine's loop devices.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "refusal.h"
#include "storage_stack.h"

struct storage_chain {
  stack_member link[STACK_MEMBERS_MAX];  // the name's own object first
  std::size_t count;
};

enum class chain_problem {
  none,
  unjudged,   // *culprit: a loop device whose backing cannot be told, or a
              // mapped device how it lies on its devices
  unknown,    // *culprit: a block device whose disk or range is not told
  too_deep,   // more than STACK_MEMBERS_MAX links
  suspended,  // *culprit: a suspended device mapper device on the way down
};

// The chain of the file or block device open at fd (st its fstat). A loop
// device is judged by its driver, through fd where fd is that device, else
// through its node (loop_judge_one); a mapped device by its table
// (mapped_table_judge). With writes_only, only the links that a write to
// it can reach: what a snapshot reads from its origin is not.
chain_problem chain_down(int fd, const struct stat &st, bool writes_only,
                         storage_chain *out, dev_t *culprit);

// Fails where the block device open at fd (st its fstat) is a suspended
// device mapper device or lies on one, through which every read waits
// until it is resumed: why names it. Any other problem of its chain is
// left to the checks that need the chain. Returns 0, or -1.
int check_not_suspended(int fd, const struct stat &st, fs_refusal *why);

// True iff some link of a and some link of b meet (members_meet).
bool chains_meet(const storage_chain &a, const storage_chain &b);
