#include "mount_point.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "mapped_table.h"
#include "sysfs_text.h"
#include "system_root.h"
#include "whole_disk.h"

namespace {

// Most partitions of the device looked for, and the longest mountinfo line
// read whole: a root and a mount point of PATH_MAX bytes each, every byte
// escaped as \ooo. The rest of a longer line is cut off.
constexpr std::size_t PARTITIONS_MAX = 256;
constexpr std::size_t LINE_MAX_BYTES = std::size_t{2} * 4 * 4096 + 4096;

// The devices a mount may be of: dev first, then its partitions, then its
// whole disk where it is a partition. A name is only for a btrfs source;
// "" where there is none.
struct mount_search {
  partition_entry device[PARTITIONS_MAX + 2];
  std::size_t count;
  std::size_t found;  // the index of the device found; count while none
  char *point;
  std::size_t point_size;
};

mount_search search;
char line_buffer[LINE_MAX_BYTES];

// Field n (from 0) of line, as [*start, *start + *length), split at spaces.
bool field(const char *line, int n, const char **start, std::size_t *length) {
  const char *p = line;
  for (int i = 0; i < n; ++i) {
    p = std::strchr(p, ' ');
    if (p == nullptr)
      return false;
    ++p;
  }
  *start = p;
  *length = std::strcspn(p, " ");
  return true;
}

// True iff [start, start + length) is text.
bool is(const char *start, std::size_t length, const char *text) {
  return std::strlen(text) == length && std::memcmp(start, text, length) == 0;
}

// One line of mountinfo: "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS] -
// TYPE SOURCE OPTIONS". A mount is of a device by its number; a btrfs one,
// whose number is its own, by its source, which names one of its devices.
int look_at_line(char *line, std::size_t length, void *) {
  const char *number;
  std::size_t number_length;
  char text[32];
  dev_t dev = 0;
  if (!field(line, 2, &number, &number_length) || number_length >= 32)
    return 0;
  std::memcpy(text, number, number_length);
  text[number_length] = '\0';
  const bool numbered = parse_dev_number(text, &dev);
  const char *tail = std::strstr(line, " - ");
  const char *type = nullptr;
  const char *source = nullptr;
  std::size_t type_length = 0;
  std::size_t source_length = 0;
  const bool btrfs = tail != nullptr &&
                     field(tail + 3, 0, &type, &type_length) &&
                     is(type, type_length, "btrfs") &&
                     field(tail + 3, 1, &source, &source_length);
  for (std::size_t i = 0; i < search.count; ++i) {
    const partition_entry &d = search.device[i];
    if (!(numbered && dev == d.dev) &&
        !(btrfs && d.name[0] != '\0' && source_length > 5 &&
          std::memcmp(source, "/dev/", 5) == 0 &&
          is(source + 5, source_length - 5, d.name)))
      continue;
    search.found = i;
    // A point cut off with the line is not told.
    const char *point;
    std::size_t point_length;
    if (field(line, 4, &point, &point_length) &&
        point + point_length < line + length)
      std::snprintf(search.point, search.point_size, "%.*s",
                    static_cast<int>(point_length), point);
    else
      std::snprintf(search.point, search.point_size, "...");
    return 1;
  }
  return 0;
}

// Adds dev to the search, with its kernel name where sysfs tells it.
void search_for(dev_t dev) {
  partition_entry &e = search.device[search.count++];
  char node[5 + DISK_NAME_MAX];  // "/dev/" and a name that fits e.name
  e.dev = dev;
  std::snprintf(e.name, sizeof e.name, "%s",
                device_node_of(dev, node, sizeof node) == 0 ? node + 5 : "");
}

}  // namespace

bool find_mount_point(dev_t dev, char *device, std::size_t device_size,
                      char *point, std::size_t point_size) {
  search.count = 0;
  search_for(dev);
  std::size_t partitions = 0;
  if (disk_partitions(dev, search.device + 1, PARTITIONS_MAX, &partitions) == 0)
    search.count += partitions;
  // A mount of the whole disk claims each partition too.
  dev_t disk;
  if (whole_disk_of(dev, &disk, nullptr, nullptr) == 0 && disk != dev)
    search_for(disk);
  search.found = search.count;
  search.point = point;
  search.point_size = point_size;
  char path[4096];
  if (!root_path(path, sizeof path, "/proc/self/mountinfo") ||
      read_lines(AT_FDCWD, path, line_buffer, sizeof line_buffer, look_at_line,
                 nullptr, long_lines::cut) != 1)
    return false;
  find_device_node(search.device[search.found].dev, device, device_size);
  return true;
}

void set_claim_refusal(fs_refusal *why, dev_t dev, const char *name,
                       refusal mounted, refusal claimed) {
  char device[DISK_NAME_MAX + 8];
  // A byte more than a refusal holds, so that a point cut to fit says so.
  char point[MOUNT_POINT_MAX + 1];
  dev_t holder;
  if (find_mount_point(dev, device, sizeof device, point, sizeof point)) {
    set_refusal(why, mounted, name);
    set_refusal_mount(why, device, point);
  } else if (first_holder(dev, &holder)) {
    // A mapped device that lies on it claims it.
    set_refusal(why, refusal::device_held, name);
    find_device_node(holder, device, sizeof device);
    set_refusal_mount(why, device, "");
  } else {
    set_refusal(why, claimed, name);
  }
}
