// The hash-tree engine: placement, numbering, node hashes, the authenticated encryption of
// blocks and head, and open, read, write, truncate and commit.
#include "tee_kernel/fs_htree.h"

#include "klogger/klogger.h"
#include "lib/panic.h"
#include "mbedtls/cipher.h"
#include "mbedtls/md.h"
#include "tee_kernel/rng_software.h"
#include "tee_kernel/secret.h"
#include "tee_kernel/tee_error.h"
#include "tee_kernel/tee_fs_key_manager.h"

namespace tee_kernel::fs_htree {
namespace {

constexpr const char* TARGET = "tee_kernel::tee::fs_htree";

// Byte arrays in debug forms: lower-case hexadecimal.
struct Hex {
  const uint8_t* p;
  size_t n;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    static constexpr char D[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
      // The high nibble comes first, so byte 0xA7 prints as a7.
      char two[2] = {D[p[i] >> 4], D[p[i] & 15]};
      TRY(f.write_str(lib::StrView(two, 2)));
    }
    return lib::Ok();
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};
template <size_t N>
Hex hex(const uint8_t (&a)[N]) {
  return Hex{a, N};
}

// Constant-time comparison: every byte is looked at.
bool equal_ct(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t d = 0;
  // Differences are gathered with OR and there is no early exit, so the time taken does not tell
  // where the first mismatch lies.
  for (size_t i = 0; i < n; i++) d |= uint8_t(a[i] ^ b[i]);
  // The barrier hides d from the optimiser, which could otherwise turn the loop into one that
  // stops at the first difference.
  asm volatile("" : "+r"(d));
  return d == 0;
}

// Node ids start at 1. Zero must stop here because node_id_to_level passes the id to
// __builtin_clzll, whose result for 0 is undefined.
void check_node_id(size_t node_id) {
  if (!(node_id > 0 && node_id < SIZE_MAX))
    LIB_PANIC("assertion failed: node_id > 0 && node_id < usize::MAX");
}

// The tree's block buffer, made on first use.
TeeResult<lib::Slice<uint8_t>> block_buffer(TeeFsHtree& ht, size_t bs) {
  // The buffer is reused while the block size stays the same and is not cleared between calls. It
  // carries ciphertext: a block read decrypts from it into the caller's slice, and a block write
  // encrypts into it.
  if (ht.block_buf.len() != bs) {
    auto b = SecretBuf::try_zeroed(bs);
    if (b.is_err()) return lib::Err(TeeError::OutOfMemory);
    ht.block_buf = std::move(*b);
  }
  return ht.block_buf.as_mut_slice();
}

// A failed write or commit can leave flags, IVs and dirty marks in memory out of step with
// storage, so block reads, block writes, truncation and commits refuse with BadState from then on.
TeeResult<void> poisoned_check(const TeeFsHtree& ht) {
  if (ht.poisoned) return lib::Err(TeeError::BadState);
  return lib::Ok();
}

// ---- storage access ----

TeeResult<void> rpc_read(TeeFsHtree& ht, TeeFsHtreeType type, size_t idx, uint8_t vers,
                         lib::Slice<uint8_t> data) {
  TRY(ht.storage->rpc_read_init());
  size_t n = TRY(ht.storage->rpc_read_final(type, idx, vers, data));
  // A short read is an error because the callers use the image as completely filled.
  if (n != data.size()) return lib::Err(TeeError::ShortBuffer);
  return lib::Ok();
}

TeeResult<void> rpc_read_head(TeeFsHtree& ht, uint8_t vers, TeeFsHtreeImage& head) {
  return rpc_read(ht, TeeFsHtreeType::Head, 0, vers,
                  lib::Slice<uint8_t>(reinterpret_cast<uint8_t*>(&head), sizeof(head)));
}

TeeResult<void> rpc_read_node(TeeFsHtree& ht, size_t node_id, uint8_t vers,
                              TeeFsHtreeNodeImage& image) {
  KLOG_DEBUG(TARGET, "rpc_read_node: node_id: {}, vers: {}", node_id, vers);
  // Node ids count from 1 but storage indexes from 0, so the root, id 1, is read at index 0.
  return rpc_read(ht, TeeFsHtreeType::Node, node_id - 1, vers,
                  lib::Slice<uint8_t>(reinterpret_cast<uint8_t*>(&image), sizeof(image)));
}

TeeResult<void> rpc_write(TeeFsHtree& ht, TeeFsHtreeType type, size_t idx, uint8_t vers,
                          lib::Slice<const uint8_t> data) {
  TRY(ht.storage->rpc_write_init());
  auto r = ht.storage->rpc_write_final(type, idx, vers, data);
  if (r.is_err())
    KLOG(failure_level(r.unwrap_err()), TARGET, "rpc_write_final: error: {:X}",
         to_u32(r.unwrap_err()));
  return r;
}

TeeResult<void> rpc_write_head(TeeFsHtree& ht, uint8_t vers, const TeeFsHtreeImage& head) {
  return rpc_write(
      ht, TeeFsHtreeType::Head, 0, vers,
      lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(&head), sizeof(head)));
}

// ---- hashing ----

TeeResult<void> crypto_hash_update(mbedtls_md_context_t& md, const uint8_t* p, size_t n) {
  if (mbedtls_md_update(&md, p, n) != 0) return lib::Err(TeeError::BadState);
  return lib::Ok();
}

// ---- walks ----

template <class F>
TeeResult<void> post_order_traverse(const HtreeNode* node, F& f) {
  if (node == nullptr) return lib::Ok();
  // Ids number the tree level by level, so the recursion stays shallow: 1000 nodes make 10 levels.
  // The first error ends the walk.
  TRY(post_order_traverse(node->left.get(), f));
  TRY(post_order_traverse(node->right.get(), f));
  return f(*node);
}

template <class F>
TeeResult<void> post_order_traverse_mut(HtreeNode* node, F& f) {
  if (node == nullptr) return lib::Ok();
  TRY(post_order_traverse_mut(node->left.get(), f));
  TRY(post_order_traverse_mut(node->right.get(), f));
  // Both subtrees are done before f sees a node. A commit relies on this: a child marks its parent
  // dirty, and the same walk still reaches that parent afterwards.
  return f(*node);
}

// The root is the node without a parent, and its hash alone takes in the file length. A node cut
// off from its parent would not hash as it did inside the tree if it were given the metadata too.
lib::Option<const TeeFsHtreeMeta&> meta_for(const HtreeNode& node, const TeeFsHtreeData& data) {
  if (node.parent == nullptr) return data.imeta.meta;
  return lib::None;
}

}  // namespace

