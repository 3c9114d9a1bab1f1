#include "file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

int let_go_fd = -1;

void let_go(int) {
  flock(let_go_fd, LOCK_UN);
}

// Lets go of the BSD lock on fd after ms milliseconds, from SIGALRM.
void let_go_after(int fd, int ms) {
  let_go_fd = fd;
  struct sigaction act {};
  act.sa_handler = let_go;
  sigaction(SIGALRM, &act, nullptr);
  itimerval t{};
  t.it_value.tv_usec = ms * 1000;
  setitimer(ITIMER_REAL, &t, nullptr);
}

// A scratch file and locks on it. Both kinds of lock belong to an open
// file description (an OFD lock), or a process (a POSIX lock), never to a
// descriptor: a second open of the same file stands for another program,
// with no process or thread of its own to start (which qemu-user may not
// manage): a timer's signal lets go of a lock held "for a moment".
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
  void TearDown() override { unlink(path_.c_str()); }

  int open_file(int flags) { return open(path_.c_str(), flags | O_CLOEXEC); }

  // Asks for a record lock on fd with cmd; returns fcntl's result.
  static int record(int fd, int cmd, short type, off_t start, off_t len) {
    struct flock l;
    std::memset(&l, 0, sizeof l);
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    return fcntl(fd, cmd, &l);
  }

  std::string path_;
};

TEST_F(LockTest, ABsdLockIsWaitedForOnlyAsLongAsTheWait) {
  using clock = std::chrono::steady_clock;
  const struct {
    int op;
    int hold_ms;  // then let go; -1: held throughout
    int result;
  } cases[] = {
      {LOCK_SH, 300, 0},  // let go within the wait
      {LOCK_EX, 300, 0},
      {LOCK_SH, -1, 1},  // still held after it
      {LOCK_EX, -1, 1},
  };
  for (const auto &c : cases) {
    const int holder = open_file(O_RDONLY);
    ASSERT_EQ(flock(holder, c.op), 0);
    if (c.hold_ms >= 0)
      let_go_after(holder, c.hold_ms);
    const int fd = open_file(O_RDONLY);
    const auto start = clock::now();
    EXPECT_EQ(flock_exclusive(fd), c.result) << c.op << " " << c.hold_ms;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            clock::now() - start)
                            .count();
    EXPECT_GE(waited, c.result == 0 ? 200 : FLOCK_WAIT_MS);
    close(fd);
    close(holder);
  }
}

TEST_F(LockTest, ABsdLockOfNobodyIsTakenAtOnceAndHeld) {
  const int fd = open_file(O_RDONLY);
  EXPECT_EQ(flock_exclusive(fd), 0);
  const int other = open_file(O_RDONLY);
  EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
  close(other);
  close(fd);
  const int again = open_file(O_RDONLY);
  EXPECT_EQ(flock(again, LOCK_SH | LOCK_NB), 0) << "not let go at close";
  close(again);
}

TEST_F(LockTest, EveryRecordLockOfAnotherIsSeenAndRefusesTheHold) {
  const struct {
    const char *what;
    int cmd;
    short type;
    off_t start, len;
  } cases[] = {
      {"a POSIX read lock on one byte far in", F_SETLK, F_RDLCK, 4096, 1},
      {"a POSIX write lock on the whole file", F_SETLK, F_WRLCK, 0, 0},
      {"an OFD read lock on one byte", F_OFD_SETLK, F_RDLCK, 100, 1},
      {"an OFD write lock on the whole file", F_OFD_SETLK, F_WRLCK, 0, 0},
  };
  for (const auto &c : cases) {
    const int holder = open_file(O_RDWR);
    ASSERT_EQ(record(holder, c.cmd, c.type, c.start, c.len), 0) << c.what;
    const int rw = open_file(O_RDWR);
    const int ro = open_file(O_RDONLY);
    EXPECT_EQ(record_lock_held(rw), 1) << c.what;
    EXPECT_EQ(record_lock_hold(rw), 1) << c.what;
    EXPECT_EQ(record_lock_hold(ro), 1) << c.what;
    close(rw);
    close(ro);
    close(holder);  // lets go of both kinds
  }
}

TEST_F(LockTest, AHeldRecordLockRefusesEveryLockAskedForDuringTheHold) {
  const int fd = open_file(O_RDWR);
  ASSERT_EQ(record_lock_held(fd), 0);
  ASSERT_EQ(record_lock_hold(fd), 0);
  const int other = open_file(O_RDWR);
  for (int cmd : {F_SETLK, F_OFD_SETLK})
    for (short type : {F_RDLCK, F_WRLCK})
      EXPECT_NE(record(other, cmd, type, 100, 1), 0) << cmd << " " << type;
  close(fd);
  // Let go with the descriptor.
  EXPECT_EQ(record(other, F_OFD_SETLK, F_WRLCK, 0, 0), 0);
  close(other);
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

// A lock call that fails for another reason than a holder keeps its errno
// and is no holder: an O_PATH descriptor takes no lock of either kind.
TEST_F(LockTest, ACallThatFailsIsNoHolderAndKeepsItsError) {
  const int fd = open_file(O_PATH);
  ASSERT_GE(fd, 0);
  const struct {
    const char *call;
    int (*lock)(int);
  } calls[] = {{"flock_exclusive", flock_exclusive},
               {"record_lock_hold", record_lock_hold},
               {"record_lock_held", record_lock_held}};
  for (const auto &c : calls) {
    errno = 0;
    EXPECT_EQ(c.lock(fd), -1) << c.call;
    EXPECT_EQ(errno, EBADF) << c.call;
  }
  close(fd);
}

}  // namespace
