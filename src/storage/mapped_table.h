// The mapped block devices of the machine, device mapper (LVM, dm-crypt,
// snapshots, thin pools) and md RAID: which bytes of which devices each
// lies on. A mapped device claims every device it lies on, so nothing
// else can claim one, and its writes reach them past their caches.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "dm_target.h"

// Most mapped devices and segments a run can judge; more is refused.
constexpr std::size_t MAPPED_TABLE_MAX = 4096;
constexpr std::size_t MAP_SEGMENTS_MAX = 16384;

enum class mapped_state {
  mapped,    // its segments say what it lies on
  unjudged,  // how it lies on them cannot be told: its segments are each
             // device it lies on whole, where sysfs lists them
};

struct mapped_entry {
  dev_t dev;
  mapped_state state;
  std::size_t first;  // its segments, table.segment[first, first + count)
  std::size_t count;
  bool suspended;  // a device mapper device suspended (sysfs
                   // dm/suspended): nothing passes it until it is
                   // resumed, so a read through it waits
};

struct mapped_table {
  mapped_entry entry[MAPPED_TABLE_MAX];
  std::size_t count;
  map_segment segment[MAP_SEGMENTS_MAX];
  std::size_t segment_count;
};

// Empties the table.
void mapped_table_clear(mapped_table &table);

// Lists every block device in /sys/block (below system_root) that lies on
// others: device mapper devices (a dm/ folder) by their table, asked of
// the kernel (DM_TABLE_STATUS on /dev/mapper/control) or, where it cannot
// be asked, as each device sysfs slaves/ lists, whole; md devices (an md/
// folder) by md/level and each member's md/dev-*/offset and size; any
// other device with slaves/ unjudged. Returns 0, or -2 when more than the
// table holds. A machine without /sys/block has none listed.
int mapped_table_fill(mapped_table &table);

// The entry for dev, judged and added where the table lacks it; nullptr
// where dev lies on no other device. *full where it did not fit.
const mapped_entry *mapped_table_judge(mapped_table &table, dev_t dev,
                                       bool *full);

// The entry for dev already in the table, or nullptr.
const mapped_entry *mapped_table_find(const mapped_table &table, dev_t dev);

// A device that lies on dev and holds it, as sysfs holders/ lists the
// first. Returns true and sets *holder, or false.
bool first_holder(dev_t dev, dev_t *holder);
