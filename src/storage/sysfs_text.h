// The small text files of sysfs and procfs: one value each, ended by a
// newline.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads the small text file at path into buf, NUL-terminated. Returns the
// number of bytes read, or -1.
long read_text(const char *path, char *buf, std::size_t size);

// Reads the decimal number that the small text file at path holds, ended
// by a newline or nothing. Returns 0, or -1.
int read_decimal(const char *path, std::uint64_t *value);

// Parses "MAJ:MIN", both decimal, ended by a newline or nothing, as a
// device's dev attribute holds it. Returns true and sets *dev, or false.
bool parse_dev_number(const char *text, dev_t *dev);
