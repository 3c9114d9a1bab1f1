#include "reasons.h"

#include <cstdio>
#include <cstring>

namespace {

// A reason's line: the text before the subject and the text after it;
// nullptr after for a line that names no subject.
struct reason_text {
  const char *before;
  const char *after;
};

// The line for each cause; {nullptr, nullptr} prints nothing.
reason_text text_of(refusal cause) {
  switch (cause) {
  case refusal::none:
  case refusal::count:
  case refusal::stderr_shares:
  case refusal::bsd_lock:        // with the wait: print_refusal
  case refusal::too_many_loops:  // with the limit: print_refusal
  case refusal::writer:          // with the process: print_refusal
  case refusal::mapped_writer:
  case refusal::device_mounted:  // with the mount: print_refusal
  case refusal::loop_mounted:
  case refusal::process_unreadable:
  case refusal::descriptor_unjudged:
  case refusal::mapping_unjudged:
  case refusal::too_many_mapped:
  case refusal::mapped_mounted:
  case refusal::device_held:
  case refusal::leased:
    return {nullptr, nullptr};
  case refusal::stdout_shares:
    return {"Standard output shares the storage of ", ""};
  case refusal::stream_unjudged:
  case refusal::loop_unjudged:
    return {"Loop device ", " cannot be judged: what it lies on is unknown"};
  case refusal::loop_forbidden:
    return {"Loop device ", " cannot be opened by this user to ask what it "
                            "lies on: --fix needs root, or read access to "
                            "the loop devices"};
  case refusal::storage_unknown:
    return {"What block device ", " is part of cannot be told"};
  case refusal::device_claimed:
    return {"", " is claimed by another program"};
  case refusal::read_only:
    return {"", " is a read-only device"};
  case refusal::read_only_unknown:
    return {"Whether ", " is read-only cannot be told"};
  case refusal::bsd_lock_failed:
    return {"A BSD lock on ", " cannot be taken"};
  case refusal::record_lock:
    return {"Another program holds a record lock on ", ""};
  case refusal::record_lock_failed:
    return {"The record locks on ", " cannot be asked for"};
  case refusal::loop_in_use:
    return {"Loop device ", " shares its storage and is claimed by another "
                            "program"};
  case refusal::loop_unclaimable:
    return {"Loop device ", " shares its storage and cannot be claimed"};
  case refusal::no_loop_list:
    return {"No list of loop devices can be read", nullptr};
  case refusal::stack_too_large:
    return {"Too many devices share its storage", nullptr};
  case refusal::lower_unnamed:
    return {"What loop device ", " lies on has no path"};
  case refusal::lower_unopenable:
    return {"What loop device ", " lies on cannot be opened"};
  case refusal::lower_replaced:
    return {"What loop device ", " lies on is no longer what was attached"};
  case refusal::partitions_unknown:
    return {"The partitions of ", " cannot be listed"};
  case refusal::member_unopenable:
    return {"", " shares its storage and cannot be opened"};
  case refusal::cache_unflushable:
    return {"The cache of ", " cannot be flushed"};
  case refusal::processes_unknown:
    return {"What other processes have open cannot be read from ", ""};
  case refusal::mapped_unjudged:
    return {"How ", " lies on the devices beneath it cannot be told"};
  case refusal::mapped_claimed:
    return {"", " shares its storage and is claimed by another program"};
  case refusal::mapped_suspended:
    return {"", " is suspended: nothing can be read through it until it is "
                "resumed"};
  case refusal::kernel_too_old:
    return {"This kernel lacks statx: Linux 4.11 or later is needed", nullptr};
  case refusal::unseen_writer:
    return {"", " is open for writing, by something no process shows"};
  case refusal::proc_not_kernels:
    return {"/proc is not a proc filesystem", nullptr};
  }
  return {nullptr, nullptr};
}

}  // namespace

void print_refusal(const fs_refusal &why) {
  if (why.quiet_stderr)
    return;
  switch (why.cause) {
  case refusal::bsd_lock:
    std::fprintf(stderr,
                 "Another program held a BSD lock on %s for %ld.%ld s\n",
                 why.subject, why.limit / 1000, why.limit % 1000 / 100);
    return;
  case refusal::leased:
    std::fprintf(stderr, "Another program held a lease on %s for %ld.%ld s\n",
                 why.subject, why.limit / 1000, why.limit % 1000 / 100);
    return;
  case refusal::too_many_loops:
    std::fprintf(stderr, "More than %ld loop devices are on this machine\n",
                 why.limit);
    return;
  case refusal::writer:
  case refusal::mapped_writer:
    std::fprintf(stderr, "Process %ld (%s) has %s %s for writing", why.process,
                 why.command, why.subject,
                 why.cause == refusal::writer ? "open" : "mapped");
    if (why.relation != member_relation::none && why.target != nullptr)
      std::fprintf(stderr, ", which lies %s %s",
                   why.relation == member_relation::beneath ? "beneath"
                                                            : "over",
                   why.target);
    std::fprintf(stderr, "\n");
    return;
  case refusal::too_many_mapped:
    std::fprintf(stderr,
                 "More than %ld mapped devices or their pieces are on this "
                 "machine\n",
                 why.limit);
    return;
  case refusal::mapped_mounted:
    std::fprintf(stderr, "%s shares its storage and is mounted: %s on %s\n",
                 why.subject, why.mounted, why.mount_point);
    return;
  case refusal::device_held:
    std::fprintf(stderr, "%s is held by %s, which lies on it\n", why.subject,
                 why.mounted);
    return;
  case refusal::device_mounted:
    std::fprintf(stderr, "%s is mounted: %s on %s\n", why.subject, why.mounted,
                 why.mount_point);
    return;
  case refusal::loop_mounted:
    std::fprintf(stderr,
                 "Loop device %s shares its storage and is mounted: %s on %s\n",
                 why.subject, why.mounted, why.mount_point);
    return;
  case refusal::process_unreadable:
    std::fprintf(stderr, "The descriptors of process %ld (%s) cannot be read",
                 why.process, why.command);
    break;
  case refusal::descriptor_unjudged:
    std::fprintf(stderr, "Descriptor %s of process %ld (%s) cannot be judged",
                 why.subject, why.process, why.command);
    break;
  case refusal::mapping_unjudged:
    std::fprintf(stderr, "Mapping %s of process %ld (%s) cannot be judged",
                 why.subject, why.process, why.command);
    break;
  default: {
    const reason_text t = text_of(why.cause);
    if (t.before == nullptr)
      return;
    if (t.after == nullptr)
      std::fprintf(stderr, "%s", t.before);
    else
      std::fprintf(stderr, "%s%s%s", t.before, why.subject, t.after);
  }
  }
  if (why.error != 0)
    std::fprintf(stderr, ": %s", std::strerror(why.error));
  std::fprintf(stderr, "\n");
}
