// The loop devices over an image file. A filesystem mounted through one
// writes its own superblock back over any change made to the file beneath
// it, and a reader through one is served from the device's own cache.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// Most loop devices over one image that a run holds; more is refused.
constexpr std::size_t LOOP_CLAIMS_MAX = 8;

// Exclusive claims (O_EXCL opens) on the loop devices over one image.
struct loop_claims {
  int fd[LOOP_CLAIMS_MAX];
  std::size_t count;
};

// Finds every loop device over the file image describes, if it is a regular
// one (anything else has none): the same device and inode as the loop
// driver reports them through LOOP_GET_STATUS64, or, where the device
// cannot be opened, as its sysfs loop/backing_file names them. It claims
// each one exclusively, so that nothing can mount it while the claims are
// held. Loop devices are listed from /sys/block, or from /dev where
// /sys/block is absent. Returns 0 with claims filled (count 0 when none
// lies over the file), or -1 with none held when one is claimed by another
// user (mounted, or held with O_EXCL), when a device's backing file or its
// claim cannot be told, or when there are more than LOOP_CLAIMS_MAX.
int claim_loops_over(const struct stat &image, loop_claims &claims);

// Drops the cached blocks of every claimed device (BLKFLSBUF), so that a
// reader through it sees what was written to the file. Returns 0, or -1
// when one cannot be dropped.
int flush_loop_claims(const loop_claims &claims);

// Closes every claim; count becomes 0.
void release_loop_claims(loop_claims &claims);
