/*
 * Reads small attribute files with a single read and longer ones line by line through the caller's
 * buffer, and parses the numbers they hold. read_decimal and dev_in get their text from read_text,
 * itself a call of read_text_at, and dev_in hands it on to parse_dev_number. read_lines does its
 * own reading: it moves the unfinished tail of a line to the front of the buffer before it reads
 * on.
 */
#include "sysfs_text.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

long read_text_at(int dir, const char *name, char *buf, std::size_t size) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return -1;
  // One byte is kept for the NUL, so a longer file is cut at size - 1 bytes without an error.
  const ssize_t n = read(fd, buf, size - 1);
  // close may change errno, and the caller is to see the one from read.
  const int saved = errno;
  close(fd);
  if (n < 0) {
    errno = saved;
    return -1;
  }
  buf[n] = '\0';
  return n;
}

long read_text(const char *path, char *buf, std::size_t size) {
  return read_text_at(AT_FDCWD, path, buf, size);
}

int read_lines(int dir, const char *name, char *buf, std::size_t size,
               int (*each)(char *line, std::size_t length, void *context),
               void *context, long_lines long_ones) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return -1;
  std::size_t held = 0;   // bytes of buf not yet given to each
  bool skipping = false;  // the rest of a line cut short is still coming
  int result = 0;
  for (;;) {
    const ssize_t n = read(fd, buf + held, size - 1 - held);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      result = -1;
      break;
    }
    held += static_cast<std::size_t>(n);
    std::size_t start = 0;
    // Without a newline, everything held still belongs to the line cut short and is dropped.
    if (skipping) {
      char *nl = static_cast<char *>(std::memchr(buf, '\n', held));
      start = nl != nullptr ? static_cast<std::size_t>(nl - buf) + 1 : held;
      skipping = nl == nullptr;
    }
    while (result == 0 && start < held) {
      char *line = buf + start;
      char *nl = static_cast<char *>(std::memchr(line, '\n', held - start));
      if (nl == nullptr && n != 0)
        break;  // the rest of it is still to be read
      char *end = nl != nullptr ? nl : buf + held;
      *end = '\0';
      result = each(line, static_cast<std::size_t>(end - line), context);
      start = static_cast<std::size_t>(end - buf) + 1;
    }
    if (result != 0 || n == 0)
      break;
    std::memmove(buf, buf + std::min(start, held),
                 held - std::min(start, held));
    held -= std::min(start, held);
    // After the move, a full buffer is one line whose newline has not come: with size 8, 6 bytes
    // and a newline fit, 7 bytes do not.
    if (held == size - 1) {
      if (long_ones == long_lines::refuse) {
        errno = EOVERFLOW;
        result = -1;
        break;
      }
      // A line that does not fit is given as far as it does.
      buf[held] = '\0';
      result = each(buf, held, context);
      held = 0;
      skipping = true;
      if (result != 0)
        break;
    }
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

int read_decimal(const char *path, std::uint64_t *value) {
  char text[32];
  // strtoull would skip leading spaces and take a sign, turning "-1" into a huge value, so the
  // first character has to be a digit.
  if (read_text(path, text, sizeof text) <= 0 || text[0] < '0' || text[0] > '9')
    return -1;
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || (*end != '\n' && *end != '\0'))
    return -1;
  *value = v;
  return 0;
}

bool dev_in(const char *folder, const char *name, dev_t *dev) {
  char path[4096 + 300];
  char text[64];
  const int n = std::snprintf(path, sizeof path, "%s/%s/dev", folder, name);
  return n > 0 && static_cast<std::size_t>(n) < sizeof path &&
         read_text(path, text, sizeof text) > 0 && parse_dev_number(text, dev);
}

bool parse_dev_number(const char *text, dev_t *dev) {
  char *end = nullptr;
  const unsigned long maj = std::strtoul(text, &end, 10);
  if (end == text || *end != ':')
    return false;
  const char *min_text = end + 1;
  const unsigned long min = std::strtoul(min_text, &end, 10);
  // The bounds come before the casts to unsigned, which would drop the high bits of a 64-bit long.
  if (end == min_text || (*end != '\n' && *end != '\0') || maj > 0xFFFFFFFFUL ||
      min > 0xFFFFFFFFUL)
    return false;
  *dev = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
  return true;
}
