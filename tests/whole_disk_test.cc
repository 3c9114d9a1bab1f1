/*
 * Checks how a device number is resolved to its whole disk, its number and its name. Most cases
 * run against a small sysfs tree built afresh in a temporary folder, whose root is passed in place
 * of /sys, so they need no real disks. The last one asks the running kernel's own /sys instead,
 * and is skipped where there is no loop device to ask about.
 */
#include "whole_disk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A sysfs tree as the kernel lays one out for an NVMe disk with two
// partitions, one of them with a uevent that names no device, and a disk
// whose name would climb out of /dev.
class CraftedSysfs : public testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/sbflip-sysfs.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    const fs::path disk = root_ / "devices/pci0000:00/nvme/block/nvme0n1";
    node(disk, "259:0", "MAJOR=259\nMINOR=0\nDEVNAME=nvme0n1\nDEVTYPE=disk\n");
    // A partition's folder lies inside its disk's, which is what ties the two together in this
    // tree.
    node(disk / "nvme0n1p3", "259:3",
         "MAJOR=259\nMINOR=3\nDEVNAME=nvme0n1p3\nDEVTYPE=partition\n", "3");
    node(disk / "nvme0n1p4", "259:4", "MAJOR=259\nMINOR=4\n", "4");
    const fs::path odd = root_ / "devices/virtual/block/odd";
    node(odd, "250:0", "DEVNAME=../etc\n");
    node(odd / "odd1", "250:1", "DEVNAME=odd1\n", "1");
    // The links' folder must exist before link() puts entries in it.
    fs::create_directories(root_ / "dev/block");
    link("259:0", disk);
    link("259:3", disk / "nvme0n1p3");
    link("259:4", disk / "nvme0n1p4");
    link("250:1", odd / "odd1");
  }
  void TearDown() override { fs::remove_all(root_); }

  void node(const fs::path &dir, const std::string &dev,
            const std::string &uevent, const std::string &partition = "") {
    fs::create_directories(dir);
    // Each temporary stream is closed at the end of its statement, so the contents are on file
    // before a test reads them.
    std::ofstream(dir / "dev") << dev << "\n";
    std::ofstream(dir / "uevent") << uevent;
    if (!partition.empty())
      std::ofstream(dir / "partition") << partition << "\n";
  }
  // The target is written relative to dev/block, so 259:0 leads to
  // ../../devices/pci0000:00/nvme/block/nvme0n1 and stays within the crafted tree.
  void link(const std::string &name, const fs::path &target) {
    fs::create_directory_symlink(fs::relative(target, root_ / "dev/block"),
                                 root_ / "dev/block" / name);
  }

  fs::path root_;
};

// 259:4 still gives nvme0n1 although its own uevent has no DEVNAME: the name expected is the
// disk's, not the partition's.
TEST_F(CraftedSysfs, APartitionMapsToItsDiskAndADiskToItself) {
  struct {
    dev_t dev;
    int result;
    dev_t disk;
    const char *name;
  } cases[] = {
      {makedev(259, 3), 0, makedev(259, 0), "nvme0n1"},
      {makedev(259, 0), 0, makedev(259, 0), "nvme0n1"},
      {makedev(259, 4), 0, makedev(259, 0), "nvme0n1"},
      {makedev(8, 1), -1, 0, ""},    // not in the tree
      {makedev(250, 1), -1, 0, ""},  // its disk's name leaves /dev
  };
  for (const auto &c : cases) {
    dev_t disk = 0;
    char name[64] = "";
    EXPECT_EQ(whole_disk_of(root_.c_str(), c.dev, &disk, name, sizeof name),
              c.result)
        << major(c.dev) << ":" << minor(c.dev);
    // After a refusal just the result is checked, not what the outputs hold.
    if (c.result == 0) {
      EXPECT_EQ(disk, c.disk) << major(c.dev) << ":" << minor(c.dev);
      EXPECT_STREQ(name, c.name);
    }
  }
}

TEST_F(CraftedSysfs, ANameLongerThanTheBufferIsRefused) {
  dev_t disk = 0;
  // nvme0n1 needs 8 bytes with its terminator, so 4 cannot hold it.
  char name[4];
  EXPECT_EQ(
      whole_disk_of(root_.c_str(), makedev(259, 3), &disk, name, sizeof name),
      -1);
}

// A loop device that is not a partition is its own whole disk, so the number must come back
// unchanged.
TEST(WholeDisk, AgreesWithTheRunningKernelOnALoopDevice) {
  struct stat st;
  if (stat("/dev/loop0", &st) != 0 || !S_ISBLK(st.st_mode) ||
      !fs::exists("/sys/dev/block/7:0"))
    GTEST_SKIP() << "no /dev/loop0 with a sysfs entry here";
  dev_t disk = 0;
  char name[64];
  // st_rdev is the device the node stands for; st_dev would be the filesystem holding the node.
  ASSERT_EQ(whole_disk_of("/sys", st.st_rdev, &disk, name, sizeof name), 0);
  EXPECT_EQ(disk, st.st_rdev);
  EXPECT_STREQ(name, "loop0");
}

}  // namespace
