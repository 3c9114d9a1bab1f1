// The storage subsystem's readers of /sys, /proc and /dev, on a crafted
// tree under system_root as the kernel lays one out: an NVMe disk with two
// partitions, a disk whose name would climb out of /dev, and loop devices
// (one whose sysfs says it is attached with an offset and has a partition
// of its own, one detached, one that /proc/partitions alone lists), none
// with a node through which its driver could be asked; and the standard
// streams judged against a target whose storage the tree cannot tell.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop_table.h"
#include "mapped_table.h"
#include "mount_point.h"
#include "reasons.h"
#include "storage.h"
#include "storage_chain.h"
#include "storage_hold.h"
#include "streams.h"
#include "system_root.h"
#include "whole_disk.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t LOOP0_OFFSET = 4096;
constexpr std::uint64_t LOOP0_SIZE = 8 * MiB;

class CraftedTree : public testing::Test {
protected:
  void SetUp() override {
    char dir[] = "/tmp/sbflip-root.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    backing_ = root_ / "backing file.img";
    std::ofstream(backing_).put('\0');
    ASSERT_EQ(stat(backing_.c_str(), &backing_st_), 0);

    const fs::path nvme = sys("devices/pci0000:00/nvme/block/nvme0n1");
    node(nvme, "259:0", "MAJOR=259\nMINOR=0\nDEVNAME=nvme0n1\nDEVTYPE=disk\n");
    node(nvme / "nvme0n1p3", "259:3",
         "MAJOR=259\nMINOR=3\nDEVNAME=nvme0n1p3\nDEVTYPE=partition\n");
    extent(nvme / "nvme0n1p3", 2048, 4096);
    node(nvme / "nvme0n1p4", "259:4", "MAJOR=259\nMINOR=4\n");
    extent(nvme / "nvme0n1p4", 6144, 2048);
    const fs::path odd = sys("devices/virtual/block/odd");
    node(odd, "250:0", "DEVNAME=../etc\n");
    node(odd / "odd1", "250:1", "DEVNAME=odd1\n");
    extent(odd / "odd1", 0, 1);

    const fs::path loop0 = sys("devices/virtual/block/loop0");
    node(loop0, "7:0", "MAJOR=7\nMINOR=0\nDEVNAME=loop0\n");
    fs::create_directories(loop0 / "loop");
    std::ofstream(loop0 / "loop/backing_file") << backing_.string() << "\n";
    std::ofstream(loop0 / "loop/offset") << LOOP0_OFFSET << "\n";
    std::ofstream(loop0 / "loop/sizelimit") << LOOP0_SIZE << "\n";
    node(loop0 / "loop0p1", "259:8", "MAJOR=259\nMINOR=8\nDEVNAME=loop0p1\n");
    extent(loop0 / "loop0p1", 2048, 2048);
    const fs::path loop1 = sys("devices/virtual/block/loop1");
    node(loop1, "7:1", "MAJOR=7\nMINOR=1\nDEVNAME=loop1\n");

    for (const auto &[number, dir_] : {std::pair{"259:0", nvme},
                                       {"259:3", nvme / "nvme0n1p3"},
                                       {"259:4", nvme / "nvme0n1p4"},
                                       {"250:0", odd},
                                       {"250:1", odd / "odd1"},
                                       {"7:0", loop0},
                                       {"259:8", loop0 / "loop0p1"},
                                       {"7:1", loop1}})
      link(root_ / "sys/dev/block" / number, dir_);
    for (const auto &[name, dir_] :
         {std::pair{"nvme0n1", nvme}, {"loop0", loop0}, {"loop1", loop1}})
      link(root_ / "sys/block" / name, dir_);
    fs::create_directories(root_ / "proc");
    std::ofstream(root_ / "proc/partitions")
        << "major minor  #blocks  name\n\n"
           " 259        0   1048576 nvme0n1\n"
           "   7        0      8192 loop0\n"
           "   7        1         0 loop1\n"
           "   7        2         0 loop2\n";
    fs::create_directories(root_ / "dev");
    system_root = root_.c_str();
  }
  void TearDown() override {
    system_root = "";
    fs::remove_all(root_);
  }

