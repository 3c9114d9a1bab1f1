#include "mapped_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sysfs_text.h"
#include "system_root.h"

namespace {

constexpr std::uint64_t SECTOR = 512;
constexpr std::uint64_t KIB = 1024;

// DM_TABLE_STATUS's answer: a header, then each target's spec and line.
// A crypt target's line holds its key: wiped after each reading.
alignas(8) char dm_buffer[64 * 1024];

// The folder suffix of dev's sysfs folder, opened, its path in folder;
// nullptr where it cannot be.
DIR *open_folder(dev_t dev, const char *suffix, char (&folder)[4096]) {
  return sysfs_device_path(folder, sizeof folder, dev, suffix) ? opendir(folder)
                                                               : nullptr;
}

// The next entry of dir but "." and "..", or nullptr.
const dirent *next_entry(DIR *dir) {
  while (const dirent *d = readdir(dir))
    if (d->d_name[0] != '.')
      return d;
  return nullptr;
}

// Adds s to the table's segments. Returns false, with *full, where there
// is no room.
bool add_segment(mapped_table &t, const map_segment &s, bool *full) {
  if (t.segment_count == MAP_SEGMENTS_MAX) {
    *full = true;
    return false;
  }
  t.segment[t.segment_count++] = s;
  return true;
}

// Adds each device that sysfs slaves/ lists for dev, whole. Returns false
// where the folder cannot be read, a device's number cannot, or the
// segments are full.
bool add_slaves(mapped_table &t, dev_t dev, bool *full) {
  char folder[4096];
  DIR *dir = open_folder(dev, "/slaves", folder);
  if (dir == nullptr)
    return false;
  bool ok = true;
  dev_t lower;
  while (const dirent *d = next_entry(dir))
    if (!dev_in(folder, d->d_name, &lower) ||
        !add_segment(t,
                     {lower,
                      {object_kind::unknown, lower, 0},
                      WHOLE_RANGE,
                      WHOLE_RANGE,
                      false,
                      true,
                      0},
                     full)) {
      ok = false;
      break;
    }
  closedir(dir);
  return ok;
}

// True iff the folder below sysfs of dev lists anything.
bool lists_any(dev_t dev, const char *suffix) {
  char folder[4096];
  DIR *dir = open_folder(dev, suffix, folder);
  if (dir == nullptr)
    return false;
  const bool any = next_entry(dir) != nullptr;
  closedir(dir);
  return any;
}

// How a device mapper device's table was read.
enum class dm_reading { read, whole, unknown, unasked };

// Asks the kernel for device mapper device dev's table and adds its
// segments. Where a target lies on its devices whole, says so.
dm_reading read_dm_table(mapped_table &t, dev_t dev, bool *full) {
  char path[4096];
  if (!root_path(path, sizeof path, "/dev/mapper/control"))
    return dm_reading::unasked;
  const int control = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (control < 0)
    return dm_reading::unasked;
  struct stat st;
  dm_ioctl *io = reinterpret_cast<dm_ioctl *>(dm_buffer);
  std::memset(io, 0, sizeof *io);
  io->version[0] = DM_VERSION_MAJOR;
  io->data_size = sizeof dm_buffer;
  io->data_start = sizeof *io;
  io->dev = dev;
  // The kernel wipes what it copied of a key.
  io->flags = DM_STATUS_TABLE_FLAG | DM_SECURE_DATA_FLAG;
  const bool asked = fstat(control, &st) == 0 && S_ISCHR(st.st_mode) &&
                     ioctl(control, DM_TABLE_STATUS, io) == 0;
  close(control);
  if (!asked)
    return dm_reading::unasked;
  dm_reading result = dm_reading::read;
  const std::size_t used =
      io->data_size < sizeof dm_buffer ? io->data_size : sizeof dm_buffer;
  if ((io->flags & DM_BUFFER_FULL_FLAG) != 0 || io->data_start > used)
    result = dm_reading::unknown;
  const std::size_t data = io->data_start;
  std::size_t at = data;
  for (std::uint32_t i = 0;
       result != dm_reading::unknown && i < io->target_count; ++i) {
    if (at + sizeof(dm_target_spec) > used) {
      result = dm_reading::unknown;
      break;
    }
    dm_target_spec spec;
    std::memcpy(&spec, dm_buffer + at, sizeof spec);
    char *params = dm_buffer + at + sizeof spec;
    char type[DM_MAX_TYPE_NAME + 1];
    std::memcpy(type, spec.target_type, DM_MAX_TYPE_NAME);
    type[DM_MAX_TYPE_NAME] = '\0';
    if (std::memchr(params, '\0', used - (at + sizeof spec)) == nullptr) {
      result = dm_reading::unknown;
      break;
    }
    std::size_t count = t.segment_count;
    const dm_mapping m =
        dm_target_segments(type, params, spec.sector_start, spec.length,
                           t.segment, MAP_SEGMENTS_MAX, &count);
    if (m == dm_mapping::unknown && count == MAP_SEGMENTS_MAX)
      *full = true;
    t.segment_count = count;
    if (m == dm_mapping::unknown)
      result = dm_reading::unknown;
    else if (m == dm_mapping::whole)
      result = dm_reading::whole;
    // The next spec, from the start of the data; never backwards.
    if (data + spec.next <= at && i + 1 < io->target_count)
      result = dm_reading::unknown;
    at = data + spec.next;
  }
  explicit_bzero(dm_buffer, used);
  return result;
}

// md's levels: RAID 1 mirrors the array on each member's data area, byte
// for byte; the others spread it over the data areas.
enum class md_layout { mirror, spread, unknown };

md_layout md_layout_of(const char *level) {
  if (std::strcmp(level, "raid1") == 0)
    return md_layout::mirror;
  static const char *const SPREAD[] = {
      "",      "linear", "raid0",     "raid4",  "raid5",
      "raid6", "raid10", "multipath", "faulty", "container"};
  for (const char *s : SPREAD)
    if (std::strcmp(level, s) == 0)
      return md_layout::spread;
  return md_layout::unknown;
}

// Adds md device dev's members: each md/dev-*'s block, data offset
// (sectors) and size (KiB). Returns false where they cannot be read.
bool read_md_members(mapped_table &t, dev_t dev, bool *full) {
  char attr[4096];
  char level[64];
  if (!sysfs_device_path(attr, sizeof attr, dev, "/md/level") ||
      read_text(attr, level, sizeof level) < 0)
    return false;
  level[std::strcspn(level, "\n")] = '\0';
  const md_layout how = md_layout_of(level);
  std::uint64_t array = 0;  // sectors
  if (how == md_layout::unknown ||
      !sysfs_device_path(attr, sizeof attr, dev, "/size") ||
      read_decimal(attr, &array) != 0 || array > UINT64_MAX / SECTOR)
    return false;
  char folder[4096];
  DIR *dir = open_folder(dev, "/md", folder);
  if (dir == nullptr)
    return false;
  bool ok = true;
  while (const dirent *d = next_entry(dir)) {
    if (std::strncmp(d->d_name, "dev-", 4) != 0)
      continue;
    char member[sizeof folder + 300];
    char path[sizeof member + 16];
    std::snprintf(member, sizeof member, "%s/%s", folder, d->d_name);
    dev_t lower;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::snprintf(path, sizeof path, "%s/offset", member);
    const bool offset_read = read_decimal(path, &offset) == 0;
    std::snprintf(path, sizeof path, "%s/size", member);
    if (!dev_in(member, "block", &lower) || !offset_read ||
        read_decimal(path, &size) != 0 || offset > UINT64_MAX / SECTOR ||
        size > UINT64_MAX / KIB) {
      ok = false;
      break;
    }
    const std::uint64_t bytes = array * SECTOR;
    const bool mirror = how == md_layout::mirror && bytes != 0;
    if (!add_segment(t,
                     {lower,
                      {object_kind::unknown, lower, 0},
                      mirror ? byte_range{0, bytes} : WHOLE_RANGE,
                      sub_range(WHOLE_RANGE, offset * SECTOR,
                                mirror ? bytes : size * KIB),
                      mirror,
                      true,
                      0},
                     full)) {
      ok = false;
      break;
    }
  }
  closedir(dir);
  return ok;
}

// Each segment's device as storage: a partition as its disk, its bytes
// there. False where one's storage cannot be told.
bool resolve(mapped_table &t, const mapped_entry &e) {
  bool ok = true;
  for (std::size_t i = e.first; i < e.first + e.count; ++i) {
    map_segment &s = t.segment[i];
    struct stat st {};
    st.st_mode = S_IFBLK;
    st.st_rdev = s.lower_dev;
    byte_range extent;
    storage_of(st, &s.lower, &extent);
    if (s.lower.kind == object_kind::unknown)
      ok = false;
    else
      s.lower_range = range_beneath(extent, s.lower_range);
  }
  return ok;
}

// Judges dev into a new entry. Returns nullptr where it lies on nothing.
const mapped_entry *judge(mapped_table &t, dev_t dev, bool *full) {
  if (is_loop_device(dev))
    return nullptr;
  const bool dm = sysfs_has(dev, "/dm");
  const bool md = !dm && sysfs_has(dev, "/md");
  if (!dm && !md && !lists_any(dev, "/slaves"))
    return nullptr;
  if (t.count == MAPPED_TABLE_MAX) {
    *full = true;
    return nullptr;
  }
  const std::size_t first = t.segment_count;
  bool judged = false;
  bool whole = !dm && !md;
  if (dm) {
    const dm_reading r = read_dm_table(t, dev, full);
    judged = r == dm_reading::read || r == dm_reading::whole;
    // Where the kernel cannot be asked (no control node, no right to ask)
    // every device it lies on counts, whole.
    whole = r != dm_reading::read;
    if (r == dm_reading::unasked)
      judged = true;
  } else if (md) {
    judged = read_md_members(t, dev, full);
  }
  if (!judged || whole) {
    t.segment_count = judged ? t.segment_count : first;
    if (!add_slaves(t, dev, full))
      judged = false;
  }
  mapped_entry &e = t.entry[t.count++];
  e = {dev, judged ? mapped_state::mapped : mapped_state::unjudged, first,
       t.segment_count - first, false};
  if (!resolve(t, e))
    e.state = mapped_state::unjudged;
  char attr[4096];
  char text[8];
  e.suspended = dm &&
                sysfs_device_path(attr, sizeof attr, dev, "/dm/suspended") &&
                read_text(attr, text, sizeof text) > 0 && text[0] == '1';
  return &e;
}

}  // namespace

