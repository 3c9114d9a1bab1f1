// Other processes' descriptors and mappings, read from a crafted /proc
// under system_root laid out as the kernel lays one out: this process is
// "self" (pid 1); each thread of another has its fd/ links in task/TID, and
// its maps and map_files/ links in its own /proc/TID. A link made here is
// 0777, open for writing as /proc shows it; the mode of a real one is tried
// end to end. A process's fdinfo and mountinfo files are FIFOs: the look
// reads neither (a link's own mode bits are its open mode), and one that
// did would never end.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system_root.h"
#include "writers.h"

namespace fs = std::filesystem;

namespace {

const dev_t LOOP0 = makedev(7, 0);

// What an fd/N or map_files/RANGE link leads to.
enum class to {
  image,   // the image, member 0
  loop0,   // a node of loop device 7:0, member 1
  other,   // another file
  fifo,    // a FIFO, as a pipe's link leads to: looked at, never opened
  itself,  // a link to itself, which no statx can follow
};

struct link_row {
  std::string name;  // "3", or a mapping's range
  to target;
};

struct thread_row {
  long tid;
  std::vector<link_row> fds;
  std::string maps;  // its maps; each shared range also needs a link
  std::vector<link_row> map_files;
};

class Writers : public testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/sbflip-proc.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    proc_ = root_ / "proc";
    fs::create_directories(proc_ / "1/task/1/fd");
    fs::create_directory_symlink("1", proc_ / "self");
    std::ofstream(root_ / "image").put('x');
    std::ofstream(root_ / "other").put('y');
    struct stat st;
    ASSERT_EQ(stat((root_ / "image").c_str(), &st), 0);
    members_[0] = identity_of(st);
    members_[1] = {true, LOOP0, 0};
    // This process's own writer of the image is never a holder.
    fs::create_symlink(root_ / "image", proc_ / "1/task/1/fd/3");
    system_root = root_.c_str();
  }
  void TearDown() override {
    system_root = "";
    fs::remove_all(root_);
  }

  // Makes link at `at` to target; false where a device node cannot be
  // made here.
  bool make_link(const fs::path &at, to target) {
    switch (target) {
    case to::image:
      fs::create_symlink(root_ / "image", at);
      return true;
    case to::other:
      fs::create_symlink(root_ / "other", at);
      return true;
    case to::loop0:
      if (!fs::exists(root_ / "loop0") &&
          mknod((root_ / "loop0").c_str(), S_IFBLK | 0600, LOOP0) != 0)
        return false;
      fs::create_symlink(root_ / "loop0", at);
      return true;
    case to::fifo:
      if (!fs::exists(root_ / "fifo") &&
          mkfifo((root_ / "fifo").c_str(), 0600) != 0)
        return false;
      fs::create_symlink(root_ / "fifo", at);
      return true;
    case to::itself:
      fs::create_symlink(at.filename(), at);
      return true;
    }
    return false;
  }

  bool add(long pid, const char *comm, const std::vector<thread_row> &tasks) {
    const fs::path dir = proc_ / std::to_string(pid);
    fs::create_directories(dir / "task");
    std::ofstream(dir / "comm") << comm << "\n";
    // What an epoll on a stopped FUSE server makes of a read of its
    // fdinfo, or a mountinfo of a hung namespace: a read that never ends.
    fs::create_directories(dir / "fdinfo");
    for (const char *never : {"fdinfo/3", "fdinfo/4", "mountinfo"})
      if (mkfifo((dir / never).c_str(), 0600) != 0)
        return false;
    for (const thread_row &t : tasks) {
      const fs::path task = dir / "task" / std::to_string(t.tid);
      // A thread's own folder, where its mappings are told.
      const fs::path own = proc_ / std::to_string(t.tid);
      fs::create_directories(task / "fd");
      fs::create_directories(own / "map_files");
      std::ofstream(own / "maps") << t.maps;
      for (const link_row &l : t.fds)
        if (!make_link(task / "fd" / l.name, l.target))
          return false;
      for (const link_row &l : t.map_files)
        if (!make_link(own / "map_files" / l.name, l.target))
          return false;
    }
    return true;
  }

  int find(writer_found *found, fs_refusal *why) {
    const writer_look look{members_, 2, nullptr, 0, true, false};
    return find_writer(look, found, why);
  }

  fs::path root_;
  fs::path proc_;
  member_identity members_[2];
};

