#include "mount_table.h"

#include <fcntl.h>
#include <unistd.h>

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

// Line buffer: one for every table read, the reads being one at a time.
char buffer[LINE_MAX_BYTES];

}  // namespace

int mount_table_read(int dir, const char *name, mount_table &table) {
  table.count = 0;
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  std::size_t held = 0;
  int result = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer + held, sizeof buffer - held);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      result = -1;
      break;
    }
    held += static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (result == 0) {
      const void *nl = std::memchr(buffer + start, '\n', held - start);
      if (nl == nullptr)
        break;
      const std::size_t end =
          static_cast<std::size_t>(static_cast<const char *>(nl) - buffer);
      if (table.count == MOUNT_TABLE_MAX) {
        result = -2;
      } else if (!parse_line(buffer + start, end - start,
                             &table.entry[table.count])) {
        errno = EINVAL;
        result = -1;
      } else {
        ++table.count;
      }
      start = end + 1;
    }
    if (result != 0)
      break;
    std::memmove(buffer, buffer + start, held - start);
    held -= start;
    if (n == 0 || held == sizeof buffer) {
      // A last line without its newline, or one too long to hold.
      if (held != 0) {
        errno = EINVAL;
        result = -1;
      }
      break;
    }
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  if (result != 0)
    return result;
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
