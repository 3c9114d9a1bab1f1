// The command line: at most one option, then the device or image path.
#pragma once

constexpr const char *PROGRAM_NAME = "sbflip";

struct cmdline {
  bool fix_requested;
  bool debug_requested;
  const char *path;  // as given: no expansion, no normalisation
};

// Parses argv[1..argc-1]: "PATH", "--fix PATH" or "--debug PATH", options
// matched whole and case-sensitively. Returns 0, or -1 on any other form.
int parse_cmdline(int argc, char **argv, cmdline *out);

// Prints the banner and the usage line on standard output and exits with
// status 1.
[[noreturn]] void print_usage();
