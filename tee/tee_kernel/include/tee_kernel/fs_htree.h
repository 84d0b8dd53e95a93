// The hash-tree storage file: every persistent object and the directory file are one such
// file, an authenticated, encrypted binary hash tree with copy-on-write versions.
//
// Layout (4096-byte physical blocks, little-endian records):
//   block 0        head copies 0 and 1 (68 bytes each, at 0 and 68)
//   node blocks    1, 63, 125, ... (1 + 62 j): 31 nodes each, both 66-byte versions side by side
//   data slots     the other blocks: block b version v in slot k = 2 b + v
// Node n (the root is 1) carries data block n - 1; its children are 2n and 2n + 1. A parent's
// flags name its children's current versions, a node's bit 0 its block's, the head copy
// with the larger counter the root's. Node hashes are SM3 (children first, the root's over
// the content length too); blocks and the head's metadata are SM4-GCM under the file key,
// which the head keeps wrapped for its owner.
//
//   auto t = TRY(tee_fs_htree_open(std::move(storage), /*create=*/true, hash, uuid));
//   TRY(tee_fs_htree_write_block(*t, 0, block));
//   TRY(tee_fs_htree_sync_to_storage(*t, hash));   // the new root hash into `hash`
//
// A tree whose write, truncate or commit failed is poisoned: its memory no longer matches
// the file, so it refuses everything (BadState) and its owner opens the file again against
// the last committed root hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/box.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "tee_kernel/secret.h"
#include "tee_kernel/tee_error.h"
#include "tee_raw_sys/tee_api_types.h"

namespace tee_kernel::fs_htree {

using tee_raw_sys::TEE_UUID;

inline constexpr size_t BLOCK_SIZE = 4096;
inline constexpr size_t TEE_FS_HTREE_HASH_SIZE = 32;
inline constexpr size_t TEE_FS_HTREE_IV_SIZE = 16;
inline constexpr size_t TEE_FS_HTREE_TAG_SIZE = 16;
inline constexpr size_t TEE_FS_HTREE_FEK_SIZE = 16;
inline constexpr size_t NODES_PER_BLOCK = 31;
inline constexpr uint16_t HTREE_NODE_COMMITTED_BLOCK = 1;

inline constexpr uint32_t TEE_ALG_SHA256 = 0x50000004;
inline constexpr uint32_t TEE_ALG_SHA384 = 0x50000005;
inline constexpr uint32_t TEE_ALG_SHA512 = 0x50000006;
inline constexpr uint32_t TEE_ALG_SM3 = 0x50000007;

constexpr uint16_t htree_node_committed_child(size_t n) { return uint16_t(2u << n); }

enum class TeeFsHtreeType : uint8_t { Head = 0, Node = 1, Block = 2, UnsupportedType = 3 };

struct TeeFsHtreeImage {
  uint8_t iv[TEE_FS_HTREE_IV_SIZE];
  uint8_t tag[TEE_FS_HTREE_TAG_SIZE];
  uint8_t enc_fek[TEE_FS_HTREE_FEK_SIZE];
  uint8_t imeta[16];
  uint32_t counter;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};
static_assert(sizeof(TeeFsHtreeImage) == 68);

struct TeeFsHtreeNodeImage {
  uint8_t hash[TEE_FS_HTREE_HASH_SIZE];
  uint8_t iv[TEE_FS_HTREE_IV_SIZE];
  uint8_t tag[TEE_FS_HTREE_TAG_SIZE];
  uint16_t flags;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};
static_assert(sizeof(TeeFsHtreeNodeImage) == 66);
static_assert(offsetof(TeeFsHtreeNodeImage, iv) == 32 && offsetof(TeeFsHtreeNodeImage, tag) == 48 &&
              offsetof(TeeFsHtreeNodeImage, flags) == 64);
// The bytes a node hash covers of its own image: iv, tag and flags.
inline constexpr size_t NODE_HASHED_OFFSET = 32;
inline constexpr size_t NODE_HASHED_LEN = 34;

struct TeeFsHtreeMeta {
  uint64_t length;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};
struct TeeFsHtreeImeta {
  TeeFsHtreeMeta meta;
  uint32_t max_node_id;
  uint32_t reserved;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};
static_assert(sizeof(TeeFsHtreeImeta) == 16);

// Where one record lies: (byte offset, size). vers must be 0 or 1 (else the kernel stops);
// UnsupportedType gives Generic; the index is ignored for the head.
TeeResult<std::pair<size_t, size_t>> get_offs_size(TeeFsHtreeType type, size_t idx, uint8_t vers);

// The depth of a node, 1 at the root (0 and SIZE_MAX stop the kernel).
size_t node_id_to_level(size_t node_id);

// Block I/O of one storage file: whole records at the places get_offs_size gives.
class TeeFsHtreeStorageOps {
 public:
  virtual ~TeeFsHtreeStorageOps() = default;
  virtual size_t block_size() const { return BLOCK_SIZE; }
  virtual TeeResult<void> rpc_read_init() { return lib::Ok(); }
  // Reads the record into `data` (its exact size): the count read, or a status
  // (CorruptObject when the file holds fewer bytes).
  virtual TeeResult<size_t> rpc_read_final(TeeFsHtreeType type, size_t idx, uint8_t vers,
                                           lib::Slice<uint8_t> data) = 0;
  virtual TeeResult<void> rpc_write_init() { return lib::Ok(); }
  virtual TeeResult<void> rpc_write_final(TeeFsHtreeType type, size_t idx, uint8_t vers,
                                          lib::Slice<const uint8_t> data) = 0;
};

// The placeholder storage of a default tree: names no file, every access fails (Generic).
class NoStorage final : public TeeFsHtreeStorageOps {
 public:
  TeeResult<size_t> rpc_read_final(TeeFsHtreeType, size_t, uint8_t, lib::Slice<uint8_t>) override {
    return lib::Err(TeeError::Generic);
  }
  TeeResult<void> rpc_write_final(TeeFsHtreeType, size_t, uint8_t,
                                  lib::Slice<const uint8_t>) override {
    return lib::Err(TeeError::Generic);
  }
};

class HtreeNode {
 public:
  HtreeNode() = default;
  HtreeNode(const HtreeNode&) = delete;
  HtreeNode& operator=(const HtreeNode&) = delete;
  // A detached node with a copy of `image`, clean (stops the kernel when the heap is out).
  static lib::Box<HtreeNode> new_(size_t id, const TeeFsHtreeNodeImage& image);
  // Makes this node the parent of `child`, dropping the child held before in that place.
  void set_left(lib::Box<HtreeNode> child);
  void set_right(lib::Box<HtreeNode> child);
  void set_child(size_t idx, lib::Box<HtreeNode> child) {
    idx == 0 ? set_left(std::move(child)) : set_right(std::move(child));
  }
  HtreeNode* get_child_by_index(size_t idx) const { return idx == 0 ? left.get() : right.get(); }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