// ---- debug forms ----

lib::fmt::Result TeeFsHtreeImage::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("TeeFsHtreeImage")
      .field("iv", hex(iv))
      .field("tag", hex(tag))
      .field("enc_fek", hex(enc_fek))
      .field("imeta", hex(imeta))
      .field("counter", counter)
      .finish();
}
lib::fmt::Result TeeFsHtreeNodeImage::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("TeeFsHtreeNodeImage")
      .field("hash", hex(hash))
      .field("iv", hex(iv))
      .field("tag", hex(tag))
      .field("flags", flags)
      .finish();
}
lib::fmt::Result TeeFsHtreeMeta::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("TeeFsHtreeMeta").field("length", length).finish();
}
lib::fmt::Result TeeFsHtreeImeta::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("TeeFsHtreeImeta")
      .field("meta", meta)
      .field("max_node_id", max_node_id)
      .finish();
}
// The fek field is left out on purpose of this list of fields: printing a tree goes through here,
// and the plain key must not reach a log.
lib::fmt::Result TeeFsHtreeData::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("TeeFsHtreeData")
      .field("head", head)
      .field("imeta", imeta)
      .field("uuid", uuid)
      .field("dirty", dirty)
      .finish();
}
lib::fmt::Result HtreeNode::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("HtreeNode")
      .field("id", id)
      .field("node", node)
      .field("dirty", dirty)
      .field("block_updated", block_updated)
      .finish();
}
lib::fmt::Result TeeFsHtree::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("TeeFsHtree").field("root", root).field("data", data).finish();
}

// ---- records ----

TeeFsHtree::TeeFsHtree() : storage(lib::Box<TeeFsHtreeStorageOps>(lib::Box<NoStorage>::make())) {}

// The key lies inside the tree object rather than in a SecretBuf, so nothing else would wipe it
// when the tree goes away.
TeeFsHtree::~TeeFsHtree() {
  secure_wipe(data.fek, sizeof(data.fek));
#if defined(TALVEX_HOST)
  if (tee_kernel::testing::on_wiped_free != nullptr)
    tee_kernel::testing::on_wiped_free(data.fek, sizeof(data.fek));
#endif
}

lib::Box<HtreeNode> HtreeNode::new_(size_t id, const TeeFsHtreeNodeImage& image) {
  auto n = lib::Box<HtreeNode>::make();
  n->id = id;
  n->node = image;
  return n;
}

// The child keeps a plain pointer back to this node, so a node with children must stay at its
// address. The assignment frees the child that was there, with its subtree, and an empty box just
// clears the link.
void HtreeNode::set_left(lib::Box<HtreeNode> child) {
  if (child) child->parent = this;
  left = std::move(child);
}
void HtreeNode::set_right(lib::Box<HtreeNode> child) {
  if (child) child->parent = this;
  right = std::move(child);
}

TeeResult<std::pair<size_t, size_t>> get_offs_size(TeeFsHtreeType type, size_t idx, uint8_t vers) {
  // Heads, nodes and blocks have two places each, so a new version can be written while the
  // committed one stays intact. Another version number is a caller's bug and panics instead of
  // returning an error.
  if (!(vers == 0 || vers == 1)) LIB_PANIC("assertion failed: vers == 0 || vers == 1");
  using P = std::pair<size_t, size_t>;
  switch (type) {
    case TeeFsHtreeType::Head:
      return P(sizeof(TeeFsHtreeImage) * vers, sizeof(TeeFsHtreeImage));
    case TeeFsHtreeType::Node: {
      // Both heads lie in block 0. Node blocks come at a stride of 62, at blocks 1, 63, 125 and so
      // on, and inside one the two versions of a node are neighbours.
      const size_t pbn = 1 + (idx / NODES_PER_BLOCK) * 62;
      return P(BLOCK_SIZE * pbn + 2 * sizeof(TeeFsHtreeNodeImage) * (idx % NODES_PER_BLOCK) +
                   sizeof(TeeFsHtreeNodeImage) * vers,
               sizeof(TeeFsHtreeNodeImage));
    }
    case TeeFsHtreeType::Block: {
      // The two versions of a data block are neighbours in the count k, and k / 61 steps over the
      // node block after each run of 61. Block 30 version 0 has k = 60 and lands on block 62;
      // version 1 has k = 61 and lands on block 64, past the node block at 63.
      const size_t k = 2 * idx + vers;
      return P(BLOCK_SIZE * (2 + k + k / 61), BLOCK_SIZE);
    }
    default:
      return lib::Err(TeeError::Generic);
  }
}

