/*
 * Judges a path by its file type alone, from one stat.
 */
#include "target.h"

#include <cerrno>

int probe_target(const char *path, struct stat *st) {
  if (stat(path, st) != 0)
    return -1;
  if (!S_ISREG(st->st_mode) && !S_ISBLK(st->st_mode)) {
    errno = ENODEV;
    return -1;
  }
  return 0;
}
