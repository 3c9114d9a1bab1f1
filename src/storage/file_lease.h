// What the kernel's leases on a regular file say of its writers, which no
// look at processes can: a read lease is refused (EAGAIN) while any open
// file description anywhere has the file open for writing (a descriptor
// in any process or namespace, one in flight over a unix socket, a file
// registered with io_uring, a shared mapping that may write, a writer
// that passes its descriptor on faster than /proc can be listed), and a
// write lease is granted only to the one open file description of the
// file, after which every other open waits until it is let go (or until
// /proc/sys/fs/lease-break-time has passed).
#pragma once

#include <sys/stat.h>

// Whether anything has a file open for writing, as its read lease said.
enum class file_writers : unsigned char {
  unasked,  // not a regular file, or no --fix
  none,     // nothing had it open for writing
  some,     // something had it open for writing
  unknown,  // the filesystem or the kernel gives no leases (EINVAL, EACCES)
};

struct target_lease {
  file_writers writers;
  bool held;  // a write lease is held on the target's descriptor: nothing
              // else has the file open, and every new open waits
};

// A stacking filesystem's file (overlayfs, eCryptfs) gives no answer: a
// mapping of it holds the file of the layer beneath, which no lease on it
// counts.

// Opens path for the run as open_checked(path, nullptr, flags, st) does.
// Where lease is non-null and path is a regular file, first asks a read
// lease through a read-only open of it, let go of before the file is
// opened with flags (the run's own open for writing would count), and
// then takes a write lease on the descriptor returned where nothing had
// the file open for writing; *lease says what was found. Where another's
// lease makes either open wait, both are asked again, for up to
// LEASE_WAIT_MS in all. SIGIO, which the kernel sends a lease's holder
// when another opens the file, is ignored from then on. Returns the
// descriptor, or -1 with errno set.
int open_target(const char *path, int flags, target_lease *lease,
                struct stat *st);

// Whether the write lease on fd still keeps out every writer: false once
// another program has asked to open the file for writing, whose open the
// kernel holds only until /proc/sys/fs/lease-break-time has passed. True
// where no lease is held.
bool lease_keeps_writers_out(int fd, const target_lease &lease);

// Lets go of the write lease on fd, once nothing more is written.
void let_go_of_lease(int fd, target_lease &lease);
