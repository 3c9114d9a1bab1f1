// Prints on standard error the line of every cause of a refusal, as the
// programs print it, each with the subject "7:3" (a MAJ:MIN and a path
// alike), process 4242 (cmd), a mount of /dev/loop3p2 on /mnt, the limit
// the storage code sets and no error, a writer's line also with the
// member beneath the target and over it: for the test that finds each line in
// the manual's DIAGNOSTICS.
#include <initializer_list>

#include "checked_open.h"
#include "file_lock.h"
#include "loop_table.h"
#include "mapped_table.h"
#include "reasons.h"

int main() {
  for (int c = static_cast<int>(refusal::none) + 1;
       c < static_cast<int>(refusal::count); ++c) {
    const auto cause = static_cast<refusal>(c);
    fs_refusal why{};
    set_refusal(&why, cause, "7:3");
    set_refusal_process(&why, 4242, "cmd");
    set_refusal_mount(&why, "/dev/loop3p2", "/mnt");
    if (cause == refusal::bsd_lock)
      set_refusal_limit(&why, FLOCK_WAIT_MS);
    else if (cause == refusal::leased)
      set_refusal_limit(&why, LEASE_WAIT_MS);
    else if (cause == refusal::too_many_loops)
      set_refusal_limit(&why, static_cast<long>(LOOP_TABLE_MAX));
    else if (cause == refusal::too_many_mapped)
      set_refusal_limit(&why, static_cast<long>(MAPPED_TABLE_MAX));
    print_refusal(why);
    // A writer of a member beneath the target or over it says which.
    if (cause == refusal::writer || cause == refusal::mapped_writer)
      for (const member_relation r :
           {member_relation::beneath, member_relation::over}) {
        set_refusal_relation(&why, r, "/dev/mapper/vg-data");
        print_refusal(why);
      }
  }
  return 0;
}
