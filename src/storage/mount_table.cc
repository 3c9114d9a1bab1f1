#include "mount_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sysfs_text.h"

namespace {

// Longest line read: a mount point and a root of PATH_MAX bytes each,
// every byte escaped as \ooo, with room for the rest.
constexpr std::size_t LINE_MAX_BYTES = std::size_t{40} << 10;

// The n-th field (from 0) of a line of fields split by one space, and its
// length. Returns false where the line has fewer.
bool field(const char *line, std::size_t length, int n, const char **start,
           std::size_t *size) {
  std::size_t i = 0;
  for (int k = 0; k < n; ++k) {
    const void *space = std::memchr(line + i, ' ', length - i);
    if (space == nullptr)
      return false;
    i = static_cast<std::size_t>(static_cast<const char *>(space) - line) + 1;
  }
  const void *space = std::memchr(line + i, ' ', length - i);
  *start = line + i;
  const char *end =
      space == nullptr ? line + length : static_cast<const char *>(space);
  *size = static_cast<std::size_t>(end - *start);
  return true;
}

// True iff the comma-separated list holds option.
bool has_option(const char *list, std::size_t size, const char *option) {
  const std::size_t n = std::strlen(option);
  for (std::size_t i = 0; i <= size;) {
    const void *comma = std::memchr(list + i, ',', size - i);
    const std::size_t end =
        comma == nullptr
            ? size
            : static_cast<std::size_t>(static_cast<const char *>(comma) - list);
    if (end - i == n && std::memcmp(list + i, option, n) == 0)
      return true;
    i = end + 1;
  }
  return false;
}

// Parses one line, "ID PARENT MAJ:MIN ROOT POINT OPTIONS ...". Returns
// false where it is not one.
bool parse_line(const char *line, std::size_t length, mount_entry *out) {
  const char *f;
  std::size_t n;
  char number[32];
  if (!field(line, length, 0, &f, &n) || n == 0 || n >= sizeof number)
    return false;
  std::memcpy(number, f, n);
  number[n] = '\0';
  char *end = nullptr;
  const long id = std::strtol(number, &end, 10);
  if (*end != '\0' || id < 0 || id > 0x7FFFFFFF)
    return false;
  if (!field(line, length, 2, &f, &n) || n == 0 || n >= sizeof number)
    return false;
  std::memcpy(number, f, n);
  number[n] = '\0';
  if (!parse_dev_number(number, &out->dev))
    return false;
  if (!field(line, length, 5, &f, &n))
    return false;
  out->id = static_cast<int>(id);
  out->nodev = has_option(f, n, "nodev");
  return true;
}

// Adds one line to the table (context).
int add_line(char *line, std::size_t length, void *context) {
  mount_table &table = *static_cast<mount_table *>(context);
  if (table.count == MOUNT_TABLE_MAX)
    return -2;
  if (!parse_line(line, length, &table.entry[table.count])) {
    errno = EINVAL;
    return -1;
  }
  ++table.count;
  return 0;
}

// Line buffer: one for every table read, the reads being one at a time.
char buffer[LINE_MAX_BYTES];

}  // namespace

int mount_table_read(int dir, const char *name, mount_table &table) {
  table.count = 0;
  const int read =
      read_lines(dir, name, buffer, sizeof buffer, add_line, &table);
  if (read != 0)
    return read;
  std::sort(
      table.entry, table.entry + table.count,
      [](const mount_entry &a, const mount_entry &b) { return a.id < b.id; });
  return 0;
}

const mount_entry *mount_find(const mount_table &table, int id) {
  const mount_entry *end = table.entry + table.count;
  const mount_entry *e =
      std::lower_bound(table.entry, end, id, [](const mount_entry &a, int key) {
        return a.id < key;
      });
  return e != end && e->id == id ? e : nullptr;
}
