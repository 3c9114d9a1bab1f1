// Other processes' descriptors, read from a crafted /proc under
// system_root as the kernel lays one out: this process is "self" (pid 1),
// mounts are listed in mountinfo, and each descriptor has its fdinfo file
// and its fd link.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mount_table.h"
#include "system_root.h"
#include "writers.h"

namespace fs = std::filesystem;

namespace {

// This process's namespace: the root filesystem (8:1) mounted at / and
// bound at /srv, devtmpfs, a FUSE mount (nodev).
const char OWN_MOUNTS[] =
    "20 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "21 20 0:5 / /dev rw,nosuid shared:2 - devtmpfs devtmpfs rw,mode=755\n"
    "22 20 0:40 / /mnt/fuse rw,nosuid,nodev,relatime - fuse.sshfs h:/ rw\n"
    "23 20 8:1 /srv /srv rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
// A container's: its root is a folder of the same filesystem.
const char CONTAINER_MOUNTS[] =
    "400 390 8:1 /var/lib/c /  rw,relatime - ext4 /dev/sda1 rw\n";

constexpr ino_t IMAGE_INO = 1234;
const dev_t LOOP0 = makedev(7, 0);
// The members: the image (on mount 20) and loop device 7:0 over it.
const member_identity MEMBERS[] = {{false, makedev(8, 1), 20, IMAGE_INO},
                                   {true, LOOP0, 0, 0}};

constexpr const char *READ = "0100000";   // O_RDONLY|O_LARGEFILE
constexpr const char *WRITE = "0100001";  // O_WRONLY|O_LARGEFILE
constexpr const char *BOTH = "02100002";  // O_RDWR|O_LARGEFILE|O_CLOEXEC
constexpr const char *O_PATH_FLAGS = "012000000";

struct descriptor {
  int fd;
  const char *flags;  // nullptr: the fdinfo file is a folder
  int mount;
  ino_t ino;
  const char *link;  // what fd/N is: "file", "loop0" (the device), "none"
};

struct process_spec {
  long pid;
  const char *comm;
  const char *ns;  // "mnt:[1]" is this process's
  std::vector<descriptor> fds;
  bool gone = false;        // listed, but its fdinfo folder is gone
  bool own_root = true;     // its root is this process's, else a folder
  const char *mounts = "";  // its mountinfo, where it sees other mounts
};

class Writers : public testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/sbflip-proc.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    proc_ = root_ / "proc";
    fs::create_directories(proc_ / "1" / "fdinfo");
    fs::create_directory_symlink("1", proc_ / "self");
    std::ofstream(proc_ / "1/mountinfo") << OWN_MOUNTS;
    ns(proc_ / "1", "mnt:[1]");
    fs::create_directory_symlink("/", proc_ / "1/root");
    std::ofstream(root_ / "file").put('x');
    system_root = root_.c_str();
  }
  void TearDown() override {
    system_root = "";
    fs::remove_all(root_);
  }

  static void ns(const fs::path &dir, const char *text) {
    fs::create_directories(dir / "ns");
    fs::create_symlink(text, dir / "ns/mnt");
  }

  // Lays out a process; false where a device node cannot be made here.
  bool add(const process_spec &p) {
    const fs::path dir = proc_ / std::to_string(p.pid);
    fs::create_directories(dir);
    std::ofstream(dir / "comm") << p.comm << "\n";
    ns(dir, p.ns);
    fs::create_directories(root_ / "elsewhere");
    fs::create_directory_symlink(
        p.own_root ? fs::path("/") : root_ / "elsewhere", dir / "root");
    std::ofstream(dir / "mountinfo") << p.mounts;
    if (p.gone)
      return true;
    fs::create_directories(dir / "fdinfo");
    fs::create_directories(dir / "fd");
    for (const descriptor &d : p.fds) {
      const fs::path info = dir / "fdinfo" / std::to_string(d.fd);
      if (d.flags == nullptr)
        fs::create_directories(info);
      else if (std::string(d.flags) == "closed")
        fs::create_symlink("closed-meanwhile", info);
      else
        std::ofstream(info) << "pos:\t0\nflags:\t" << d.flags << "\nmnt_id:\t"
                            << d.mount << "\nino:\t" << d.ino << "\n";
      const fs::path link = dir / "fd" / std::to_string(d.fd);
      if (std::string(d.link) == "loop0") {
        const fs::path node = root_ / "loop0";
        if (!fs::exists(node) &&
            mknod(node.c_str(), S_IFBLK | 0600, LOOP0) != 0)
          return false;
        fs::create_symlink(node, link);
      } else if (std::string(d.link) == "file") {
        fs::create_symlink(root_ / "file", link);
      }
    }
    return true;
  }

  fs::path root_;
  fs::path proc_;
};

