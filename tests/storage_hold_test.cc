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
  EXPECT_EQ(hold_storage(fd, st, name, hold, &why), -1);
  EXPECT_EQ(why.cause, refusal::bsd_lock_failed);
  EXPECT_EQ(why.error, EBADF);
  EXPECT_EQ(hold.count, 0u);
  EXPECT_EQ(reason_line(why), std::string("A BSD lock on ") + name +
                                  " cannot be taken: " + std::strerror(EBADF) +
                                  "\n");
  close(fd);
  unlink(name);
}

TEST(Reasons, OnlyAHolderTheKernelReportedIsAnotherProgram) {
  const struct {
    refusal cause;
    int error;
    const char *line;
  } cases[] = {
      {refusal::record_lock, 0, "Another program holds a record lock on /x\n"},
      {refusal::record_lock_failed, ENOLCK,
       "The record locks on /x cannot be asked for: "},
      {refusal::bsd_lock, 0,
       "Another program held a BSD lock on /x for 1.5 s\n"},
      {refusal::loop_in_use, 0,
       "Loop device /x shares its storage and is mounted or in use\n"},
      {refusal::loop_unclaimable, EACCES,
       "Loop device /x shares its storage and cannot be claimed: "},
      {refusal::lower_unopenable, ENOENT,
       "What loop device /x lies on cannot be opened: "},
      {refusal::read_only_unknown, ENOTTY,
       "Whether /x is read-only cannot be told: "},
      {refusal::storage_unknown, 0,
       "What block device /x is part of cannot be told\n"},
      {refusal::cache_unflushable, EACCES,
       "The cache of /x cannot be flushed: "},
  };
  for (const auto &c : cases) {
    fs_refusal why{};
    set_refusal(&why, c.cause, "/x", c.error);
    std::string want = c.line;
    if (c.error != 0)
      want += std::string(std::strerror(c.error)) + "\n";
    EXPECT_EQ(reason_line(why), want);
  }
}

TEST(Reasons, AProcessIsNamedByItsNumberAndCommand) {
  const struct {
    refusal cause;
    const char *holder;
    int error;
    const char *line;
  } cases[] = {
      {refusal::writer, "/x", 0,
       "Process 4242 (qemu-system-x86) has /x open for writing\n"},
      {refusal::process_unreadable, "", EACCES,
       "The descriptors of process 4242 (qemu-system-x86) cannot be read: "},
      {refusal::descriptor_unjudged, "7", EISDIR,
       "Descriptor 7 of process 4242 (qemu-system-x86) cannot be judged: "},
  };
  for (const auto &c : cases) {
    fs_refusal why{};
    set_refusal(&why, c.cause, c.holder, c.error);
    set_refusal_process(&why, 4242, "qemu-system-x86");
    std::string want = c.line;
    if (c.error != 0)
      want += std::string(std::strerror(c.error)) + "\n";
    EXPECT_EQ(reason_line(why), want);
  }
}

TEST(Reasons, NothingIsPrintedOnAStreamThatSharesTheStorage) {
  fs_refusal why{};
  set_refusal(&why, refusal::stdout_shares, "/x");
  EXPECT_EQ(reason_line(why), "Standard output shares the storage of /x\n");
  why.quiet_stderr = true;
  EXPECT_EQ(reason_line(why), "");
}

}  // namespace
