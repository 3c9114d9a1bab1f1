#include "writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sysfs_text.h"
#include "system_root.h"

namespace {

// Most descriptor tables or address spaces of one process remembered as
// looked at; threads past them are looked at each, which costs time only.
constexpr std::size_t TABLES_MAX = 8;
// What is read of a line of /proc/PID/maps: its range, flags, offset,
// device and inode, and the start of a path of any length.
constexpr std::size_t MAPS_LINE_MAX = 4096;
// A task folder below /proc or task/: a name of a directory entry and a
// folder in it.
constexpr std::size_t TASK_PATH_MAX = 256 + 16;  // "4194304/map_files"

// Gone: the process exited, or the descriptor was closed, during the scan.
bool gone(int error) {
  return error == ENOENT || error == ESRCH;
}

// Not shown to this run: another user's process, to a run without root,
// one with more privilege, or a file on a FUSE mount only its owner sees.
bool hidden(int error) {
  return error == EACCES || error == EPERM;
}

struct scan {
  const writer_look *look;
  int proc;            // /proc, where a thread has a folder of its own
  bool compare_tasks;  // kcmp speaks of the tasks this /proc lists
  bool any_block;      // a member is a block device
};

// The most processes, by number, that a look remembers having listed
// (PID_MAX_LIMIT); one numbered higher is looked at again.
constexpr std::size_t PIDS_MAX = std::size_t{4} * 1024 * 1024;
// Zero at load: a bit for each process number the last look listed.
unsigned char listed[PIDS_MAX / 8];
bool listed_any;

bool was_listed(long pid) {
  return pid >= 0 && static_cast<std::size_t>(pid) < PIDS_MAX &&
         (listed[pid / 8] & (1U << (pid % 8))) != 0;
}

void mark_listed(long pid) {
  if (pid >= 0 && static_cast<std::size_t>(pid) < PIDS_MAX) {
    listed[pid / 8] =
        static_cast<unsigned char>(listed[pid / 8] | (1U << (pid % 8)));
    listed_any = true;
  }
}

// Whether a shared mapping whose maps line gives device dev ("MAJ:MIN" in
// hex) and inode ino may be of a member. A file is mapped as the inode it
// is, on its filesystem's device, which statx gives too but where a
// filesystem of subvolumes (btrfs) gives each its own anonymous device:
// there two anonymous devices may be the same filesystem. A block device
// is mapped through a node, known by the node's device and inode.
bool may_be_member(const scan &s, const char *dev, const char *ino) {
  char *end = nullptr;
  const unsigned long maj = std::strtoul(dev, &end, 16);
  if (end == dev || *end != ':')
    return true;
  const char *min_text = end + 1;
  const unsigned long min = std::strtoul(min_text, &end, 16);
  if (end == min_text)
    return true;
  const unsigned long long n = std::strtoull(ino, &end, 10);
  if (end == ino)
    return true;
  const dev_t d =
      makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
  const auto i = static_cast<ino_t>(n);
  const writer_look &look = *s.look;
  for (std::size_t k = 0; k < look.count; ++k) {
    const member_identity &m = look.members[k];
    if (!m.block && m.ino == i &&
        (m.dev == d || (major(m.dev) == 0 && maj == 0)))
      return true;
  }
  if (!s.any_block)
    return false;
  if (look.every_mapping)
    return true;
  for (std::size_t k = 0; k < look.node_count; ++k)
    if (look.nodes[k].dev == d && look.nodes[k].ino == i)
      return true;
  return false;
}

// What a look found: nothing; a holder; a failure, why set; or that the
// kernel does not let this run look into the process at all (its links
// cannot be read, as ptrace rules), so nothing more of it is asked.
enum class finding { none, holder, failed, hidden };

// Whether the file that stx describes is a member; its index in *member.
bool is_member(const scan &s, const struct statx &stx, std::size_t *member) {
  const bool block = S_ISBLK(stx.stx_mode);
  if (!block && !S_ISREG(stx.stx_mode))
    return false;
  const dev_t dev = block ? makedev(stx.stx_rdev_major, stx.stx_rdev_minor)
                          : makedev(stx.stx_dev_major, stx.stx_dev_minor);
  const writer_look &look = *s.look;
  for (std::size_t i = 0; i < look.count; ++i)
    if (look.members[i].block == block && look.members[i].dev == dev &&
        (block || look.members[i].ino == static_cast<ino_t>(stx.stx_ino))) {
      *member = i;
      return true;
    }
  return false;
}

// The open mode of link name in folder dir, from its own mode bits: holder
// where it was opened for writing, none where only for reading or gone;
// failed with *error set where the kernel will not say.
finding open_mode(int dir, const char *name, int *error) {
  struct stat link;
  if (fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = errno;
    return gone(errno) ? finding::none : finding::failed;
  }
  return (link.st_mode & S_IWUSR) != 0 ? finding::holder : finding::none;
}

// Follows the link name in folder dir (a task's fd/ or map_files/): a
// holder where it leads to a member and was opened for writing. What it
// leads to is looked at through the link, which runs none of that file's
// code (a pipe's, a socket's, an epoll's) and asks no filesystem's server;
// only for a member, or where the file cannot be looked at (a filesystem
// shut down), is the link's own open mode asked: a link opened only for
// reading writes nothing, whatever it leads to. One the kernel will not
// follow (EACCES, EPERM) is passed over: a FUSE mount that only its owner
// may see, or, where not even its text is given, a process this run may
// not look into at all, which is hidden. Returns failed with *error set
// where the kernel will not say.
finding follow_link(const scan &s, int dir, const char *name,
                    std::size_t *member, int *error) {
  struct statx stx;
  if (statx(dir, name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &stx) != 0) {
    *error = errno;
    if (gone(errno))
      return finding::none;
    if (!hidden(errno)) {
      int mode_error = 0;
      return open_mode(dir, name, &mode_error) == finding::none
                 ? finding::none
                 : finding::failed;
    }
    char text[1];
    return readlinkat(dir, name, text, sizeof text) < 0 && hidden(errno)
               ? finding::hidden
               : finding::none;
  }
  if (!is_member(s, stx, member))
    return finding::none;
  return open_mode(dir, name, error);
}

// Opens folder sub of task tid, below the task folder `task`, as a
// directory (O_PATH where it is only looked into by name).
int open_task_folder(int task, const char *tid, const char *sub, int flags) {
  char path[TASK_PATH_MAX];
  std::snprintf(path, sizeof path, "%s/%s", tid, sub);
  return openat(task, path, flags | O_DIRECTORY | O_CLOEXEC);
}

// Lists a folder of a process in /proc from dir, what openat returned for
// it (-1, errno set, where it failed), which the listing then owns.
// Returns the listing; or nullptr with *f none where the process is gone
// or hidden, failed with why set where it cannot be read.
DIR *open_listing(int dir, finding *f, fs_refusal *why) {
  DIR *list = dir < 0 ? nullptr : fdopendir(dir);
  if (list != nullptr)
    return list;
  const int error = errno;
  if (dir >= 0)
    close(dir);
  if (gone(error) || hidden(error)) {
    *f = finding::none;
    return nullptr;
  }
  set_refusal(why, refusal::process_unreadable, "", error);
  *f = finding::failed;
  return nullptr;
}

// Closes list, whose readdir loop ended with f and left errno as it was:
// where nothing was found, a failure to read on refuses but for the
// process gone. Returns f, or failed.
finding end_listing(DIR *list, finding f, fs_refusal *why) {
  if (f == finding::none && errno != 0 && !gone(errno)) {
    set_refusal(why, refusal::process_unreadable, "", errno);
    f = finding::failed;
  }
  closedir(list);
  return f;
}

// Looks at every descriptor in the table of task tid; *read is set where
// the table could be listed (the task had not exited).
finding scan_descriptors(const scan &s, int task, const char *tid,
                         writer_found *found, bool *read, fs_refusal *why) {
  finding f = finding::none;
  DIR *list =
      open_listing(open_task_folder(task, tid, "fd", O_RDONLY), &f, why);
  if (list == nullptr)
    return f;
  *read = true;
  errno = 0;
  while (const dirent *d = readdir(list)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9')
      continue;
    int error = 0;
    f = follow_link(s, dirfd(list), d->d_name, &found->member, &error);
    if (f == finding::failed)
      set_refusal(why, refusal::descriptor_unjudged, d->d_name, error);
    if (f != finding::none)
      break;
    errno = 0;
  }
  return end_listing(list, f, why);
}

// What a line of maps is read with, and what it found.
struct maps_reading {
  const scan *s;
  int map_files;  // the task's map_files folder
  finding f;
  std::size_t member;
  fs_refusal *why;
};

// One line of maps, "start-end perms offset dev inode path": a shared
// mapping ('s', the fourth flag) is looked at through its map_files link,
// named by its range, whose mode bits are the mapped file's open mode: a
// mapping of a file opened for writing may write, whatever its protection
// is now.
int read_maps_line(char *line, std::size_t, void *context) {
  maps_reading &r = *static_cast<maps_reading *>(context);
  char *space = std::strchr(line, ' ');
  if (space == nullptr || std::strlen(space) < 5 || space[4] != 's')
    return 0;
  // The device and inode are the fourth and fifth fields: past the flags
  // and the offset.
  const char *dev = std::strchr(space + 1, ' ');
  dev = dev != nullptr ? std::strchr(dev + 1, ' ') : nullptr;
  const char *ino = dev != nullptr ? std::strchr(dev + 1, ' ') : nullptr;
  if (ino != nullptr && !may_be_member(*r.s, dev + 1, ino + 1))
    return 0;
  *space = '\0';
  int error = 0;
  r.f = follow_link(*r.s, r.map_files, line, &r.member, &error);
  if (r.f == finding::failed)
    set_refusal(r.why, refusal::mapping_unjudged, line, error);
  return r.f == finding::none ? 0 : 1;
}

// Looks at every shared mapping of the address space of thread tid, in
// /proc/TID: a thread's own folder there has the map_files/ that its
// folder in task/ lacks, and tells where its leader has exited.
finding scan_mappings(const scan &s, const char *tid, writer_found *found,
                      fs_refusal *why) {
  const int map_files = open_task_folder(s.proc, tid, "map_files", O_PATH);
  if (map_files < 0) {
    if (gone(errno) || hidden(errno))
      return finding::none;
    set_refusal(why, refusal::process_unreadable, "", errno);
    return finding::failed;
  }
  char path[TASK_PATH_MAX];
  std::snprintf(path, sizeof path, "%s/maps", tid);
  char buf[MAPS_LINE_MAX];
  maps_reading r{&s, map_files, finding::none, 0, why};
  const int read = read_lines(s.proc, path, buf, sizeof buf, read_maps_line, &r,
                              long_lines::cut);
  const int error = errno;
  close(map_files);
  if (read < 0 && !gone(error) && !hidden(error)) {
    set_refusal(why, refusal::process_unreadable, "", error);
    return finding::failed;
  }
  found->member = r.member;
  return r.f;
}

// The tasks whose descriptor table or address space was looked at.
struct tasks_seen {
  long tid[TABLES_MAX];
  std::size_t count;
};

// Whether task tid shares the table or address space (kind: KCMP_FILES,
// KCMP_VM) of one in seen; where not, it is remembered there.
bool seen_before(const scan &s, tasks_seen &seen, long tid, int kind) {
  for (std::size_t i = 0; s.compare_tasks && i < seen.count; ++i)
    if (syscall(SYS_kcmp, static_cast<pid_t>(seen.tid[i]),
                static_cast<pid_t>(tid), kind, 0UL, 0UL) == 0)
      return true;
  if (seen.count < TABLES_MAX)
    seen.tid[seen.count++] = tid;
  return false;
}

// Looks at the threads that task/ of the process whose /proc folder is
// dir lists now: each descriptor table and each address space once, where
// a thread's may differ from the first's (a leader that exited, a table
// unshared). *read is set where a table was listed.
finding scan_threads(const scan &s, int dir, writer_found *found, bool *read,
                     fs_refusal *why) {
  finding f = finding::none;
  DIR *list = open_listing(
      openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC), &f, why);
  if (list == nullptr) {
    // A process gone is looked at no more.
    *read = true;
    return f;
  }
  tasks_seen tables{};
  tasks_seen spaces{};
  errno = 0;
  while (const dirent *d = readdir(list)) {
    char *end = nullptr;
    const long tid = std::strtol(d->d_name, &end, 10);
    if (d->d_name[0] < '0' || d->d_name[0] > '9' || *end != '\0')
      continue;
    found->mapped = false;
    if (!seen_before(s, tables, tid, KCMP_FILES))
      f = scan_descriptors(s, dirfd(list), d->d_name, found, read, why);
    if (f == finding::none && !seen_before(s, spaces, tid, KCMP_VM)) {
      f = scan_mappings(s, d->d_name, found, why);
      found->mapped = true;
    }
    if (f != finding::none)
      break;
    errno = 0;
  }
  f = end_listing(list, f, why);
  return f == finding::hidden ? finding::none : f;
}

