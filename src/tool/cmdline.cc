/*
 * Sorts the arguments into at most one option flag and a path that still points into argv; main
 * exits through the usage text when parsing fails.
 */
#include "cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The version CMake's project() declares, given by the build.
constexpr const char *PROGRAM_VERSION = SBFLIP_VERSION;

}  // namespace

int parse_cmdline(int argc, char **argv, cmdline *out) {
  out->fix_requested = false;
  out->debug_requested = false;
  out->path = nullptr;
  const int n = argc - 1;
  if (n < 1 || n > 2)
    return -1;
  // A lone "-x" is refused as a path; "./-x" or "--debug -x" gets through.
  if (n == 1 && argv[1][0] != '-') {
    out->path = argv[1];
    return 0;
  }
  if (std::strcmp(argv[1], "--fix") == 0)
    out->fix_requested = true;
  else if (std::strcmp(argv[1], "--debug") == 0)
    out->debug_requested = true;
  else
    return -1;
  // A lone "--fix" fails here with its flag already set, so out counts only on 0.
  if (n != 2)
    return -1;
  out->path = argv[2];
  return 0;
}

void print_usage() {
  std::printf("%s Version %s - show/fix ext2 magic number\n", PROGRAM_NAME,
              PROGRAM_VERSION);
  std::printf("Usage: %s [--debug|--fix] <device file|disk image file>\n",
              PROGRAM_NAME);
  std::exit(1);
}
