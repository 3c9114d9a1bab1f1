// Why fs_open refused: what it found holding the image or device, or
// sharing its storage, for the tool to say.
#pragma once

#include <cstddef>

enum class refusal {
  none,
  stdout_is_image,   // standard output is the image itself
  stderr_is_image,   // standard error is the image itself
  device_claimed,    // the device is mounted or claimed (O_EXCL) by another
  read_only,         // a read-only device
  bsd_lock,          // a BSD lock on holder still held after FLOCK_WAIT_MS
  record_lock,       // another holds a record lock on holder
  loop_in_use,       // loop device holder shares the storage and is claimed
  loop_unclaimable,  // loop device holder shares the storage, cannot be opened
  loop_unjudged,     // loop device holder (MAJ:MIN) cannot be judged
  no_loop_list,      // no source lists the loop devices
  lower_unopenable,  // holder, which the target lies on, cannot be opened
  too_many,          // more devices share the storage than a run can hold
};

constexpr std::size_t REFUSAL_HOLDER_MAX = 4096 + 64;

struct fs_refusal {
  refusal cause;
  char holder[REFUSAL_HOLDER_MAX];  // a path or MAJ:MIN; "" when none
};

// Sets why's cause and holder (cut to fit); why may be null.
void set_refusal(fs_refusal *why, refusal cause, const char *holder);
