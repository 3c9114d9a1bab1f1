// Device numbers: the loop driver's major, and "MAJ:MIN" as a message
// names a device that has no node.
#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdio>

// The block major of the loop driver.
constexpr unsigned LOOP_MAJOR_NUMBER = 7;

// True iff dev is a loop device's number.
inline bool is_loop_device(dev_t dev) {
  return major(dev) == LOOP_MAJOR_NUMBER;
}

// "MAJ:MIN" of a device number, as a reason names a device without a node.
struct dev_text {
  char text[32];
  explicit dev_text(dev_t dev) {
    std::snprintf(text, sizeof text, "%u:%u", major(dev), minor(dev));
  }
};