size_t node_id_to_level(size_t node_id) {
  check_node_id(node_id);
  // The level is the bit length of the id: 1 gives 1, 2 and 3 give 2, and 4 to 7 give 3.
  return size_t(64 - __builtin_clzll(node_id));
}

// Slot 0 takes even counters and slot 1 odd ones, so parity tells whether a slot holds a head
// written for it. If both fit, the larger counter wins: 4 and 5 give slot 1, 6 and 5 give slot 0.
// If one fits, that one is taken, and if neither does the result is Security.
TeeResult<uint8_t> get_idx_from_counter(uint32_t counter0, uint32_t counter1) {
  if (!(counter0 & 1)) {
    if (!(counter1 & 1)) return uint8_t(0);
    return uint8_t(counter0 > counter1 ? 0 : 1);
  }
  if (counter1 & 1) return uint8_t(1);
  return lib::Err(TeeError::Security);
}

// ---- nodes ----

HtreeNode* find_closest_node(TeeFsHtree& ht, size_t node_id) {
  check_node_id(node_id);
  HtreeNode* node = &ht.root;
  const size_t level = node_id_to_level(node_id);
  for (size_t n = 1; n < level; n++) {
    // Below its leading 1 bit the id spells the path from the root, high bit first, each bit being
    // a child index. Id 6 is binary 110, so the walk takes child 1 and then child 0.
    const size_t bit = (node_id >> (level - n - 1)) & 1;
    HtreeNode* child = node->get_child_by_index(bit);
    // A missing child ends the walk with the deepest node on the path, so the caller must compare
    // ids, as find_node and get_node do.
    if (child == nullptr) break;
    node = child;
  }
  return node;
}

HtreeNode* find_node(TeeFsHtree& ht, size_t node_id) {
  HtreeNode* n = find_closest_node(ht, node_id);
  return n->id == node_id ? n : nullptr;
}

TeeResult<HtreeNode*> get_node(TeeFsHtree& ht, bool create, size_t node_id) {
  HtreeNode* node = find_closest_node(ht, node_id);
  if (node->id == node_id) return node;
  if (!create) return lib::Err(TeeError::Generic);
  // Ids are filled in rising order so that none is left out. With nodes 1 to 4 present and 7 asked
  // for, the closest node is 3; the loop finds 4 already there, then makes 5, 6 and 7.
  for (size_t n = node->id + 1; n <= node_id; n++) {
    HtreeNode* p = find_closest_node(ht, n);
    if (p->id == n) continue;
    // The parent of n is n / 2, which rising order has already put in place, and its slot for n
    // must still be empty.
    if (p->id != n / 2 || p->get_child_by_index(n & 1) != nullptr)
      LIB_PANIC("assertion failed: node ids of the tree have a gap");
    auto made = lib::Box<HtreeNode>::try_make();
    // Nodes made before a failed allocation stay in the tree, dirty and counted in max_node_id.
    if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
    HtreeNode* nc = made->get();
    nc->id = n;
    // A node made to fill the path is written at the next commit like the one asked for,
    // so the committed tree holds every node its head counts.
    nc->dirty = true;
    p->set_child(n & 1, std::move(*made));
    ht.data.dirty = true;
    if (n > ht.data.imeta.max_node_id) ht.data.imeta.max_node_id = uint32_t(n);
    node = nc;
  }
  return node;
}

// ---- hashes ----

TeeResult<void> calc_node_hash_with_type(uint32_t algo, const HtreeNode& node,
                                         lib::Option<const TeeFsHtreeMeta&> meta,
                                         lib::Slice<uint8_t> digest) {
  mbedtls_md_type_t type;
  switch (algo) {
    case TEE_ALG_SHA256:
      type = MBEDTLS_MD_SHA256;
      break;
    case TEE_ALG_SHA512:
      type = MBEDTLS_MD_SHA512;
      break;
    case TEE_ALG_SM3:
      type = MBEDTLS_MD_SM3;
      break;
    case TEE_ALG_SHA384:
      return lib::Err(TeeError::NotImplemented);
    default:
      return lib::Err(TeeError::NotSupported);
  }
  if (digest.size() < TEE_FS_HTREE_HASH_SIZE) return lib::Err(TeeError::ShortBuffer);
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(type);
  if (info == nullptr) return lib::Err(TeeError::BadState);
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  uint8_t out[64];
  // The steps run inside a lambda so that mbedtls_md_free is reached on success and on failure
  // alike.
  auto run = [&]() -> TeeResult<void> {
    if (mbedtls_md_setup(&md, info, 0) != 0 || mbedtls_md_starts(&md) != 0)
      return lib::Err(TeeError::BadState);
    const uint8_t* img = reinterpret_cast<const uint8_t*>(&node.node);
    // The hashed range has to leave out the hash field itself: calc_node stores the digest there,
    // and verify_node must arrive at the same digest afterwards.
    TRY(crypto_hash_update(md, img + NODE_HASHED_OFFSET, NODE_HASHED_LEN));
    if (meta.is_some()) {
      const uint64_t len = meta->length;
      uint8_t le[8];
      // The length goes in as 8 little-endian bytes whatever the host's byte order: 0x0102 becomes
      // 02 01 followed by six zero bytes.
      for (int i = 0; i < 8; i++) le[i] = uint8_t(len >> (8 * i));
      TRY(crypto_hash_update(md, le, sizeof(le)));
    }
    // A child's hash covers its own children in turn, so the root hash stands for the whole tree.
    // A missing child adds nothing, and left always comes before right, because another order
    // would give another digest.
    if (node.left) TRY(crypto_hash_update(md, node.left->node.hash, TEE_FS_HTREE_HASH_SIZE));
    if (node.right) TRY(crypto_hash_update(md, node.right->node.hash, TEE_FS_HTREE_HASH_SIZE));
    if (mbedtls_md_finish(&md, out) != 0) return lib::Err(TeeError::BadState);
    return lib::Ok();
  };
  auto r = run();
  mbedtls_md_free(&md);
  TRY(std::move(r));
  // The local array has room for a full SHA-512 result, of which only the leading bytes are handed
  // out. On an error the caller's digest is left untouched.
  __builtin_memcpy(digest.data(), out, TEE_FS_HTREE_HASH_SIZE);
  return lib::Ok();
}

