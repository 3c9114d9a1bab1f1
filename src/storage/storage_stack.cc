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

// Where a linear piece shows bytes `from` as bytes `to` (both as long),
// the part of `from` that r overlaps, as bytes of `to`.
byte_range carried(const byte_range &from, const byte_range &to,
                   const byte_range &r) {
  const std::uint64_t start = std::max(r.start, from.start) - from.start;
  const std::uint64_t end = std::min(r.end, from.end) - from.start;
  return sub_range(to, start, end - start);
}

// The bytes of segment s's device beneath range r of the mapped device.
bool segment_down(const map_segment &s, const byte_range &r, byte_range *out) {
  if (!ranges_overlap(r, s.upper))
    return false;
  *out = s.linear ? carried(s.upper, s.lower_range, r) : s.lower_range;
  return true;
}

// True iff the blocks of thin device a_id of pool a are never those of
// b_id of pool b: two devices of one pool, each writing only its own.
bool other_thin(dev_t a, std::uint64_t a_id, dev_t b, std::uint64_t b_id) {
  return a_id != 0 && b_id != 0 && a == b && a_id != b_id;
}

// The bytes of the mapped device over member m through segment s.
bool segment_up(const map_segment &s, const stack_member &m, byte_range *out) {
  if (!ranges_overlap(m.range, s.lower_range) ||
      other_thin(m.pool, m.pool_id, s.lower.dev, s.pool_id))
    return false;
  *out = s.linear ? carried(s.lower_range, s.upper, m.range) : s.upper;
  return true;
}

bool in_chain(const stack_member *links, std::size_t count,
              const stack_member &l) {
  for (std::size_t i = 0; i < count; ++i)
    if (same_object(links[i].object, l.object) &&
        links[i].range.start == l.range.start &&
        links[i].range.end == l.range.end && links[i].pool_id == l.pool_id &&
        links[i].pool == l.pool)
      return true;
  return false;
}

// True iff o is a member reached otherwise than as a mapped device over
// one: a device of the stack beneath the target is never one over it.
bool member_beneath(const stack_member *links, std::size_t count,
                    const storage_object &o) {
  for (std::size_t i = 0; i < count; ++i)
    if (same_object(links[i].object, o) &&
        links[i].via != member_via::mapped_over)
      return true;
  return false;
}

// Adds l unless it is there already. Returns false when there is no room.
bool add_link(stack_member *links, std::size_t max, std::size_t *count,
              const stack_member &l) {
  if (in_chain(links, *count, l))
    return true;
  if (*count == max)
    return false;
  links[(*count)++] = l;
  return true;
}

struct tables {
  const loop_table *loops;
  const mapped_table *maps;
};

const loop_entry *loop_in_table(dev_t dev, const void *context) {
  const tables &t = *static_cast<const tables *>(context);
  return loop_table_find(*t.loops, dev);
}

const mapped_entry *mapped_in_table(dev_t dev, const void *context,
                                    const mapped_table **table) {
  const tables &t = *static_cast<const tables *>(context);
  *table = t.maps;
  return mapped_table_find(*t.maps, dev);
}

}  // namespace

bool members_meet(const stack_member &a, const stack_member &b) {
  return same_object(a.object, b.object) && ranges_overlap(a.range, b.range) &&
         !other_thin(a.pool, a.pool_id, b.pool, b.pool_id);
}

stack_problem walk_down(stack_member *links, std::size_t max,
                        std::size_t *count, std::size_t from,
                        const stack_lookup &lookup, bool writes_only,
                        dev_t *culprit) {
  for (std::size_t k = from; k < *count; ++k) {
    const stack_member m = links[k];
    if (m.object.kind != object_kind::disk)
      continue;
    const dev_t dev = m.object.dev;
    if (is_loop_device(dev)) {
      const loop_entry *e = lookup.loop(dev, lookup.context);
      if (e == nullptr || e->state == loop_state::unjudged) {
        *culprit = dev;
        return stack_problem::unjudged;
      }
      if (e->state == loop_state::detached)
        continue;
      stack_member l{e->backing, range_beneath(e->range, m.range),
                     m.pool_id,  member_via::loop,
                     0,          m.pool};
      if (!add_link(links, max, count, l))
        return stack_problem::too_many;
      continue;
    }
    const mapped_table *table = nullptr;
    const mapped_entry *e = lookup.mapped(dev, lookup.context, &table);
    if (e == nullptr)
      continue;
    if (e->suspended || e->state == mapped_state::unjudged) {
      *culprit = dev;
      return e->suspended ? stack_problem::suspended : stack_problem::unjudged;
    }
    for (std::size_t i = e->first; i < e->first + e->count; ++i) {
      const map_segment &s = table->segment[i];
      // A thin device's blocks of its pool stay its own all the way down.
      stack_member l{s.lower,     {},    m.pool_id, member_via::mapped,
                     s.lower_dev, m.pool};
      if (s.pool_id != 0) {
        l.pool_id = s.pool_id;
        l.pool = s.lower.dev;
      }
      if ((writes_only && !s.reaches) || !segment_down(s, m.range, &l.range))
        continue;
      if (!add_link(links, max, count, l))
        return stack_problem::too_many;
    }
  }
  return stack_problem::none;
}

