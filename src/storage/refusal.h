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
  stream_unjudged,      // what a standard stream lies on (subject) is unknown
  storage_unknown,      // the disk or range of block device subject is unknown
  device_mounted,       // subject, or a partition of it, is mounted here
  device_claimed,       // subject is claimed (O_EXCL) by another, not mounted
                        // in this mount namespace
  read_only,            // subject is a read-only device
  read_only_unknown,    // BLKROGET failed on subject
  bsd_lock,             // another held a BSD lock on subject for limit ms
  bsd_lock_failed,      // flock on subject failed otherwise
  record_lock,          // another holds a record lock on subject
  record_lock_failed,   // the record locks on subject cannot be asked for
  loop_mounted,         // loop device subject shares the storage and is
                        // mounted here, or a partition of it is
  loop_in_use,          // loop device subject shares the storage and is claimed
  loop_unclaimable,     // loop device subject shares it; its claim failed
  loop_unjudged,        // loop device subject (MAJ:MIN) cannot be judged
  loop_forbidden,       // likewise, as this user may not open its node
  no_loop_list,         // no source lists the loop devices
  too_many_loops,       // more loop devices on the machine than limit
  stack_too_large,      // more devices share the storage than a run holds
  lower_unnamed,        // no path is known for what loop device subject lies on
  lower_unopenable,     // what loop device subject lies on cannot be opened
  lower_replaced,       // what it lies on is no longer the file attached
  partitions_unknown,   // the partitions of subject cannot be listed
  member_unopenable,    // subject, a device of the stack, cannot be opened
  cache_unflushable,    // BLKFLSBUF on subject, a device of the stack, failed
  writer,               // process holds subject open for writing
  mapped_writer,        // process has subject mapped, and may write it
  processes_unknown,    // what processes have open cannot be read (subject)
  process_unreadable,   // the descriptors of process cannot be read
  descriptor_unjudged,  // descriptor subject of process cannot be judged
  mapping_unjudged,     // mapping subject (its range) of process, likewise
  mapped_unjudged,      // how mapped device subject lies on its devices is
                        // not told (an unknown kind, an unreadable table)
  too_many_mapped,      // more mapped devices or segments than limit
  mapped_mounted,       // mapped device subject lies over the storage and
                        // is mounted here
  mapped_claimed,       // it lies over the storage and is claimed
  device_held,          // subject is claimed by device `mounted`, which lies
                        // on it (sysfs holders/)
  mapped_suspended,     // device mapper device subject, of the way down, is
                        // suspended
  leased,               // another held a lease on file subject for limit ms
  kernel_too_old,       // the kernel lacks statx (Linux before 4.11)
  unseen_writer,        // file subject is open for writing (its read lease
                        // was refused), by nothing a process shows
  proc_not_kernels,     // /proc is not a proc filesystem
  count,                // not a cause: how many enumerators precede it
};

constexpr std::size_t REFUSAL_SUBJECT_MAX = 4096 + 64;
// A command's name as /proc/PID/comm gives it (TASK_COMM_LEN) and its NUL.
constexpr std::size_t COMMAND_NAME_MAX = 16 + 1;
// A mount point as mountinfo shows it, every byte escaped, cut to fit.
constexpr std::size_t MOUNT_POINT_MAX = std::size_t{4} * 4096;

// Where a member named in a refusal lies, as seen from the target.
enum class member_relation : unsigned char {
  none,     // the target, or said otherwise
  beneath,  // the target lies on it
  over,     // it lies on the target's bytes
};

struct fs_refusal {
  refusal cause;
  char subject[REFUSAL_SUBJECT_MAX];  // the name refused: a path, a /dev
                                      // node, or MAJ:MIN where there is none;
                                      // "" when none
  int error;          // errno of the call that failed; 0 when none did
  bool quiet_stdout;  // nothing may be printed on standard output
  bool quiet_stderr;  // nor on standard error
  long limit;         // the wait (ms) or the count a cause names, as above
  long process;       // the process concerned, for the causes that name one
  char command[COMMAND_NAME_MAX];     // its command, printable; "" when unknown
  char mounted[REFUSAL_SUBJECT_MAX];  // for the mounted causes: the device
                                      // mounted, subject or a partition of it
  char mount_point[MOUNT_POINT_MAX];  // and where, printable
  member_relation relation;  // for writer and mapped_writer: where subject
  const char *target;        // lies from target, the path given
};

// Sets why's cause, subject (cut to fit) and error; why may be null.
void set_refusal(fs_refusal *why, refusal cause, const char *subject,
                 int error = 0);

// Sets the limit that why's cause names.
void set_refusal_limit(fs_refusal *why, long limit);

// Sets the process that why's cause concerns, its command cut to fit and
// every byte that is not printable ASCII shown as '?'.
void set_refusal_process(fs_refusal *why, long process, const char *command);

// Sets where the member named lies from target (a path that outlives why).
void set_refusal_relation(fs_refusal *why, member_relation relation,
                          const char *target);

// Sets the device mounted and its mount point that why's cause names, each
// cut to fit (a point cut ends in "..."), and every byte of the point that
// is not printable ASCII shown as '?'.
void set_refusal_mount(fs_refusal *why, const char *device, const char *point);