TeeResult<void> calc_node(HtreeNode& node, const TeeFsHtreeData& data) {
  uint8_t digest[TEE_FS_HTREE_HASH_SIZE];
  TRY(calc_node_hash_with_type(TEE_ALG_SM3, node, meta_for(node, data),
                               lib::Slice<uint8_t>(digest)));
  __builtin_memcpy(node.node.hash, digest, sizeof(digest));
  return lib::Ok();
}

// The node is checked against the hash in its own image, with the children's stored hashes taken
// as they are. One node alone proves little: verify_tree has to visit them all, and verify_root
// ties the root hash to the tag of the head.
TeeResult<void> verify_node(const HtreeNode& node, const TeeFsHtreeData& data) {
  uint8_t digest[TEE_FS_HTREE_HASH_SIZE];
  TRY(calc_node_hash_with_type(TEE_ALG_SM3, node, meta_for(node, data),
                               lib::Slice<uint8_t>(digest)));
  KLOG_DEBUG(TARGET, "check hash {} with {}", hex(node.node.hash), hex(digest));
  if (!equal_ct(digest, node.node.hash, sizeof(digest))) {
    KLOG_DEBUG(TARGET, "verify_node: hash not equal");
    return lib::Err(TeeError::CorruptObject);
  }
  return lib::Ok();
}

// Post-order is required, since a parent's hash takes in the hashes of its children and those must
// be renewed first.
TeeResult<void> calc_tree(TeeFsHtree& ht) {
  auto f = [&](HtreeNode& n) { return calc_node(n, ht.data); };
  return post_order_traverse_mut(&ht.root, f);
}

TeeResult<void> verify_tree(TeeFsHtree& ht) {
  auto f = [&](const HtreeNode& n) { return verify_node(n, ht.data); };
  return post_order_traverse(&ht.root, f);
}

void print_tree_hash(TeeFsHtree& ht) {
  auto f = [&](const HtreeNode& n) -> TeeResult<void> {
    uint8_t digest[TEE_FS_HTREE_HASH_SIZE];
    // A node that cannot be hashed is passed over, so that a debug print still shows the rest.
    if (calc_node_hash_with_type(TEE_ALG_SM3, n, meta_for(n, ht.data), lib::Slice<uint8_t>(digest))
            .is_ok())
      KLOG_DEBUG(TARGET, "hash with {} {}", n.id, hex(digest));
    return lib::Ok();
  };
  (void)post_order_traverse(&ht.root, f);
}

TeeResult<void> init_root_node(TeeFsHtree& ht) {
  ht.root.id = 1;
  ht.root.dirty = true;
  uint8_t digest[TEE_FS_HTREE_HASH_SIZE];
  // This value lasts only until the first commit. The root is marked dirty, so
  // htree_sync_node_to_storage replaces it with the SM3 hash that verify_node compares with.
  TRY(calc_node_hash_with_type(TEE_ALG_SHA256, ht.root, ht.data.imeta.meta,
                               lib::Slice<uint8_t>(digest)));
  __builtin_memcpy(ht.root.node.hash, digest, sizeof(digest));
  return lib::Ok();
}

// ---- authenticated encryption ----