void mapped_table_clear(mapped_table &table) {
  table.count = 0;
  table.segment_count = 0;
}

const mapped_entry *mapped_table_find(const mapped_table &table, dev_t dev) {
  for (std::size_t i = 0; i < table.count; ++i)
    if (table.entry[i].dev == dev)
      return &table.entry[i];
  return nullptr;
}

const mapped_entry *mapped_table_judge(mapped_table &table, dev_t dev,
                                       bool *full) {
  if (const mapped_entry *e = mapped_table_find(table, dev))
    return e;
  return judge(table, dev, full);
}

int mapped_table_fill(mapped_table &table) {
  mapped_table_clear(table);
  char folder[4096];
  if (!root_path(folder, sizeof folder, "/sys/block"))
    return 0;
  DIR *dir = opendir(folder);
  if (dir == nullptr)
    return 0;
  bool full = false;
  while (const dirent *d = readdir(dir)) {
    dev_t dev;
    if (d->d_name[0] != '.' && dev_in(folder, d->d_name, &dev))
      mapped_table_judge(table, dev, &full);
  }
  closedir(dir);
  return full ? -2 : 0;
}

bool first_holder(dev_t dev, dev_t *holder) {
  char folder[4096];
  DIR *dir = open_folder(dev, "/holders", folder);
  if (dir == nullptr)
    return false;
  bool found = false;
  while (const dirent *d = next_entry(dir))
    if (dev_in(folder, d->d_name, holder)) {
      found = true;
      break;
    }
  closedir(dir);
  return found;
}
