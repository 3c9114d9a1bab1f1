// The text files of sysfs and procfs: the small ones of one value each,
// ended by a newline, and the ones of many lines.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads the small text file name, below folder dir (or AT_FDCWD), into
// buf, NUL-terminated. Returns the number of bytes read, or -1 with errno
// set.
long read_text_at(int dir, const char *name, char *buf, std::size_t size);

// read_text_at of path.
long read_text(const char *path, char *buf, std::size_t size);

// What read_lines does with a line that does not fit in its buffer.
enum class long_lines {
  refuse,  // fail with EOVERFLOW: no line of the file is ever that long
  cut,     // give each the line as far as it fits, and skip the rest
};

// Calls each(line, length, context) for every line of the text file name
// below folder dir (or AT_FDCWD), the newline cut off and the line ended
// by a NUL, a last line without a newline included; buf (size bytes)
// holds the lines being read. Returns 0 after the last line; what each
// returned where that was not 0, which ends the reading; -1 with errno
// set where the file cannot be read, EOVERFLOW for a line of size - 1
// bytes or more (its newline is read with it) where long_ones is refuse.
int read_lines(int dir, const char *name, char *buf, std::size_t size,
               int (*each)(char *line, std::size_t length, void *context),
               void *context, long_lines long_ones = long_lines::refuse);

// Reads the decimal number that the small text file at path holds, ended
// by a newline or nothing. Returns 0, or -1.
int read_decimal(const char *path, std::uint64_t *value);

// Reads the number in the dev attribute of sysfs folder folder/name ("."
// for folder itself). Returns true and sets *dev, or false.
bool dev_in(const char *folder, const char *name, dev_t *dev);

// Parses "MAJ:MIN", both decimal, ended by a newline or nothing, as a
// device's dev attribute holds it. Returns true and sets *dev, or false.
bool parse_dev_number(const char *text, dev_t *dev);
