#include "refusal.h"

#include <cstdio>
#include <cstring>

namespace {

// Copies text into out (size bytes), cut to fit, every byte that is not
// printable ASCII as '?', so that no name puts a control sequence on a
// terminal. Returns how many bytes of text were copied.
std::size_t copy_printable(char *out, std::size_t size, const char *text) {
  std::size_t i = 0;
  for (; i + 1 < size && text[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  out[i] = '\0';
  return i;
}

}  // namespace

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
  copy_printable(why->command, sizeof why->command, command);
}

void set_refusal_relation(fs_refusal *why, member_relation relation,
                          const char *target) {
  if (why == nullptr)
    return;
  why->relation = relation;
  why->target = target;
}

void set_refusal_mount(fs_refusal *why, const char *device, const char *point) {
  if (why == nullptr)
    return;
  std::snprintf(why->mounted, sizeof why->mounted, "%s", device);
  const std::size_t i =
      copy_printable(why->mount_point, sizeof why->mount_point, point);
  // A point cut short says so.
  if (point[i] != '\0' && i >= 3)
    std::memcpy(why->mount_point + i - 3, "...", 3);
}
