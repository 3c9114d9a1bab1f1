#include "storage_hold.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "checked_open.h"
#include "file_lock.h"
#include "loop_table.h"
#include "mount_point.h"
#include "system_root.h"
#include "whole_disk.h"
#include "writers.h"

namespace {

// Too large for the stack; a run fills each once.
loop_table table;
mapped_table maps;

// Every node the block members of the stack are known by, which a mapping
// of one shows in maps; partial where one may be missing (/dev unread, or
// more than NODES_MAX).
constexpr std::size_t NODES_MAX = 1024;
node_identity nodes[NODES_MAX];
std::size_t node_count;
bool nodes_partial;

// lock_pauses() when this run began.
unsigned long pauses_at_start;

void add_node(dev_t dev, ino_t ino) {
  if (node_count == NODES_MAX)
    nodes_partial = true;
  else
    nodes[node_count++] = {dev, ino};
}

// Adds the /dev/mapper/NAME node of device mapper device dev, where it is
// a node of its own (libdevmapper without udev), which no walk of
// /dev's top level finds.
void add_named_node(dev_t dev) {
  char name[DISK_NAME_MAX + 16];
  struct stat ns;
  if (mapper_name(dev, name, sizeof name) && is_device_node(name, dev, &ns))
    add_node(ns.st_dev, ns.st_ino);
}

// Most partitions one disk of the stack may have.
constexpr std::size_t DISK_PARTITIONS_MAX = 256;
partition_entry partitions[DISK_PARTITIONS_MAX];

// True iff block device dev is the target or held already: a second
// descriptor of it would meet this run's own BSD lock.
bool held_or_target(const storage_hold &hold, dev_t dev) {
  if (dev == hold.target)
    return true;
  for (std::size_t i = 0; i < hold.count; ++i)
    if (hold.member[i].dev == dev)
      return true;
  return false;
}

// Holds fd, open on block device dev (0 for a file) that lies as relation
// says, until release; closes it and fails when there is no room.
int add_held(storage_hold &hold, int fd, dev_t dev, member_relation relation,
             bool mapped, fs_refusal *why) {
  if (hold.count == STORAGE_HOLD_MAX) {
    close(fd);
    set_refusal(why, refusal::stack_too_large, "");
    return -1;
  }
  hold.member[hold.count++] = {fd, dev, relation, mapped};
  return 0;
}

// Takes the BSD lock on fd, open as name, and the record locks (held where
// fd may write, else asked for). Returns 0, or -1 with why set.
int lock(int fd, const char *name, fs_refusal *why) {
  const int bsd = flock_exclusive(fd);
  const int record = bsd == 0 ? record_lock_hold(fd) : 0;
  if (bsd == 0 && record == 0)
    return 0;
  // 1: another holds one; -1: errno says why it cannot be told.
  const int found = bsd != 0 ? bsd : record;
  set_refusal(why,
              bsd == 1      ? refusal::bsd_lock
              : bsd != 0    ? refusal::bsd_lock_failed
              : record == 1 ? refusal::record_lock
                            : refusal::record_lock_failed,
              name, found == 1 ? 0 : errno);
  if (bsd == 1)
    set_refusal_limit(why, FLOCK_WAIT_MS);
  return -1;
}

// How each block device of the stack other than the target is held: each
// is opened by its node, claimed or not, held and locked to the end, and
// flushed before the primary is read and after the last write.
enum class member_role {
  lower_loop,    // a loop device that a loop device lies on
  lower_device,  // any other device a loop device lies on
  upper_loop,    // a loop device over the storage
  whole_disk,    // the whole disk of a partition in the stack
  partition,     // a partition of a disk in the stack, over the target's bytes
  other_node,    // another node in /dev of a member
  mapped_lower,  // a device a mapped device of the stack lies on, which
                 // that device claims
  mapped_upper,  // a mapped device over the storage, claimed by this run
  mapped_held,   // a mapped device over it that another mapped device
                 // lies on and claims
};

struct member_policy {
  int claim;           // O_EXCL where the member is claimed, else 0
  refusal mounted;     // a claim refused where a mount of it is seen
  refusal claimed;     // a claim refused otherwise
  refusal replaced;    // the node is another device's; none: unopenable
  refusal unopenable;  // any other failed open
  member_relation relation;
  bool mapped;  // named, in a claim's refusal too, by its find_device_node
};

// By member_role.
constexpr member_policy POLICY[] = {
    // lower_loop
    {O_EXCL, refusal::loop_mounted, refusal::loop_in_use,
     refusal::lower_replaced, refusal::lower_unopenable,
     member_relation::beneath, false},
    // lower_device
    {O_EXCL, refusal::device_mounted, refusal::device_claimed,
     refusal::lower_replaced, refusal::lower_unopenable,
     member_relation::beneath, false},
    // upper_loop
    {O_EXCL, refusal::loop_mounted, refusal::loop_in_use, refusal::none,
     refusal::loop_unclaimable, member_relation::over, false},
    // whole_disk
    {0, refusal::none, refusal::none, refusal::none, refusal::member_unopenable,
     member_relation::beneath, false},
    // partition
    {0, refusal::none, refusal::none, refusal::none, refusal::member_unopenable,
     member_relation::over, false},
    // other_node: as the member whose node it is
    {0, refusal::none, refusal::none, refusal::none, refusal::member_unopenable,
     member_relation::none, false},
    // mapped_lower
    {0, refusal::none, refusal::none, refusal::none, refusal::member_unopenable,
     member_relation::beneath, true},
    // mapped_upper
    {O_EXCL, refusal::mapped_mounted, refusal::mapped_claimed, refusal::none,
     refusal::member_unopenable, member_relation::over, true},
    // mapped_held
    {0, refusal::none, refusal::none, refusal::none, refusal::member_unopenable,
     member_relation::over, true},
};
static_assert(sizeof POLICY / sizeof POLICY[0] ==
              static_cast<std::size_t>(member_role::mapped_held) + 1);

// Opens block device dev by its node ("/dev/NAME") as role's policy says,
// holds it and locks it. A failed open is said of owner (what a lower
// device is under, else the node). Returns 0, or -1 with why set.
int hold_member(member_role role, dev_t dev, const char *node,
                const char *owner, storage_hold &hold, fs_refusal *why) {
  const member_policy &p = POLICY[static_cast<int>(role)];
  const int fd = open_device_node(node, dev, p.claim);
  if (fd < 0) {
    const int error = errno;
    if (error == EBUSY && p.claim != 0)
      set_claim_refusal(why, dev, p.mapped ? owner : node, p.mounted,
                        p.claimed);
    else if (p.replaced != refusal::none && (error == ENXIO || error == ENODEV))
      set_refusal(why, p.replaced, owner);
    else
      set_refusal(why, p.unopenable, owner, error);
    return -1;
  }
  if (add_held(hold, fd, dev, p.relation, p.mapped, why) != 0)
    return -1;
  return lock(fd, node, why);
}

// Holds and locks the whole disk of block device dev (0 for a file), object
// its storage_of, where dev is a partition of it.
int hold_whole_disk(dev_t dev, const storage_object &object, storage_hold &hold,
                    fs_refusal *why) {
  const dev_t disk = object.dev;
  char node[DISK_NAME_MAX + 8];
  if (dev == 0 || disk == dev || held_or_target(hold, disk))
    return 0;
  if (!find_device_node(disk, node, sizeof node)) {
    set_refusal(why, refusal::member_unopenable, node, ENOENT);
    return -1;
  }
  return hold_member(member_role::whole_disk, disk, node, node, hold, why);
}

// Whether the block device open at fd is read-only: a write-protected
// medium, or a device set read-only (losetup -r, blockdev --setro). It
// could not take a single write.
int check_writable(int fd, const char *path, fs_refusal *why) {
  int ro = 0;
  if (ioctl(fd, BLKROGET, &ro) != 0) {
    set_refusal(why, refusal::read_only_unknown, path, errno);
    return -1;
  }
  if (ro != 0) {
    set_refusal(why, refusal::read_only, path);
    return -1;
  }
  return 0;
}

// Holds and locks what loop device e lies on, checked to be what its
// driver says: a device by its node in /dev, claimed (the next loop
// device's claim), with its whole disk where it is a partition; a file by
// the path it was attached from, for writing where it may be (for its
// write lock), else for reading. Returns 0, or -1 with why set.
int hold_lower(const loop_entry &e, storage_hold &hold, fs_refusal *why) {
  char name[DISK_NAME_MAX + 8];
  loop_name(e, name, sizeof name);
  char path[4096 + 2];
  const bool device = S_ISBLK(e.lower.st_mode);
  if ((device ? device_node_of(e.lower.st_rdev, path, sizeof path)
              : loop_backing_path(e, path, sizeof path)) != 0) {
    set_refusal(why, refusal::lower_unnamed, name);
    return -1;
  }
  if (device)
    return hold_member(is_loop_device(e.lower.st_rdev)
                           ? member_role::lower_loop
                           : member_role::lower_device,
                       e.lower.st_rdev, path, name, hold, why) != 0
               ? -1
               : hold_whole_disk(e.lower.st_rdev, e.backing, hold, why);
  struct stat st;
  int fd = open_checked(path, &e.lower, O_RDWR, &st);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = open_checked(path, &e.lower, O_RDONLY, &st);
  // Another object by that name is not what was attached.
  if (fd < 0 && (errno == ENXIO || errno == ENODEV))
    set_refusal(why, refusal::lower_replaced, name);
  else if (fd < 0)
    set_refusal(why, refusal::lower_unopenable, name, errno);
  if (fd < 0 ||
      add_held(hold, fd, 0, member_relation::beneath, false, why) != 0)
    return -1;
  return lock(fd, path, why);
}

// True iff the inode of node n is open at fd or at a descriptor held: a
// second open file description of it would meet this run's own BSD lock.
bool inode_open(int fd, const storage_hold &hold, const dev_node &n) {
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_dev == n.dev && st.st_ino == n.ino)
    return true;
  for (std::size_t i = 0; i < hold.count; ++i)
    if (fstat(hold.member[i].fd, &st) == 0 && st.st_dev == n.dev &&
        st.st_ino == n.ino)
      return true;
  return false;
}

