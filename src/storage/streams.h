// Whether what is printed could reach the target's bytes: standard output
// or standard error opened on the image, on a loop device over it, on the
// whole disk of a partition target, or on anything else that shares them.
#pragma once

#include <sys/stat.h>

#include "refusal.h"

// Looks at standard output and standard error; a terminal or a pipe costs
// one fstat and nothing more. Fails when a stream that is a file or a
// block device shares any byte with the target open at fd (st its fstat,
// path its name), or when that cannot be told: why says which, and its
// quiet_stdout and quiet_stderr name the streams on which nothing may be
// printed. Returns 0, or -1.
int check_streams(int fd, const struct stat &st, const char *path,
                  fs_refusal *why);
