// Fuzzes the open and the group walk on images built from arbitrary bytes,
// in each mode (report, --debug, --fix), and checks the one promise after
// every run: the image differs from what was written only in bytes 56 and
// 57 of superblock copies, only under --fix, and only where MAGIC_FROM
// became MAGIC_TO in the filesystem's byte order.
//
// The image reaches the library through a path, /proc/self/fd/N of a memfd,
// as a device or image does in real use. Its layout:
//   input bytes [0, 2048)  -> image bytes [0, 2048): the primary at 1024;
//   each further 1024 bytes, XORed with the primary, is the copy of the
//   next group that holds one (the layout is this file's own reading of
//   the primary); the groups after those, up to MAX_PLACED copies in all,
//   get the primary itself. The image ends with the last copy placed, so a
//   walk past it reads short.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs_handle.h"
#include "magic.h"
#include "super_copies.h"
#include "walk.h"

namespace {

constexpr std::size_t REC = 1024;
constexpr std::size_t HEAD = 2048;
constexpr int MAX_PLACED = 40;

// The fuzz harness's own reading of a primary superblock, independent of
// the library: enough to place copies and to judge the library's writes.
struct layout {
  bool valid = false;
  bool big = false;  // fields stored most significant byte first
  int placed = 0;
  std::uint64_t pos[MAX_PLACED] = {};
};

std::uint32_t field32(const unsigned char *r, std::size_t off, bool big) {
  const unsigned char *b = r + off;
  return big ? (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                std::uint32_t{b[2]} << 8 | b[3])
             : (std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 |
                std::uint32_t{b[1]} << 8 | b[0]);
}

bool known(unsigned m) {
  return m == 0xEF53 || m == 0xEF54;
}

bool is_power(std::uint64_t n, std::uint64_t base) {
  if (n == 0)
    return true;
  while (n % base == 0)
    n /= base;
  return n == 1;
}

layout read_layout(const unsigned char *primary) {
  layout l;
  const unsigned m = primary[56] | primary[57] << 8;
  if (known(m))
    l.big = false;
  else if (known((m >> 8) | ((m & 0xFF) << 8)))
    l.big = true;
  else
    return l;
  const std::uint64_t bpg = field32(primary, 32, l.big);
  const std::uint64_t log = field32(primary, 24, l.big);
  const std::uint64_t first = field32(primary, 20, l.big);
  const std::uint32_t compat = field32(primary, 92, l.big);
  const std::uint32_t incompat = field32(primary, 96, l.big);
  const std::uint32_t ro = field32(primary, 100, l.big);
  std::uint64_t blocks = field32(primary, 4, l.big);
  if (incompat & 0x80)
    blocks |= std::uint64_t{field32(primary, 336, l.big)} << 32;
  bool group_size_ok = bpg != 0 && bpg <= 65528;
  if (ro & 0x200) {  // bigalloc: groups of clusters
    const std::uint64_t log_cluster = field32(primary, 28, l.big);
    const std::uint64_t cpg = field32(primary, 36, l.big);
    group_size_ok = log <= log_cluster && log_cluster <= 20 && cpg != 0 &&
                    cpg <= 65528 && cpg << (log_cluster - log) == bpg;
  }
  if (!group_size_ok || log > 53 || blocks < first)
    return l;
  const std::uint64_t span = blocks - first;
  const std::uint64_t groups = span / bpg + (span % bpg != 0);
  if (groups > 0xFFFFFFFFu)
    return l;
  // Group g's copy position, or false when it does not fit in 64 bits.
  auto position = [&](std::uint64_t g, std::uint64_t *pos) {
    if (g == 0) {
      *pos = 1024;
      return true;
    }
    std::uint64_t block;
    if (__builtin_mul_overflow(g, bpg, &block) ||
        __builtin_add_overflow(block, first, &block) ||
        block > (~std::uint64_t{0} >> (10 + log)))
      return false;
    *pos = block << (10 + log);
    return true;
  };
  std::uint64_t last;
  if (groups > 0 && !position(groups - 1, &last))
    return l;
  l.valid = true;
  // The groups holding a copy, ascending, as many as are placed.
  std::uint64_t cand[3 + 3 * 21];
  int n = 0;
  if (incompat & 0x8) {  // journal_dev: the primary alone
    cand[n++] = 0;
  } else if (compat & 0x200) {
    cand[n++] = 0;
    for (std::size_t off : {588, 592}) {
      const std::uint64_t b = field32(primary, off, l.big);
      if (b != 0 && b < groups)
        cand[n++] = b;
    }
  } else if (ro & 1) {
    cand[n++] = 0;
    cand[n++] = 1;
    for (std::uint64_t base : {3, 5, 7})
      for (std::uint64_t p = base; p < groups; p *= base)
        cand[n++] = p;
  } else {
    for (std::uint64_t g = 0; g < groups && n < MAX_PLACED; ++g)
      cand[n++] = g;
  }
  std::sort(cand, cand + n);
  n = static_cast<int>(std::unique(cand, cand + n) - cand);
  // Copies too far out for a file are not placed.
  const std::uint64_t limit = std::uint64_t{1} << 62;
  for (int i = 0; i < n && l.placed < MAX_PLACED; ++i) {
    std::uint64_t p;
    if (cand[i] >= groups || !position(cand[i], &p) || p >= limit)
      break;
    l.pos[l.placed++] = p;
  }
  return l;
}

// The image as written: the head, then the placed copies.
struct image {
  int fd = -1;
  std::size_t head_size = 0;
  unsigned char head[HEAD] = {};
  layout l;
  unsigned char copies[MAX_PLACED][REC] = {};
  bool written[MAX_PLACED] = {};  // false where a copy would overlap another
  std::uint64_t size = 0;
};

void build(image &img, const std::uint8_t *data, std::size_t size) {
  img.head_size = size < HEAD ? size : HEAD;
  std::memset(img.head, 0, HEAD);
  std::memcpy(img.head, data, img.head_size);
  img.l = img.head_size == HEAD ? read_layout(img.head + REC) : layout{};
  img.size = img.head_size;
  if (ftruncate(img.fd, 0) != 0 || pwrite(img.fd, img.head, img.head_size, 0) !=
                                       static_cast<ssize_t>(img.head_size))
    std::abort();
  const std::uint8_t *rest = data + img.head_size;
  std::size_t left = size - img.head_size;
  std::uint64_t end = HEAD;
  for (int i = 1; i < img.l.placed; ++i) {
    // With one-block groups a copy can share its place with the primary or
    // the previous copy; it is then that record, and is not written again.
    img.written[i] = img.l.pos[i] >= end;
    if (!img.written[i])
      continue;
    end = img.l.pos[i] + REC;
    for (std::size_t j = 0; j < REC; ++j) {
      std::uint8_t x = 0;
      if (left > 0) {
        x = *rest++;
        --left;
      }
      img.copies[i][j] = img.head[REC + j] ^ x;
    }
    if (pwrite(img.fd, img.copies[i], REC, static_cast<off_t>(img.l.pos[i])) !=
        REC)
      std::abort();
    if (img.l.pos[i] + REC > img.size)
      img.size = img.l.pos[i] + REC;
  }
  if (ftruncate(img.fd, static_cast<off_t>(img.size)) != 0)
    std::abort();
}

// Fills out[0, n) with what the image held at [off, off + n) before the
// run: the head, the copies written, zeros elsewhere.
void original_bytes(const image &img, std::uint64_t off, std::size_t n,
                    unsigned char *out) {
  std::memset(out, 0, n);
  auto overlay = [&](std::uint64_t pos, const unsigned char *src,
                     std::size_t len) {
    const std::uint64_t lo = pos > off ? pos : off;
    const std::uint64_t hi = pos + len < off + n ? pos + len : off + n;
    if (lo < hi)
      std::memcpy(out + (lo - off), src + (lo - pos), hi - lo);
  };
  overlay(0, img.head, img.head_size);
  for (int i = 1; i < img.l.placed; ++i)
    if (img.written[i])
      overlay(img.l.pos[i], img.copies[i], REC);
}

unsigned char original(const image &img, std::uint64_t off) {
  unsigned char b;
  original_bytes(img, off, 1, &b);
  return b;
}

// Whether the change at `off` is the conversion of a copy's magic.
bool allowed_change(const image &img, std::uint64_t off, bool fix) {
  if (!fix || !img.l.valid)
    return false;
  const unsigned char from_hi = MAGIC_FROM >> 8, from_lo = MAGIC_FROM & 0xFF;
  const unsigned char to_hi = MAGIC_TO >> 8, to_lo = MAGIC_TO & 0xFF;
  for (int i = 0; i < img.l.placed; ++i) {
    const std::uint64_t m = img.l.pos[i] + 56;
    if (off != m && off != m + 1)
      continue;
    unsigned char now[2];
    if (pread(img.fd, now, 2, static_cast<off_t>(m)) != 2)
      std::abort();
    const unsigned char was[2] = {original(img, m), original(img, m + 1)};
    if (img.l.big)
      return was[0] == from_hi && was[1] == from_lo && now[0] == to_hi &&
             now[1] == to_lo;
    return was[0] == from_lo && was[1] == from_hi && now[0] == to_lo &&
           now[1] == to_hi;
  }
  return false;
}

void check_unchanged_but_magic(const image &img, bool fix) {
  const off_t end = lseek(img.fd, 0, SEEK_END);
  if (static_cast<std::uint64_t>(end) != img.size)
    std::abort();  // the image grew or shrank
  static unsigned char now[1 << 16], was[1 << 16];
  // Every byte that holds data now; holes read as zeros, as they did.
  for (off_t pos = 0; pos < end;) {
    const off_t data = lseek(img.fd, pos, SEEK_DATA);
    if (data < 0)
      break;
    const off_t hole = lseek(img.fd, data, SEEK_HOLE);
    for (off_t at = data; at < hole;) {
      const off_t left = hole - at;
      const std::size_t n = static_cast<std::size_t>(
          left < static_cast<off_t>(sizeof now) ? left : sizeof now);
      if (pread(img.fd, now, n, at) != static_cast<ssize_t>(n))
        std::abort();
      original_bytes(img, static_cast<std::uint64_t>(at), n, was);
      if (std::memcmp(now, was, n) != 0) {
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t off = static_cast<std::uint64_t>(at) + i;
          if (now[i] != was[i] && !allowed_change(img, off, fix)) {
            std::fprintf(stderr, "byte %llu changed: %02x -> %02x (fix=%d)\n",
                         static_cast<unsigned long long>(off), was[i], now[i],
                         fix);
            std::abort();
          }
        }
      }
      at += static_cast<off_t>(n);
    }
    pos = hole;
  }
}

