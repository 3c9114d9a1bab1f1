/* The least a report of the superblock copies needs: open the image, read
 * the primary, read each sparse copy, print one line each, close. No
 * validation and no byte-order handling: a yardstick, not a tool. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int has_copy(uint64_t g) {
  static const uint64_t bases[] = {3, 5, 7};
  if (g <= 1)
    return 1;
  for (int i = 0; i < 3; i++) {
    uint64_t n = g;
    while (n % bases[i] == 0)
      n /= bases[i];
    if (n == 1)
      return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  unsigned char sb[1024];
  uint32_t blocks, first, log, bpg;
  uint16_t magic;
  if (argc != 2)
    return 1;
  int fd = open(argv[1], O_RDWR);
  if (fd < 0 || pread(fd, sb, 1024, 1024) != 1024)
    return 1;
  memcpy(&blocks, sb + 4, 4);
  memcpy(&first, sb + 20, 4);
  memcpy(&log, sb + 24, 4);
  memcpy(&bpg, sb + 32, 4);
  uint64_t groups = ((uint64_t)blocks - first + bpg - 1) / bpg;
  for (uint64_t g = 0; g < groups; g++) {
    if (!has_copy(g))
      continue;
    uint64_t pos = g == 0 ? 1024 : ((g * bpg + first) << (10 + log));
    if (pread(fd, sb, 1024, (off_t)pos) != 1024)
      return 1;
    memcpy(&magic, sb + 56, 2);
    printf("Block group %3u: magic number = 0x%04x\n", (unsigned)g, magic);
  }
  return close(fd) != 0;
}