  fs::path sys(const std::string &rel) { return root_ / "sys" / rel; }
  static void node(const fs::path &dir, const std::string &dev,
                   const std::string &uevent) {
    fs::create_directories(dir);
    std::ofstream(dir / "dev") << dev << "\n";
    std::ofstream(dir / "uevent") << uevent;
  }
  static void extent(const fs::path &dir, unsigned start, unsigned size) {
    std::ofstream(dir / "partition") << "1\n";
    std::ofstream(dir / "start") << start << "\n";
    std::ofstream(dir / "size") << size << "\n";
  }
  static void link(const fs::path &at, const fs::path &target) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(fs::relative(target, at.parent_path()), at);
  }
  static struct stat block(dev_t dev) {
    struct stat st {};
    st.st_mode = S_IFBLK | 0660;
    st.st_rdev = dev;
    return st;
  }

  fs::path root_;
  fs::path backing_;
  struct stat backing_st_ {};
};

TEST_F(CraftedTree, APartitionMapsToItsDiskAndADiskToItself) {
  const struct {
    dev_t dev;
    int result;
    dev_t disk;
    std::uint64_t start, size;
  } cases[] = {
      {makedev(259, 3), 0, makedev(259, 0), MiB, 2 * MiB},
      {makedev(259, 0), 0, makedev(259, 0), 0, 0},
      {makedev(259, 8), 0, makedev(7, 0), MiB, MiB},
      {makedev(259, 4), 0, makedev(259, 0), 3 * MiB, MiB},
      {makedev(250, 1), 0, makedev(250, 0), 0, 512},
      {makedev(8, 1), -1, 0, 0, 0},  // not in the tree
  };
  for (const auto &c : cases) {
    dev_t disk = 0;
    std::uint64_t start = 7, size = 7;
    EXPECT_EQ(whole_disk_of(c.dev, &disk, &start, &size), c.result)
        << major(c.dev) << ":" << minor(c.dev);
    if (c.result == 0) {
      EXPECT_EQ(disk, c.disk) << major(c.dev) << ":" << minor(c.dev);
      EXPECT_EQ(start, c.start) << major(c.dev) << ":" << minor(c.dev);
      EXPECT_EQ(size, c.size) << major(c.dev) << ":" << minor(c.dev);
    }
  }
  // The disk alone is asked without the extent.
  dev_t disk = 0;
  EXPECT_EQ(whole_disk_of(makedev(259, 4), &disk, nullptr, nullptr), 0);
  EXPECT_EQ(disk, makedev(259, 0));
}

TEST_F(CraftedTree, ANodeIsNamedByItsUeventAndNeverOutsideDev) {
  const struct {
    dev_t dev;
    int result;
    const char *node;
  } cases[] = {
      {makedev(259, 3), 0, "/dev/nvme0n1p3"},
      {makedev(250, 1), 0, "/dev/odd1"},
      {makedev(250, 0), -1, ""},         // its name leaves /dev
      {makedev(259, 4), -1, ""},         // its uevent names none
      {makedev(7, 9), 0, "/dev/loop9"},  // a loop device sysfs lacks
      {makedev(8, 1), -1, ""},
  };
  for (const auto &c : cases) {
    char node[64] = "";
    EXPECT_EQ(device_node_of(c.dev, node, sizeof node), c.result)
        << major(c.dev) << ":" << minor(c.dev);
    EXPECT_STREQ(c.result == 0 ? node : "", c.node);
  }
  char small[8];
  EXPECT_EQ(device_node_of(makedev(259, 3), small, sizeof small), -1);
}

