#include "system_root.h"

#include <cstdarg>
#include <cstdio>

const char *system_root = "";

bool root_path(char *buf, std::size_t size, const char *fmt, ...) {
  const int root = std::snprintf(buf, size, "%s", system_root);
  if (root < 0 || static_cast<std::size_t>(root) >= size)
    return false;
  std::va_list args;
  va_start(args, fmt);
  const int rest = std::vsnprintf(buf + root, size - static_cast<std::size_t>(root), fmt, args);
  va_end(args);
  return rest >= 0 && static_cast<std::size_t>(rest) < size - static_cast<std::size_t>(root);
}
