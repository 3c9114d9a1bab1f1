#include "dm_target.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sysfs_text.h"

namespace {

constexpr std::uint64_t SECTOR = 512;
constexpr std::size_t TOKENS_MAX = 512;

// How a type lies on the devices its parameter line names.
enum class layout {
  at_offset,  // a device and a sector offset on it, byte for byte
  striped,    // "#stripes chunk" and a device and offset for each
  origin,     // a snapshot's origin, byte for byte
  snapshot,   // "origin cow ...": read from the origin, written to the cow
  merging,    // a snapshot merged back: both written
  thin,       // "pool id [external origin]": its own blocks of the pool
  pool,       // "metadata data ...": both, anywhere
  none,       // no device
  whole,      // its devices, anywhere, as sysfs lists them
};

struct target_kind {
  const char *type;
  layout how;
  std::size_t dev_token;     // for at_offset: the device's token and the
  std::size_t offset_token;  // offset's
};

constexpr target_kind KINDS[] = {
    {"linear", layout::at_offset, 0, 1},
    {"crypt", layout::at_offset, 3, 4},  // cipher key iv_offset dev offset
    {"striped", layout::striped, 0, 0},
    {"snapshot-origin", layout::origin, 0, 0},
    {"snapshot", layout::snapshot, 0, 0},
    {"snapshot-merge", layout::merging, 0, 0},
    {"thin", layout::thin, 0, 0},
    {"thin-pool", layout::pool, 0, 0},
    {"zero", layout::none, 0, 0},
    {"error", layout::none, 0, 0},
    {"mirror", layout::whole, 0, 0},
    {"raid", layout::whole, 0, 0},
    {"cache", layout::whole, 0, 0},
    {"multipath", layout::whole, 0, 0},
    {"era", layout::whole, 0, 0},
    {"writecache", layout::whole, 0, 0},
    {"integrity", layout::whole, 0, 0},
    {"verity", layout::whole, 0, 0},
    {"delay", layout::whole, 0, 0},
    {"flakey", layout::whole, 0, 0},
    {"dust", layout::whole, 0, 0},
    {"clone", layout::whole, 0, 0},
    {"log-writes", layout::whole, 0, 0},
    {"switch", layout::whole, 0, 0},
    {"unstriped", layout::whole, 0, 0},
    {"ebs", layout::whole, 0, 0},
    {"zoned", layout::whole, 0, 0},
    {"vdo", layout::whole, 0, 0},
};

bool number(const char *token, std::uint64_t *value) {
  if (token == nullptr || *token < '0' || *token > '9')
    return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(token, &end, 10);
  if (errno != 0 || *end != '\0')
    return false;
  *value = v;
  return true;
}

bool sectors_to_bytes(std::uint64_t sectors, std::uint64_t *bytes) {
  if (sectors > UINT64_MAX / SECTOR)
    return false;
  *bytes = sectors * SECTOR;
  return true;
}

// The segments being written, and the piece of the mapped device they map.
struct segment_list {
  map_segment *out;
  std::size_t max;
  std::size_t *count;
  byte_range upper;
};

// Adds a segment on the device that token names. Returns false where the
// token is no device number or there is no room.
bool add(segment_list &list, const char *token, byte_range lower_range,
         bool linear, bool reaches, std::uint64_t pool_id = 0) {
  dev_t dev;
  if (token == nullptr || !parse_dev_number(token, &dev) ||
      *list.count == list.max)
    return false;
  list.out[(*list.count)++] = {dev,        {object_kind::unknown, dev, 0},
                               list.upper, lower_range,
                               linear,     reaches,
                               pool_id};
  return true;
}

// The bytes from sector offset on of a device, as many as the piece shows.
bool at(const segment_list &list, const char *offset_token, byte_range *range) {
  std::uint64_t offset;
  std::uint64_t from;
  if (!number(offset_token, &offset) || !sectors_to_bytes(offset, &from))
    return false;
  *range = sub_range(WHOLE_RANGE, from, list.upper.end - list.upper.start);
  return true;
}

bool striped(segment_list &list, char **token, std::size_t tokens,
             std::uint64_t length) {
  std::uint64_t stripes;
  if (!number(token[0], &stripes) || stripes == 0 || tokens < 2 + 2 * stripes)
    return false;
  std::uint64_t each;  // sectors of each device, the last chunk counted
  if (!sectors_to_bytes(length / stripes + (length % stripes != 0), &each))
    return false;
  for (std::uint64_t i = 0; i < stripes; ++i) {
    std::uint64_t offset;
    std::uint64_t from;
    if (!number(token[3 + 2 * i], &offset) ||
        !sectors_to_bytes(offset, &from) ||
        !add(list, token[2 + 2 * i], sub_range(WHOLE_RANGE, from, each), false,
             true))
      return false;
  }
  return true;
}

bool lay_out(const target_kind &kind, segment_list &list, char **token,
             std::size_t tokens, std::uint64_t length) {
  const byte_range shown{0, list.upper.end - list.upper.start};
  switch (kind.how) {
  case layout::at_offset: {
    byte_range r;
    return tokens > kind.offset_token &&
           at(list, token[kind.offset_token], &r) &&
           add(list, token[kind.dev_token], r, true, true);
  }
  case layout::striped:
    return striped(list, token, tokens, length);
  case layout::origin:
    return add(list, token[0], shown, true, true);
  case layout::snapshot:
  case layout::merging:
    return tokens >= 2 &&
           add(list, token[0], shown, true, kind.how == layout::merging) &&
           add(list, token[1], WHOLE_RANGE, false, true);
  case layout::thin: {
    std::uint64_t id;
    return tokens >= 2 && number(token[1], &id) && id < UINT64_MAX &&
           add(list, token[0], WHOLE_RANGE, false, true, id + 1) &&
           (tokens < 3 || add(list, token[2], shown, true, false));
  }
  case layout::pool:
    return tokens >= 2 && add(list, token[0], WHOLE_RANGE, false, true) &&
           add(list, token[1], WHOLE_RANGE, false, true);
  case layout::none:
  case layout::whole:
    return true;
  }
  return false;
}

}  // namespace

dm_mapping dm_target_segments(const char *type, char *params,
                              std::uint64_t start, std::uint64_t length,
                              map_segment *out, std::size_t max,
                              std::size_t *count) {
  const target_kind *kind = nullptr;
  for (const target_kind &k : KINDS)
    if (std::strcmp(k.type, type) == 0)
      kind = &k;
  std::uint64_t from;
  std::uint64_t size;
  if (kind == nullptr || !sectors_to_bytes(start, &from) ||
      !sectors_to_bytes(length, &size) || size > UINT64_MAX - from)
    return dm_mapping::unknown;
  if (kind->how == layout::whole)
    return dm_mapping::whole;
  char *token[TOKENS_MAX] = {};
  std::size_t tokens = 0;
  for (char *save = nullptr, *t = strtok_r(params, " ", &save); t != nullptr;
       t = strtok_r(nullptr, " ", &save)) {
    if (tokens == TOKENS_MAX)
      return dm_mapping::unknown;
    token[tokens++] = t;
  }
  segment_list list{out, max, count, {from, from + size}};
  const std::size_t before = *count;
  if (!lay_out(*kind, list, token, tokens, length)) {
    *count = before;
    return dm_mapping::unknown;
  }
  return dm_mapping::segments;
}
