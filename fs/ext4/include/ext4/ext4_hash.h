// Directory name hashes of the ext4 hashed index: legacy, half MD4 and TEA, each with a
// signed-character and an unsigned-character variant.
#pragma once

#include <cstddef>
#include <cstdint>

#define EXT2_HTREE_LEGACY 0
#define EXT2_HTREE_HALF_MD4 1
#define EXT2_HTREE_TEA 2
#define EXT2_HTREE_LEGACY_UNSIGNED 3
#define EXT2_HTREE_HALF_MD4_UNSIGNED 4
#define EXT2_HTREE_TEA_UNSIGNED 5

#define EXT2_HTREE_EOF 0x7FFFFFFFu

// The hash (lowest bit clear) and minor hash of a name of 1 to 255 bytes; `hash_seed`
// is the superblock's four-word seed (all zero: the default constants). ENOTSUP with
// a hash of 0 for other lengths or an unknown version.
int ext2_htree_hash(const char* name, int len, const uint32_t* hash_seed, int hash_version,
                    uint32_t* hash_major, uint32_t* hash_minor);

// Packs up to `num` * 4 name bytes into `num` words as the hashes consume them.
void ext2_prep_hashbuf(const char* src, uint32_t slen, uint32_t* dst, int dlen, int unsigned_char);
