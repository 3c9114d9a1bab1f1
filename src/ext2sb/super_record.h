// The ext2 superblock as a raw 1024-byte record, its field offsets and its
// byte-order conversion. This is the only file that knows byte order.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t SUPER_SIZE = 1024;

// The two magic values every build recognises: the standard ext2 magic and
// the flipped one that no ext2 driver or tool accepts.
constexpr std::uint16_t EXT2_SUPER_MAGIC = 0xEF53;
constexpr std::uint16_t FLIPPED_SUPER_MAGIC = 0xEF54;

// Byte offsets of the on-disk superblock fields, under the format's names.
namespace super_offset {
constexpr std::size_t s_inodes_count = 0x00;
constexpr std::size_t s_blocks_count = 0x04;
constexpr std::size_t s_r_blocks_count = 0x08;
constexpr std::size_t s_free_blocks_count = 0x0C;
constexpr std::size_t s_free_inodes_count = 0x10;
constexpr std::size_t s_first_data_block = 0x14;
constexpr std::size_t s_log_block_size = 0x18;
constexpr std::size_t s_log_frag_size = 0x1C;
constexpr std::size_t s_blocks_per_group = 0x20;
constexpr std::size_t s_frags_per_group = 0x24;
// ext4's names for the two fields above, which hold cluster geometry when
// the bigalloc feature is set.
constexpr std::size_t s_log_cluster_size = s_log_frag_size;
constexpr std::size_t s_clusters_per_group = s_frags_per_group;
constexpr std::size_t s_inodes_per_group = 0x28;
constexpr std::size_t s_mtime = 0x2C;
constexpr std::size_t s_wtime = 0x30;
constexpr std::size_t s_mnt_count = 0x34;
constexpr std::size_t s_max_mnt_count = 0x36;
constexpr std::size_t s_magic = 0x38;
constexpr std::size_t s_state = 0x3A;
constexpr std::size_t s_errors = 0x3C;
constexpr std::size_t s_minor_rev_level = 0x3E;
constexpr std::size_t s_lastcheck = 0x40;
constexpr std::size_t s_checkinterval = 0x44;
constexpr std::size_t s_creator_os = 0x48;
constexpr std::size_t s_rev_level = 0x4C;
constexpr std::size_t s_def_resuid = 0x50;
constexpr std::size_t s_def_resgid = 0x52;
constexpr std::size_t s_first_ino = 0x54;
constexpr std::size_t s_inode_size = 0x58;
constexpr std::size_t s_block_group_nr = 0x5A;
constexpr std::size_t s_feature_compat = 0x5C;
constexpr std::size_t s_feature_incompat = 0x60;
constexpr std::size_t s_feature_ro_compat = 0x64;
constexpr std::size_t s_uuid = 0x68;  // 16 bytes, never converted
constexpr std::size_t s_algorithm_usage_bitmap = 0xC8;
constexpr std::size_t s_checksum_type = 0x175;  // one byte
constexpr std::size_t s_checksum = 0x3FC;       // the record's last 4 bytes
// ext4 fields outside the converted set: they stay in on-disk order.
constexpr std::size_t s_backup_bgs = 0x24C;  // two 4-byte group numbers
constexpr std::size_t s_blocks_count_hi = 0x150;
}  // namespace super_offset

constexpr std::size_t S_UUID_SIZE = 16;

// Feature bits that decide where the copies lie, how many blocks there are
// and how large a group may be.
constexpr std::uint32_t EXT2_FEATURE_COMPAT_SPARSE_SUPER2 = 0x0200;
constexpr std::uint32_t EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER = 0x0001;
constexpr std::uint32_t EXT3_FEATURE_INCOMPAT_JOURNAL_DEV = 0x0008;
constexpr std::uint32_t EXT4_FEATURE_INCOMPAT_64BIT = 0x0080;
constexpr std::uint32_t EXT4_FEATURE_RO_COMPAT_BIGALLOC = 0x0200;
// The feature bit that gives the record a checksum of its own.
constexpr std::uint32_t EXT4_FEATURE_RO_COMPAT_METADATA_CSUM = 0x0400;

struct super_record {
  unsigned char bytes[SUPER_SIZE];
};

// Reverses, in place, the n bytes that start at p.
void reverse_bytes(std::size_t n, unsigned char *p);

// Reverses the bytes of each field that the on-disk/host conversion covers
// (s_inodes_count through s_feature_ro_compat, and
// s_algorithm_usage_bitmap); every other byte is left alone. Its own
// inverse: it turns on-disk order into host order and back.
void super_swap_fields(super_record &record);

// Returns true iff the host stores the most significant byte first.
bool host_is_big_endian();

// Field access in host order. REQUIRES: offset + width <= SUPER_SIZE.
std::uint16_t super_get_u16(const super_record &record, std::size_t offset);
std::uint32_t super_get_u32(const super_record &record, std::size_t offset);
void super_set_u16(super_record &record, std::size_t offset,
                   std::uint16_t value);

// Reads a 4-byte field that super_swap_fields leaves in on-disk order;
// swap_needed says whether that order differs from the host's.
std::uint32_t super_get_unconverted_u32(const super_record &record,
                                        std::size_t offset, int swap_needed);

// The 2- or 4-byte field at offset read as little-endian, whatever the
// host.
std::uint16_t super_get_le16(const super_record &record, std::size_t offset);
std::uint32_t super_get_le32(const super_record &record, std::size_t offset);

// Returns value with its two bytes exchanged.
std::uint16_t reverse_u16(std::uint16_t value);

// Returns true iff every byte of the record is zero: a copy's place that
// was never written, as tools that write only the primary leave it.
bool super_is_blank(const super_record &record);

// Returns true iff value is EXT2_SUPER_MAGIC or FLIPPED_SUPER_MAGIC.
bool is_known_magic(std::uint16_t value);