const char SHARED[] = "7f00-7f10 rw-s 00000000 08:01 1234 /image\n";
const char SHARED_READ[] = "7f00-7f10 r--s 00000000 08:01 1234 /image\n";
const char PRIVATE[] = "7f00-7f10 rw-p 00000000 08:01 1234 /image\n";

TEST_F(Writers, OnlyAProcessThatCanWriteAMemberUnderAnyNameHoldsIt) {
  const struct {
    const char *what;
    std::vector<thread_row> tasks;
    int result;
    std::size_t member;  // the member held, where one is
    bool mapped;
  } cases[] = {
      {"a writer of the image",
       {{100, {{"3", to::other}, {"4", to::image}}, "", {}}},
       1,
       0,
       false},
      {"a writer of the loop device, by a node of its own",
       {{100, {{"5", to::loop0}}, "", {}}},
       1,
       1,
       false},
      {"a writer of another file",
       {{100, {{"3", to::other}}, "", {}}},
       0,
       0,
       false},
      {"a pipe", {{100, {{"3", to::fifo}}, "", {}}}, 0, 0, false},
      {"a leader gone, a thread holding it",
       {{100, {}, "", {}}, {101, {{"3", to::image}}, "", {}}},
       1,
       0,
       false},
      {"a leader gone, a thread mapping it",
       {{100, {}, "", {}}, {101, {}, SHARED, {{"7f00-7f10", to::image}}}},
       1,
       0,
       true},
      {"a shared mapping of the image",
       {{100, {}, SHARED, {{"7f00-7f10", to::image}}}},
       1,
       0,
       true},
      {"a shared read-only mapping of a file open for writing",
       {{100, {}, SHARED_READ, {{"7f00-7f10", to::image}}}},
       1,
       0,
       true},
      {"a shared mapping of the loop device",
       {{100, {}, SHARED, {{"7f00-7f10", to::loop0}}}},
       1,
       1,
       true},
      {"a private mapping",
       {{100, {}, PRIVATE, {{"7f00-7f10", to::image}}}},
       0,
       0,
       false},
      {"a process that exits as it is looked at", {}, 0, 0, false},
      {"a descriptor closed as it is looked at: its mapping gone too",
       {{100, {}, SHARED, {}}},
       0,
       0,
       false},
  };
  bool no_node = false;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (!add(100, "qemu", c.tasks)) {
      no_node = true;
      continue;
    }
    writer_found found{};
    fs_refusal why{};
    EXPECT_EQ(find(&found, &why), c.result);
    if (c.result == 1) {
      EXPECT_EQ(found.pid, 100);
      EXPECT_EQ(found.member, c.member);
      EXPECT_EQ(found.mapped, c.mapped);
      EXPECT_EQ(why.cause, c.mapped ? refusal::mapped_writer : refusal::writer);
      EXPECT_EQ(why.process, 100);
      EXPECT_STREQ(why.command, "qemu");
    }
  }
  if (no_node)
    GTEST_SKIP() << "a device node cannot be made here without root: "
                    "the loop device's cases were not run";
}

