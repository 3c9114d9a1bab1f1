#include "writers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sysfs_text.h"
#include "system_root.h"

namespace {

// The mounts of this process's namespace, and of the last other one a
// process was found in: read once per scan, too large for the stack.
mount_table own_mounts;
mount_table other_mounts;

constexpr std::size_t NS_TEXT_MAX = 64;            // "mnt:[4026531841]"
constexpr std::size_t FDINFO_READ = 1024;          // its first lines are enough
constexpr std::size_t PROCESS_PATH_MAX = 8 + 256;  // "fd/" and a name

// What /proc/PID/fdinfo/N says of a descriptor.
struct fdinfo {
  unsigned long flags;
  int mount;
  ino_t ino;
};

// Parses the "flags:", "mnt_id:" and "ino:" lines of an fdinfo file.
// Returns true iff all three are there.
bool parse_fdinfo(const char *text, fdinfo *out) {
  int seen = 0;
  for (const char *line = text; *line != '\0';) {
    const char *colon = std::strchr(line, ':');
    const char *nl = std::strchr(line, '\n');
    if (colon == nullptr || nl == nullptr || colon > nl)
      break;
    const std::size_t key = static_cast<std::size_t>(colon - line);
    const char *value = colon + 1;
    char *end = nullptr;
    if (key == 5 && std::memcmp(line, "flags", 5) == 0) {
      out->flags = std::strtoul(value, &end, 8);
      seen |= end != value && *end == '\n' ? 1 : 0;
    } else if (key == 6 && std::memcmp(line, "mnt_id", 6) == 0) {
      const long id = std::strtol(value, &end, 10);
      if (end != value && *end == '\n' && id >= 0 && id <= 0x7FFFFFFF) {
        out->mount = static_cast<int>(id);
        seen |= 2;
      }
    } else if (key == 3 && std::memcmp(line, "ino", 3) == 0) {
      out->ino = static_cast<ino_t>(std::strtoull(value, &end, 10));
      seen |= end != value && *end == '\n' ? 4 : 0;
    }
    line = nl + 1;
  }
  return seen == 7;
}

// Reads fdinfo file name below folder dir. Returns 0; -1 with errno set
// (EINVAL where it is not an fdinfo file).
int read_fdinfo(int dir, const char *name, fdinfo *out) {
  char text[FDINFO_READ];
  if (read_text_at(dir, name, text, sizeof text) < 0)
    return -1;
  if (!parse_fdinfo(text, out)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Reads symbolic link name below dir into buf. Returns true iff it fit.
bool read_link(int dir, const char *name, char *buf, std::size_t size) {
  const ssize_t n = readlinkat(dir, name, buf, size - 1);
  if (n < 0 || static_cast<std::size_t>(n) >= size - 1) {
    if (n >= 0)
      errno = ENAMETOOLONG;
    return false;
  }
  buf[n] = '\0';
  return true;
}

// Gone: the process exited, or the descriptor was closed, during the scan.
bool gone(int error) {
  return error == ENOENT || error == ESRCH;
}

// Which mounts a process sees: its mount namespace and its root folder.
// Two processes that share both see the same mountinfo.
struct view {
  char ns[NS_TEXT_MAX];  // "mnt:[4026531841]"
  dev_t root_dev;
  ino_t root_ino;
};

bool same_view(const view &a, const view &b) {
  return std::strcmp(a.ns, b.ns) == 0 && a.root_dev == b.root_dev &&
         a.root_ino == b.root_ino;
}

// Reads the view of the process whose /proc folder is dir, without
// waiting on the filesystem its root lies on. Returns true, or false with
// errno set.
bool read_view(int dir, view *out) {
  struct statx stx;
  if (!read_link(dir, "ns/mnt", out->ns, sizeof out->ns) ||
      statx(dir, "root", AT_STATX_DONT_SYNC, STATX_INO, &stx) != 0)
    return false;
  out->root_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  out->root_ino = static_cast<ino_t>(stx.stx_ino);
  return true;
}

// The whole scan's state.
struct scan {
  const member_identity *members;
  std::size_t count;
  dev_t file_dev[WRITER_MEMBERS_MAX];  // each file member's filesystem
  bool any_block;
  view own;    // this process's namespace and root
  view other;  // whose mounts other_mounts holds
  bool other_loaded;
  std::size_t descriptors;  // looked at so far
};

// One process being looked at.
struct process {
  long pid;
  int dir;                    // /proc/PID, O_PATH
  const mount_table *mounts;  // the mounts it sees, once needed
};

// Sets why's process to p, with its command where /proc still gives it.
void name_process(const process &p, fs_refusal *why) {
  char text[COMMAND_NAME_MAX + 1] = "";
  if (read_text_at(p.dir, "comm", text, sizeof text) < 0)
    text[0] = '\0';
  text[std::strcspn(text, "\n")] = '\0';
  set_refusal_process(why, p.pid, text);
}

enum class verdict { none, holder, gone, failed };

// The mount of a descriptor of p, from the mountinfo of what p sees: this
// process's where p shares its namespace and root, else p's own (another
// namespace, as a container's; another root, as outside a chroot this run
// is in). nullptr, with *v none, for a mount in neither: the kernel's own
// (pipes, sockets, anonymous inodes), which holds no member.
const mount_entry *mount_of(scan &s, process &p, int id, verdict *v,
                            fs_refusal *why) {
  *v = verdict::none;
  if (p.mounts == nullptr) {
    view seen;
    if (!read_view(p.dir, &seen)) {
      *v = gone(errno) ? verdict::gone : verdict::failed;
      if (*v == verdict::failed)
        set_refusal(why, refusal::process_unreadable, "", errno);
      return nullptr;
    }
    if (same_view(seen, s.own)) {
      p.mounts = &own_mounts;
    } else {
      if (!s.other_loaded || !same_view(seen, s.other)) {
        s.other_loaded = false;
        const int read = mount_table_read(p.dir, "mountinfo", other_mounts);
        if (read != 0) {
          if (read == -1 && gone(errno)) {
            *v = verdict::gone;
          } else {
            *v = verdict::failed;
            set_refusal(why,
                        read == -2 ? refusal::too_many_mounts
                                   : refusal::process_unreadable,
                        "", read == -2 ? 0 : errno);
          }
          return nullptr;
        }
        s.other = seen;
        s.other_loaded = true;
      }
      p.mounts = &other_mounts;
    }
  }
  return mount_find(*p.mounts, id);
}

// Judges descriptor name (a number) of process p, listed in folder
// fdinfo.
verdict judge_descriptor(scan &s, process &p, int fdinfo_dir, const char *name,
                         writer_found *found, fs_refusal *why) {
  fdinfo info{};
  if (read_fdinfo(fdinfo_dir, name, &info) != 0) {
    if (gone(errno))
      return verdict::none;
    set_refusal(why, refusal::descriptor_unjudged, name, errno);
    return verdict::failed;
  }
  const unsigned long mode = info.flags & O_ACCMODE;
  if (mode != O_WRONLY && mode != O_RDWR)
    return verdict::none;
  const int fd = static_cast<int>(std::strtol(name, nullptr, 10));
  // Through the very mount this run opened it by.
  for (std::size_t i = 0; i < s.count; ++i)
    if (!s.members[i].block && s.members[i].mount == info.mount &&
        s.members[i].ino == info.ino) {
      *found = {p.pid, fd, i};
      return verdict::holder;
    }
  verdict v;
  const mount_entry *m = mount_of(s, p, info.mount, &v, why);
  if (m == nullptr)
    return v;
  // Through another mount of the same filesystem.
  for (std::size_t i = 0; i < s.count; ++i)
    if (!s.members[i].block && s.file_dev[i] == m->dev &&
        s.members[i].ino == info.ino) {
      *found = {p.pid, fd, i};
      return verdict::holder;
    }
  if (!s.any_block || m->nodev)
    return verdict::none;
  // A device node, maybe: its number is the inode's, asked without
  // waiting on the filesystem it lies on.
  char link[PROCESS_PATH_MAX];
  std::snprintf(link, sizeof link, "fd/%s", name);
  struct statx stx;
  if (statx(p.dir, link, AT_STATX_DONT_SYNC, STATX_TYPE, &stx) != 0) {
    if (gone(errno))
      return verdict::none;
    set_refusal(why, refusal::descriptor_unjudged, name, errno);
    return verdict::failed;
  }
  if (!S_ISBLK(stx.stx_mode))
    return verdict::none;
  const dev_t dev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
  for (std::size_t i = 0; i < s.count; ++i)
    if (s.members[i].block && s.members[i].dev == dev) {
      *found = {p.pid, fd, i};
      return verdict::holder;
    }
  return verdict::none;
}

// Looks at every descriptor of process p.
verdict judge_process(scan &s, process &p, writer_found *found,
                      fs_refusal *why) {
  const int dir = openat(p.dir, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (gone(errno))
      return verdict::none;
    // One the kernel does not let this run look into (another user's,
    // to a run without root; one with more privilege than this run's): it
    // is not seen, as a process hidden by hidepid is not.
    if (errno == EACCES || errno == EPERM)
      return verdict::none;
    set_refusal(why, refusal::process_unreadable, "", errno);
    return verdict::failed;
  }
  DIR *list = fdopendir(dir);
  if (list == nullptr) {
    set_refusal(why, refusal::process_unreadable, "", errno);
    close(dir);
    return verdict::failed;
  }
  verdict v = verdict::none;
  errno = 0;
  while (const dirent *d = readdir(list)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9')
      continue;
    if (++s.descriptors > SCAN_DESCRIPTORS_MAX) {
      set_refusal(why, refusal::too_many_descriptors, "");
      v = verdict::failed;
      break;
    }
    v = judge_descriptor(s, p, dir, d->d_name, found, why);
    if (v == verdict::gone) {
      v = verdict::none;
      break;
    }
    if (v != verdict::none)
      break;
    errno = 0;
  }
  if (v == verdict::none && errno != 0 && !gone(errno)) {
    set_refusal(why, refusal::process_unreadable, "", errno);
    v = verdict::failed;
  }
  closedir(list);
  return v;
}

// Reads this process's number, as /proc names it, what it sees and its
// mounts.
int begin_scan(scan &s, long *self, fs_refusal *why) {
  char path[4096 + 64];
  char text[32];
  const char *failed = nullptr;
  const int proc = root_path(path, sizeof path, "/proc")
                       ? open(path, O_PATH | O_DIRECTORY | O_CLOEXEC)
                       : -1;
  int own = -1;
  if (proc < 0) {
    failed = "/proc";
  } else if (!read_link(proc, "self", text, sizeof text) ||
             (own = openat(proc, text, O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0) {
    failed = "/proc/self";
  } else if (!read_view(own, &s.own)) {
    failed = "/proc/self/ns/mnt";
  }
  const int saved = errno;
  if (own >= 0)
    close(own);
  if (proc >= 0)
    close(proc);
  if (failed != nullptr) {
    set_refusal(why, refusal::processes_unknown, failed, saved);
    return -1;
  }
  char *end = nullptr;
  *self = std::strtol(text, &end, 10);
  if (*end != '\0' || *self <= 0) {
    set_refusal(why, refusal::processes_unknown, "/proc/self", EINVAL);
    return -1;
  }
  if (!root_path(path, sizeof path, "/proc/self/mountinfo"))
    path[0] = '\0';
  const int read = mount_table_read(AT_FDCWD, path, own_mounts);
  if (read != 0) {
    set_refusal(
        why, read == -2 ? refusal::too_many_mounts : refusal::processes_unknown,
        "/proc/self/mountinfo", read == -2 ? 0 : errno);
    return -1;
  }
  s.other_loaded = false;
  s.descriptors = 0;
  s.any_block = false;
  for (std::size_t i = 0; i < s.count; ++i) {
    s.any_block = s.any_block || s.members[i].block;
    // A file's filesystem as mountinfo gives it; in a chroot, whose
    // mountinfo leaves out the mounts above its root, as fstat gave it.
    const mount_entry *m = mount_find(own_mounts, s.members[i].mount);
    s.file_dev[i] = m != nullptr ? m->dev : s.members[i].dev;
  }
  return 0;
}

}  // namespace

int own_file_identity(int fd, dev_t fs_dev, member_identity *out,
                      fs_refusal *why) {
  char path[4096 + 64];
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
  fdinfo info{};
  if (!root_path(path, sizeof path, name) ||
      read_fdinfo(AT_FDCWD, path, &info) != 0) {
    set_refusal(why, refusal::processes_unknown, name, errno);
    return -1;
  }
  *out = {false, fs_dev, info.mount, info.ino};
  return 0;
}

int find_writer(const member_identity *members, std::size_t count,
                writer_found *found, fs_refusal *why) {
  static scan s;
  if (count > WRITER_MEMBERS_MAX) {
    set_refusal(why, refusal::stack_too_large, "");
    return -1;
  }
  s.members = members;
  s.count = count;
  long self = 0;
  if (begin_scan(s, &self, why) != 0)
    return -1;
  char path[4096 + 64];
  DIR *proc = root_path(path, sizeof path, "/proc") ? opendir(path) : nullptr;
  if (proc == nullptr) {
    set_refusal(why, refusal::processes_unknown, "/proc", errno);
    return -1;
  }
  verdict v = verdict::none;
  process p{};
  errno = 0;
  while (const dirent *d = readdir(proc)) {
    char *end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (d->d_name[0] < '0' || d->d_name[0] > '9' || *end != '\0' ||
        pid == self) {
      errno = 0;
      continue;
    }
    p = {pid, openat(dirfd(proc), d->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC),
         nullptr};
    if (p.dir < 0) {
      if (!gone(errno)) {
        set_refusal(why, refusal::process_unreadable, "", errno);
        v = verdict::failed;
      }
    } else {
      v = judge_process(s, p, found, why);
    }
    if (v != verdict::none)
      break;
    if (p.dir >= 0)
      close(p.dir);
    p.dir = -1;
    errno = 0;
  }
  const int saved = errno;
  if (v == verdict::none && saved != 0) {
    set_refusal(why, refusal::processes_unknown, "/proc", saved);
    v = verdict::failed;
  }
  if (v != verdict::none) {
    if (p.dir >= 0)
      name_process(p, why);
    else
      set_refusal_process(why, p.pid, "");
    if (v == verdict::holder)
      set_refusal(why, refusal::writer, "");
  }
  if (p.dir >= 0)
    close(p.dir);
  closedir(proc);
  return v == verdict::holder ? 1 : v == verdict::none ? 0 : -1;
}