// Locks and holds every other block node in /dev (its top level) of the
// target open at fd and of each block device held: BSD and record locks
// are an inode's, so one taken on another node of a device is not seen
// through this one.
int lock_every_node(int fd, const struct stat &st, storage_hold &hold,
                    fs_refusal *why) {
  // /dev as it is now where the run waited for a member's lock since the
  // loop devices were listed: another may have made a node meanwhile.
  if (lock_pauses() != pauses_at_start)
    forget_dev_nodes();
  dev_walk walk;
  if (!start_dev_walk(walk)) {
    nodes_partial = true;
    return 0;
  }
  const std::size_t held = hold.count;
  int result = 0;
  dev_node n{};
  while (result == 0 && next_dev_node(walk, &n)) {
    bool member = S_ISBLK(st.st_mode) && n.rdev == st.st_rdev;
    member_relation relation = member_relation::none;
    for (std::size_t i = 0; i < held && !member; ++i)
      if (hold.member[i].dev == n.rdev) {
        member = true;
        relation = hold.member[i].relation;
      }
    if (!member)
      continue;
    add_node(n.dev, n.ino);
    if (inode_open(fd, hold, n))
      continue;
    char node[DISK_NAME_MAX + 8];
    std::snprintf(node, sizeof node, "/dev/%s", n.name);
    result =
        hold_member(member_role::other_node, n.rdev, node, node, hold, why);
    if (result == 0)
      hold.member[hold.count - 1].relation = relation;
  }
  end_dev_walk(walk);
  return result;
}