TeeResult<void> authenc_crypt(bool encrypt, TeeFsHtree& ht, TeeFsHtreeNodeImage* ni,
                              lib::Option<lib::Slice<const uint8_t>> root_hash,
                              lib::Slice<const uint8_t> in, lib::Slice<uint8_t> out) {
  // GCM does not change the length, so input and output must match in size; the tag is kept apart,
  // in the node or the head.
  if (out.size() != in.size()) return lib::Err(TeeError::Generic);
  const mbedtls_cipher_info_t* info =
      mbedtls_cipher_info_from_values(MBEDTLS_CIPHER_ID_SM4, 128, MBEDTLS_MODE_GCM);
  if (info == nullptr) return lib::Err(TeeError::NotSupported);
  TeeFsHtreeImage& head = ht.data.head;
  // A null ni selects the head's IV and tag, otherwise the node's are used. Before encrypting, the
  // caller must have put a fresh random IV there, because GCM loses its protection when an IV
  // repeats under one key.
  const uint8_t* iv = ni != nullptr ? ni->iv : head.iv;
  uint8_t* tag = ni != nullptr ? ni->tag : head.tag;
  uint8_t aad[TEE_FS_HTREE_HASH_SIZE + 4 + TEE_FS_HTREE_FEK_SIZE + TEE_FS_HTREE_IV_SIZE];
  size_t aad_len = 0;
  auto put = [&](const uint8_t* p, size_t n) {
    __builtin_memcpy(aad + aad_len, p, n);
    aad_len += n;
  };
  if (ni == nullptr) {
    // For the head, the tag also covers the root hash and the counter, which binds it to one state
    // of the tree. Without a root_hash argument the hash in memory is used, so that one must be
    // current before the head is sealed or checked.
    put(root_hash.is_some() ? root_hash->data() : ht.root.node.hash, TEE_FS_HTREE_HASH_SIZE);
    const uint32_t c = head.counter;
    const uint8_t le[4] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
    put(le, 4);
  }
  // Head and blocks both bind the encrypted key and the IV, so a block does not authenticate under
  // a head with another enc_fek.
  put(head.enc_fek, TEE_FS_HTREE_FEK_SIZE);
  put(iv, TEE_FS_HTREE_IV_SIZE);

  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  auto run = [&]() -> TeeResult<void> {
    if (mbedtls_cipher_setup(&ctx, info) != 0) return lib::Err(TeeError::NotSupported);
    if (mbedtls_cipher_setkey(&ctx, ht.data.fek, 128,
                              encrypt ? MBEDTLS_ENCRYPT : MBEDTLS_DECRYPT) != 0 ||
        mbedtls_cipher_set_iv(&ctx, iv, TEE_FS_HTREE_IV_SIZE) != 0 ||
        mbedtls_cipher_reset(&ctx) != 0 || mbedtls_cipher_update_ad(&ctx, aad, aad_len) != 0)
      return lib::Err(TeeError::Generic);
    size_t n = 0, m = 0;
    if (mbedtls_cipher_update(&ctx, in.data(), in.size(), out.data(), &n) != 0 ||
        mbedtls_cipher_finish(&ctx, out.data() + n, &m) != 0 || n + m != in.size())
      return lib::Err(TeeError::Generic);
    if (encrypt) {
      if (mbedtls_cipher_write_tag(&ctx, tag, TEE_FS_HTREE_TAG_SIZE) != 0)
        return lib::Err(TeeError::Generic);
      return lib::Ok();
    }
    // The library compares the tag in constant time.
    int rc = mbedtls_cipher_check_tag(&ctx, tag, TEE_FS_HTREE_TAG_SIZE);
    // Only a tag mismatch becomes MacInvalid, so a caller can tell failed authentication from a
    // failing library call.
    if (rc == MBEDTLS_ERR_CIPHER_AUTH_FAILED) return lib::Err(TeeError::MacInvalid);
    if (rc != 0) return lib::Err(TeeError::Generic);
    return lib::Ok();
  };
  auto r = run();
  mbedtls_cipher_free(&ctx);
  // Plaintext that did not authenticate is not handed out.
  if (r.is_err() && !encrypt && out.size() != 0) secure_wipe(out.data(), out.size());
  return r;
}

// ---- head ----

TeeResult<void> update_root(TeeFsHtree& ht) {
  TeeFsHtreeImage& head = ht.data.head;
  // The counter must go up before sealing, because the tag covers it and prepare_commit then takes
  // the head slot from its lowest bit.
  head.counter++;
  TRY(crypto_rng_read(lib::Slice<uint8_t>(head.iv)));
  uint8_t plain[sizeof(TeeFsHtreeImeta)];
  __builtin_memcpy(plain, &ht.data.imeta, sizeof(plain));
  auto r = authenc_crypt(true, ht, nullptr, lib::None, lib::Slice<const uint8_t>(plain),
                         lib::Slice<uint8_t>(head.imeta));
  secure_wipe(plain, sizeof(plain));
  return r;
}

TeeResult<void> verify_root(TeeFsHtree& ht) {
  // The file key has to be recovered first, since the head's metadata is decrypted with it. After
  // a failed tag check the function returns early and ht.data.imeta keeps its old value.
  TRY(tee_fs_fek_crypt(ht.data.uuid, TEE_MODE_DECRYPT,
                       lib::Slice<const uint8_t>(ht.data.head.enc_fek), TEE_FS_HTREE_FEK_SIZE,
                       lib::Slice<uint8_t>(ht.data.fek)));
  uint8_t plain[sizeof(TeeFsHtreeImeta)];
  TRY(authenc_crypt(false, ht, nullptr, lib::None, lib::Slice<const uint8_t>(ht.data.head.imeta),
                    lib::Slice<uint8_t>(plain)));
  __builtin_memcpy(&ht.data.imeta, plain, sizeof(plain));
  return lib::Ok();
}

// ---- open ----