  size_t id = 0;
  HtreeNode* parent = nullptr;  // not owning
  lib::Box<HtreeNode> left;
  lib::Box<HtreeNode> right;
  TeeFsHtreeNodeImage node{};
  bool dirty = false;
  bool block_updated = false;
};

struct TeeFsHtreeData {
  TeeFsHtreeImage head{};
  uint8_t fek[TEE_FS_HTREE_FEK_SIZE] = {};  // never printed; wiped with the tree
  TeeFsHtreeImeta imeta{};
  TEE_UUID uuid{};
  bool dirty = false;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

class TeeFsHtree {
 public:
  // The placeholder: storage naming no file, everything zero, a root with id 0.
  TeeFsHtree();
  explicit TeeFsHtree(lib::Box<TeeFsHtreeStorageOps> storage) : storage(std::move(storage)) {}
  TeeFsHtree(const TeeFsHtree&) = delete;
  TeeFsHtree& operator=(const TeeFsHtree&) = delete;
  ~TeeFsHtree();
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

  lib::Box<TeeFsHtreeStorageOps> storage;
  TeeFsHtreeData data;
  HtreeNode root;
  // Set by a failed write, truncate or commit: the tree refuses every further use.
  bool poisoned = false;
  // One block of ciphertext on its way to or from the file, made at the first block access.
  SecretBuf block_buf;
};

// ---- engine ----

// Opens (create false: `hash`, when given, is the expected root hash) or creates (`hash`,
// when given, receives the new root hash) the tree of a storage file. `uuid` is the owner
// (zero when none).
TeeResult<lib::Box<TeeFsHtree>> tee_fs_htree_open(lib::Box<TeeFsHtreeStorageOps> storage,
                                                  bool create,
                                                  lib::Option<lib::Slice<uint8_t>> hash,
                                                  lib::Option<const TEE_UUID&> uuid);
TeeResult<void> tee_fs_htree_read_block(TeeFsHtree& ht, size_t block_num,
                                        lib::Slice<uint8_t> block);
TeeResult<void> tee_fs_htree_write_block(TeeFsHtree& ht, size_t block_num,
                                         lib::Slice<const uint8_t> block);
// Keeps blocks 0..=block_num (nodes 1..=block_num + 1).
TeeResult<void> tee_fs_htree_truncate(TeeFsHtree& ht, size_t block_num);
TeeResult<void> tee_fs_htree_sync_to_storage(TeeFsHtree& ht, lib::Option<lib::Slice<uint8_t>> hash);

// A commit in two halves, so that the slow one (the syncs) can run while others read the
// tree: `prepare` writes the dirty nodes to the slots the committed head does not name and
// makes the next head (the new root hash into `hash`), leaving the committed state on the
// disk as it was; `finish` syncs them, writes that head and syncs it, touching only the
// storage. Until `finish` succeeds the tree's memory is ahead of the file: a failed finish
// leaves the tree to be poisoned by its owner. A clean tree prepares nothing to finish.
struct TeeFsHtreeCommit {
  TeeFsHtreeImage head{};
  uint8_t vers = 0;
  bool needed = false;
};
TeeResult<void> tee_fs_htree_prepare_commit(TeeFsHtree& ht, TeeFsHtreeCommit& c,
                                            lib::Option<lib::Slice<uint8_t>> hash);
TeeResult<void> tee_fs_htree_finish_commit(TeeFsHtreeStorageOps& storage,
                                           const TeeFsHtreeCommit& c);

// ---- pieces (also used by the self-tests) ----

// The deepest existing node on the path from the root to node_id (0 and SIZE_MAX stop the
// kernel).
HtreeNode* find_closest_node(TeeFsHtree& ht, size_t node_id);
HtreeNode* find_node(TeeFsHtree& ht, size_t node_id);
// The node; with `create` the missing ones up to it are made (ids without gaps) and
// max_node_id raised. Without: Generic for a missing node. OutOfMemory when a node cannot
// be allocated (the nodes made before stay, linked).
TeeResult<HtreeNode*> get_node(TeeFsHtree& ht, bool create, size_t node_id);
TeeResult<void> calc_node_hash_with_type(uint32_t algo, const HtreeNode& node,
                                         lib::Option<const TeeFsHtreeMeta&> meta,
                                         lib::Slice<uint8_t> digest);
TeeResult<void> calc_node(HtreeNode& node, const TeeFsHtreeData& data);
TeeResult<void> verify_node(const HtreeNode& node, const TeeFsHtreeData& data);
TeeResult<void> calc_tree(TeeFsHtree& ht);
TeeResult<void> verify_tree(TeeFsHtree& ht);
void print_tree_hash(TeeFsHtree& ht);
TeeResult<void> init_root_node(TeeFsHtree& ht);
// Writes a new head (counter + 1, fresh IV, imeta sealed) to copy counter & 1, without
// the nodes: the last step of a commit.
TeeResult<void> update_root(TeeFsHtree& ht);
// Unwraps the file key and authenticates the head's metadata into data.imeta.
TeeResult<void> verify_root(TeeFsHtree& ht);
// Head-copy choice from the two counters: 0 or 1, or Security.
TeeResult<uint8_t> get_idx_from_counter(uint32_t counter0, uint32_t counter1);

// One SM4-GCM encryption (encrypt true) or decryption of `in` into `out` (same length)
// under the tree's file key. For a data block `ni` is its node image: its iv is the nonce
// (the caller puts fresh bytes there before encrypting) and its tag is written or checked;
// for the head (`ni` none) the head's iv and tag serve, and `root_hash` (the root image's
// hash when none) and the counter enter the additional data. A wrong tag gives MacInvalid
// and leaves `out` zeroed.
TeeResult<void> authenc_crypt(bool encrypt, TeeFsHtree& ht, TeeFsHtreeNodeImage* ni,
                              lib::Option<lib::Slice<const uint8_t>> root_hash,
                              lib::Slice<const uint8_t> in, lib::Slice<uint8_t> out);

}  // namespace tee_kernel::fs_htree
