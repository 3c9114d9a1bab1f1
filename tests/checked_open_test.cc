// The one opener: only a regular file or a block device, only the object
// expected, and nothing else opened on the way.
#include "checked_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

class CheckedOpen : public testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/sbflip-open.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const int fd = open(at("file").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(stat(at("file").c_str(), &file_), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(at("fifo").c_str(), at("to-fifo").c_str()), 0);
    ASSERT_EQ(symlink(at("file").c_str(), at("to-file").c_str()), 0);
  }
  void TearDown() override {
    for (const char *name : {"file", "fifo", "to-fifo", "to-file", "other"})
      unlink(at(name).c_str());
    rmdir(dir_.c_str());
  }
  std::string at(const char *name) const { return dir_ + "/" + name; }

  std::string dir_;
  struct stat file_ {};
};

TEST_F(CheckedOpen, OpensOnlyTheObjectExpected) {
  const int made = open(at("other").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(made, 0);
  close(made);
  struct stat null_dev {};
  ASSERT_EQ(stat("/dev/null", &null_dev), 0);
  struct stat block {};
  block.st_mode = S_IFBLK;
  block.st_rdev = file_.st_dev;
  const struct {
    std::string path;
    const struct stat *want;
    int error;  // 0: opened
  } cases[] = {
      {at("file"), nullptr, 0},
      {at("to-file"), &file_, 0},
      {at("other"), &file_, ENXIO},
      {at("file"), &block, ENXIO},
      // A FIFO with no writer would block a read-only open; it is never
      // opened, so the call returns at once.
      {at("fifo"), nullptr, ENODEV},
      {at("to-fifo"), &file_, ENODEV},
      {"/dev/null", nullptr, ENODEV},
      {"/dev/null", &null_dev, ENODEV},
      {dir_, nullptr, ENODEV},
      {at("nowhere"), nullptr, ENOENT},
  };
  for (const auto &c : cases) {
    struct stat st {};
    errno = 0;
    const int fd = open_checked(c.path.c_str(), c.want, O_RDONLY, &st);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.path;
      EXPECT_EQ(st.st_ino, file_.st_ino) << c.path;
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
      close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.error) << c.path;
    }
  }
}

}  // namespace
