#include "whole_disk.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Reads the small text file at path into buf, NUL-terminated. Returns the
// number of bytes read, or -1.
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

}  // namespace

int whole_disk_of(const char *sysfs, dev_t dev, dev_t *disk, char *name,
                  std::size_t name_size) {
  char node[4096];
  const int len = std::snprintf(node, sizeof node, "%s/dev/block/%u:%u", sysfs,
                                major(dev), minor(dev));
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof node)
    return -1;
  // Room for the longest suffix: "/../partition".
  char path[sizeof node + 16];
  char text[256];
  // A partition's folder lies inside its disk's: ".." after the link is
  // the disk's folder, since the kernel resolves it after the link.
  std::snprintf(path, sizeof path, "%s/partition", node);
  const bool partition = access(path, F_OK) == 0;
  const char *dir = partition ? "/.." : "";
  std::snprintf(path, sizeof path, "%s%s/dev", node, dir);
  if (read_text(path, text, sizeof text) < 0)
    return -1;
  // "MAJ:MIN\n", both decimal.
  char *end = nullptr;
  const unsigned long maj = std::strtoul(text, &end, 10);
  if (end == text || *end != ':')
    return -1;
  const char *min_text = end + 1;
  const unsigned long min = std::strtoul(min_text, &end, 10);
  if (end == min_text || (*end != '\n' && *end != '\0') || maj > 0xFFFFFFFFUL ||
      min > 0xFFFFFFFFUL)
    return -1;
  std::snprintf(path, sizeof path, "%s%s/uevent", node, dir);
  if (read_text(path, text, sizeof text) < 0)
    return -1;
  const char *devname = std::strstr(text, "DEVNAME=");
  if (devname == nullptr)
    return -1;
  devname += std::strlen("DEVNAME=");
  const std::size_t n = std::strcspn(devname, "\n");
  if (n == 0 || n >= name_size)
    return -1;
  std::memcpy(name, devname, n);
  name[n] = '\0';
  // A name under /dev, never a way out of it.
  if (std::strstr(name, "..") != nullptr)
    return -1;
  *disk = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
  return 0;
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

int partition_extent(const char *sysfs, dev_t dev, std::uint64_t *start,
                     std::uint64_t *size) {
  constexpr std::uint64_t SECTOR = 512;
  char path[4096];
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  for (auto [attr, out] : {std::pair{"start", &first}, {"size", &count}}) {
    const int len = std::snprintf(path, sizeof path, "%s/dev/block/%u:%u/%s",
                                  sysfs, major(dev), minor(dev), attr);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof path ||
        read_decimal(path, out) != 0)
      return -1;
  }
  if (first > UINT64_MAX / SECTOR || count > UINT64_MAX / SECTOR)
    return -1;
  *start = first * SECTOR;
  *size = count * SECTOR;
  return 0;
}