TEST_F(Writers, OnlyAnotherProcessWritingAMemberUnderAnyNameHoldsIt) {
  const struct {
    const char *what;
    process_spec process;
    int result;
    int fd;              // the writer's descriptor, when one is found
    std::size_t member;  // and the member it holds
  } cases[] = {
      {"a reader of the image",
       {100, "blkid", "mnt:[1]", {{3, READ, 20, IMAGE_INO, "file"}}},
       0,
       0,
       0},
      {"an O_PATH descriptor of it",
       {100, "find", "mnt:[1]", {{3, O_PATH_FLAGS, 20, IMAGE_INO, "file"}}},
       0,
       0,
       0},
      {"a writer of the image",
       {100,
        "dd",
        "mnt:[1]",
        {{3, READ, 20, 7, "file"}, {4, BOTH, 20, IMAGE_INO, "file"}}},
       1,
       4,
       0},
      {"a writer through a bind mount of its filesystem",
       {100, "backup", "mnt:[1]", {{9, WRITE, 23, IMAGE_INO, "file"}}},
       1,
       9,
       0},
      {"a writer of the same inode on another filesystem",
       {100, "sshfs", "mnt:[1]", {{3, BOTH, 22, IMAGE_INO, "file"}}},
       0,
       0,
       0},
      {"a writer of another file",
       {100, "journald", "mnt:[1]", {{3, BOTH, 20, 99, "file"}}},
       0,
       0,
       0},
      {"a socket, on a mount no table lists",
       {100, "sshd", "mnt:[1]", {{3, BOTH, 9, IMAGE_INO, "none"}}},
       0,
       0,
       0},
      {"a writer of the loop device, by a node of its own",
       {100, "qemu-system-x86", "mnt:[1]", {{5, BOTH, 21, 88, "loop0"}}},
       1,
       5,
       1},
      {"a writer in a container, through its own mount",
       {100,
        "qemu",
        "mnt:[7]",
        {{3, BOTH, 9, 1, "none"}, {4, BOTH, 400, IMAGE_INO, "file"}},
        false,
        false,
        CONTAINER_MOUNTS},
       1,
       4,
       0},
      {"a process that exits as it is looked at",
       {100, "short", "mnt:[1]", {}, true},
       0,
       0,
       0},
      {"a descriptor closed as it is looked at",
       {100, "short", "mnt:[1]", {{3, "closed", 0, 0, "none"}}},
       0,
       0,
       0},
      {"an fdinfo that cannot be read",
       {100, "odd", "mnt:[1]", {{3, nullptr, 0, 0, "none"}}},
       -1,
       0,
       0},
      {"an fdinfo without a mount or an inode",
       {100, "odd", "mnt:[1]", {{3, "", 0, 0, "none"}}},
       -1,
       0,
       0},
  };
  bool no_node = false;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (!add(c.process)) {
      no_node = true;
      continue;
    }
    // This process's own writer of the image is never a holder.
    std::ofstream(proc_ / "1/fdinfo/3")
        << "pos:\t0\nflags:\t02\nmnt_id:\t20\nino:\t" << IMAGE_INO << "\n";
    writer_found found{};
    fs_refusal why{};
    EXPECT_EQ(find_writer(MEMBERS, 2, &found, &why), c.result);
    if (c.result == 1) {
      EXPECT_EQ(found.pid, 100);
      EXPECT_EQ(found.fd, c.fd);
      EXPECT_EQ(found.member, c.member);
      EXPECT_EQ(why.cause, refusal::writer);
    }
    if (c.result != 0) {
      EXPECT_EQ(why.process, 100);
      EXPECT_STREQ(why.command, c.process.comm);
    }
    if (c.result == -1) {
      EXPECT_EQ(why.cause, refusal::descriptor_unjudged);
      EXPECT_STREQ(why.holder, "3");
      EXPECT_NE(why.error, 0);
    }
  }
  if (no_node)
    GTEST_SKIP() << "a device node cannot be made here without root: "
                    "the loop device's case was not run";
}

