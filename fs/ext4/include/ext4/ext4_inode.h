// Typed access to the fields of an on-disk inode.
#pragma once

#include <cstdint>

#include "ext4/ext4_types.h"

// These accessors turn the split, packed fields of a raw on-disk inode into whole integers and
// back. Calls that take the superblock do so because the meaning or presence of a field can depend
// on the volume: its creator system, features or inode size. Each setter gets only the raw record,
// so the caller that holds the inode reference must also renew the checksum and mark the block
// dirty.
uint32_t ext4_inode_get_mode(const ext4_sblock* sb, const ext4_inode* inode);
void ext4_inode_set_mode(const ext4_sblock* sb, ext4_inode* inode, uint32_t mode);
// Owner ids: the low 16 bits in `uid`/`gid`, the high 16 bits in `osd2`.
uint32_t ext4_inode_get_uid(const ext4_inode* inode);
void ext4_inode_set_uid(ext4_inode* inode, uint32_t uid);
uint32_t ext4_inode_get_gid(const ext4_inode* inode);
void ext4_inode_set_gid(ext4_inode* inode, uint32_t gid);
uint64_t ext4_inode_get_size(const ext4_sblock* sb, const ext4_inode* inode);
// Split over size_lo and size_hi: 5 GiB (0x140000000) is stored as 0x40000000 and 1.
void ext4_inode_set_size(ext4_inode* inode, uint64_t size);
// The high checksum half lives in the extra fields: inodes above 128 bytes whose
// `extra_isize` covers it.
bool ext4_inode_has_csum_hi(const ext4_sblock* sb, const ext4_inode* inode);
uint32_t ext4_inode_get_csum(const ext4_sblock* sb, const ext4_inode* inode);
// Without the high half only 16 bits are kept: 0x12345678 leaves 0x5678, so a comparison must cut
// the computed value the same way.
void ext4_inode_set_csum(const ext4_sblock* sb, ext4_inode* inode, uint32_t checksum);
uint32_t ext4_inode_get_access_time(const ext4_inode* inode);
void ext4_inode_set_access_time(ext4_inode* inode, uint32_t time);
uint32_t ext4_inode_get_change_inode_time(const ext4_inode* inode);
void ext4_inode_set_change_inode_time(ext4_inode* inode, uint32_t time);
uint32_t ext4_inode_get_modif_time(const ext4_inode* inode);
void ext4_inode_set_modif_time(ext4_inode* inode, uint32_t time);
uint32_t ext4_inode_get_del_time(const ext4_inode* inode);
void ext4_inode_set_del_time(ext4_inode* inode, uint32_t time);
uint16_t ext4_inode_get_links_cnt(const ext4_inode* inode);
void ext4_inode_set_links_cnt(ext4_inode* inode, uint16_t cnt);
// Block count in 512-byte units.
uint64_t ext4_inode_get_blocks_count(const ext4_sblock* sb, const ext4_inode* inode);
// Returns a status because the on-disk field is limited: 32 bits, or 48 with blocks_high on
// EXT4_FRO_COM_HUGE_FILE volumes.
int ext4_inode_set_blocks_count(const ext4_sblock* sb, ext4_inode* inode, uint64_t cnt);
uint32_t ext4_inode_get_flags(const ext4_inode* inode);
void ext4_inode_set_flags(ext4_inode* inode, uint32_t flags);
bool ext4_inode_has_flag(const ext4_inode* inode, uint32_t f);
void ext4_inode_set_flag(ext4_inode* inode, uint32_t f);
void ext4_inode_clear_flag(ext4_inode* inode, uint32_t f);
uint32_t ext4_inode_get_generation(const ext4_inode* inode);
void ext4_inode_set_generation(ext4_inode* inode, uint32_t gen);
uint16_t ext4_inode_get_extra_isize(const ext4_sblock* sb, const ext4_inode* inode);
void ext4_inode_set_extra_isize(const ext4_sblock* sb, ext4_inode* inode, uint16_t size);
uint64_t ext4_inode_get_file_acl(const ext4_inode* inode, const ext4_sblock* sb);
void ext4_inode_set_file_acl(ext4_inode* inode, const ext4_sblock* sb, uint64_t acl);
uint32_t ext4_inode_get_direct_block(const ext4_inode* inode, uint32_t idx);
void ext4_inode_set_direct_block(ext4_inode* inode, uint32_t idx, uint32_t fblock);
uint32_t ext4_inode_get_indirect_block(const ext4_inode* inode, uint32_t idx);
void ext4_inode_set_indirect_block(ext4_inode* inode, uint32_t idx, uint32_t fblock);
// The root shares its bytes with the block pointers, so it has meaning only when
// EXT4_INODE_FLAG_EXTENTS is set.
ext4_extent_header* ext4_inode_get_extent_header(ext4_inode* inode);
uint32_t ext4_inode_type(const ext4_sblock* sb, const ext4_inode* inode);
bool ext4_inode_is_type(const ext4_sblock* sb, const ext4_inode* inode, uint32_t type);
bool ext4_inode_can_truncate(const ext4_sblock* sb, const ext4_inode* inode);