stack_problem find_storage_stack(const loop_table &loops,
                                 const mapped_table &maps,
                                 const storage_object &target,
                                 const byte_range &range, storage_stack *out,
                                 dev_t *culprit) {
  out->lower_count = 0;
  out->upper_count = 0;
  out->member_count = 0;
  for (std::size_t i = 0; i < loops.count; ++i)
    if (loops.entry[i].state == loop_state::unjudged) {
      *culprit = loops.entry[i].dev;
      return stack_problem::unjudged;
    }
  // A mapped device on a device whose storage is not told could lie on
  // any member.
  for (std::size_t i = 0; i < maps.count; ++i)
    for (std::size_t j = 0; j < maps.entry[i].count; ++j)
      if (maps.segment[maps.entry[i].first + j].lower.kind ==
          object_kind::unknown) {
        *culprit = maps.entry[i].dev;
        return stack_problem::unjudged;
      }

  stack_member *members = out->member;
  std::size_t &count = out->member_count;
  members[count++] = {target, range};
  // Down: what each loop or mapped device lies on, from the target.
  const tables both{&loops, &maps};
  const stack_lookup lookup{loop_in_table, mapped_in_table, &both};
  if (const stack_problem p = walk_down(members, STACK_MEMBERS_MAX, &count, 0,
                                        lookup, false, culprit);
      p != stack_problem::none)
    return p;
  for (std::size_t k = 0; k < count; ++k) {
    const loop_entry *e = is_loop_disk(members[k].object)
                              ? loop_table_find(loops, members[k].object.dev)
                              : nullptr;
    if (e == nullptr || e->state != loop_state::attached ||
        listed(out->lower, out->lower_count,
               static_cast<std::size_t>(e - loops.entry)))
      continue;
    if (out->lower_count == STACK_LOOPS_MAX)
      return stack_problem::too_many;
    out->lower[out->lower_count++] = static_cast<std::size_t>(e - loops.entry);
  }
  // Up: every loop device over a member whose bytes overlap the member's,
  // and every mapped device whose writes reach them, each a member in turn.
  for (std::size_t k = 0; k < count; ++k) {
    const stack_member m = members[k];
    for (std::size_t i = 0; i < loops.count; ++i) {
      const loop_entry &e = loops.entry[i];
      if (e.state != loop_state::attached ||
          (target.kind == object_kind::disk && e.dev == target.dev) ||
          listed(out->lower, out->lower_count, i) ||
          listed(out->upper, out->upper_count, i) ||
          !same_object(e.backing, m.object) ||
          !ranges_overlap(e.range, m.range))
        continue;
      if (out->upper_count == STACK_LOOPS_MAX || count == STACK_MEMBERS_MAX)
        return stack_problem::too_many;
      out->upper[out->upper_count++] = i;
      members[count++] = {{object_kind::disk, e.dev, 0},
                          above(e.range, m.range),
                          0,
                          member_via::loop_over};
    }
    for (std::size_t i = 0; i < maps.count; ++i) {
      const mapped_entry &e = maps.entry[i];
      const storage_object over{object_kind::disk, e.dev, 0};
      for (std::size_t j = e.first; j < e.first + e.count; ++j) {
        const map_segment &s = maps.segment[j];
        if (!same_object(s.lower, m.object))
          continue;
        if (e.state == mapped_state::unjudged) {
          *culprit = e.dev;
          return stack_problem::unjudged;
        }
        stack_member l{over, {}, 0, member_via::mapped_over, e.dev};
        if (!s.reaches || member_beneath(members, count, over) ||
            !segment_up(s, m, &l.range))
          continue;
        if (!add_link(members, STACK_MEMBERS_MAX, &count, l))
          return stack_problem::too_many;
      }
    }
  }
  return stack_problem::none;
}
