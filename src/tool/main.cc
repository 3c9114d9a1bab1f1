// sbflip: show, and with --fix rewrite, the magic number of every
// superblock copy of an ext2-family filesystem.

#include <cstdint>
#include <cstdio>

#include "cmdline.h"
#include "fs_handle.h"
#include "reasons.h"
#include "std_streams.h"
#include "super_copies.h"
#include "walk.h"

namespace {

// Output that cannot be written is a failure, not a silent success.
int finish(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return 1;
  return status;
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

  fs_handle handle;
  const fs_access access =
      cmd.fix_requested ? fs_access::exclusive : fs_access::shared;
  fs_refusal why;
  if (fs_open(handle, cmd.path, access, &why) != 0) {
    print_refusal(why);
    // Nothing is printed on a stream that is the image.
    if (why.cause != refusal::stdout_is_image)
      std::printf("Can't open %s\n", cmd.path);
    return finish(1);
  }
  std::uint64_t written;
  if (run_walk(handle, cmd.fix_requested, &written) != 0) {
    // Copies converted before the failure stay converted: make them stable
    // too. The walk has said what failed; the close adds nothing to it.
    if (written > 0)
      fs_close(handle, true);
    return finish(1);
  }
  if (fs_close(handle, written > 0) != 0) {
    std::printf("Can't close %s\n", cmd.path);
    return finish(1);
  }
  return finish(0);
}