namespace {

TeeResult<void> init_head_from_data(TeeFsHtree& ht, lib::Option<lib::Slice<uint8_t>> hash) {
  uint8_t idx;
  if (hash.is_some()) {
    if (hash->size() != TEE_FS_HTREE_HASH_SIZE) return lib::Err(TeeError::BadParameters);
    bool found = false;
    // The caller's hash names one exact commit. A commit writes root node and head with the same
    // version number, so the version whose root hash matches is also the head to read, whatever
    // the counters say. A hash found in neither version gives Security.
    for (idx = 0; idx < 2; idx++) {
      TRY(rpc_read_node(ht, 1, idx, ht.root.node));
      if (equal_ct(ht.root.node.hash, hash->data(), TEE_FS_HTREE_HASH_SIZE)) {
        found = true;
        break;
      }
    }
    if (!found) return lib::Err(TeeError::Security);
    auto r = rpc_read_head(ht, idx, ht.data.head);
    if (r.is_err())
      KLOG(failure_level(r.unwrap_err()), TARGET, "rpc_read_head error! {:X}",
           to_u32(r.unwrap_err()));
    TRY(std::move(r));
  } else {
    TeeFsHtreeImage heads[2];
    for (uint8_t i = 0; i < 2; i++) TRY(rpc_read_head(ht, i, heads[i]));
    idx = TRY(get_idx_from_counter(heads[0].counter, heads[1].counter));
    TRY(rpc_read_node(ht, 1, idx, ht.root.node));
    ht.data.head = heads[idx];
  }
  ht.root.id = 1;
  return lib::Ok();
}

TeeResult<void> init_tree_from_data(TeeFsHtree& ht) {
  const size_t max = ht.data.imeta.max_node_id;
  // Rising order guarantees that the parent n / 2 is loaded before its child, and its flags are
  // needed to find that child.
  for (size_t n = 2; n <= max; n++) {
    HtreeNode* parent = find_node(ht, n / 2);
    if (parent == nullptr) return lib::Err(TeeError::Generic);
    // The parent's flag tells which of the two stored versions of the child was committed. For n =
    // 5 the parent is node 2, and the bit is the one for child 1. These flags are not yet verified
    // here; verify_tree checks them once the tree is complete.
    const uint8_t vers = (parent->node.flags & htree_node_committed_child(n & 1)) ? 1 : 0;
    TeeFsHtreeNodeImage image;
    TRY(rpc_read_node(ht, n, vers, image));
    HtreeNode* node = TRY(get_node(ht, true, n));
    node->node = image;
    // get_node marks a node it makes as dirty, but this one has just come from storage, so the
    // mark is taken back. The mark on the tree is cleared after the loop for the same reason.
    node->dirty = false;
  }
  ht.data.dirty = false;
  return lib::Ok();
}

TeeResult<void> htree_sync_node_to_storage(TeeFsHtree& ht, HtreeNode& node) {
  if (node.block_updated && !node.dirty)
    LIB_PANIC("assertion failed: node.dirty >= node.block_updated");
  if (!node.dirty) return lib::Ok();
  uint8_t vers;
  lib::Option<const TeeFsHtreeMeta&> meta;
  if (node.parent != nullptr) {
    const uint16_t bit = htree_node_committed_child(node.id & 1);
    // A new child version changes the parent's flags and hash, so the parent must be written too.
    // In this way one changed leaf causes the whole path up to the root to be rewritten.
    node.parent->dirty = true;
    // Flipping the bit moves the child to the version not in use. If it was 0 it becomes 1 and the
    // child goes to version 1, while version 0 stays as the last committed parent refers to it.
    node.parent->node.flags ^= bit;
    vers = (node.parent->node.flags & bit) ? 1 : 0;
  } else {
    // The counter is raised only later, in update_root, so the root already uses the slot of the
    // coming head. With counter 5 the root goes to version 0, and the head then gets counter 6,
    // which is also version 0.
    vers = uint8_t(1 - (ht.data.head.counter & 1));
    meta = ht.data.imeta.meta;
  }
  uint8_t digest[TEE_FS_HTREE_HASH_SIZE];
  // The hash can be taken only now, when the children have set their own hashes and flipped their
  // bits in this node's flags.
  TRY(calc_node_hash_with_type(TEE_ALG_SM3, node, meta, lib::Slice<uint8_t>(digest)));
  __builtin_memcpy(node.node.hash, digest, sizeof(digest));
  node.dirty = false;
  node.block_updated = false;
  auto r = rpc_write(
      ht, TeeFsHtreeType::Node, node.id - 1, vers,
      lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(&node.node), sizeof(node.node)));
  if (r.is_err())
    KLOG(failure_level(r.unwrap_err()), TARGET, "rpc_write_node error! {:X}",
         to_u32(r.unwrap_err()));
  return r;
}

TeeResult<void> prepare_commit(TeeFsHtree& ht, TeeFsHtreeCommit& c,
                               lib::Option<lib::Slice<uint8_t>> hash) {
  c.needed = false;
  // On an unchanged tree nothing is written, and the caller's hash is not filled in either.
  if (!ht.data.dirty) return lib::Ok();
  auto f = [&](HtreeNode& n) { return htree_sync_node_to_storage(ht, n); };
  auto r = post_order_traverse_mut(&ht.root, f);
  if (r.is_err()) {
    KLOG(failure_level(r.unwrap_err()), TARGET, "htree_traverse_post_order_mut error! {:X}",
         to_u32(r.unwrap_err()));
    return r;
  }
  // The head is sealed after the walk because its tag covers the root hash that the walk has just
  // set.
  TRY(update_root(ht));
  // The commit holds its own copy of the head, so finish_commit needs only the storage and not the
  // tree.
  c.head = ht.data.head;
  // An even counter goes to slot 0 and an odd one to slot 1, so the previous head survives:
  // counter 6 replaces 4 and leaves 5 alone.
  c.vers = uint8_t(ht.data.head.counter & 1);
  c.needed = true;
  ht.data.dirty = false;
  if (hash.is_some() && hash->size() >= TEE_FS_HTREE_HASH_SIZE)
    __builtin_memcpy(hash->data(), ht.root.node.hash, TEE_FS_HTREE_HASH_SIZE);
  return lib::Ok();
}