// Run in a chroot, this process's mountinfo leaves out the mount the image
// lies in; a process outside sees it, and the bind mounts of its
// filesystem.
TEST_F(Writers, InAChrootTheMountsAboveItAreLearntFromOthers) {
  std::ofstream(proc_ / "1/mountinfo")
      << "50 49 0:20 / /proc rw - proc proc rw\n";
  const char *host = "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                     "23 20 8:1 /srv /srv rw - ext4 /dev/sda1 rw\n";
  const struct {
    const char *what;
    bool outside;  // the process is outside the chroot
    descriptor fd;
    int result;
  } cases[] = {
      {"in the chroot too, through the mount the run opened it by",
       false,
       {3, BOTH, 20, IMAGE_INO, "file"},
       1},
      {"outside, through the mount the run opened it by",
       true,
       {3, BOTH, 20, IMAGE_INO, "file"},
       1},
      {"outside, through a bind mount",
       true,
       {3, BOTH, 23, IMAGE_INO, "file"},
       1},
      {"outside, another file", true, {3, BOTH, 23, 99, "file"}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(proc_ / "100");
    ASSERT_TRUE(add({100, "host", "mnt:[1]", {c.fd}, false, !c.outside, host}));
    writer_found found{};
    fs_refusal why{};
    EXPECT_EQ(find_writer(MEMBERS, 2, &found, &why), c.result);
  }
}

TEST_F(Writers, AProcWithoutThisProcessOrItsMountsIsRefused) {
  const struct {
    const char *missing;
    const char *holder;
  } cases[] = {{"self", "/proc/self"},
               {"1/ns/mnt", "/proc/self/ns/mnt"},
               {"1/root", "/proc/self/ns/mnt"},
               {"1/mountinfo", "/proc/self/mountinfo"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.missing);
    TearDown();
    SetUp();
    fs::remove(proc_ / c.missing);
    writer_found found{};
    fs_refusal why{};
    EXPECT_EQ(find_writer(MEMBERS, 2, &found, &why), -1);
    EXPECT_EQ(why.cause, refusal::processes_unknown);
    EXPECT_STREQ(why.holder, c.holder);
    EXPECT_EQ(why.error, ENOENT);
  }
}

TEST_F(Writers, ACommandIsShownPrintable) {
  ASSERT_TRUE(add(
      {100, "evil\x1b]0;x\a", "mnt:[1]", {{3, BOTH, 20, IMAGE_INO, "file"}}}));
  writer_found found{};
  fs_refusal why{};
  EXPECT_EQ(find_writer(MEMBERS, 2, &found, &why), 1);
  EXPECT_STREQ(why.command, "evil?]0;x?");
}

TEST(MountTable, LinesAreReadWhateverTheirLengthAndOrder) {
  char name[] = "/tmp/sbflip-mountinfo.XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  // A mount point of 4096 escaped bytes, and ids out of order.
  std::string point;
  for (int i = 0; i < 4096; ++i)
    point += "\\040";
  std::ofstream(name) << "30 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
                      << "25 30 0:52 / /" << point
                      << " rw,nosuid,nodev - tmpfs tmpfs rw\n"
                      << "27 30 0:5 / /dev rw,nosuid - devtmpfs d rw\n";
  static mount_table table;
  ASSERT_EQ(mount_table_read(AT_FDCWD, name, table), 0);
  EXPECT_EQ(table.count, 3u);
  const mount_entry *m = mount_find(table, 25);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->dev, makedev(0, 52));
  EXPECT_TRUE(m->nodev);
  ASSERT_NE(mount_find(table, 27), nullptr);
  EXPECT_FALSE(mount_find(table, 27)->nodev);
  EXPECT_EQ(mount_find(table, 30)->dev, makedev(259, 2));
  EXPECT_EQ(mount_find(table, 26), nullptr);

  std::ofstream(name) << "30 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
                      << "not mountinfo\n";
  EXPECT_EQ(mount_table_read(AT_FDCWD, name, table), -1);
  EXPECT_EQ(errno, EINVAL);
  unlink(name);
}

}  // namespace
