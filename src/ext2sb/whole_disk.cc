/*
 * Answers questions about a block device by building paths under sysfs from its major and minor
 * numbers and parsing the small text attributes found there. One function finds the disk that
 * holds a device, the other a partition's place in bytes; both give up with -1 at the first step
 * that fails.
 */
#include "whole_disk.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "sysfs_text.h"

int whole_disk_of(const char *sysfs, dev_t dev, dev_t *disk, char *name,
                  std::size_t name_size) {
  char node[4096];
  const int len = std::snprintf(node, sizeof node, "%s/dev/block/%u:%u", sysfs,
                                major(dev), minor(dev));
  // A truncated path could name another device's entry, so it is refused.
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
  dev_t whole;
  if (!parse_dev_number(text, &whole))
    return -1;
  std::snprintf(path, sizeof path, "%s%s/uevent", node, dir);
  if (read_text(path, text, sizeof text) < 0)
    return -1;
  const char *devname = std::strstr(text, "DEVNAME=");
  if (devname == nullptr)
    return -1;
  devname += std::strlen("DEVNAME=");
  const std::size_t n = std::strcspn(devname, "\n");
  // A length equal to name_size is refused too, as the terminating NUL needs one byte.
  if (n == 0 || n >= name_size)
    return -1;
  // name is filled before the last check, so it may have changed even when -1 is returned; *disk
  // is set only on success.
  std::memcpy(name, devname, n);
  name[n] = '\0';
  // A name under /dev, never a way out of it.
  if (std::strstr(name, "..") != nullptr)
    return -1;
  *disk = whole;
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
  // Checked before multiplying so that the product cannot wrap; a start of 2048 sectors becomes
  // 1048576 bytes.
  if (first > UINT64_MAX / SECTOR || count > UINT64_MAX / SECTOR)
    return -1;
  *start = first * SECTOR;
  *size = count * SECTOR;
  return 0;
}