// Looks at every thread of the process whose /proc folder is dir. Where
// every thread listed had exited before its table was read, as a process
// whose threads each start the next and exit, the threads are listed
// again, up to THREAD_ROUNDS times.
constexpr int THREAD_ROUNDS = 8;
finding scan_process(const scan &s, int dir, writer_found *found,
                     fs_refusal *why) {
  finding f = finding::none;
  bool read = false;
  for (int round = 0; round < THREAD_ROUNDS && f == finding::none && !read;
       ++round)
    f = scan_threads(s, dir, found, &read, why);
  return f;
}

// Sets why's process to pid, with its command where /proc still gives it.
void name_process(int dir, long pid, fs_refusal *why) {
  char text[COMMAND_NAME_MAX + 1] = "";
  if (dir < 0 || read_text_at(dir, "comm", text, sizeof text) < 0)
    text[0] = '\0';
  text[std::strcspn(text, "\n")] = '\0';
  set_refusal_process(why, pid, text);
}

// This process's number as the /proc open at proc names it. Returns it, or
// -1 with errno set.
long own_number(int proc) {
  char text[32];
  const ssize_t n = readlinkat(proc, "self", text, sizeof text - 1);
  if (n <= 0)
    return -1;
  text[n] = '\0';
  char *end = nullptr;
  const long self = std::strtol(text, &end, 10);
  if (*end != '\0' || self <= 0) {
    errno = EINVAL;
    return -1;
  }
  return self;
}

}  // namespace

