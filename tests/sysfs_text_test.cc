// Reading procfs and sysfs text line by line: lines of any length in any
// number of reads, and what becomes of one longer than the buffer.
#include "sysfs_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Copies the line by its length into the vector passed as context, so the entries outlive any
// reuse of the read buffer.
int collect(char *line, std::size_t length, void *context) {
  static_cast<std::vector<std::string> *>(context)->emplace_back(line, length);
  return 0;
}

// Lines ahead of a refused one are still delivered before the call returns -1. When cutting, the
// first 15 bytes arrive as a line and the rest is dropped up to the newline, so the next line
// starts clean: "7f00-7f10 rw-s " is exactly 15 bytes.
TEST(ReadLines, ALineTooLongIsRefusedOrCutAsAsked) {
  const std::string longest(40, 'x');  // a buffer of 16 holds 15 bytes
  const struct {
    const char *what;
    std::string text;
    long_lines mode;
    int result;
    std::vector<std::string> lines;
  } cases[] = {
      {"short lines, the last without a newline",
       "a b\ncd\n\ne",
       long_lines::refuse,
       0,
       {"a b", "cd", "", "e"}},
      {"a line of 15 bytes and its newline",
       std::string(15, 'y') + "\nz\n",
       long_lines::cut,
       0,
       {std::string(15, 'y'), "z"}},
      {"a long line refused",
       "a\n" + longest + "\nb\n",
       long_lines::refuse,
       -1,
       {"a"}},
      {"a long line cut, the next one whole",
       "a\n" + longest + "\nb\n",
       long_lines::cut,
       0,
       {"a", std::string(15, 'x'), "b"}},
      {"a long last line cut",
       "a\n" + longest,
       long_lines::cut,
       0,
       {"a", std::string(15, 'x')}},
      {"a maps line of a path longer than the buffer",
       "7f00-7f10 rw-s 00000000 08:01 12 /" + longest + "\n7f20-7f30 r--p\n",
       long_lines::cut,
       0,
       {"7f00-7f10 rw-s ", "7f20-7f30 r--p"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // mkstemp replaces the X's in place, so this must be a writable array, set up anew for each
    // case.
    char name[] = "/tmp/sbflip-lines.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.text.data(), c.text.size()),
              static_cast<ssize_t>(c.text.size()));
    close(fd);
    char buf[16];
    std::vector<std::string> lines;
    // Cleared so that an EOVERFLOW seen below comes from this call and not from an earlier case.
    errno = 0;
    EXPECT_EQ(
        read_lines(AT_FDCWD, name, buf, sizeof buf, collect, &lines, c.mode),
        c.result);
    if (c.result == -1) {
      EXPECT_EQ(errno, EOVERFLOW);
    }
    EXPECT_EQ(lines, c.lines);
    unlink(name);
  }
}

}  // namespace
