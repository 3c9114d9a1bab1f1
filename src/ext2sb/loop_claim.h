// Whether an image file lies under a loop device that something else holds:
// a filesystem mounted through it writes its own superblock back over any
// change made to the file beneath it.
#pragma once

// Returns true iff fd is a regular file backing a loop device (the same
// device and inode, as the loop driver reports them) that is claimed:
// mounted, or held by another exclusive user, so that its own exclusive
// open is refused with EBUSY. Returns false for anything else, and on a
// machine without loop devices.
bool image_backs_claimed_loop(int fd);