// Locks and holds every partition of a disk in the stack whose extent
// overlaps the target's bytes there.
int hold_partitions(const stack_member &m, storage_hold &hold,
                    fs_refusal *why) {
  std::size_t count = 0;
  const int listed =
      disk_partitions(m.object.dev, partitions, DISK_PARTITIONS_MAX, &count);
  if (listed != 0) {
    const int error = errno;
    char name[DISK_NAME_MAX + 8];
    find_device_node(m.object.dev, name, sizeof name);
    set_refusal(why,
                listed == -2 ? refusal::stack_too_large
                             : refusal::partitions_unknown,
                name, listed == -2 ? 0 : error);
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const partition_entry &p = partitions[i];
    if (held_or_target(hold, p.dev) ||
        !ranges_overlap(sub_range(WHOLE_RANGE, p.start, p.size), m.range))
      continue;
    char node[DISK_NAME_MAX + 8];
    std::snprintf(node, sizeof node, "/dev/%s", p.name);
    if (hold_member(member_role::partition, p.dev, node, node, hold, why) != 0)
      return -1;
  }
  return 0;
}

// True iff a mapped device of the table lies on dev, and so claims it.
bool claimed_by_mapped(dev_t dev) {
  for (std::size_t i = 0; i < maps.segment_count; ++i)
    if (maps.segment[i].lower_dev == dev)
      return true;
  return false;
}

