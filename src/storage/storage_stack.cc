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

}  // namespace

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
  // Down: while the lowest member is a loop device, what it lies on.
  while (is_loop_disk(members[count - 1].object)) {
    const stack_member &m = members[count - 1];
    const loop_entry *e = loop_table_find(table, m.object.dev);
    if (e == nullptr) {
      *culprit = m.object.dev;
      return stack_problem::unjudged;
    }
    const auto i = static_cast<std::size_t>(e - table.entry);
    // A detached device lies on nothing; the kernel allows no cycle, but a
    // table could hold one.
    if (e->state != loop_state::attached ||
        listed(out->lower, out->lower_count, i))
      break;
    if (out->lower_count == STACK_LOOPS_MAX)
      return stack_problem::too_many;
    out->lower[out->lower_count++] = i;
    members[count] = {e->backing, range_beneath(e->range, m.range)};
    ++count;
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
