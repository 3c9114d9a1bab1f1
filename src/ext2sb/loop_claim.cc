#include "loop_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

enum class backing { other, image, unknown };

// "loop" followed by digits alone: a loop device's name, not loop-control.
bool is_loop_name(const char *name) {
  if (std::strncmp(name, "loop", 4) != 0 || name[4] == '\0')
    return false;
  for (const char *p = name + 4; *p != '\0'; ++p)
    if (*p < '0' || *p > '9')
      return false;
  return true;
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the sysfs attribute loop/backing_file of a device says: the path of
// its backing file, absent when nothing is attached. With have_sysfs false
// (no /sys/block) an absent attribute tells nothing.
backing backing_from_sysfs(const char *name, const struct stat &image,
                           bool have_sysfs) {
  char attr[64 + 256];
  std::snprintf(attr, sizeof attr, "/sys/block/%s/loop/backing_file", name);
  const int fd = open(attr, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return have_sysfs && errno == ENOENT ? backing::other : backing::unknown;
  char path[4096 + 2];
  const ssize_t n = read(fd, path, sizeof path - 1);
  close(fd);
  if (n <= 0)
    return backing::unknown;
  path[n] = '\0';
  path[std::strcspn(path, "\n")] = '\0';
  struct stat st;
  // A backing file that no longer has this name may still be the image.
  if (stat(path, &st) != 0)
    return backing::unknown;
  return same_file(st, image) ? backing::image : backing::other;
}

// Opens loop device /dev/<name> read-only, with extra flags.
int open_loop(const char *name, int flags) {
  char dev[64 + 256];
  std::snprintf(dev, sizeof dev, "/dev/%s", name);
  return open(dev, O_RDONLY | O_CLOEXEC | flags);
}

// What loop device /dev/<name> is backed by.
backing backing_of(const char *name, const struct stat &image,
                   bool have_sysfs) {
  const int fd = open_loop(name, 0);
  if (fd < 0)
    return backing_from_sysfs(name, image, have_sysfs);
  loop_info64 info;
  std::memset(&info, 0, sizeof info);
  const int r = ioctl(fd, LOOP_GET_STATUS64, &info);
  const int err = errno;
  close(fd);
  if (r != 0)
    // An unattached loop device answers ENXIO.
    return err == ENXIO ? backing::other : backing::unknown;
  return info.lo_device == image.st_dev && info.lo_inode == image.st_ino
             ? backing::image
             : backing::other;
}

}  // namespace

int claim_loops_over(const struct stat &image, loop_claims &claims) {
  claims.count = 0;
  if (!S_ISREG(image.st_mode))
    return 0;
  DIR *list = opendir("/sys/block");
  const bool have_sysfs = list != nullptr;
  if (!have_sysfs)
    list = opendir("/dev");
  if (list == nullptr)
    return -1;
  int result = 0;
  while (const dirent *entry = readdir(list)) {
    if (!is_loop_name(entry->d_name))
      continue;
    const backing b = backing_of(entry->d_name, image, have_sysfs);
    if (b == backing::other)
      continue;
    // The claim is refused (EBUSY) while the device is mounted or held
    // with O_EXCL by another.
    const int held =
        b == backing::image ? open_loop(entry->d_name, O_EXCL) : -1;
    if (held < 0 || claims.count == LOOP_CLAIMS_MAX) {
      if (held >= 0)
        close(held);
      result = -1;
      break;
    }
    claims.fd[claims.count++] = held;
  }
  closedir(list);
  if (result != 0)
    release_loop_claims(claims);
  return result;
}

int flush_loop_claims(const loop_claims &claims) {
  int result = 0;
  for (std::size_t i = 0; i < claims.count; ++i)
    if (ioctl(claims.fd[i], BLKFLSBUF, 0) != 0)
      result = -1;
  return result;
}

void release_loop_claims(loop_claims &claims) {
  for (std::size_t i = 0; i < claims.count; ++i)
    close(claims.fd[i]);
  claims.count = 0;
}
