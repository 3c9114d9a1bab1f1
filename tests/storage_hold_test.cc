// Why a conversion is refused: each cause keeps the error of the call that
// failed, and only a holder the kernel reported reads "another program".
#include "storage_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "reasons.h"

namespace {

std::string reason_line(const fs_refusal &why) {
  testing::internal::CaptureStderr();
  print_refusal(why);
  return testing::internal::GetCapturedStderr();
}

TEST(StorageHold, ALockThatCannotBeTakenIsRefusedWithItsError) {
  char name[] = "/tmp/sbflip-hold.XXXXXX";
  const int made = mkstemp(name);
  ASSERT_GE(made, 0);
  close(made);
  // An O_PATH descriptor: the BSD lock call fails with EBADF, no holder.
  const int fd = open(name, O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  storage_hold hold{};
  fs_refusal why{};
  EXPECT_EQ(hold_storage(fd, st, name, target_lease{}, hold, &why), -1);
  EXPECT_EQ(why.cause, refusal::bsd_lock_failed);
  EXPECT_EQ(why.error, EBADF);
  EXPECT_EQ(hold.count, 0u);
  EXPECT_EQ(reason_line(why), std::string("A BSD lock on ") + name +
                                  " cannot be taken: " + std::strerror(EBADF) +
                                  "\n");
  close(fd);
  unlink(name);
}

// The words of every line are checked against the manual's DIAGNOSTICS
// by tests/e2e/test_install.py, from what tests/refusal_lines prints.
TEST(Reasons, NothingIsPrintedOnAStreamThatSharesTheStorage) {
  fs_refusal why{};
  set_refusal(&why, refusal::stdout_shares, "/x");
  EXPECT_EQ(reason_line(why), "Standard output shares the storage of /x\n");
  why.quiet_stderr = true;
  EXPECT_EQ(reason_line(why), "");
}

}  // namespace
