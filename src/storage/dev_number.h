// The loop driver's device numbers.
#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

// The block major of the loop driver.
constexpr unsigned LOOP_MAJOR_NUMBER = 7;

// True iff dev is a loop device's number.
inline bool is_loop_device(dev_t dev) {
  return major(dev) == LOOP_MAJOR_NUMBER;
}
