#include "storage_stack.h"

#include <algorithm>

namespace {

bool listed(const std::size_t *list, std::size_t count, std::size_t i) {
  return std::find(list, list + count, i) != list + count;
}

// Range r of what a loop device lies on, as bytes of the device itself,
// where it shows shown of it; r overlaps shown.
byte_range above(const byte_range &shown, const byte_range &r) {
  const std::uint64_t start = std::max(r.start, shown.start) - shown.start;
  const std::uint64_t end = std::min(r.end, shown.end);
  return {start, end == RANGE_OPEN ? RANGE_OPEN : end - shown.start};
}

const loop_entry *find_in_table(dev_t dev, const void *table) {
  return loop_table_find(*static_cast<const loop_table *>(table), dev);
}

bool in_chain(const stack_member *links, std::size_t count,
              const storage_object &o) {
  for (std::size_t i = 0; i < count; ++i)
    if (same_object(links[i].object, o))
      return true;
  return false;
}

}  // namespace

stack_problem follow_down(stack_member *links, std::size_t max,
                          std::size_t *count, loop_lookup lookup,
                          const void *context, dev_t *culprit) {
  while (is_loop_disk(links[*count - 1].object)) {
    const stack_member &m = links[*count - 1];
    const loop_entry *e = lookup(m.object.dev, context);
    if (e == nullptr || e->state == loop_state::unjudged) {
      *culprit = m.object.dev;
      return stack_problem::unjudged;
    }
    if (e->state == loop_state::detached || in_chain(links, *count, e->backing))
      break;
    if (*count == max)
      return stack_problem::too_many;
    links[(*count)++] = {e->backing, range_beneath(e->range, m.range)};
  }
  return stack_problem::none;
}

stack_problem find_storage_stack(const loop_table &table,
                                 const storage_object &target,
                                 const byte_range &range, storage_stack *out,
                                 dev_t *culprit) {
  out->lower_count = 0;
  out->upper_count = 0;
  out->member_count = 0;
  for (std::size_t i = 0; i < table.count; ++i)
    if (table.entry[i].state == loop_state::unjudged) {
      *culprit = table.entry[i].dev;
      return stack_problem::unjudged;
    }

  stack_member *members = out->member;
  std::size_t &count = out->member_count;
  members[count++] = {target, range};
  // Down: what each loop device lies on, from the target.
  if (const stack_problem p = follow_down(members, STACK_LOOPS_MAX + 1, &count,
                                          find_in_table, &table, culprit);
      p != stack_problem::none)
    return p;
  for (std::size_t k = 0; k < count; ++k) {
    const loop_entry *e = is_loop_disk(members[k].object)
                              ? loop_table_find(table, members[k].object.dev)
                              : nullptr;
    if (e == nullptr || e->state != loop_state::attached)
      continue;
    if (out->lower_count == STACK_LOOPS_MAX)
      return stack_problem::too_many;
    out->lower[out->lower_count++] = static_cast<std::size_t>(e - table.entry);
  }
  // Up: every loop device over a member whose bytes overlap the member's,
  // each a member in turn.
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t i = 0; i < table.count; ++i) {
      const loop_entry &e = table.entry[i];
      if (e.state != loop_state::attached ||
          (target.kind == object_kind::disk && e.dev == target.dev) ||
          listed(out->lower, out->lower_count, i) ||
          listed(out->upper, out->upper_count, i) ||
          !same_object(e.backing, members[k].object) ||
          !ranges_overlap(e.range, members[k].range))
        continue;
      if (out->upper_count == STACK_LOOPS_MAX || count == STACK_MEMBERS_MAX)
        return stack_problem::too_many;
      out->upper[out->upper_count++] = i;
      members[count++] = {{object_kind::disk, e.dev, 0},
                          above(e.range, members[k].range)};
    }
  }
  return stack_problem::none;
}
