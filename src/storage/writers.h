// Other processes that can write a member of the storage stack, which no
// lock or claim shows (a program that takes none, qemu with its locking
// off): a descriptor open for writing, in any thread's table, or a shared
// mapping that may write. Found from /proc as every kernel since 3.x lays
// it out, reading nothing that runs another file's code and asking no
// filesystem's server: the mode bits of a /proc/PID/fd link are its open
// mode, and statx with AT_STATX_DONT_SYNC through it gives the file's
// device and inode from what the kernel has cached.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "refusal.h"

// What a member of the stack is known by in another's descriptor: a block
// device by its number, whatever node it was opened by; a file by its
// filesystem and inode, whatever mount or namespace it was opened through.
struct member_identity {
  bool block;
  dev_t dev;  // a block device's number; a file's st_dev
  ino_t ino;  // a file's inode
};

// The identity of what st (an fstat) describes.
member_identity identity_of(const struct stat &st);

// A process found that can write a member.
struct writer_found {
  long pid;
  std::size_t member;  // the index of the member in the caller's list
  bool mapped;         // through a shared mapping, not a descriptor
};

// Looks at every thread of every process below system_root/proc but this
// one for a descriptor open for writing (O_WRONLY or O_RDWR) on any of the
// count members, or a shared mapping of one that may write. A process or
// descriptor that goes away meanwhile is passed over, as is one whose
// descriptors or file the kernel will not show this run (EACCES, EPERM).
// Returns 0 where none is; 1 with *found set and why's process set (cause
// writer or mapped_writer, subject for the caller to name); -1 with why set
// where what processes have open cannot be read or judged.
int find_writer(const member_identity *members, std::size_t count,
                writer_found *found, fs_refusal *why);
