// Why a run was refused: what was found holding the target's storage, or
// sharing it, or could not be judged, for the tool to say. Where a call
// failed, its errno is kept; "another program holds" is said only where
// the kernel said so (EWOULDBLOCK or EAGAIN for a lock, EBUSY for a claim).
#pragma once

#include <cstddef>

enum class refusal {
  none,
  stdout_shares,        // standard output shares the target's bytes
  stderr_shares,        // standard error shares them
  stream_unjudged,      // what a standard stream lies on (holder) is unknown
  storage_unknown,      // the disk or range of block device holder is unknown
  device_mounted,       // holder, or a partition of it, is mounted here
  device_claimed,       // holder is claimed (O_EXCL) by another, not mounted
                        // in this mount namespace
  read_only,            // holder is a read-only device
  read_only_unknown,    // BLKROGET failed on holder
  bsd_lock,             // another held a BSD lock on holder for FLOCK_WAIT_MS
  bsd_lock_failed,      // flock on holder failed otherwise
  record_lock,          // another holds a record lock on holder
  record_lock_failed,   // the record locks on holder cannot be asked for
  loop_mounted,         // loop device holder shares the storage and is
                        // mounted here, or a partition of it is
  loop_in_use,          // loop device holder shares the storage and is claimed
  loop_unclaimable,     // loop device holder shares it; its claim failed
  loop_unjudged,        // loop device holder (MAJ:MIN) cannot be judged
  no_loop_list,         // no source lists the loop devices
  too_many_loops,       // more loop devices on the machine than a run lists
  stack_too_large,      // more devices share the storage than a run holds
  lower_unnamed,        // no path is known for what loop device holder lies on
  lower_unopenable,     // what loop device holder lies on cannot be opened
  lower_replaced,       // what it lies on is no longer the file attached
  partitions_unknown,   // the partitions of holder cannot be listed
  member_unopenable,    // holder, a device of the stack, cannot be opened
  cache_unflushable,    // BLKFLSBUF on holder, a device of the stack, failed
  writer,               // process holds holder open for writing
  mapped_writer,        // process has holder mapped, and may write it
  processes_unknown,    // what processes have open cannot be read (holder)
  process_unreadable,   // the descriptors of process cannot be read
  descriptor_unjudged,  // descriptor holder of process cannot be judged
  mapping_unjudged,     // mapping holder (its range) of process, likewise
  count,                // not a cause: how many enumerators precede it
};

constexpr std::size_t REFUSAL_HOLDER_MAX = 4096 + 64;
// A command's name as /proc/PID/comm gives it (TASK_COMM_LEN) and its NUL.
constexpr std::size_t COMMAND_NAME_MAX = 16 + 1;
// A mount point as mountinfo shows it, cut to fit.
constexpr std::size_t MOUNT_POINT_MAX = 4096;

struct fs_refusal {
  refusal cause;
  char holder[REFUSAL_HOLDER_MAX];  // the name refused: a path, a /dev
                                    // node, or MAJ:MIN where there is none;
                                    // "" when none
  int error;          // errno of the call that failed; 0 when none did
  bool quiet_stdout;  // nothing may be printed on standard output
  bool quiet_stderr;  // nor on standard error
  long process;       // the process concerned, for the causes that name one
  char command[COMMAND_NAME_MAX];  // its command, printable; "" when unknown
  char mounted[REFUSAL_HOLDER_MAX];  // for the mounted causes: the device
                                     // mounted, holder or a partition of it
  char mount_point[MOUNT_POINT_MAX];  // and where, printable
};

// Sets why's cause, holder (cut to fit) and error; why may be null.
void set_refusal(fs_refusal *why, refusal cause, const char *holder,
                 int error = 0);

// Sets the process that why's cause concerns, its command cut to fit and
// every byte that is not printable ASCII shown as '?'.
void set_refusal_process(fs_refusal *why, long process, const char *command);

// Sets the device mounted and its mount point that why's cause names, each
// cut to fit, and every control byte of the point shown as '?'.
void set_refusal_mount(fs_refusal *why, const char *device, const char *point);