// A device sysfs does not name is named by its first node in /dev, from
// the one walk of /dev a run makes: a node renamed after it is known by the
// old name until a new run walks /dev again.
TEST_F(CraftedTree, DevIsWalkedOnceARun) {
  const dev_t dev = makedev(8, 5);
  const fs::path dev_dir = root_ / "dev";
  if (mknod((dev_dir / "sda5").c_str(), S_IFBLK | 0600, dev) != 0)
    GTEST_SKIP() << "a device node cannot be made here without root";
  const struct {
    const char *what;
    const char *rename_to;  // the node's next name, or nullptr: removed
    bool new_run;
    bool found;
    const char *name;
  } cases[] = {
      {"the first look walks /dev", nullptr, true, true, "/dev/sda5"},
      {"renamed, the run's walk is kept", "other", false, true, "/dev/sda5"},
      {"a new run walks /dev again", nullptr, true, true, "/dev/other"},
      {"removed, the run's walk is kept", "", false, true, "/dev/other"},
      {"removed, a new run finds none", nullptr, true, false, "8:5"},
  };
  fs::path node = dev_dir / "sda5";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rename_to != nullptr && c.rename_to[0] != '\0') {
      fs::rename(node, dev_dir / c.rename_to);
      node = dev_dir / c.rename_to;
    } else if (c.rename_to != nullptr) {
      fs::remove(node);
    }
    if (c.new_run)
      forget_dev_nodes();
    char name[64];
    EXPECT_EQ(find_device_node(dev, name, sizeof name), c.found);
    EXPECT_STREQ(name, c.name);
  }
}

TEST_F(CraftedTree, StorageOfAPartitionIsItsDiskAndItsExtent) {
  const struct {
    const char *what;
    dev_t dev;
    storage_object object;
    byte_range range;
  } cases[] = {
      {"an NVMe partition",
       makedev(259, 3),
       {object_kind::disk, makedev(259, 0), 0},
       {MiB, 3 * MiB}},
      {"a loop device's partition",
       makedev(259, 8),
       {object_kind::disk, makedev(7, 0), 0},
       {MiB, 2 * MiB}},
      {"a whole disk",
       makedev(259, 0),
       {object_kind::disk, makedev(259, 0), 0},
       WHOLE_RANGE},
      {"a device sysfs does not know",
       makedev(8, 1),
       {object_kind::unknown, makedev(8, 1), 0},
       WHOLE_RANGE},
      {"a loop device sysfs does not know",
       makedev(7, 9),
       {object_kind::disk, makedev(7, 9), 0},
       WHOLE_RANGE},
  };
  for (const auto &c : cases) {
    storage_object o;
    byte_range r;
    storage_of(block(c.dev), &o, &r);
    EXPECT_TRUE(same_object(o, c.object)) << c.what;
    EXPECT_EQ(r.start, c.range.start) << c.what;
    EXPECT_EQ(r.end, c.range.end) << c.what;
  }
  storage_object o;
  byte_range r;
  storage_of(backing_st_, &o, &r);
  EXPECT_TRUE(same_object(
      o, {object_kind::file, backing_st_.st_dev, backing_st_.st_ino}));
}

