#include "reasons.h"

#include <cstdio>

#include "file_lock.h"

void print_refusal(const fs_refusal &why) {
  const char *h = why.holder;
  switch (why.cause) {
  case refusal::none:
  case refusal::stderr_is_image:
    return;
  case refusal::stdout_is_image:
    std::fprintf(stderr, "Standard output is the image itself\n");
    return;
  case refusal::device_claimed:
    std::fprintf(stderr, "%s is mounted or claimed by another program\n", h);
    return;
  case refusal::read_only:
    std::fprintf(stderr, "%s is a read-only device\n", h);
    return;
  case refusal::bsd_lock:
    std::fprintf(stderr,
                 "Another program held a BSD lock on %s for %ld.%ld s\n", h,
                 FLOCK_WAIT_MS / 1000, FLOCK_WAIT_MS % 1000 / 100);
    return;
  case refusal::record_lock:
    std::fprintf(stderr, "Another program holds a record lock on %s\n", h);
    return;
  case refusal::loop_in_use:
    std::fprintf(stderr,
                 "Loop device %s shares its storage and is mounted or "
                 "in use\n",
                 h);
    return;
  case refusal::loop_unclaimable:
    std::fprintf(stderr,
                 "Loop device %s shares its storage and cannot be "
                 "claimed\n",
                 h);
    return;
  case refusal::loop_unjudged:
    std::fprintf(stderr,
                 "Loop device %s cannot be judged: what it lies on is "
                 "unknown\n",
                 h);
    return;
  case refusal::no_loop_list:
    std::fprintf(stderr, "No list of loop devices can be read\n");
    return;
  case refusal::lower_unopenable:
    std::fprintf(stderr, "What %s lies on cannot be opened\n", h);
    return;
  case refusal::too_many:
    std::fprintf(stderr, "Too many devices share its storage\n");
    return;
  }
}
