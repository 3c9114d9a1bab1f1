#include "storage_chain.h"

#include "loop_table.h"

chain_problem chain_down(int fd, const struct stat &st, storage_chain *out,
                         dev_t *culprit) {
  out->count = 1;
  storage_of(st, &out->link[0].object, &out->link[0].range);
  if (out->link[0].object.kind == object_kind::unknown) {
    *culprit = st.st_rdev;
    return chain_problem::unknown;
  }
  while (is_loop_disk(out->link[out->count - 1].object)) {
    const stack_member &m = out->link[out->count - 1];
    const bool own = S_ISBLK(st.st_mode) && st.st_rdev == m.object.dev;
    loop_entry e;
    loop_judge_one(m.object.dev, own ? fd : -1, &e);
    if (e.state == loop_state::detached)
      break;
    if (e.state == loop_state::unjudged) {
      *culprit = m.object.dev;
      return chain_problem::unjudged;
    }
    if (out->count == STACK_LOOPS_MAX + 1)
      return chain_problem::too_deep;
    out->link[out->count++] = {e.backing, range_beneath(e.range, m.range)};
  }
  return chain_problem::none;
}

bool chains_meet(const storage_chain &a, const storage_chain &b) {
  for (std::size_t i = 0; i < a.count; ++i)
    for (std::size_t j = 0; j < b.count; ++j)
      if (same_object(a.link[i].object, b.link[j].object) &&
          ranges_overlap(a.link[i].range, b.link[j].range))
        return true;
  return false;
}