member_identity identity_of(const struct stat &st) {
  if (S_ISBLK(st.st_mode))
    return {true, st.st_rdev, 0};
  return {false, st.st_dev, st.st_ino};
}

int find_writer(const writer_look &look, writer_found *found, fs_refusal *why) {
  if (!tree_is_kernels("/proc")) {
    set_refusal(why, refusal::proc_not_kernels, "");
    return -1;
  }
  char path[4096 + 64];
  DIR *proc = root_path(path, sizeof path, "/proc") ? opendir(path) : nullptr;
  if (proc == nullptr) {
    set_refusal(why, refusal::processes_unknown, "/proc", errno);
    return -1;
  }
  const long self = own_number(dirfd(proc));
  if (self < 0) {
    set_refusal(why, refusal::processes_unknown, "/proc/self", errno);
    closedir(proc);
    return -1;
  }
  // Tasks are compared by number only where this /proc numbers them as
  // this process's namespace does.
  bool any_block = false;
  for (std::size_t i = 0; i < look.count; ++i)
    any_block = any_block || look.members[i].block;
  const scan s{&look, dirfd(proc), system_root[0] == '\0' && self == getpid(),
               any_block};
  // A first look starts the list of processes listed afresh.
  if (!look.again && listed_any) {
    std::memset(listed, 0, sizeof listed);
    listed_any = false;
  }
  finding f = finding::none;
  long pid = 0;
  int dir = -1;
  errno = 0;
  while (const dirent *d = readdir(proc)) {
    char *end = nullptr;
    pid = std::strtol(d->d_name, &end, 10);
    if (d->d_name[0] < '0' || d->d_name[0] > '9' || *end != '\0' ||
        pid == self || (look.again && was_listed(pid))) {
      errno = 0;
      continue;
    }
    if (!look.again)
      mark_listed(pid);
    dir = openat(dirfd(proc), d->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      f = scan_process(s, dir, found, why);
    } else if (!gone(errno) && !hidden(errno)) {
      set_refusal(why, refusal::process_unreadable, "", errno);
      f = finding::failed;
    }
    if (f != finding::none)
      break;
    if (dir >= 0)
      close(dir);
    dir = -1;
    errno = 0;
  }
  if (f == finding::none && errno != 0) {
    set_refusal(why, refusal::processes_unknown, "/proc", errno);
    f = finding::failed;
  }
  if (f != finding::none && pid > 0)
    name_process(dir, pid, why);
  if (f == finding::holder) {
    found->pid = pid;
    set_refusal(why, found->mapped ? refusal::mapped_writer : refusal::writer,
                "");
  }
  if (dir >= 0)
    close(dir);
  closedir(proc);
  return f == finding::holder ? 1 : f == finding::none ? 0 : -1;
}
