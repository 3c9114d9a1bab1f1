/*
 * Builds the storage chain of the target and of each output stream, and refuses when a stream's
 * chain meets the target's or when that cannot be told. check_streams records one verdict per
 * stream in seen, then turns the two into a single refusal. The target's chain is built once, at
 * the first stream that is a file or a block device.
 */
#include "streams.h"

#include <unistd.h>

#include "storage_chain.h"
#include "whole_disk.h"

namespace {

enum class verdict { apart, shares, unknown };

}  // namespace

int check_streams(int fd, const struct stat &st, const char *path,
                  fs_refusal *why) {
  storage_chain target;
  bool have_target = false;
  // target_problem is the target's own failure and makes the verdict of each file or block device
  // stream unknown; problem is the first failure met, kept in step with culprit.
  chain_problem target_problem = chain_problem::none;
  chain_problem problem = chain_problem::none;
  dev_t culprit = 0;
  verdict seen[2] = {verdict::apart, verdict::apart};
  for (int s = 0; s < 2; ++s) {
    const int stream = s == 0 ? STDOUT_FILENO : STDERR_FILENO;
    struct stat ss;
    // Only a file or a block device can hold the target's bytes.
    if (fstat(stream, &ss) != 0 ||
        (!S_ISREG(ss.st_mode) && !S_ISBLK(ss.st_mode)))
      continue;
    if (!have_target) {
      target_problem = chain_down(fd, st, false, &target, &culprit);
      problem = target_problem;
      have_target = true;
    }
    storage_chain chain;
    dev_t unknown = 0;
    const chain_problem own =
        target_problem != chain_problem::none
            ? target_problem
            : chain_down(stream, ss, true, &chain, &unknown);
    if (own != chain_problem::none) {
      if (problem == chain_problem::none) {
        problem = own;
        culprit = unknown;
      }
      seen[s] = verdict::unknown;
    } else if (chains_meet(target, chain)) {
      seen[s] = verdict::shares;
    }
  }
  if (seen[0] == verdict::apart && seen[1] == verdict::apart)
    return 0;
  // A proven share outranks an unknown: with stdout unknown and stderr sharing, the refusal is
  // stderr_shares.
  if (seen[0] == verdict::shares)
    set_refusal(why, refusal::stdout_shares, path);
  else if (seen[1] == verdict::shares)
    set_refusal(why, refusal::stderr_shares, path);
  else {
    char name[DISK_NAME_MAX + 8];
    // The result can be ignored, since name gets MAJ:MIN where no node is found.
    find_device_node(culprit, name, sizeof name);
    set_refusal(why,
                problem == chain_problem::unknown ? refusal::storage_unknown
                : problem == chain_problem::suspended
                    ? refusal::mapped_suspended
                : is_loop_device(culprit) ? refusal::stream_unjudged
                                          : refusal::mapped_unjudged,
                name);
  }
  if (why != nullptr) {
    why->quiet_stdout = seen[0] != verdict::apart;
    why->quiet_stderr = seen[1] != verdict::apart;
  }
  return -1;
}
