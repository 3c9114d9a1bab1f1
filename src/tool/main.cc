// sbflip: show, and with --fix rewrite, the magic number of every
// superblock copy of an ext2-family filesystem.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "checked_open.h"
#include "cmdline.h"
#include "file_lease.h"
#include "fs_handle.h"
#include "mount_point.h"
#include "reasons.h"
#include "std_streams.h"
#include "storage_chain.h"
#include "storage_hold.h"
#include "streams.h"
#include "super_checksum.h"
#include "super_copies.h"
#include "super_record.h"
#include "walk.h"

namespace {

// Output that cannot be written is a failure, not a silent success.
int finish(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return 1;
  return status;
}

// Says why the run was refused, then "Can't open", each where it may be
// printed.
int refuse(const char *path, const fs_refusal &why) {
  print_refusal(why);
  if (!why.quiet_stdout)
    std::printf("Can't open %s\n", path);
  return finish(1);
}

}  // namespace

int main(int argc, char **argv) {
  if (occupy_standard_descriptors() != 0)
    return 1;
  ignore_broken_pipes();
  cmdline cmd;
  if (parse_cmdline(argc, argv, &cmd) != 0)
    print_usage();
  debug_enabled = cmd.debug_requested;
  const char *path = cmd.path;
  // Zeroed once, at load: clearing their inline names on every run would
  // cost a report more than its reads.
  static fs_refusal why;

  // The target opened, if it is a regular file or a block device; the
  // streams judged against it, and under --fix every member of its
  // storage checked and held, before anything is read. On a block device
  // O_EXCL claims it, so the open fails while it is mounted; a file is
  // asked of its leases first.
  struct stat st;
  fs_handle handle;
  target_lease lease{};
  const int fd = open_target(path, O_RDWR | (cmd.fix_requested ? O_EXCL : 0),
                             cmd.fix_requested ? &lease : nullptr, &st);
  if (fd < 0) {
    if (cmd.fix_requested && errno == EBUSY)
      set_claim_refusal(&why, st.st_rdev, path, refusal::device_mounted,
                        refusal::device_claimed);
    else if (errno == EWOULDBLOCK) {
      set_refusal(&why, refusal::leased, path);
      set_refusal_limit(&why, LEASE_WAIT_MS);
    } else if (errno == ENOSYS)
      set_refusal(&why, refusal::kernel_too_old, "");
    return refuse(path, why);
  }
  if (fs_adopt(handle, fd) != 0)
    return refuse(path, why);
  // A suspended device mapper device on the way down would hold every
  // read until it is resumed.
  if (check_not_suspended(handle.fd, st, &why) != 0 ||
      check_streams(handle.fd, st, path, &why) != 0)
    return refuse(path, why);
  static storage_hold hold;
  if (cmd.fix_requested &&
      hold_storage(handle.fd, st, path, lease, hold, &why) != 0)
    return refuse(path, why);
  if (fs_read_primary(handle) != 0)
    return refuse(path, why);
  // A corrupt primary is not converted: e2fsck would mend it from a backup
  // that --fix did not reach. e2fsck opens no copy of a filesystem whose
  // primary is hidden, so that one points to the manual's recovery.
  if (cmd.fix_requested &&
      super_checksum_verify(handle.super, handle.swap_needed) != 0) {
    const bool hidden = super_get_u16(handle.super, super_offset::s_magic) ==
                        FLIPPED_SUPER_MAGIC;
    std::fprintf(stderr,
                 "The primary superblock of %s fails its checksum: %s\n", path,
                 hidden ? "see RECOVERY in sbflip(8)" : "run e2fsck -f");
    return refuse(path, why);
  }

  std::uint64_t written;
  const int walked = run_walk(handle, cmd.fix_requested, lease, &written);
  // Nothing more is written: another's open need not wait for the flush.
  let_go_of_lease(handle.fd, lease);
  // Copies converted before a failure stay converted: they are made stable
  // too, and then every cache that may hold the old ones is dropped.
  int closed = 0;
  if (written > 0 && (fs_sync(handle) != 0 || drop_stale_caches(hold) != 0))
    closed = -1;
  // The walk has said what failed; the close adds nothing to it.
  if (walked != 0)
    return finish(1);
  if (fs_close(handle) != 0)
    closed = -1;
  release_storage(hold);
  if (closed != 0) {
    std::printf("Can't close %s\n", path);
    return finish(1);
  }
  return finish(0);
}