TEST_F(CraftedTree, ADisksPartitionsAreListedWithTheirExtents) {
  partition_entry parts[4];
  std::size_t count = 0;
  ASSERT_EQ(disk_partitions(makedev(7, 0), parts, 4, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(parts[0].dev, makedev(259, 8));
  EXPECT_EQ(parts[0].start, MiB);
  EXPECT_EQ(parts[0].size, MiB);
  EXPECT_STREQ(parts[0].name, "loop0p1");
  ASSERT_EQ(disk_partitions(makedev(7, 1), parts, 4, &count), 0);
  EXPECT_EQ(count, 0u);
  // A partition that cannot be named cannot be opened: the list fails.
  EXPECT_EQ(disk_partitions(makedev(259, 0), parts, 4, &count), -1);
  EXPECT_EQ(disk_partitions(makedev(8, 0), parts, 4, &count), -1);
  EXPECT_EQ(disk_partitions(makedev(7, 0), parts, 0, &count), -2);
}

TEST_F(CraftedTree, EveryLoopDeviceIsListedAndNoneJudgedWithoutItsDriver) {
  static loop_table table;
  ASSERT_EQ(loop_table_fill(table), 0);
  // loop0's sysfs loop/ attributes name a file, loop1 has none, loop2 is
  // in /proc/partitions alone: with no node to ask the driver through,
  // what sysfs says an attached one lies on is believed for none; that
  // nothing is attached, where its folder lacks loop/, is.
  ASSERT_EQ(table.count, 3u);
  const struct {
    unsigned minor;
    loop_state state;
  } cases[] = {{0, loop_state::unjudged},
               {1, loop_state::detached},
               {2, loop_state::unjudged}};
  for (const auto &c : cases) {
    const loop_entry *e = loop_table_find(table, makedev(7, c.minor));
    ASSERT_NE(e, nullptr) << "loop" << c.minor;
    EXPECT_EQ(e->state, c.state) << "loop" << c.minor;
    EXPECT_STREQ(e->node, "") << "no block node in the crafted /dev";
  }
  // The path sysfs shows is still a name for a message.
  char path[4096];
  ASSERT_EQ(loop_backing_path(*loop_table_find(table, makedev(7, 0)), path,
                              sizeof path),
            0);
  EXPECT_EQ(path, backing_.string());
  // No source at all.
  fs::remove_all(root_ / "sys");
  fs::remove_all(root_ / "proc");
  fs::remove_all(root_ / "dev");
  EXPECT_EQ(loop_table_fill(table), -1);
}

// More loop devices than the tree's, each listed by one source alone: a
// table holds LOOP_TABLE_MAX, and one more refuses a conversion before
// anything is held. No source here names a node, so none is opened.
TEST_F(CraftedTree, MoreLoopDevicesThanATableHoldsRefuseTheRun) {
  const struct {
    const char *what;
    bool in_sys_block;    // the others are listed in /sys/block, which
                          // lists loop2 too, /proc/partitions gone; else in
                          // /proc/partitions alone
    std::size_t devices;  // on the machine
    int filled;
  } cases[] = {
      {"as many as a table holds", true, LOOP_TABLE_MAX, 0},
      {"one more, /sys/block alone listing it", true, LOOP_TABLE_MAX + 1, -2},
      {"one more, /proc/partitions alone listing it", false, LOOP_TABLE_MAX + 1,
       -2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    std::ofstream partitions;
    if (c.in_sys_block)
      fs::remove(root_ / "proc/partitions");
    else
      partitions.open(root_ / "proc/partitions", std::ios::app);
    for (std::size_t minor = c.in_sys_block ? 2 : 3; minor < c.devices;
         ++minor) {
      const std::string name = "loop" + std::to_string(minor);
      if (c.in_sys_block) {
        fs::create_directories(root_ / "sys/block" / name);
        std::ofstream(root_ / "sys/block" / name / "dev")
            << "7:" << minor << "\n";
      } else {
        partitions << "   7     " << minor << "         0 " << name << "\n";
      }
    }
    partitions.close();
    static loop_table table;
    ASSERT_EQ(loop_table_fill(table), c.filled);
    if (c.filled == 0) {
      EXPECT_EQ(table.count, c.devices);
      continue;
    }
    const int fd = open(backing_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    static storage_hold hold;
    static fs_refusal why;
    why = {};
    EXPECT_EQ(hold_storage(fd, backing_st_, backing_.c_str(), target_lease{},
                           hold, &why),
              -1);
    EXPECT_EQ(hold.count, 0U);
    testing::internal::CaptureStderr();
    print_refusal(why);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "More than 1024 loop devices are on this machine\n");
    close(fd);
  }
}

TEST_F(CraftedTree, AChainStopsWhereNoDriverOrNoSysfsTells) {
  const struct {
    const char *what;
    struct stat st;
    chain_problem problem;
    std::size_t count;
    dev_t culprit;
  } cases[] = {
      {"a file", backing_st_, chain_problem::none, 1, 0},
      {"an NVMe partition", block(makedev(259, 3)), chain_problem::none, 1, 0},
      {"a loop device's partition, its device's node missing",
       block(makedev(259, 8)), chain_problem::unjudged, 1, makedev(7, 0)},
      {"a loop device sysfs does not list", block(makedev(7, 9)),
       chain_problem::unjudged, 1, makedev(7, 9)},
      {"a device sysfs does not know", block(makedev(8, 1)),
       chain_problem::unknown, 1, makedev(8, 1)},
  };
  for (const auto &c : cases) {
    storage_chain chain;
    dev_t culprit = 0;
    EXPECT_EQ(chain_down(-1, c.st, false, &chain, &culprit), c.problem)
        << c.what;
    EXPECT_EQ(chain.count, c.count) << c.what;
    EXPECT_EQ(culprit, c.culprit) << c.what;
  }
  // Two partitions of one disk at different places do not meet.
  storage_chain p3, p4;
  dev_t culprit = 0;
  ASSERT_EQ(chain_down(-1, block(makedev(259, 3)), false, &p3, &culprit),
            chain_problem::none);
  ASSERT_EQ(chain_down(-1, block(makedev(259, 4)), false, &p4, &culprit),
            chain_problem::none);
  EXPECT_FALSE(chains_meet(p3, p4));
  EXPECT_TRUE(chains_meet(p3, p3));
}

// Where a device is mounted, from mountinfo as the kernel writes it: by the
// device number, or by the source where the number is a btrfs one's; a
// whole disk by any of its partitions, a partition by its disk; past a
// line longer than any buffer. The tree's /dev holds no node, so each
// device is named by its number.
TEST_F(CraftedTree, MappedDevicesAreReadFromSysfsAsTheKernelLaysThemOut) {
  // md0, RAID 1 on loop0 with its data 1 MiB in; md1, RAID 5 on loop1; a
  // device mapper device on nvme0n1p3, which the tree has no control node
  // to ask; bcache0, a kind lying on loop1 that no table here knows.
  const fs::path virt = sys("devices/virtual/block");
  const fs::path loop0 = virt / "loop0";
  const fs::path loop1 = virt / "loop1";
  const fs::path p3 = sys("devices/pci0000:00/nvme/block/nvme0n1/nvme0n1p3");
  const struct {
    const char *name, *dev, *kind, *level;
    std::vector<std::pair<const char *, fs::path>> lower;
  } devices[] = {
      {"md0", "9:0", "md", "raid1", {{"loop0", loop0}}},
      {"md1", "9:1", "md", "raid5", {{"loop1", loop1}}},
      {"dm-0", "253:0", "dm", "", {{"nvme0n1p3", p3}}},
      {"bcache0", "252:0", "", "", {{"loop1", loop1}}},
  };
  for (const auto &d : devices) {
    const fs::path dir = virt / d.name;
    node(dir, d.dev, std::string("DEVNAME=") + d.name + "\n");
    std::ofstream(dir / "size") << 8192 << "\n";
    link(root_ / "sys/block" / d.name, dir);
    link(root_ / "sys/dev/block" / d.dev, dir);
    fs::create_directories(dir / "slaves");
    for (const auto &[lower, at] : d.lower) {
      link(dir / "slaves" / lower, at);
      link(at / "holders" / d.name, dir);
      if (std::string(d.kind) != "md")
        continue;
      const fs::path member = dir / "md" / (std::string("dev-") + lower);
      fs::create_directories(member);
      link(member / "block", at);
      std::ofstream(member / "offset") << 2048 << "\n";
      std::ofstream(member / "size") << 6144 << "\n";
    }
    if (std::string(d.kind) == "md")
      std::ofstream(dir / "md/level") << d.level << "\n";
    if (std::string(d.kind) == "dm") {
      fs::create_directories(dir / "dm");
      std::ofstream(dir / "dm/name") << "vg-lv\n";
    }
  }
  static mapped_table t;
  ASSERT_EQ(mapped_table_fill(t), 0);
  const struct {
    dev_t dev;
    mapped_state state;
    dev_t lower_dev;
    storage_object lower;
    byte_range upper, range;
    bool linear;
  } cases[] = {
      {makedev(9, 0),
       mapped_state::mapped,
       makedev(7, 0),
       {object_kind::disk, makedev(7, 0), 0},
       {0, 4 * MiB},
       {MiB, 5 * MiB},
       true},
      {makedev(9, 1),
       mapped_state::mapped,
       makedev(7, 1),
       {object_kind::disk, makedev(7, 1), 0},
       WHOLE_RANGE,
       {MiB, 7 * MiB},
       false},
      // Unasked, it lies on the partition whole, as bytes of its disk.
      {makedev(253, 0),
       mapped_state::mapped,
       makedev(259, 3),
       {object_kind::disk, makedev(259, 0), 0},
       WHOLE_RANGE,
       {MiB, 3 * MiB},
       false},
      {makedev(252, 0),
       mapped_state::unjudged,
       makedev(7, 1),
       {object_kind::disk, makedev(7, 1), 0},
       WHOLE_RANGE,
       WHOLE_RANGE,
       false},
  };
  EXPECT_EQ(t.count, std::size(cases));
  for (const auto &c : cases) {
    const std::string what =
        std::to_string(major(c.dev)) + ":" + std::to_string(minor(c.dev));
    const mapped_entry *e = mapped_table_find(t, c.dev);
    ASSERT_NE(e, nullptr) << what;
    EXPECT_EQ(e->state, c.state) << what;
    ASSERT_EQ(e->count, 1U) << what;
    const map_segment &g = t.segment[e->first];
    EXPECT_EQ(g.lower_dev, c.lower_dev) << what;
    EXPECT_TRUE(same_object(g.lower, c.lower)) << what;
    EXPECT_EQ(g.upper.start, c.upper.start) << what;
    EXPECT_EQ(g.upper.end, c.upper.end) << what;
    EXPECT_EQ(g.lower_range.start, c.range.start) << what;
    EXPECT_EQ(g.lower_range.end, c.range.end) << what;
    EXPECT_EQ(g.linear, c.linear) << what;
    EXPECT_TRUE(g.reaches) << what;
  }
  // A level no table here knows leaves md1 unjudged.
  std::ofstream(virt / "md1/md/level") << "raid7\n";
  ASSERT_EQ(mapped_table_fill(t), 0);
  EXPECT_EQ(mapped_table_find(t, makedev(9, 1))->state, mapped_state::unjudged);

  dev_t holder = 0;
  EXPECT_TRUE(first_holder(makedev(259, 3), &holder));
  EXPECT_EQ(holder, makedev(253, 0));
  EXPECT_FALSE(first_holder(makedev(259, 4), &holder));
  // A chain goes down through md0 to loop0, which no driver here judges.
  storage_chain chain;
  dev_t culprit = 0;
  EXPECT_EQ(chain_down(-1, block(makedev(9, 0)), false, &chain, &culprit),
            chain_problem::unjudged);
  EXPECT_EQ(culprit, makedev(7, 0));
  EXPECT_EQ(chain.count, 2U);
  // A suspended device mapper device, through which a read would wait,
  // refuses a run whose target it is.
  std::ofstream(virt / "dm-0/dm/suspended") << "1\n";
  ASSERT_EQ(mapped_table_fill(t), 0);
  EXPECT_TRUE(mapped_table_find(t, makedev(253, 0))->suspended);
  EXPECT_FALSE(mapped_table_find(t, makedev(9, 0))->suspended);
  fs_refusal why{};
  EXPECT_EQ(check_not_suspended(-1, block(makedev(253, 0)), &why), -1);
  EXPECT_EQ(why.cause, refusal::mapped_suspended);
  EXPECT_EQ(check_not_suspended(-1, block(makedev(259, 4)), &why), 0);
}

TEST_F(CraftedTree, AMountIsFoundByItsDeviceOrAPartitionOfIt) {
  fs::create_directories(root_ / "proc/self");
  std::ofstream(root_ / "proc/self/mountinfo")
      << "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      << "23 1 259:40 / /not/a/partition rw - ext4 /dev/nvme0n1p40 rw\n"
      << "24 1 0:30 / /long rw," << std::string(40000, 'o') << " - tmpfs x\n"
      << "25 1 0:31 / /a/tmpfs rw - tmpfs /dev/loop1 rw\n"
      << "30 1 259:3 / /mnt/data rw,relatime shared:5 - ext4 "
         "/dev/nvme0n1p3 rw\n"
      << "31 1 0:45 /@ /mnt/b\\040tr rw - btrfs /dev/loop0p1 rw\n"
      << "32 1 259:0 / /mnt/whole rw - ext4 /dev/nvme0n1 rw\n"
      << "33 1 250:1 / /" << std::string(40000, 'x') << " rw - ext2 odd1\n";
  const struct {
    const char *what;
    dev_t dev;
    bool found;
    const char *device;
    const char *point;
  } cases[] = {
      {"a partition, by number", makedev(259, 3), true, "259:3", "/mnt/data"},
      {"a partition, by a btrfs source", makedev(259, 8), true, "259:8",
       "/mnt/b\\040tr"},
      {"a disk, by its partition", makedev(7, 0), true, "259:8",
       "/mnt/b\\040tr"},
      {"a partition, by its disk", makedev(259, 4), true, "259:0",
       "/mnt/whole"},
      {"a point longer than the line read", makedev(250, 1), true, "250:1",
       "..."},
      {"a device named only by a tmpfs source", makedev(7, 1), false, "", ""},
      {"a device sysfs does not know", makedev(8, 1), false, "", ""},
  };
  for (const auto &c : cases) {
    char device[300] = "";
    char point[MOUNT_POINT_MAX] = "";
    EXPECT_EQ(
        find_mount_point(c.dev, device, sizeof device, point, sizeof point),
        c.found)
        << c.what;
    EXPECT_STREQ(device, c.device) << c.what;
    EXPECT_STREQ(point, c.point) << c.what;
  }
}

// A refusal names a mount point as mountinfo escapes it, whole where it
// fits: escaped, a point of PATH_MAX bytes takes up to four times as many.
TEST_F(CraftedTree, ARefusalNamesALongMountPointWhole) {
  const struct {
    const char *what;
    std::size_t length;  // of the point, escaped
    std::size_t kept;    // of it in the refusal
    bool cut;            // which says so, "..."
  } cases[] = {
      {"8 KiB", 8192, 8192, false},
      {"20 KiB, cut to fit", 20480, MOUNT_POINT_MAX - 4, true},
      {"40 KiB, past the line read", 40960, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(root_ / "proc/self");
    std::ofstream(root_ / "proc/self/mountinfo")
        << "30 1 259:3 / /" << std::string(c.length - 1, 'p')
        << " rw,relatime - ext4 /dev/nvme0n1p3 rw\n";
    static fs_refusal why;
    why = {};
    set_claim_refusal(&why, makedev(259, 3), "/dev/nvme0n1p3",
                      refusal::device_mounted, refusal::device_claimed);
    std::string point;
    if (c.kept > 0) {
      point.assign(1, '/');
      point.append(c.kept - 1, 'p');
    }
    if (c.cut)
      point.append("...");
    EXPECT_EQ(why.cause, refusal::device_mounted);
    EXPECT_EQ(why.mount_point, point);
    testing::internal::CaptureStderr();
    print_refusal(why);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "/dev/nvme0n1p3 is mounted: 259:3 on " + point + "\n");
  }
}

// Opens a stream for check_streams: path for writing, or a pipe where
// path is "". Returns the descriptor; *other is the pipe's other end, or
// -1.
int stream_on(const std::string &path, int *other) {
  *other = -1;
  if (!path.empty())
    return open(path.c_str(), O_WRONLY | O_CLOEXEC);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return -1;
  *other = ends[0];
  return ends[1];
}

// check_streams of the target open at fd (st its fstat) as it runs with
// standard output on out and standard error on err; this process's own
// streams are back in place when it returns.
int check_streams_with(const std::string &out, const std::string &err, int fd,
                       const struct stat &st, const char *path,
                       fs_refusal *why) {
  int other[2];
  const int streams[2] = {stream_on(out, &other[0]), stream_on(err, &other[1])};
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved[2] = {dup(STDOUT_FILENO), dup(STDERR_FILENO)};
  int result = -2;
  if (streams[0] >= 0 && streams[1] >= 0 && saved[0] >= 0 && saved[1] >= 0 &&
      dup2(streams[0], STDOUT_FILENO) >= 0 &&
      dup2(streams[1], STDERR_FILENO) >= 0)
    result = check_streams(fd, st, path, why);
  for (int s = 0; s < 2; ++s) {
    if (saved[s] >= 0) {
      dup2(saved[s], s == 0 ? STDOUT_FILENO : STDERR_FILENO);
      close(saved[s]);
    }
    for (const int f : {streams[s], other[s]})
      if (f >= 0)
        close(f);
  }
  return result;
}

TEST_F(CraftedTree, AStreamIsRefusedWhereItSharesOrTheTargetCannotBeTold) {
  const std::string image = backing_.string();
  const std::string log = (root_ / "report.log").string();
  std::ofstream{log};
  const int image_fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(image_fd, 0);
  const struct {
    const char *what;
    dev_t target;          // a block device of the tree; 0: the image file
    std::string out, err;  // "" for a pipe
    int result;
    refusal cause;
    // The target is named "target"; a device, by its number, as the
    // tree's /dev holds no node of it.
    const char *subject;
    bool quiet_stdout, quiet_stderr;
  } cases[] = {
      {"a pipe and a log file", 0, "", log, 0, refusal::none, "", false, false},
      {"standard output on the image", 0, image, "", -1, refusal::stdout_shares,
       "target", true, false},
      {"standard error on the image", 0, log, image, -1, refusal::stderr_shares,
       "target", false, true},
      {"two pipes, the target a device sysfs does not know", makedev(8, 1), "",
       "", 0, refusal::none, "", false, false},
      {"standard output on a log file, the target a device sysfs does not "
       "know",
       makedev(8, 1), log, "", -1, refusal::storage_unknown, "8:1", true,
       false},
      {"standard error on a log file, the target a loop device sysfs does "
       "not list",
       makedev(7, 9), "", log, -1, refusal::stream_unjudged, "7:9", false,
       true},
      {"both on log files, the target a device sysfs does not know",
       makedev(8, 1), log, log, -1, refusal::storage_unknown, "8:1", true,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const struct stat st = c.target != 0 ? block(c.target) : backing_st_;
    fs_refusal why{};
    ASSERT_EQ(check_streams_with(c.out, c.err, c.target != 0 ? -1 : image_fd,
                                 st, "target", &why),
              c.result);
    if (c.result == 0)
      continue;
    EXPECT_EQ(why.cause, c.cause);
    EXPECT_STREQ(why.subject, c.subject);
    EXPECT_EQ(why.quiet_stdout, c.quiet_stdout);
    EXPECT_EQ(why.quiet_stderr, c.quiet_stderr);
  }
  close(image_fd);
}

}  // namespace
