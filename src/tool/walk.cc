#include "walk.h"

#include <cstdio>

#include "magic.h"
#include "placement.h"
#include "super_copies.h"

int run_walk(const fs_handle &handle, bool fix_requested,
             const target_lease &lease, std::uint64_t *copies_written) {
  *copies_written = 0;
  super_record record;
  std::uint32_t g;
  for (std::uint64_t from = 0; next_copy_group(handle.geo, from, &g);
       from = std::uint64_t{g} + 1) {
    // next_copy_group names only groups that hold a copy.
    if (super_read_copy(handle, g, record) != 0) {
      std::printf("Can't read super block\n");
      std::printf("Block group %u\n", g);
      return 1;
    }
    // A backup place of all zeros was never written (some image builders
    // write the primary alone): it holds no copy. The trace still shows it.
    if (g != 0 && !debug_enabled && super_is_blank(record))
      continue;
    const std::uint16_t magic = super_get_u16(record, super_offset::s_magic);
    std::printf("Block group %3u: magic number = 0x%04x", g, magic);
    if (!debug_enabled && magic != MAGIC_TO && magic != MAGIC_FROM) {
      std::printf("\n");
      std::printf("Unknown magic number\n");
      return 1;
    }
    if (fix_requested && magic == MAGIC_FROM) {
      // A run held up longer than the kernel holds such an open (a report
      // nobody reads) would let it in.
      if (!lease_keeps_writers_out(handle.fd, lease)) {
        std::printf("\n");
        std::fprintf(stderr, "Another program asked to open the image for "
                             "writing during the run\n");
        std::printf("Can't write super block\n");
        return 1;
      }
      super_set_u16(record, super_offset::s_magic, MAGIC_TO);
      std::printf(" -> 0x%04x (fixed)", MAGIC_TO);
      // Counted before the write: a failed one may have written part.
      ++*copies_written;
      if (super_write_copy(handle, g, record) != 0) {
        std::printf("\n");
        std::printf("Can't write super block\n");
        return 1;
      }
    }
    std::printf("\n");
  }
  return 0;
}
