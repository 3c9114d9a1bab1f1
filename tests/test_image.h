// Small helpers for library tests: crafted superblocks and image files.
#pragma once

#include <cstdint>
#include <string>

#include "fs_handle.h"
#include "super_record.h"

// A zeroed record with the given geometry, magic and features, all stored in
// host order (the order the library holds a converted record in).
struct crafted_geometry {
  std::uint32_t blocks_count;
  std::uint32_t first_data_block;
  std::uint32_t log_block_size;
  std::uint32_t blocks_per_group;
  std::uint32_t feature_ro_compat = 0;
  std::uint16_t magic = EXT2_SUPER_MAGIC;
};
super_record make_super(const crafted_geometry &geo);

// Geometries no filesystem can have, which opening must refuse silently:
// group sizes out of range, fewer blocks than the first data block, block
// sizes beyond 64 bits, and a last copy whose position would not fit.
struct impossible_geometry {
  const char *what;
  crafted_geometry geo;
};
extern const impossible_geometry IMPOSSIBLE_GEOMETRIES[11];

// Stores a 4-byte value in little-endian order at offset.
void put_le32(super_record &record, std::size_t offset, std::uint32_t v);

// A temporary file removed when the object goes. Write pieces at any
// position; the file is sparse elsewhere.
class temp_image {
public:
  temp_image();
  ~temp_image();
  temp_image(const temp_image &) = delete;
  temp_image &operator=(const temp_image &) = delete;

  const char *path() const { return path_.c_str(); }
  void write_at(std::uint64_t pos, const void *data, std::size_t n) const;
  void resize(std::uint64_t size) const;
  std::string read_all() const;

private:
  std::string path_;
};

// Opens path read-write, then fs_adopt and fs_read_primary. Returns 0, or
// -1 with the descriptor closed.
int open_fs(fs_handle &handle, const char *path);

// fs_sync where sync_first is set, then fs_close. Returns 0, or -1.
int close_fs(fs_handle &handle, bool sync_first);