// Holds every device that a mapped device of the stack lies on (claimed
// by it), with its whole disk where it is a partition, and every mapped
// device over the storage (claimed, unless another mapped device does).
int hold_mapped(const storage_stack &stack, storage_hold &hold,
                fs_refusal *why) {
  for (std::size_t i = 0; i < stack.member_count; ++i) {
    const stack_member &m = stack.member[i];
    if ((m.via != member_via::mapped && m.via != member_via::mapped_over) ||
        held_or_target(hold, m.device))
      continue;
    char name[DISK_NAME_MAX + 16];
    char node[DISK_NAME_MAX + 8];
    find_device_node(m.device, name, sizeof name);
    if (device_node_of(m.device, node, sizeof node) != 0) {
      set_refusal(why, refusal::member_unopenable, name, ENOENT);
      return -1;
    }
    const member_role role =
        m.via == member_via::mapped   ? member_role::mapped_lower
        : claimed_by_mapped(m.device) ? member_role::mapped_held
                                      : member_role::mapped_upper;
    if (hold_member(role, m.device, node, name, hold, why) != 0 ||
        (m.via == member_via::mapped &&
         hold_whole_disk(m.device, m.object, hold, why) != 0))
      return -1;
  }
  return 0;
}

// Names member fd of the stack: the target by the path it was given, a
// mapped device or one beneath it, and any device mapper device, by its
// find_device_node, any other by the path this process opened it by.
void name_member(int fd, int target_fd, const char *path, char *name,
                 std::size_t size, const held_member *held = nullptr) {
  if (fd == target_fd) {
    std::snprintf(name, size, "%s", path);
    return;
  }
  // A device mapper device is known by its /dev/mapper name, however it
  // was opened.
  if (held != nullptr && held->dev != 0) {
    find_device_node(held->dev, name, size);
    if (held->mapped || std::strncmp(name, "/dev/mapper/", 12) == 0)
      return;
  }
  char link[64];
  char proc_link[4096 + 64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = root_path(proc_link, sizeof proc_link, link)
                        ? readlink(proc_link, name, size - 1)
                        : -1;
  name[n > 0 ? n : 0] = '\0';
}

// What the looks for writers look for: the target, then every member held,
// each by what another's descriptor of it shows; told at the first look.
member_identity members[STORAGE_HOLD_MAX + 1];
std::size_t member_count;

// Fails when another process can write the target or any member: open for
// writing or mapped so, which it may do without any lock. Again, only the
// processes new since the last look are looked at, for what the first
// look told.
int check_writers(int fd, const struct stat &st, const char *path,
                  const storage_hold &hold, bool again, fs_refusal *why) {
  for (std::size_t i = 0; !again && i <= hold.count; ++i) {
    const held_member *m = i == 0 ? nullptr : &hold.member[i - 1];
    struct stat ms = st;
    if (m != nullptr && fstat(m->fd, &ms) != 0) {
      const int error = errno;
      char name[REFUSAL_SUBJECT_MAX];
      name_member(m->fd, fd, path, name, sizeof name);
      set_refusal(why, refusal::member_unopenable, name, error);
      return -1;
    }
    // A block device's descriptor is on one of its nodes.
    if (S_ISBLK(ms.st_mode)) {
      add_node(ms.st_dev, ms.st_ino);
      add_named_node(ms.st_rdev);
    }
    members[i] = identity_of(ms);
    member_count = i + 1;
  }
  writer_found found;
  const writer_look look{members,    member_count,  nodes,
                         node_count, nodes_partial, again};
  const int result = find_writer(look, &found, why);
  if (result == 1) {
    char name[REFUSAL_SUBJECT_MAX];
    const held_member *held =
        found.member == 0 ? nullptr : &hold.member[found.member - 1];
    name_member(held != nullptr ? held->fd : fd, fd, path, name, sizeof name,
                held);
    set_refusal(why, found.mapped ? refusal::mapped_writer : refusal::writer,
                name);
    set_refusal_relation(
        why, held != nullptr ? held->relation : member_relation::none, path);
    return -1;
  }
  return result;
}

// Whether a loop device of the stack that may write lies on the file st
// describes: it holds the file open for writing, which its read lease
// counts.
bool loop_writes_file(const storage_stack &stack, const struct stat &st) {
  for (std::size_t i = 0; i < stack.upper_count; ++i) {
    const loop_entry &e = table.entry[stack.upper[i]];
    if (!e.read_only && S_ISREG(e.lower.st_mode) &&
        e.lower.st_dev == st.st_dev && e.lower.st_ino == st.st_ino)
      return true;
  }
  return false;
}

int check_and_hold(int fd, const struct stat &st, const char *path,
                   const target_lease &lease, storage_hold &hold,
                   fs_refusal *why) {
  if (S_ISBLK(st.st_mode) && check_writable(fd, path, why) != 0)
    return -1;
  // The target's storage, worked out once: its whole disk and range.
  storage_object target;
  byte_range range;
  storage_of(st, &target, &range);
  if (target.kind == object_kind::unknown) {
    set_refusal(why, refusal::storage_unknown, path);
    return -1;
  }
  if (lock(fd, path, why) != 0 ||
      hold_whole_disk(S_ISBLK(st.st_mode) ? st.st_rdev : 0, target, hold,
                      why) != 0)
    return -1;
  int listed = loop_table_fill(table);
  // The target's own entry, from the driver, whatever the sources say.
  if (listed == 0 && S_ISBLK(st.st_mode) && is_loop_device(st.st_rdev) &&
      loop_table_judge_fd(table, fd, st.st_rdev) != 0)
    listed = -2;
  if (listed != 0) {
    set_refusal(why,
                listed == -1 ? refusal::no_loop_list : refusal::too_many_loops,
                "");
    if (listed != -1)
      set_refusal_limit(why, static_cast<long>(LOOP_TABLE_MAX));
    return -1;
  }
  if (mapped_table_fill(maps) != 0) {
    set_refusal(why, refusal::too_many_mapped, "");
    set_refusal_limit(why, static_cast<long>(MAPPED_TABLE_MAX));
    return -1;
  }
  storage_stack stack;
  dev_t culprit = 0;
  switch (find_storage_stack(table, maps, target, range, &stack, &culprit)) {
  case stack_problem::none:
    break;
  case stack_problem::unjudged: {
    char name[DISK_NAME_MAX + 8];
    const loop_entry *e = loop_table_find(table, culprit);
    if (e != nullptr)
      loop_name(*e, name, sizeof name);
    else
      find_device_node(culprit, name, sizeof name);
    refusal cause = is_loop_device(culprit) ? refusal::loop_unjudged
                                            : refusal::mapped_unjudged;
    // A driver left unasked because a user without root may not open the
    // node is said so; root refused (a nodev /dev) is not told to be root.
    if (e != nullptr && e->forbidden && geteuid() != 0)
      cause = refusal::loop_forbidden;
    set_refusal(why, cause, name);
    return -1;
  }
  case stack_problem::too_many:
    set_refusal(why, refusal::stack_too_large, "");
    return -1;
  case stack_problem::suspended: {
    char name[DISK_NAME_MAX + 16];
    find_device_node(culprit, name, sizeof name);
    set_refusal(why, refusal::mapped_suspended, name);
    return -1;
  }
  }
  // Down: what each loop device lies on; up: every loop device over any of
  // it, claimed.
  for (std::size_t i = 0; i < stack.lower_count; ++i)
    if (hold_lower(table.entry[stack.lower[i]], hold, why) != 0)
      return -1;
  for (std::size_t i = 0; i < stack.upper_count; ++i) {
    const loop_entry &e = table.entry[stack.upper[i]];
    char name[DISK_NAME_MAX + 8];
    loop_name(e, name, sizeof name);
    if (hold_member(member_role::upper_loop, e.dev, e.node, name, hold, why) !=
        0)
      return -1;
  }
  // Beneath a mapped device and over the storage: each mapped member.
  if (hold_mapped(stack, hold, why) != 0)
    return -1;
  // Across: the partitions of every disk in the stack that overlap it.
  for (std::size_t i = 0; i < stack.member_count; ++i)
    if (stack.member[i].object.kind == object_kind::disk &&
        hold_partitions(stack.member[i], hold, why) != 0)
      return -1;
  if (lock_every_node(fd, st, hold, why) != 0)
    return -1;
  // Last, every process: what it has open for writing, under any name.
  if (check_writers(fd, st, path, hold, false, why) != 0)
    return -1;
  // The kernel counted a writer that no process shows: one in flight, in
  // io_uring, or passed on while the look went by.
  if (lease.writers == file_writers::some && !loop_writes_file(stack, st)) {
    set_refusal(why, refusal::unseen_writer, path);
    return -1;
  }
  return 0;
}

}  // namespace

