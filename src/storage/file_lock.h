// Advisory locks that declare another program's use of an image or a
// device: record locks (POSIX and OFD, as QEMU, qemu-nbd and libvirt take
// them) and BSD locks (flock, as udev and flock(1) take them).
#pragma once

#include <cerrno>
#include <ctime>

// How long flock_exclusive waits for a BSD lock to be let go: udev holds a
// shared one for a moment while it probes a device.
constexpr long FLOCK_WAIT_MS = 1500;
constexpr long FLOCK_POLL_MS = 50;

// How many pauses while_another_holds has made in this process: what was
// looked at before one may have changed since.
inline unsigned long &lock_pauses() {
  static unsigned long pauses = 0;
  return pauses;
}

// Calls attempt() every FLOCK_POLL_MS (no signals, no timers) while it
// fails with EWOULDBLOCK, another's lock or lease in the way, for up to
// wait_ms. Returns its last result, errno as it left it.
template <typename Attempt>
int while_another_holds(long wait_ms, Attempt attempt) {
  const timespec pause{0, FLOCK_POLL_MS * 1000 * 1000};
  for (long waited = 0;; waited += FLOCK_POLL_MS) {
    const int result = attempt();
    if (result >= 0 || errno != EWOULDBLOCK || waited >= wait_ms)
      return result;
    ++lock_pauses();
    nanosleep(&pause, nullptr);
  }
}

// Returns 1 when an open file description other than fd's holds a POSIX
// or OFD record lock anywhere on the file open at fd, 0 when none does,
// and -1, errno set, when it cannot be told.
int record_lock_held(int fd);

// Where fd is open for writing, takes an OFD write lock over the whole file
// (held until fd's open file description is closed), so that no POSIX, OFD
// or QEMU lock can be taken while it is held; elsewhere it only asks, as
// record_lock_held does. Returns 1 when another holds a record lock on the
// file, 0 when none does (and the lock, where fd could take it, is held),
// and -1, errno set, when it cannot be told.
int record_lock_hold(int fd);

// Takes an exclusive BSD lock on the file open at fd, polling for up to
// FLOCK_WAIT_MS while another holds one (no signals, no timers). Returns 0
// with the lock held until fd is closed, 1 when it is still held by
// another after the wait, or -1, errno set, when it cannot be taken for
// another reason than a holder.
int flock_exclusive(int fd);
