#include "mount_point.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>

#include "sysfs_text.h"
#include "system_root.h"
#include "whole_disk.h"

namespace {

// Most partitions of the device looked for, and the longest mountinfo line
// read whole: a mount point of PATH_MAX bytes, each escaped as \ooo.
constexpr std::size_t PARTITIONS_MAX = 256;
constexpr std::size_t LINE_MAX_BYTES = 4 * 4096 + 4096;

// The devices a mount may be of: dev first, then its partitions.
struct mount_search {
  partition_entry device[PARTITIONS_MAX + 1];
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

// One line of mountinfo: "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS] -
// TYPE SOURCE OPTIONS".
int look_at_line(char *line, std::size_t, void *) {
  const char *number;
  const char *point;
  std::size_t number_length;
  std::size_t point_length;
  if (!field(line, 2, &number, &number_length) ||
      !field(line, 4, &point, &point_length) || number_length >= 32)
    return 0;
  char text[32];
  std::memcpy(text, number, number_length);
  text[number_length] = '\0';
  dev_t dev = 0;
  const bool numbered = parse_dev_number(text, &dev);
  const char *tail = std::strstr(point, " - ");
  const char *source = nullptr;
  std::size_t source_length = 0;
  if (tail != nullptr && field(tail + 3, 1, &source, &source_length) &&
      (source_length <= 5 || std::strncmp(source, "/dev/", 5) != 0))
    source = nullptr;
  for (std::size_t i = 0; i < search.count; ++i) {
    const partition_entry &d = search.device[i];
    const std::size_t name_length = std::strlen(d.name);
    if ((numbered && dev == d.dev) ||
        (source != nullptr && source_length == name_length + 5 &&
         std::memcmp(source + 5, d.name, name_length) == 0)) {
      search.found = i;
      std::snprintf(search.point, search.point_size, "%.*s",
                    static_cast<int>(point_length), point);
      return 1;
    }
  }
  return 0;
}

}  // namespace

bool find_mount_point(dev_t dev, char *device, std::size_t device_size,
                      char *point, std::size_t point_size) {
  char node[4096];
  search.count = 0;
  if (device_node_of(dev, node, sizeof node) != 0)
    return false;
  partition_entry &own = search.device[search.count++];
  own.dev = dev;
  std::snprintf(own.name, sizeof own.name, "%s", node + 5);
  std::size_t partitions = 0;
  if (disk_partitions(dev, search.device + 1, PARTITIONS_MAX, &partitions) == 0)
    search.count += partitions;
  search.found = search.count;
  search.point = point;
  search.point_size = point_size;
  char path[4096];
  if (!root_path(path, sizeof path, "/proc/self/mountinfo") ||
      read_lines(AT_FDCWD, path, line_buffer, sizeof line_buffer, look_at_line,
                 nullptr, long_lines::cut) != 1)
    return false;
  std::snprintf(device, device_size, "/dev/%s",
                search.device[search.found].name);
  return true;
}

void set_claim_refusal(fs_refusal *why, dev_t dev, const char *name,
                       refusal mounted, refusal claimed) {
  char device[DISK_NAME_MAX + 8];
  char point[MOUNT_POINT_MAX];
  if (find_mount_point(dev, device, sizeof device, point, sizeof point)) {
    set_refusal(why, mounted, name);
    set_refusal_mount(why, device, point);
  } else {
    set_refusal(why, claimed, name);
  }
}
