#include "file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// A scratch file, and a child process that takes one kind of lock on it
// and holds it for a given time (or until killed).
class LockTest : public testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/sbflip-lock.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 16), 0);
    close(fd);
    path_ = name;
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    unlink(path_.c_str());
  }

  enum class kind { bsd_shared, bsd_exclusive, posix_read, posix_write, ofd };

  // Starts the holder and returns once it holds its lock.
  void hold(kind k, int ms) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(ready[0]);
      const int fd = open(path_.c_str(), O_RDWR);
      struct flock l;
      std::memset(&l, 0, sizeof l);
      l.l_whence = SEEK_SET;
      int r = -1;
      switch (k) {
      case kind::bsd_shared:
        r = flock(fd, LOCK_SH);
        break;
      case kind::bsd_exclusive:
        r = flock(fd, LOCK_EX);
        break;
      case kind::posix_read:  // one byte, far into the file
        l.l_type = F_RDLCK;
        l.l_start = 4096;
        l.l_len = 1;
        r = fcntl(fd, F_SETLK, &l);
        break;
      case kind::posix_write:
        l.l_type = F_WRLCK;
        r = fcntl(fd, F_SETLK, &l);
        break;
      case kind::ofd:
        l.l_type = F_WRLCK;
        r = fcntl(fd, F_OFD_SETLK, &l);
        break;
      }
      if (r != 0 || write(ready[1], "x", 1) != 1)
        _exit(1);
      usleep(static_cast<useconds_t>(ms) * 1000);
      _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder took no lock";
    close(ready[0]);
  }

  int open_file(int flags) { return open(path_.c_str(), flags | O_CLOEXEC); }

  std::string path_;
  pid_t child_ = -1;
};

TEST_F(LockTest, ABsdLockIsWaitedForOnlyAsLongAsTheWait) {
  using clock = std::chrono::steady_clock;
  const struct {
    kind k;
    int hold_ms;
    int result;
  } cases[] = {
      {kind::bsd_shared, 300, 0},  // let go within the wait
      {kind::bsd_exclusive, 300, 0},
      {kind::bsd_shared, 60000, 1},  // still held after it
      {kind::bsd_exclusive, 60000, 1},
  };
  for (const auto &c : cases) {
    hold(c.k, c.hold_ms);
    const int fd = open_file(O_RDONLY);
    const auto start = clock::now();
    EXPECT_EQ(flock_exclusive(fd), c.result) << c.hold_ms;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            clock::now() - start)
                            .count();
    if (c.result == 0)
      EXPECT_GE(waited, 200);
    else
      EXPECT_GE(waited, FLOCK_WAIT_MS);
    close(fd);
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
  }
}

TEST_F(LockTest, ABsdLockOfNobodyIsTakenAtOnceAndHeld) {
  const int fd = open_file(O_RDONLY);
  EXPECT_EQ(flock_exclusive(fd), 0);
  const int other = open_file(O_RDONLY);
  EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
  close(other);
  close(fd);
}

TEST_F(LockTest, EveryRecordLockOfAnotherIsSeenAndRefusesTheHold) {
  for (kind k : {kind::posix_read, kind::posix_write, kind::ofd}) {
    hold(k, 60000);
    const int rw = open_file(O_RDWR);
    const int ro = open_file(O_RDONLY);
    EXPECT_EQ(record_lock_held(rw), 1);
    EXPECT_EQ(record_lock_hold(rw), 1);
    EXPECT_EQ(record_lock_hold(ro), 1);
    close(rw);
    close(ro);
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
  }
}

TEST_F(LockTest, AHeldRecordLockRefusesEveryLockAskedForDuringTheHold) {
  const int fd = open_file(O_RDWR);
  ASSERT_EQ(record_lock_held(fd), 0);
  ASSERT_EQ(record_lock_hold(fd), 0);
  // A child asks for each kind of record lock and reports what it got.
  for (int cmd : {F_SETLK, F_OFD_SETLK}) {
    for (short type : {F_RDLCK, F_WRLCK}) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const int other = open(path_.c_str(), O_RDWR);
        struct flock l;
        std::memset(&l, 0, sizeof l);
        l.l_type = type;
        l.l_whence = SEEK_SET;
        l.l_start = 100;
        l.l_len = 1;
        _exit(fcntl(other, cmd, &l) == 0 ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_EQ(WEXITSTATUS(status), 3) << cmd << " " << type;
    }
  }
  close(fd);
}

TEST_F(LockTest, AReadOnlyDescriptorOnlyAsks) {
  const int ro = open_file(O_RDONLY);
  EXPECT_EQ(record_lock_hold(ro), 0);
  // Nothing is held: another may still take a write lock.
  const int rw = open_file(O_RDWR);
  EXPECT_EQ(record_lock_hold(rw), 0);
  close(rw);
  close(ro);
}

}  // namespace