// Writing the head is the step that makes a commit take effect. Until then an open without a hash
// still picks the previous head, which leads to the previous versions of nodes and blocks.
TeeResult<void> finish_commit(TeeFsHtreeStorageOps& storage, const TeeFsHtreeCommit& c) {
  if (!c.needed) return lib::Ok();
  TRY(storage.rpc_write_init());
  auto r = storage.rpc_write_final(
      TeeFsHtreeType::Head, 0, c.vers,
      lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(&c.head), sizeof(c.head)));
  if (r.is_err())
    KLOG(failure_level(r.unwrap_err()), TARGET, "rpc_write_final: error: {:X}",
         to_u32(r.unwrap_err()));
  return r;
}

TeeResult<void> sync_to_storage(TeeFsHtree& ht, lib::Option<lib::Slice<uint8_t>> hash) {
  TeeFsHtreeCommit c;
  TRY(prepare_commit(ht, c, hash));
  return finish_commit(*ht.storage, c);
}

TeeResult<void> create_tree(TeeFsHtree& ht, lib::Option<lib::Slice<uint8_t>> hash) {
  TRY(crypto_rng_read(lib::Slice<uint8_t>(ht.data.fek)));
  TRY(tee_fs_fek_crypt(ht.data.uuid, TEE_MODE_ENCRYPT, lib::Slice<const uint8_t>(ht.data.fek),
                       TEE_FS_HTREE_FEK_SIZE, lib::Slice<uint8_t>(ht.data.head.enc_fek)));
  TRY(init_root_node(ht));
  // prepare_commit skips a clean tree, so the first commit needs this mark.
  ht.data.dirty = true;
  TRY(sync_to_storage(ht, hash));
  const TeeFsHtreeImage zero{};
  // Opening without a hash reads both head slots, so slot 0 must hold a full head as well. With
  // the first commit at counter 1 in slot 1, a zero counter here makes get_idx_from_counter choose
  // slot 1.
  TRY(rpc_write_head(ht, 0, zero));
  return lib::Ok();
}

// The order is fixed. The head and root node are read first, verify_root then yields the key and
// the node count, the count drives the loading of the other nodes, and only a complete tree can be
// verified.
TeeResult<void> open_tree(TeeFsHtree& ht, lib::Option<lib::Slice<uint8_t>> hash) {
  auto r = init_head_from_data(ht, hash);
  if (r.is_err()) {
    KLOG(failure_level(r.unwrap_err()), TARGET, "init_head_from_data error! {:X}",
         to_u32(r.unwrap_err()));
    return r;
  }
  r = verify_root(ht);
  if (r.is_err()) {
    KLOG(failure_level(r.unwrap_err()), TARGET, "verify_root error! {:X}", to_u32(r.unwrap_err()));
    return r;
  }
  r = init_tree_from_data(ht);
  if (r.is_err()) {
    KLOG(failure_level(r.unwrap_err()), TARGET, "init_tree_from_data error! {:X}",
         to_u32(r.unwrap_err()));
    return r;
  }
  r = verify_tree(ht);
  if (r.is_err()) {
    KLOG(failure_level(r.unwrap_err()), TARGET, "verify_tree error! {:X}", to_u32(r.unwrap_err()));
    return r;
  }
  // A tree of only its root counts one node, whether the file says 0 or 1.
  if (ht.data.imeta.max_node_id == 0) ht.data.imeta.max_node_id = 1;
  return lib::Ok();
}

}  // namespace

TeeResult<lib::Box<TeeFsHtree>> tee_fs_htree_open(lib::Box<TeeFsHtreeStorageOps> storage,
                                                  bool create,
                                                  lib::Option<lib::Slice<uint8_t>> hash,
                                                  lib::Option<const TEE_UUID&> uuid) {
  auto made = lib::Box<TeeFsHtree>::try_make(std::move(storage));
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  // The root node is part of the tree object and its children point back at it, so the tree lives
  // in a box and must not be copied or moved out of it.
  lib::Box<TeeFsHtree> ht = std::move(*made);
  // The uuid must be in place before either path runs, as both pass it to tee_fs_fek_crypt.
  if (uuid.is_some()) ht->data.uuid = *uuid;
  if (create)
    TRY(create_tree(*ht, hash));
  else
    TRY(open_tree(*ht, hash));
  return ht;
}

TeeResult<void> tee_fs_htree_read_block(TeeFsHtree& ht, size_t block_num,
                                        lib::Slice<uint8_t> block) {
  TRY(poisoned_check(ht));
  const size_t bs = ht.storage->block_size();
  // The upper bound keeps block_num + 1 below SIZE_MAX, so a bad number returns an error instead
  // of panicking in check_node_id.
  if (block.size() != bs || block_num >= SIZE_MAX - 1) return lib::Err(TeeError::BadParameters);
  HtreeNode* node = find_node(ht, block_num + 1);
  if (node == nullptr) return lib::Err(TeeError::CorruptObject);
  auto run = [&]() -> TeeResult<void> {
    const uint8_t vers = node->node.flags & HTREE_NODE_COMMITTED_BLOCK;
    lib::Slice<uint8_t> buf = TRY(block_buffer(ht, bs));
    TRY(ht.storage->rpc_read_init());
    // The storage is called directly rather than through rpc_read, so that a short block is
    // reported as CorruptObject and not as ShortBuffer.
    size_t len = TRY(ht.storage->rpc_read_final(TeeFsHtreeType::Block, block_num, vers, buf));
    if (len != bs) {
      KLOG_ERROR(TARGET, "tee_fs_htree_read_block: len: {:X} != block_size: {:X}", len, bs);
      return lib::Err(TeeError::CorruptObject);
    }
    // Decryption goes straight into the caller's slice, which authenc_crypt wipes again if the tag
    // does not match.
    auto r = authenc_crypt(false, ht, &node->node, lib::None, buf, block);
    if (r.is_err()) {
      KLOG(failure_level(r.unwrap_err()), TARGET, "authenc_decrypt_final: error: {:X}",
           to_u32(r.unwrap_err()));
      if (r.unwrap_err() == TeeError::NotSupported) return lib::Err(TeeError::CorruptObject);
    }
    return r;
  };
  auto r = run();
  if (r.is_err())
    KLOG(failure_level(r.unwrap_err()), TARGET, "tee_fs_htree_read_block error! Err({:X})",
         to_u32(r.unwrap_err()));
  return r;
}

