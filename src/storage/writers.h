// Other processes that can write a member of the storage stack, which no
// lock or claim shows (a program that takes none, qemu with its locking
// off): a descriptor open for writing, in any thread's table, or a shared
// mapping that may write. Found from /proc as Linux lays it out since
// 4.11 (statx), once /proc is seen to be procfs, reading nothing that runs
// another file's code and asking no filesystem's server: the mode bits of
// a /proc/PID/fd link are its open mode, and statx with AT_STATX_DONT_SYNC
// through it gives the file's device and inode from what the kernel has
// cached. A mapping is followed only where its line in maps names a
// member's device and inode, for a block member a node's, so that a
// process whose address space is locked elsewhere stalls no look.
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

// A node a block member may be opened or mapped by: its st_dev and st_ino.
struct node_identity {
  dev_t dev;
  ino_t ino;
};

// What a look for writers looks for, and where.
struct writer_look {
  const member_identity *members;
  std::size_t count;
  const node_identity *nodes;  // every node known of a block member
  std::size_t node_count;
  bool every_mapping;  // a block member may be mapped through a node not
                       // among nodes: every shared mapping is followed
  bool again;          // only the processes the last look did not list
};

// Looks at every thread of every process below system_root/proc but this
// one (or, again, those new since the last look) for a descriptor open for
// writing (O_WRONLY or O_RDWR) on any of look's members, or a shared
// mapping of one that may write. A process or descriptor that goes away
// meanwhile is passed over, as is one whose descriptors or file the kernel
// will not show this run (EACCES, EPERM), and a descriptor or mapping that
// cannot be followed but was opened only for reading. Returns 0 where none
// is; 1 with *found set and why's process set (cause writer or
// mapped_writer, subject for the caller to name); -1 with why set where
// what processes have open cannot be read or judged, or /proc is not a
// proc filesystem.
int find_writer(const writer_look &look, writer_found *found, fs_refusal *why);
