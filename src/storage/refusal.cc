#include "refusal.h"

#include <cstdio>

void set_refusal(fs_refusal *why, refusal cause, const char *holder,
                 int error) {
  if (why == nullptr)
    return;
  why->cause = cause;
  std::snprintf(why->holder, sizeof why->holder, "%s", holder);
  why->error = error;
}
