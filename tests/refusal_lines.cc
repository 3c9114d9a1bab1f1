// Prints on standard error the line of every cause of a refusal, as the
// programs print it, each with the holder "7:3" (a MAJ:MIN and a path
// alike), process 4242 (cmd), a mount of /dev/loop3p2 on /mnt and no error: for the test that finds each
// line in the manual's DIAGNOSTICS.
#include "reasons.h"

int main() {
  for (int c = static_cast<int>(refusal::none) + 1;
       c < static_cast<int>(refusal::count); ++c) {
    fs_refusal why{};
    set_refusal(&why, static_cast<refusal>(c), "7:3");
    set_refusal_process(&why, 4242, "cmd");
    set_refusal_mount(&why, "/dev/loop3p2", "/mnt");
    print_refusal(why);
  }
  return 0;
}
