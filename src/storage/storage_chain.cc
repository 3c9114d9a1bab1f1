/*
 * Works out what one open file or block device lies on: its own object becomes the first link, and
 * walk_down extends the chain from there. The walk asks back through two callbacks: judge_loop
 * fills a scratch entry local to one chain_down call, while judge_mapped answers from a table that
 * outlives it. check_not_suspended builds a chain only for its verdict; chains_meet compares two
 * built earlier.
 */
#include "storage_chain.h"

#include "loop_table.h"
#include "mapped_table.h"
#include "whole_disk.h"

namespace {

// Every mapped device a chain has met, judged once a run.
mapped_table judged;

// A loop device judged alone, through the name's own descriptor where it
// is that device.
struct judging_alone {
  int fd;
  const struct stat *st;
  // Mutable because the context arrives as const; each loop device judged overwrites the last, so
  // a returned pointer describes its device only until the next call.
  mutable loop_entry entry;
};

const loop_entry *judge_loop(dev_t dev, const void *context) {
  const judging_alone &j = *static_cast<const judging_alone *>(context);
  const bool own = S_ISBLK(j.st->st_mode) && j.st->st_rdev == dev;
  // For a regular file on a loop device, fd is the file's and cannot query the loop driver, hence
  // -1.
  loop_judge_one(dev, own ? j.fd : -1, &j.entry);
  return &j.entry;
}

// A table too full to judge another device leaves it unjudged.
const mapped_entry UNJUDGED{0, mapped_state::unjudged, 0, 0, false};

const mapped_entry *judge_mapped(dev_t dev, const void *,
                                 const mapped_table **table) {
  *table = &judged;
  bool full = false;
  const mapped_entry *e = mapped_table_judge(judged, dev, &full);
  return full ? &UNJUDGED : e;
}

}  // namespace

chain_problem chain_down(int fd, const struct stat &st, bool writes_only,
                         storage_chain *out, dev_t *culprit) {
  out->count = 1;
  out->link[0] = {};
  storage_of(st, &out->link[0].object, &out->link[0].range);
  if (out->link[0].object.kind == object_kind::unknown) {
    *culprit = st.st_rdev;
    return chain_problem::unknown;
  }
  const judging_alone j{fd, &st, {}};
  const stack_lookup lookup{judge_loop, judge_mapped, &j};
  const stack_problem p = walk_down(out->link, STACK_MEMBERS_MAX, &out->count,
                                    0, lookup, writes_only, culprit);
  switch (p) {
  case stack_problem::none:
    return chain_problem::none;
  case stack_problem::unjudged:
    return chain_problem::unjudged;
  case stack_problem::suspended:
    return chain_problem::suspended;
  case stack_problem::too_many:
    break;
  }
  return chain_problem::too_deep;
}

int check_not_suspended(int fd, const struct stat &st, fs_refusal *why) {
  if (!S_ISBLK(st.st_mode))
    return 0;
  storage_chain chain;
  dev_t culprit = 0;
  if (chain_down(fd, st, false, &chain, &culprit) != chain_problem::suspended)
    return 0;
  char name[DISK_NAME_MAX + 16];
  find_device_node(culprit, name, sizeof name);
  set_refusal(why, refusal::mapped_suspended, name);
  return -1;
}

bool chains_meet(const storage_chain &a, const storage_chain &b) {
  // One meeting pair is enough, at whatever depths: chains of 3 and 2 links take at most 6 tests.
  for (std::size_t i = 0; i < a.count; ++i)
    for (std::size_t j = 0; j < b.count; ++j)
      if (members_meet(a.link[i], b.link[j]))
        return true;
  return false;
}