TeeResult<void> tee_fs_htree_write_block(TeeFsHtree& ht, size_t block_num,
                                         lib::Slice<const uint8_t> block) {
  TRY(poisoned_check(ht));
  const size_t bs = ht.storage->block_size();
  // The limit is tighter than for reads because a write can create nodes, and max_node_id takes
  // their ids as uint32_t.
  if (block.size() != bs || block_num >= UINT32_MAX - 1) return lib::Err(TeeError::BadParameters);
  auto run = [&]() -> TeeResult<void> {
    TRY(ht.storage->rpc_write_init());
    HtreeNode* node = TRY(get_node(ht, true, block_num + 1));
    // The first write since a commit switches to the other version, so the committed data stays
    // readable from storage. Later writes before the next commit find block_updated set and
    // overwrite that same new version.
    if (!node->block_updated) node->node.flags ^= HTREE_NODE_COMMITTED_BLOCK;
    const uint8_t vers = node->node.flags & HTREE_NODE_COMMITTED_BLOCK;
    // The IV is renewed on every write, also when the same version is overwritten, because the key
    // stays the same.
    TRY(crypto_rng_read(lib::Slice<uint8_t>(node->node.iv)));
    lib::Slice<uint8_t> buf = TRY(block_buffer(ht, bs));
    auto enc = authenc_crypt(true, ht, &node->node, lib::None, block, buf);
    if (enc.is_err())
      return lib::Err(enc.unwrap_err() == TeeError::NotSupported ? TeeError::CorruptObject
                                                                 : TeeError::Generic);
    node->dirty = true;
    node->block_updated = true;
    ht.data.dirty = true;
    return rpc_write(ht, TeeFsHtreeType::Block, block_num, vers, buf);
  };
  auto r = run();
  if (r.is_err()) {
    // A failure can come after the version bit was flipped but before block_updated was set. A
    // second try would flip the bit back and overwrite the committed version, so further use is
    // barred.
    ht.poisoned = true;
    KLOG(failure_level(r.unwrap_err()), TARGET, "tee_fs_htree_write_block error! Err({})",
         to_u32(r.unwrap_err()));
  }
  return r;
}

TeeResult<void> tee_fs_htree_truncate(TeeFsHtree& ht, size_t block_num) {
  TRY(poisoned_check(ht));
  // Here block_num is the last block that is kept. With 7 nodes and block_num 4, nodes 7 and 6 go
  // and 1 to 5 remain; a tree that is already short enough is left unchanged.
  while (ht.data.imeta.max_node_id > block_num + 1) {
    const size_t m = ht.data.imeta.max_node_id;
    HtreeNode* node = find_closest_node(ht, m);
    if (node->id != m) LIB_PANIC("assertion failed: node.id == current_max_node_id");
    // Children of m would have the ids 2m and 2m + 1, so the highest id is always a leaf. Removing
    // from the top therefore never cuts off a subtree.
    if (node->left || node->right)
      LIB_PANIC(
          "assertion failed: node.get_child_by_index(0).is_none() && "
          "node.get_child_by_index(1).is_none()");
    if (node->parent == nullptr) LIB_PANIC("assertion failed: node.parent.is_some()");
    HtreeNode* parent = node->parent;
    // The parent's hash took in the removed child, so it must be hashed and written again at the
    // next commit.
    parent->dirty = true;
    parent->set_child(m & 1, lib::Box<HtreeNode>());
    ht.data.imeta.max_node_id--;
    ht.data.dirty = true;
  }
  return lib::Ok();
}

TeeResult<void> tee_fs_htree_sync_to_storage(TeeFsHtree& ht,
                                             lib::Option<lib::Slice<uint8_t>> hash) {
  TRY(poisoned_check(ht));
  auto r = sync_to_storage(ht, hash);
  // The walk may have flipped flags and cleared dirty marks before the error, so running it again
  // would skip nodes that never reached storage.
  if (r.is_err()) ht.poisoned = true;
  return r;
}

TeeResult<void> tee_fs_htree_prepare_commit(TeeFsHtree& ht, TeeFsHtreeCommit& c,
                                            lib::Option<lib::Slice<uint8_t>> hash) {
  // This comes before the check for a poisoned tree, so that a caller who passes c on after any
  // error here writes no head.
  c.needed = false;
  TRY(poisoned_check(ht));
  auto r = prepare_commit(ht, c, hash);
  if (r.is_err()) ht.poisoned = true;
  return r;
}

// This step works without the tree, and a commit whose needed flag is false returns Ok without
// touching the storage.
TeeResult<void> tee_fs_htree_finish_commit(TeeFsHtreeStorageOps& storage,
                                           const TeeFsHtreeCommit& c) {
  return finish_commit(storage, c);
}

}  // namespace tee_kernel::fs_htree