int hold_storage(int fd, const struct stat &st, const char *path,
                 const target_lease &lease, storage_hold &hold,
                 fs_refusal *why) {
  hold.count = 0;
  hold.target = S_ISBLK(st.st_mode) ? st.st_rdev : 0;
  node_count = 0;
  nodes_partial = false;
  // A new look at the machine: /dev is walked afresh, once.
  forget_dev_nodes();
  pauses_at_start = lock_pauses();
  // The file's one open: nothing else to hold, nothing that could write.
  if (lease.held)
    return lock(fd, path, why);
  // A writer that passed its descriptor on to a new process while the
  // processes were looked at is looked for again, among the new ones.
  // The caches are dropped before the primary is read as well, so that a
  // block another name of the storage left dirty lands first, never over
  // a converted copy.
  const held_member *unflushed = nullptr;
  int result = check_and_hold(fd, st, path, lease, hold, why);
  if (result == 0 && drop_stale_caches(hold, &unflushed) != 0) {
    const int error = errno;
    char name[REFUSAL_SUBJECT_MAX];
    name_member(unflushed->fd, fd, path, name, sizeof name);
    set_refusal(why, refusal::cache_unflushable, name, error);
    result = -1;
  }
  if (result != 0 || check_writers(fd, st, path, hold, true, why) != 0) {
    release_storage(hold);
    return -1;
  }
  return 0;
}

int drop_stale_caches(const storage_hold &hold, const held_member **failed) {
  const held_member *first = nullptr;
  int error = 0;
  for (std::size_t i = 0; i < hold.count; ++i)
    if (hold.member[i].dev != 0 &&
        ioctl(hold.member[i].fd, BLKFLSBUF, 0) != 0 && first == nullptr) {
      first = &hold.member[i];
      error = errno;
    }
  if (first == nullptr)
    return 0;
  if (failed != nullptr)
    *failed = first;
  errno = error;
  return -1;
}

void release_storage(storage_hold &hold) {
  for (std::size_t i = 0; i < hold.count; ++i)
    close(hold.member[i].fd);
  hold.count = 0;
}