int image_fd() {
  static int fd = -1;
  if (fd < 0) {
    fd = memfd_create("sbflip-fuzz", 0);
    if (fd < 0)
      std::abort();
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The walk reports on standard output; the fuzzer needs none of it.
  if (!std::freopen("/dev/null", "w", stdout))
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  static image img;
  img.fd = image_fd();
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", img.fd);

  enum { REPORT, DEBUG, FIX };
  for (int mode : {REPORT, DEBUG, FIX}) {
    build(img, data, size);
    debug_enabled = mode == DEBUG;
    fs_handle handle;
    handle.fd = -1;
    const bool opened = fs_adopt(handle, open(path, O_RDWR | O_CLOEXEC)) == 0 &&
                        fs_read_primary(handle) == 0;
    // The library and this reading must agree on what can be walked.
    if (opened != img.l.valid) {
      std::fprintf(stderr, "mode %d: the library %s, this reading %s\n", mode,
                   opened ? "opened" : "refused",
                   img.l.valid ? "accepts" : "refuses");
      std::abort();
    }
    if (opened) {
      std::uint64_t written = 0;
      if (run_walk(handle, mode == FIX, target_lease{}, &written) == 0) {
        if ((written > 0 && fs_sync(handle) != 0) || fs_close(handle) != 0)
          std::abort();
        handle.fd = -1;
      }
    }
    if (handle.fd >= 0)
      close(handle.fd);
    check_unchanged_but_magic(img, mode == FIX);
  }
  debug_enabled = false;
  return 0;
}
