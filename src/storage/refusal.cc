#include "refusal.h"

#include <cstdio>
#include <cstring>

void set_refusal(fs_refusal *why, refusal cause, const char *subject,
                 int error) {
  if (why == nullptr)
    return;
  why->cause = cause;
  std::snprintf(why->subject, sizeof why->subject, "%s", subject);
  why->error = error;
}

void set_refusal_limit(fs_refusal *why, long limit) {
  if (why != nullptr)
    why->limit = limit;
}

void set_refusal_process(fs_refusal *why, long process, const char *command) {
  if (why == nullptr)
    return;
  why->process = process;
  std::size_t i = 0;
  for (; i + 1 < sizeof why->command && command[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(command[i]);
    why->command[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  why->command[i] = '\0';
}

void set_refusal_mount(fs_refusal *why, const char *device, const char *point) {
  if (why == nullptr)
    return;
  std::snprintf(why->mounted, sizeof why->mounted, "%s", device);
  std::size_t i = 0;
  for (; i + 1 < sizeof why->mount_point && point[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(point[i]);
    why->mount_point[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  why->mount_point[i] = '\0';
  // A point cut short says so.
  if (point[i] != '\0' && i >= 3)
    std::memcpy(why->mount_point + i - 3, "...", 3);
}
