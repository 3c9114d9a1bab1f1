// Other processes that have a member of the storage stack open for
// writing, which no lock or claim shows (a program that takes none, qemu
// with its locking off). Found from /proc without a call that could wait
// on a filesystem's server: /proc/PID/fdinfo gives each descriptor's
// flags, mount and inode, and mountinfo each mount's filesystem.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "mount_table.h"
#include "refusal.h"

// Most members one look is given.
constexpr std::size_t WRITER_MEMBERS_MAX = 256;

// Most descriptors of all processes together that a run looks at.
constexpr std::size_t SCAN_DESCRIPTORS_MAX = std::size_t{1} << 20;

// What a member of the stack is known by in another's descriptor: a block
// device by its number, whatever node it was opened by; a file by its
// mount and inode, or its filesystem and inode, whatever other mount it
// was opened through.
struct member_identity {
  bool block;
  dev_t dev;  // a block device's number; a file's st_dev
  int mount;  // a file's mount id, as this process's fdinfo gives it
  ino_t ino;  // a file's inode
};

// A process found holding a member open for writing.
struct writer_found {
  long pid;
  int fd;              // its descriptor
  std::size_t member;  // the index of the member in the caller's list
};

// The identity of this process's own descriptor fd on a file whose
// st_dev is fs_dev, from /proc/self/fdinfo, as another process's is
// learnt. Returns 0, or -1 with why set.
int own_file_identity(int fd, dev_t fs_dev, member_identity *out,
                      fs_refusal *why);

// Looks at every descriptor of every process below system_root/proc but
// this one for one open for writing (O_WRONLY or O_RDWR) on any of the
// count members (at most WRITER_MEMBERS_MAX). A process or descriptor
// that goes away meanwhile is passed over, as is a process whose
// descriptors the kernel will not show this run (EACCES, EPERM). Returns
// 0 where none is; 1 with *found set and why's process set (cause writer,
// holder for the caller to name); -1 with why set where what a process
// has open cannot be read or judged.
int find_writer(const member_identity *members, std::size_t count,
                writer_found *found, fs_refusal *why);
