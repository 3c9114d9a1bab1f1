#include "storage_chain.h"

#include "loop_table.h"

namespace {

// A loop device judged alone, through the name's own descriptor where it
// is that device.
struct judging_alone {
  int fd;
  const struct stat *st;
  mutable loop_entry entry;
};

const loop_entry *judge_alone(dev_t dev, const void *context) {
  const judging_alone &j = *static_cast<const judging_alone *>(context);
  const bool own = S_ISBLK(j.st->st_mode) && j.st->st_rdev == dev;
  loop_judge_one(dev, own ? j.fd : -1, &j.entry);
  return &j.entry;
}

}  // namespace

chain_problem chain_down(int fd, const struct stat &st, storage_chain *out,
                         dev_t *culprit) {
  out->count = 1;
  storage_of(st, &out->link[0].object, &out->link[0].range);
  if (out->link[0].object.kind == object_kind::unknown) {
    *culprit = st.st_rdev;
    return chain_problem::unknown;
  }
  const judging_alone j{fd, &st, {}};
  const stack_problem p = follow_down(out->link, STACK_LOOPS_MAX + 1,
                                      &out->count, judge_alone, &j, culprit);
  return p == stack_problem::none       ? chain_problem::none
         : p == stack_problem::unjudged ? chain_problem::unjudged
                                        : chain_problem::too_deep;
}

bool chains_meet(const storage_chain &a, const storage_chain &b) {
  for (std::size_t i = 0; i < a.count; ++i)
    for (std::size_t j = 0; j < b.count; ++j)
      if (same_object(a.link[i].object, b.link[j].object) &&
          ranges_overlap(a.link[i].range, b.link[j].range))
        return true;
  return false;
}
