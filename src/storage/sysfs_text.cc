#include "sysfs_text.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

long read_text(const char *path, char *buf, std::size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  const ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n < 0)
    return -1;
  buf[n] = '\0';
  return n;
}

int read_decimal(const char *path, std::uint64_t *value) {
  char text[32];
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

bool parse_dev_number(const char *text, dev_t *dev) {
  char *end = nullptr;
  const unsigned long maj = std::strtoul(text, &end, 10);
  if (end == text || *end != ':')
    return false;
  const char *min_text = end + 1;
  const unsigned long min = std::strtoul(min_text, &end, 10);
  if (end == min_text || (*end != '\n' && *end != '\0') || maj > 0xFFFFFFFFUL ||
      min > 0xFFFFFFFFUL)
    return false;
  *dev = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
  return true;
}
