// The standard descriptors a run starts with.
#pragma once

// Opens /dev/null read-only on each of descriptors 0, 1 and 2 that is
// closed, so that no file the run opens takes their numbers: standard
// output or standard error would then write into it. A closed standard
// output stays unwritable, and its first flush fails. Returns 0, or -1
// when a closed one cannot be filled.
int occupy_standard_descriptors();

// Ignores SIGPIPE: a reader of the report that goes away must not end a
// conversion part way. Writes to the closed pipe then fail, and the run's
// status says so.
void ignore_broken_pipes();