// Of a stack of files alone, a mapping is looked up only where its maps
// line gives a member's device and inode (two anonymous devices may be one
// filesystem of subvolumes): many shared mappings of other files cost no
// lookup each, and one of a process whose address space is locked stalls
// nothing.
TEST_F(Writers, OfFilesAloneOnlyAMappingOfAMembersInodeIsLookedUp) {
  char own[32];
  std::snprintf(own, sizeof own, "%02x:%02x", major(members_[0].dev),
                minor(members_[0].dev));
  const bool anonymous = major(members_[0].dev) == 0;
  const struct {
    const char *what;
    const char *dev;         // as maps gives it; nullptr: the member's
    const char *before_ino;  // maps gives the member's inode after this
    int result;
  } cases[] = {
      {"the member's device and inode", nullptr, "", 1},
      {"another inode, the link leading to the member all the same", nullptr,
       "1", 0},
      {"the member's inode on a disk's filesystem", "fe:7f", "", 0},
      {"the member's inode on another anonymous device", "00:7f", "",
       anonymous ? 1 : 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const std::string maps = "7f00-7f10 rw-s 00000000 " +
                             std::string(c.dev != nullptr ? c.dev : own) + " " +
                             std::string(c.before_ino) +
                             std::to_string(members_[0].ino) + " /x\n";
    ASSERT_TRUE(
        add(100, "qemu", {{100, {}, maps, {{"7f00-7f10", to::image}}}}));
    writer_found found{};
    fs_refusal why{};
    const writer_look look{members_, 1, nullptr, 0, true, false};
    EXPECT_EQ(find_writer(look, &found, &why), c.result);
  }
}

// A mapping of a block device shows the node it was opened by: it is
// looked up only where maps names one of the member's nodes, or every
// mapping where the nodes cannot all be told (no /dev to list).
TEST_F(Writers, OfABlockMemberOnlyAMappingOfItsNodesIsLookedUp) {
  const struct {
    const char *what;
    bool node_named;  // maps gives the node's device and inode
    bool every_mapping;
    int result;
  } cases[] = {
      {"one of its nodes", true, false, 1},
      {"another file, the link leading to it all the same", false, false, 0},
      {"another file, where /dev could not be listed", false, true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (mknod((root_ / "loop0").c_str(), S_IFBLK | 0600, LOOP0) != 0)
      GTEST_SKIP() << "a device node cannot be made here without root";
    struct stat ns;
    ASSERT_EQ(stat((root_ / "loop0").c_str(), &ns), 0);
    char line[128];
    std::snprintf(line, sizeof line,
                  "7f00-7f10 rw-s 00000000 %02x:%02x %lu /x\n",
                  c.node_named ? major(ns.st_dev) : 0xfeU,
                  c.node_named ? minor(ns.st_dev) : 0x7fU,
                  static_cast<unsigned long>(ns.st_ino));
    ASSERT_TRUE(
        add(100, "qemu", {{100, {}, line, {{"7f00-7f10", to::loop0}}}}));
    const node_identity nodes[] = {{ns.st_dev, ns.st_ino}};
    writer_found found{};
    fs_refusal why{};
    const writer_look look{&members_[1], 1, nodes, 1, c.every_mapping, false};
    EXPECT_EQ(find_writer(look, &found, &why), c.result);
  }
}

TEST_F(Writers, WhatTheKernelWillNotSayIsRefusedAndNamed) {
  const struct {
    const char *what;
    thread_row task;
    refusal cause;
    const char *subject;
  } cases[] = {
      {"a descriptor no statx follows",
       {100, {{"3", to::itself}}, "", {}},
       refusal::descriptor_unjudged,
       "3"},
      {"a mapping no statx follows",
       {100, {}, SHARED, {{"7f00-7f10", to::itself}}},
       refusal::mapping_unjudged,
       "7f00-7f10"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_TRUE(add(100, "odd", {c.task}));
    writer_found found{};
    fs_refusal why{};
    EXPECT_EQ(find(&found, &why), -1);
    EXPECT_EQ(why.cause, c.cause);
    EXPECT_STREQ(why.subject, c.subject);
    EXPECT_EQ(why.error, ELOOP);
    EXPECT_EQ(why.process, 100);
    EXPECT_STREQ(why.command, "odd");
  }
}

// What a look finds gone or hidden, as a process that exits or another
// user's is, passes over that process; /proc itself unread, or a folder of
// a process that cannot be read otherwise, refuses the run. Hidden is
// mode 0 looked at with nobody's filesystem rights.
TEST_F(Writers, AProcessGoneOrHiddenIsPassedOverButAnUnreadProcIsNot) {
  enum class change { removed, hidden, a_file };
  const thread_row writer{100, {{"3", to::image}}, "", {}};
  const thread_row mapper{100, {}, SHARED, {{"7f00-7f10", to::image}}};
  const struct {
    const char *what;
    thread_row task;
    const char *path;  // below /proc
    change how;
    int result;
    refusal cause;
    const char *subject;
    int error;
    long process;  // the process named
  } cases[] = {
      {"a process gone, its task folder with it", writer, "100/task",
       change::removed, 0, refusal::none, "", 0, 0},
      {"a thread gone, its fd folder with it", writer, "100/task/100/fd",
       change::removed, 0, refusal::none, "", 0, 0},
      {"a thread gone, its map_files folder with it", mapper, "100/map_files",
       change::removed, 0, refusal::none, "", 0, 0},
      {"descriptors this run may not see", writer, "100/task/100/fd",
       change::hidden, 0, refusal::none, "", 0, 0},
      {"a task folder that is a file", writer, "100/task", change::a_file, -1,
       refusal::process_unreadable, "", ENOTDIR, 100},
      {"/proc, which this run may not list", writer, ".", change::hidden, -1,
       refusal::processes_unknown, "/proc", EACCES, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ASSERT_TRUE(add(100, "qemu", {c.task}));
    // "proc/." lexically as "proc/": a folder whose mode shuts out its
    // owner is then still found to be given its mode back, as it is by a
    // user without root (a package build's).
    const fs::path at = (proc_ / c.path).lexically_normal();
    if (c.how == change::a_file) {
      fs::remove_all(at);
      std::ofstream(at).put('x');
    } else if (c.how == change::removed) {
      fs::remove_all(at);
    } else {
      // Everything else may be looked at by nobody.
      const fs::perms look = fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
      fs::permissions(root_, look, fs::perm_options::add);
      for (const auto &e : fs::recursive_directory_iterator(root_))
        if (!e.is_symlink())
          fs::permissions(e.path(), look, fs::perm_options::add);
      fs::permissions(at, fs::perms::none);
    }
    writer_found found{};
    fs_refusal why{};
    // A change of this thread alone, never of the process: the filesystem
    // checks of nobody, where this run may make them.
    const int fsuid = c.how == change::hidden ? setfsuid(65534) : -1;
    const int result = find(&found, &why);
    if (fsuid >= 0)
      setfsuid(static_cast<uid_t>(fsuid));
    if (c.how == change::hidden)
      fs::permissions(at, fs::perms::owner_all);
    EXPECT_EQ(result, c.result);
    if (c.result == 0)
      continue;
    EXPECT_EQ(why.cause, c.cause);
    EXPECT_STREQ(why.subject, c.subject);
    EXPECT_EQ(why.error, c.error);
    EXPECT_EQ(why.process, c.process);
  }
}

TEST_F(Writers, AProcWithoutThisProcessIsRefused) {
  fs::remove(proc_ / "self");
  writer_found found{};
  fs_refusal why{};
  EXPECT_EQ(find(&found, &why), -1);
  EXPECT_EQ(why.cause, refusal::processes_unknown);
  EXPECT_STREQ(why.subject, "/proc/self");
  EXPECT_EQ(why.error, ENOENT);
}

TEST_F(Writers, ACommandIsShownPrintable) {
  ASSERT_TRUE(add(100, "evil\x1b]0;x\a", {{100, {{"3", to::image}}, "", {}}}));
  writer_found found{};
  fs_refusal why{};
  EXPECT_EQ(find(&found, &why), 1);
  EXPECT_STREQ(why.command, "evil?]0;x?");
}

}  // namespace
