// Self-tests of the secure storage's file access layer (custom mode: they need a process and
// its storage descriptor table), bit strings, file keys and hash tree, a tree file left on
// the root disk for the host's reader (tests/qemu/73-tee-storage-file.sh), and the tree's
// benchmark (printed).
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "lib/vec.h"
#include "mbedtls/sha256.h"
#include "tee_kernel/bitstring.h"
#include "tee_kernel/file_ops.h"
#include "tee_kernel/fs_htree.h"
#include "tee_kernel/tee_fs_key_manager.h"
#include "unittest/unittest.h"

namespace {

using namespace tee_kernel;
using namespace tee_kernel::fs_htree;
using tee_kernel::file_ops::FileVariant;
using tee_kernel::file_ops::tee_get_file_size;
using unittest::TestResult;

// Stops at the first differing byte, so the time depends on the data; with n of 0 the ranges count
// as equal.
bool same(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}
// Checks that n bytes hold v; the read buffers start at zero, so a read that stored nothing fails
// against 0xAA or 0xBB.
bool all(const uint8_t* p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != v) return false;
  return true;
}
// Lower-case hexadecimal of up to 64 bytes.
struct HexText {
  // 64 bytes give 128 digits, and the last place is for the terminating zero.
  char s[129];
};
// Writes two digits for each byte, high half first: 0x4f becomes "4f". Input past 64 bytes is cut
// off. The text is returned by value, so in `hex_text(...).s` it lives only until the end of the
// full expression, which is long enough for a log call.
HexText hex_text(const uint8_t* p, size_t n) {
  static constexpr char D[] = "0123456789abcdef";
  // The zero fill also ends the string, whatever the length of the input.
  HexText t{};
  for (size_t i = 0; i < n && i < 64; i++) {
    t.s[2 * i] = D[p[i] >> 4];
    t.s[2 * i + 1] = D[p[i] & 15];
  }
  return t;
}
// Flattens a result to a number, 0 for success and the error code otherwise, so that UT_ASSERT_EQ
// can compare it with an expected code and an unexpected success shows as 0.
uint32_t st(const TeeResult<void>& r) { return r.is_ok() ? 0 : to_u32(r.unwrap_err()); }
uint32_t st(const TeeResult<size_t>& r) { return r.is_ok() ? 0 : to_u32(r.unwrap_err()); }

// The text form of this value is written out by hand in the line that
// test_tee_fs_htree_file_on_disk prints, so the two must change together.
const TEE_UUID TEST_UUID{0x00000001, 0x0002, 0x0003, {4, 4, 4, 4, 4, 4, 4, 4}};

// Whether the storage key can be derived (the image was given a sealing key); the tests
// that wrap file keys are ignored without one.
bool key_available() {
  // Tries to wrap a block of 16 zero bytes; the output is thrown away and only success or failure
  // counts. A failure for another reason also makes the dependent tests report Ignored.
  uint8_t in[16] = {}, out[16];
  return tee_fs_fek_crypt(TEST_UUID, TEE_MODE_ENCRYPT, lib::Slice<const uint8_t>(in), 16,
                          lib::Slice<uint8_t>(out))
      .is_ok();
}

// ---- file access layer ----

#define UNITTEST_MODULE "tee_kernel::tee::common::file_ops::tests_file_ops"

// Takes one file through the whole layer: eight 0xAA bytes are written, the second half is
// overwritten with 0xBB by offset, and the cut to 4 bytes leaves only the first half. Each step
// relies on the contents left by the one before.
UNITTEST_CUSTOM(test_file_ops_read) {
  auto f = FileVariant::open("/tmp/test.txt", 0x42, 0644);
  UT_ASSERT(f.is_ok());
  const uint8_t aa[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  const uint8_t bb[4] = {0xBB, 0xBB, 0xBB, 0xBB};
  auto w = f->write(lib::Slice<const uint8_t>(aa));
  UT_ASSERT(w.is_ok() && *w == 8);  // "Failed to write file"
  // The write left the position at 8, the end of the file, so a read without this seek would find
  // no data.
  auto s = f->seek(kio::SeekFrom::Start(0));
  UT_ASSERT(s.is_ok() && *s == 0);  // "Failed to seek"
  uint8_t buf[8] = {};
  auto r = f->read(lib::Slice<uint8_t>(buf));
  UT_ASSERT(r.is_ok() && *r == 8 && all(buf, 8, 0xAA));  // "Failed to read file"
  uint8_t four[4] = {};
  auto p = f->pread(lib::Slice<uint8_t>(four), 4);
  UT_ASSERT(p.is_ok() && *p == 4 && all(four, 4, 0xAA));  // "Failed to pread file"
  // The offset is given in the call, so no seek is needed; the file now holds four 0xAA and then
  // four 0xBB.
  auto pw = f->pwrite(lib::Slice<const uint8_t>(bb), 4);
  UT_ASSERT(pw.is_ok() && *pw == 4);  // "Failed to pwrite file"
  p = f->pread(lib::Slice<uint8_t>(four), 4);
  UT_ASSERT(p.is_ok() && *p == 4 && all(four, 4, 0xBB));
  UT_ASSERT(f->ftruncate(4).is_ok());  // "Failed to truncate file"
  // The size is looked up by path while the descriptor is still open, so the truncation must be
  // visible without a close.
  auto size = tee_get_file_size("/tmp/test.txt");
  UT_ASSERT(size.is_ok() && *size == 4);  // "Failed to get file size"
  UT_ASSERT(f->close().is_ok());
  UT_ASSERT(FileVariant::remove_file("/tmp/test.txt").is_ok());
  return TestResult::Ok;
}

// The path must not exist at the start: the first check fails if an earlier run left the file
// behind.
UNITTEST_CUSTOM(test_file_ops_exists) {
  const char* path = "/tmp/test.txt.not_exists";
  UT_ASSERT(!FileVariant::exists(path));
  auto f = FileVariant::open(path, 0x42, 0644);
  UT_ASSERT(f.is_ok());
  UT_ASSERT(FileVariant::exists(path));
  // The name is removed while the descriptor is open: it must be gone at once, and the close that
  // follows must still succeed.
  UT_ASSERT(FileVariant::remove_file(path).is_ok());
  UT_ASSERT(!FileVariant::exists(path));
  UT_ASSERT(f->close().is_ok());
  return TestResult::Ok;
}

UNITTEST_CUSTOM(test_file_ops_create_dir) {
  const char* path = "/tmp/test_create_dir";
  UT_ASSERT(FileVariant::create_dir(path).is_ok());
  UT_ASSERT(FileVariant::exists(path));
  // Creating a directory that is already there counts as success, unlike a file or a link in that
  // place, which test_file_ops_descriptors_and_refusals expects to be refused.
  UT_ASSERT(FileVariant::create_dir(path).is_ok());
  UT_ASSERT(FileVariant::remove_dir(path).is_ok());
  UT_ASSERT(!FileVariant::exists(path));
  return TestResult::Ok;
}

// Numbers, bad numbers and paths, and what the layer refuses: a directory, a final link, a
// file where a directory is asked for.
UNITTEST_CUSTOM(test_file_ops_descriptors_and_refusals) {
  // The numbers below hold only if the process starts with an empty descriptor table: the two
  // files get 0 and 1, and a number that was closed is given out again.
  auto a = FileVariant::open("/tmp/tee_fd_a", 0x42, 0600);
  auto b = FileVariant::open("/tmp/tee_fd_b", 0x42, 0600);
  UT_ASSERT(a.is_ok() && b.is_ok());
  UT_ASSERT_EQ(a->fd, intptr_t(0));
  UT_ASSERT_EQ(b->fd, intptr_t(1));
  UT_ASSERT(a->close().is_ok());
  // Closing a second time reports ItemNotFound. This has to be checked before c is opened, because
  // c takes number 0 again.
  UT_ASSERT_EQ(to_u32(a->close().unwrap_err()), to_u32(TeeError::ItemNotFound));
  auto c = FileVariant::open("/tmp/tee_fd_a", 0x2, 0600);
  UT_ASSERT(c.is_ok() && c->fd == 0);
  // The mode is the one asked for: the process's umask (0022) does not apply.
  auto meta = file_ops::resolve_at(file_ops::AT_FDCWD, lib::StrView("/tmp/tee_fd_b"), 0);
  UT_ASSERT(meta.is_ok());
  UT_ASSERT_EQ(uint32_t(meta->stat()->mode.bits), 0600u);
  uint8_t x[4] = {};
  // A negative number and one that was not handed out: at this point only 0 and 1 are open. Reads,
  // writes and truncation report Generic here, not the ItemNotFound of a second close.
  for (intptr_t bad : {intptr_t(-1), intptr_t(7)}) {
    FileVariant v(bad);
    UT_ASSERT_EQ(st(v.pread(lib::Slice<uint8_t>(x), 0)), to_u32(TeeError::Generic));
    UT_ASSERT_EQ(st(v.pwrite(lib::Slice<const uint8_t>(x), 0)), to_u32(TeeError::Generic));
    UT_ASSERT_EQ(st(v.ftruncate(0)), to_u32(TeeError::Generic));
  }
  // Number 1 still has the same file open in another mode, so the refusal to truncate depends on
  // how this descriptor was opened, not on the file.
  auto ro = FileVariant::open("/tmp/tee_fd_b", 0x0, 0);
  UT_ASSERT(ro.is_ok());
  UT_ASSERT_EQ(st(ro->ftruncate(0)), to_u32(TeeError::Generic));
  UT_ASSERT(ro->close().is_ok());
  // open and resolve_at report kernel errors (KError), while the other calls checked here report
  // TeeError values, hence the two styles of comparison.
  UT_ASSERT(FileVariant::open("/tmp", 0, 0).unwrap_err() ==
            kerrno::KError(kerrno::KErrorKind::InvalidInput));
  UT_ASSERT_EQ(st(FileVariant::remove_file("/tmp/tee_missing")), to_u32(TeeError::ItemNotFound));
  // A directory descriptor other than AT_FDCWD is refused even though the path is absolute and
  // would not need it.
  UT_ASSERT(file_ops::resolve_at(3, lib::StrView("/tmp"), 0).unwrap_err() ==
            kerrno::KError(kerrno::KErrorKind::InvalidInput));
  // With flags of 0, an empty path and an absent path both end as NotFound; neither stands for the
  // current directory.
  UT_ASSERT(file_ops::resolve_at(file_ops::AT_FDCWD, lib::StrView(""), 0).unwrap_err() ==
            kerrno::KError(kerrno::KErrorKind::NotFound));
  UT_ASSERT(file_ops::resolve_at(file_ops::AT_FDCWD, lib::None, 0).unwrap_err() ==
            kerrno::KError(kerrno::KErrorKind::NotFound));
  // A storage file is never reached through a final link; a file stands where a directory
  // is wanted: refused.
  auto ctx = kfs::ROOT_FS_CONTEXT.get();
  UT_ASSERT(ctx.is_some());
  // The link is made through the root file system context and points to an existing regular file,
  // so the refusals that follow are due to the link and not to a missing target.
  UT_ASSERT(ctx->operations().symlink("/tmp/tee_fd_b", "/tmp/tee_fd_link").is_ok());
  UT_ASSERT(FileVariant::open("/tmp/tee_fd_link", 0x2, 0).is_err());
  UT_ASSERT(FileVariant::exists("/tmp/tee_fd_link"));
  UT_ASSERT_EQ(st(FileVariant::create_dir("/tmp/tee_fd_link")), to_u32(TeeError::Generic));
  UT_ASSERT_EQ(st(FileVariant::create_dir("/tmp/tee_fd_b")), to_u32(TeeError::Generic));
  UT_ASSERT(b->close().is_ok() && c->close().is_ok());
  // The order matters: the link's target is removed before the link, so the last removal succeeds
  // only if remove_file takes away the link itself and does not follow it.
  for (const char* p : {"/tmp/tee_fd_a", "/tmp/tee_fd_b", "/tmp/tee_fd_link"})
    UT_ASSERT(FileVariant::remove_file(p).is_ok());
  return TestResult::Ok;
}

// ---- bit strings ----

#undef UNITTEST_MODULE
// Each group of tests gives this macro its own module path, which the log calls use as their tag.
// The #undef before it is needed because a macro may not be redefined with different text.
#define UNITTEST_MODULE "tee_kernel::tee::bitstring::tests_bitstring"

// Runs bit_ffc on a two-byte string and returns the position of the first clear bit among the
// first n bits, or -1 if there is none. Being constexpr, it lets the cases below be checked while
// compiling, so a wrong result stops the build.
constexpr intptr_t ffc(uint8_t b0, uint8_t b1, size_t n) {
  uint8_t s[2] = {b0, b1};
  intptr_t v = 0;
  bitstring::bit_ffc(lib::Slice<const uint8_t>(s), n, &v);
  return v;
}

UNITTEST(test_bit_ffc) {
  // Bits count from the lowest bit of each byte: 0xFF fills bits 0 to 7 and 0x07 fills 8 to 10, so
  // the first clear one is 11.
  static_assert(ffc(0xFF, 0x07, 16) == 11);
  // The same bytes, but n of 11 covers bits 0 to 10 only, and they are all set.
  static_assert(ffc(0xFF, 0x07, 11) == -1);
  static_assert(ffc(0x00, 0x00, 16) == 0);
  // With no bits to look at there is no clear one, even though the bytes are zero.
  static_assert(ffc(0x00, 0x00, 0) == -1);
  static_assert(ffc(0xFF, 0xFF, 16) == -1);
  // Only the top bit of the first byte is clear; counting from the high end would give 0 instead
  // of 7.
  static_assert(ffc(0x7F, 0xFF, 16) == 7);
  return TestResult::Ok;
}

// ---- file keys ----

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::tee_fs_key_manager::tests_tee_fs_key_manager"

// The published examples of AES-128 (FIPS-197 C.1) and SM4 (GB/T 32907 A.1).
UNITTEST(test_crypto_cipher_encrypt) {
  // One known answer: a single block, its key and the expected ciphertext.
  struct V {
    uint32_t algo;
    uint8_t key[16], block[16], want[16];
  };
  // The SM4 example uses the same 16 bytes as key and block, so a mix-up of those two arguments
  // would show only in the AES row.
  static const V vs[] = {{TEE_ALG_AES_ECB_NOPAD,
                          {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
                           0x0c, 0x0d, 0x0e, 0x0f},
                          {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                           0xcc, 0xdd, 0xee, 0xff},
                          {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80,
                           0x70, 0xb4, 0xc5, 0x5a}},
                         {TEE_ALG_SM4_ECB_NOPAD,
                          {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                           0x76, 0x54, 0x32, 0x10},
                          {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                           0x76, 0x54, 0x32, 0x10},
                          {0x68, 0x1e, 0xdf, 0x34, 0xd2, 0x06, 0x96, 0x5e, 0x86, 0xb3, 0xe9, 0x4f,
                           0x53, 0x6e, 0x42, 0x46}}};
  for (const V& v : vs) {
    uint8_t out[16], back[16];
    KLOG_INFO(UNITTEST_MODULE, "block: {}", hex_text(v.block, 16).s);
    UT_ASSERT(crypto_cipher_ecb_nopad(v.algo, TEE_MODE_ENCRYPT, lib::Slice<const uint8_t>(v.key),
                                      lib::Slice<const uint8_t>(v.block), lib::Slice<uint8_t>(out))
                  .is_ok());
    KLOG_INFO(UNITTEST_MODULE, "ciphertext: {}", hex_text(out, 16).s);
    UT_ASSERT(same(out, v.want, 16));
    // Decrypts the output just made, which was already compared with the known answer, so a
    // failure here points to the decryption side.
    UT_ASSERT(crypto_cipher_ecb_nopad(v.algo, TEE_MODE_DECRYPT, lib::Slice<const uint8_t>(v.key),
                                      lib::Slice<const uint8_t>(out), lib::Slice<uint8_t>(back))
                  .is_ok());
    UT_ASSERT(same(back, v.block, 16));
  }
  return TestResult::Ok;
}

// ---- layout ----

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::tee_ree_fs::tests_tee_ree_fs"

// Whether both versions (0 and 1) of item idx lie at the given offsets with the given size. Items
// are stored twice, and a failed lookup of either version makes the answer false.
bool offs_are(TeeFsHtreeType t, size_t idx, size_t o0, size_t o1, size_t size) {
  auto a = get_offs_size(t, idx, 0), b = get_offs_size(t, idx, 1);
  return a.is_ok() && b.is_ok() && a->first == o0 && b->first == o1 && a->second == size &&
         b->second == size;
}

// The two head copies lie back to back, 68 bytes each, which is sizeof(TeeFsHtreeImage). There is
// just one head, so the index is ignored: 100 gives the same offset as 0.
UNITTEST(test_get_offs_size_head) {
  auto a = get_offs_size(TeeFsHtreeType::Head, 0, 0);
  auto b = get_offs_size(TeeFsHtreeType::Head, 0, 1);
  auto c = get_offs_size(TeeFsHtreeType::Head, 100, 0);
  UT_ASSERT(a.is_ok() && a->first == 0 && a->second == 68);
  UT_ASSERT(b.is_ok() && b->first == 68 && b->second == 68);
  UT_ASSERT(c.is_ok() && c->first == 0 && c->second == 68);
  return TestResult::Ok;
}

UNITTEST(test_get_offs_size_node) {
  // Node images start at 4096, after the block that holds the head. Two versions of 66 bytes take
  // 132 bytes per node, so version 1 is 66 bytes after version 0.
  UT_ASSERT(offs_are(TeeFsHtreeType::Node, 0, 4096, 4162, 66));
  // 4096 + 30 * 132 = 8056. This is the last node of the first node block: 31 nodes use 4092 of
  // its 4096 bytes.
  UT_ASSERT(offs_are(TeeFsHtreeType::Node, 30, 8056, 8122, 66));
  // Node 31 no longer fits, so it opens the next node block at 63 * 4096 = 258048, behind data
  // blocks that belong to the first 31 nodes.
  UT_ASSERT(offs_are(TeeFsHtreeType::Node, 31, 258048, 258114, 66));
  return TestResult::Ok;
}

UNITTEST(test_get_offs_size_block) {
  // Data begins in the third 4096-byte block, after the head block and the first node block, with
  // the two versions in neighbouring blocks.
  UT_ASSERT(offs_are(TeeFsHtreeType::Block, 0, 8192, 12288, BLOCK_SIZE));
  // The versions are not adjacent here: version 0 is in block 62, block 63 is the second node
  // block (258048), and so version 1 moves on to block 64 at 262144.
  UT_ASSERT(offs_are(TeeFsHtreeType::Block, 30, 253952, 262144, BLOCK_SIZE));
  UT_ASSERT(offs_are(TeeFsHtreeType::Block, 31, 266240, 270336, BLOCK_SIZE));
  return TestResult::Ok;
}

UNITTEST(test_get_offs_size_unsupported_type) {
  auto r = get_offs_size(TeeFsHtreeType::UnsupportedType, 0, 0);
  UT_ASSERT(r.is_err() && r.unwrap_err() == TeeError::Generic);
  return TestResult::Ok;
}

// ---- tree fixtures ----

TeeFsHtreeNodeImage zero_image() { return TeeFsHtreeNodeImage{}; }

// Nodes 1 to 4: 2 and 3 under the root, 4 left of 2.
void build_partial_tree(TeeFsHtree& t) {
  // Ids number the tree level by level, so the children of node n are 2n and 2n + 1. max_node_id
  // is set by hand to the largest id used, which tree_is compares.
  t.root.id = 1;
  t.root.set_left(HtreeNode::new_(2, zero_image()));
  t.root.set_right(HtreeNode::new_(3, zero_image()));
  t.root.left->set_left(HtreeNode::new_(4, zero_image()));
  t.data.imeta.max_node_id = 4;
}

// Nodes 1 to 6: 4 and 5 under 2, 6 left of 3.
void build_test_tree(TeeFsHtree& t) {
  // The smaller tree must be built first, as the new nodes hang under its nodes 2 and 3 and its
  // max_node_id of 4 is then raised to 6.
  build_partial_tree(t);
  t.root.left->set_right(HtreeNode::new_(5, zero_image()));
  t.root.right->set_left(HtreeNode::new_(6, zero_image()));
  t.data.imeta.max_node_id = 6;
}

// The ids level by level, left to right, and max_node_id.
bool tree_is(TeeFsHtree& t, std::initializer_list<size_t> ids, uint32_t max) {
  // Serves as a queue from which nothing is removed: i is the reading end and children are pushed
  // at the back, which yields the nodes level by level. Running out of memory also returns false
  // and so looks like a mismatch.
  lib::Vec<HtreeNode*> q;
  if (q.try_push(&t.root).is_err()) return false;
  size_t i = 0;
  auto want = ids.begin();
  for (; i < q.len(); i++, want++) {
    // Reaching the end of the ids here means that the tree has more nodes than expected.
    if (want == ids.end() || q[i]->id != *want) return false;
    for (size_t c = 0; c < 2; c++)
      if (HtreeNode* ch = q[i]->get_child_by_index(c))
        if (q.try_push(ch).is_err()) return false;
  }
  // Ids left over mean that the tree has too few nodes. Only ids are compared, so tests that
  // create nodes also check the child or parent pointers.
  return want == ids.end() && t.data.imeta.max_node_id == max;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::fs_htree::tests_get_node"

UNITTEST(test_get_node_not_exists_no_create) {
  TeeFsHtree t;
  t.root.id = 1;
  t.data.imeta.max_node_id = 1;
  // Without the create flag a missing node is an error, and the tree and max_node_id must stay as
  // they were.
  auto r = get_node(t, false, 5);
  UT_ASSERT(r.is_err() && r.unwrap_err() == TeeError::Generic);
  UT_ASSERT(tree_is(t, {1}, 1));
  return TestResult::Ok;
}

UNITTEST(test_get_node_root_exists_no_create) {
  TeeFsHtree t;
  t.root.id = 1;
  t.data.imeta.max_node_id = 1;
  auto r = get_node(t, false, 1);
  UT_ASSERT(r.is_ok() && *r == &t.root);
  UT_ASSERT(tree_is(t, {1}, 1));
  return TestResult::Ok;
}

UNITTEST(test_get_node_leaf_exists_no_create) {
  TeeFsHtree t;
  build_partial_tree(t);
  auto r = get_node(t, false, 4);
  UT_ASSERT(r.is_ok() && (*r)->id == 4);
  UT_ASSERT(tree_is(t, {1, 2, 3, 4}, 4));
  return TestResult::Ok;
}

UNITTEST(test_get_node_intermediate_exists_no_create) {
  TeeFsHtree t;
  build_partial_tree(t);
  auto r = get_node(t, false, 2);
  UT_ASSERT(r.is_ok() && (*r)->id == 2);
  UT_ASSERT(tree_is(t, {1, 2, 3, 4}, 4));
  return TestResult::Ok;
}

UNITTEST(test_get_node_exists_with_create_no_side_effects) {
  TeeFsHtree t;
  build_partial_tree(t);
  // Node 3 exists, so the create flag must add nothing and max_node_id stays 4.
  auto r = get_node(t, true, 3);
  UT_ASSERT(r.is_ok() && (*r)->id == 3);
  UT_ASSERT(tree_is(t, {1, 2, 3, 4}, 4));
  return TestResult::Ok;
}

UNITTEST(test_get_node_create_single_missing_left_child) {
  TeeFsHtree t;
  build_partial_tree(t);
  // Node 5 is 2 * 2 + 1, so it must become the right child of node 2, with its parent pointer set;
  // max_node_id rises from 4 to 5.
  auto r = get_node(t, true, 5);
  UT_ASSERT(r.is_ok() && (*r)->id == 5);
  UT_ASSERT(tree_is(t, {1, 2, 3, 4, 5}, 5));
  UT_ASSERT(t.root.left->right.get() == *r && (*r)->parent == t.root.left.get());
  return TestResult::Ok;
}

UNITTEST(test_get_node_create_single_missing_right_child) {
  TeeFsHtree t;
  build_partial_tree(t);
  // Asking for 6 also creates 5: the ids are filled up without gaps. Node 6 is 2 * 3, the left
  // child of 3.
  auto r = get_node(t, true, 6);
  UT_ASSERT(r.is_ok() && (*r)->id == 6);
  UT_ASSERT(tree_is(t, {1, 2, 3, 4, 5, 6}, 6));
  UT_ASSERT(t.root.right->left.get() == *r && (*r)->parent == t.root.right.get());
  return TestResult::Ok;
}

UNITTEST(test_get_node_create_deeper_node_and_max_id_update) {
  TeeFsHtree t;
  build_partial_tree(t);
  // Nodes 5, 6 and 7 are created on the way although they are not on the path 1, 2, 4, 8 to the
  // wanted node.
  auto r = get_node(t, true, 8);
  UT_ASSERT(r.is_ok() && (*r)->id == 8);
  UT_ASSERT(tree_is(t, {1, 2, 3, 4, 5, 6, 7, 8}, 8));
  UT_ASSERT(t.root.left->left->left.get() == *r);
  return TestResult::Ok;
}

UNITTEST(test_get_node_create_multiple_missing_nodes_linear_ids) {
  TeeFsHtree t;
  t.root.id = 1;
  t.data.imeta.max_node_id = 1;
  // Starts from the root alone, so nodes 2 and 3 must be made before 4 has a parent to hang under.
  auto r = get_node(t, true, 4);
  UT_ASSERT(r.is_ok() && (*r)->id == 4);
  UT_ASSERT(tree_is(t, {1, 2, 3, 4}, 4));
  UT_ASSERT(t.root.left->id == 2 && t.root.right->id == 3 && t.root.left->left.get() == *r);
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::fs_htree::tests_find_closest_node"

UNITTEST(test_find_closest_node_exact_match) {
  TeeFsHtree t;
  build_test_tree(t);
  for (size_t id = 1; id <= 6; id++) UT_ASSERT_EQ(find_closest_node(t, id)->id, id);
  UT_ASSERT(find_node(t, 1) == &t.root);
  // find_node gives null for an id that is not there, where find_closest_node gives the last node
  // reached on the way to it.
  UT_ASSERT(find_node(t, 100) == nullptr);
  return TestResult::Ok;
}

UNITTEST(test_find_closest_node_target_is_zero) {
  TeeFsHtree t;
  build_test_tree(t);
  UT_ASSERT(find_closest_node(t, 1) == &t.root);
  return TestResult::Ok;
}

UNITTEST(test_find_closest_node_non_existent_path_deep) {
  TeeFsHtree t;
  build_test_tree(t);
  // The binary digits after the leading 1 give the path, 0 for left and 1 for right. 10 is 1010:
  // left to 2, right to 5, then left to a node that is missing, so the answer is 5.
  UT_ASSERT_EQ(find_closest_node(t, 10)->id, size_t(5));
  // 15 is 1111: right to 3, then right again to 7, which is missing.
  UT_ASSERT_EQ(find_closest_node(t, 15)->id, size_t(3));
  return TestResult::Ok;
}

UNITTEST(test_find_closest_node_non_existent_path_left) {
  TeeFsHtree t;
  build_test_tree(t);
  UT_ASSERT_EQ(find_closest_node(t, 7)->id, size_t(3));
  // 9 is 1001: left to 2, left to 4, and 4 has no right child. For 16 the walk also ends at 4, as
  // node 8 is missing.
  UT_ASSERT_EQ(find_closest_node(t, 9)->id, size_t(4));
  UT_ASSERT_EQ(find_closest_node(t, 16)->id, size_t(4));
  return TestResult::Ok;
}

UNITTEST(test_find_closest_node_empty_tree_or_only_root) {
  TeeFsHtree t;
  t.root.id = 1;
  // Ids 2 and 3 have no node, so their walk ends where it begins, at the root.
  for (size_t id = 1; id <= 3; id++) UT_ASSERT(find_closest_node(t, id) == &t.root);
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::fs_htree::tests_node_id_to_level"

UNITTEST(test_node_id_to_level_basic) {
  // The level is the number of binary digits of the id, and the root is on level 1: 7 is 111,
  // level 3, and 8 is 1000, level 4. The pairs sit on both sides of the steps between levels.
  const size_t want[][2] = {{1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {15, 4}, {16, 5}};
  for (auto& w : want) UT_ASSERT_EQ(node_id_to_level(w[0]), w[1]);
  return TestResult::Ok;
}

UNITTEST(test_node_id_to_level_high_values) {
  // 1023 is ten binary ones, the last id on level 10; 1024 needs an eleventh digit.
  UT_ASSERT_EQ(node_id_to_level(1023), size_t(10));
  UT_ASSERT_EQ(node_id_to_level(1024), size_t(11));
  UT_ASSERT_EQ(node_id_to_level(size_t(1) << 30), size_t(31));
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::fs_htree::tests_htree_basic"

// SHA-256 of 42 and of 106 zero bytes.
constexpr uint8_t SHA256_ZERO42[32] = {
    0x09, 0x4c, 0x49, 0x31, 0xfd, 0xb2, 0xf2, 0xaf, 0x41, 0x7c, 0x9e, 0x03, 0x22, 0xa9, 0x71, 0x60,
    0x06, 0xe8, 0x21, 0x1f, 0xe9, 0x01, 0x7f, 0x67, 0x1a, 0xc6, 0xe3, 0x25, 0x13, 0x00, 0xac, 0xca};
constexpr uint8_t SHA256_ZERO106[32] = {
    0x34, 0xdb, 0xd6, 0xbf, 0x55, 0xd0, 0xd0, 0x75, 0xd6, 0x66, 0x18, 0x1d, 0x92, 0x78, 0xb8, 0x38,
    0x74, 0x82, 0xa8, 0xb5, 0x80, 0x4e, 0x44, 0xe1, 0xdd, 0xaa, 0xfe, 0x68, 0x76, 0xda, 0xdc, 0x15};

UNITTEST(test_calc_node_hash) {
  auto n = HtreeNode::new_(1, zero_image());
  const TeeFsHtreeMeta meta{0};
  uint8_t d[32];
  // The 42 bytes are the 34 hashed bytes of the node image (iv, tag and flags) plus 8 bytes of
  // metadata. All of them are zero here, so the result is a plain known digest.
  UT_ASSERT(calc_node_hash_with_type(TEE_ALG_SHA256, *n, meta, lib::Slice<uint8_t>(d)).is_ok());
  UT_ASSERT(same(d, SHA256_ZERO42, 32));
  KLOG_INFO(UNITTEST_MODULE, "hash: {}", hex_text(d, 32).s);
  auto bad = calc_node_hash_with_type(TEE_ALG_SHA384, *n, meta, lib::Slice<uint8_t>(d));
  UT_ASSERT(bad.is_err() && bad.unwrap_err() == TeeError::NotImplemented);
  return TestResult::Ok;
}

UNITTEST(test_init_root_node_sets_fields_and_hash) {
  TeeFsHtree t;
  // The hash is that of a zero image with zero metadata, so it equals the one from
  // test_calc_node_hash. The dirty mark shows that the root still has to be written.
  UT_ASSERT(init_root_node(t).is_ok());
  UT_ASSERT(t.root.id == 1 && t.root.dirty);
  UT_ASSERT(same(t.root.node.hash, SHA256_ZERO42, 32));
  return TestResult::Ok;
}

UNITTEST(test_construct_tree_with_children) {
  // Each child adds its 32-byte hash to the input: 42 + 2 * 32 = 106 bytes. The children's hashes
  // were not computed and are still zero, which keeps the whole input zero.
  auto p = HtreeNode::new_(0, zero_image());
  p->set_left(HtreeNode::new_(1, zero_image()));
  p->set_right(HtreeNode::new_(2, zero_image()));
  uint8_t d[32];
  UT_ASSERT(calc_node_hash_with_type(TEE_ALG_SHA256, *p, TeeFsHtreeMeta{0}, lib::Slice<uint8_t>(d))
                .is_ok());
  UT_ASSERT(same(d, SHA256_ZERO106, 32));
  return TestResult::Ok;
}

UNITTEST(test_htree_structure_and_access) {
  TeeFsHtree t;
  t.root.id = 1;
  t.root.set_left(HtreeNode::new_(2, zero_image()));
  t.root.set_right(HtreeNode::new_(3, zero_image()));
  UT_ASSERT(t.root.left && t.root.left->id == 2 && t.root.left->parent == &t.root);
  UT_ASSERT(t.root.right && t.root.right->id == 3 && t.root.right->parent == &t.root);
  return TestResult::Ok;
}

UNITTEST(test_verify_node_after_calc) {
  TeeFsHtree t;
  auto n = HtreeNode::new_(1, zero_image());
  // calc_node stores the hash in the node, and verify_node computes it again and compares, so both
  // must see the same metadata.
  UT_ASSERT(calc_node(*n, t.data).is_ok());
  UT_ASSERT(verify_node(*n, t.data).is_ok());
  return TestResult::Ok;
}

UNITTEST(test_verify_node_without_calc) {
  TeeFsHtree t;
  auto n = HtreeNode::new_(1, zero_image());
  // The stored hash is still zero and cannot match the computed one, which is reported as
  // CorruptObject.
  auto r = verify_node(*n, t.data);
  UT_ASSERT(r.is_err() && r.unwrap_err() == TeeError::CorruptObject);
  return TestResult::Ok;
}

UNITTEST(test_verify_node_with_parent_after_calc) {
  TeeFsHtree t;
  t.data.imeta.meta.length = 77;
  auto root = HtreeNode::new_(1, zero_image());
  root->set_left(HtreeNode::new_(2, zero_image()));
  HtreeNode& two = *root->left;
  UT_ASSERT(calc_node(two, t.data).is_ok());
  UT_ASSERT(verify_node(two, t.data).is_ok());
  // The child's hash leaves the length out: changing it changes nothing for node 2.
  t.data.imeta.meta.length = 78;
  UT_ASSERT(verify_node(two, t.data).is_ok());
  return TestResult::Ok;
}

UNITTEST(test_calc_and_verify_tree) {
  TeeFsHtree t;
  t.root.id = 1;
  t.root.set_left(HtreeNode::new_(2, zero_image()));
  t.root.set_right(HtreeNode::new_(3, zero_image()));
  t.root.left->set_left(HtreeNode::new_(4, zero_image()));
  t.root.left->set_right(HtreeNode::new_(5, zero_image()));
  // A parent's hash covers the hashes of its children, so children have to be computed before
  // their parents; verify_tree fails if any stored hash is out of step.
  UT_ASSERT(calc_tree(t).is_ok());
  UT_ASSERT(verify_tree(t).is_ok());
  print_tree_hash(t);
  KLOG_INFO(UNITTEST_MODULE, "Verify tree completed.");
  // A changed leaf breaks the chain up to the root.
  t.root.left->right->node.flags = 1;
  // flags lies at offset 64, inside the hashed range from 32 to 66, so node 5 no longer matches
  // its stored hash.
  UT_ASSERT(verify_tree(t).is_err());
  return TestResult::Ok;
}

// Fills in only the values that belong to the head; no nodes are built, and the max_node_id of 5
// is just a number to be found again after sealing.
void test_root_tree(TeeFsHtree& t) {
  t.data.uuid = TEST_UUID;
  t.data.imeta.meta.length = 100;
  t.data.imeta.max_node_id = 5;
}

UNITTEST(test_update_verify_root) {
  if (!key_available()) return TestResult::Ignored;
  TeeFsHtree t;
  test_root_tree(t);
  // Puts the wrapped form of the file key into the head before update_root, so that fek and
  // enc_fek belong together when verify_root checks the head.
  UT_ASSERT(tee_fs_fek_crypt(t.data.uuid, TEE_MODE_ENCRYPT, lib::Slice<const uint8_t>(t.data.fek),
                             16, lib::Slice<uint8_t>(t.data.head.enc_fek))
                .is_ok());
  UT_ASSERT(update_root(t).is_ok());
  UT_ASSERT_EQ(t.data.head.counter, 1u);
  UT_ASSERT(verify_root(t).is_ok());
  // verify_root must leave the same metadata that was sealed by update_root.
  UT_ASSERT(t.data.imeta.meta.length == 100 && t.data.imeta.max_node_id == 5);
  return TestResult::Ok;
}

UNITTEST(test_update_root_multiple_times) {
  if (!key_available()) return TestResult::Ignored;
  TeeFsHtree t;
  test_root_tree(t);
  UT_ASSERT(tee_fs_fek_crypt(t.data.uuid, TEE_MODE_ENCRYPT, lib::Slice<const uint8_t>(t.data.fek),
                             16, lib::Slice<uint8_t>(t.data.head.enc_fek))
                .is_ok());
  // Each update raises the counter by one, starting from 0; only the head from the last round is
  // verified afterwards.
  for (uint32_t i = 1; i <= 3; i++) {
    UT_ASSERT(update_root(t).is_ok());
    UT_ASSERT_EQ(t.data.head.counter, i);
  }
  UT_ASSERT(verify_root(t).is_ok());
  return TestResult::Ok;
}

UNITTEST(test_verify_root_without_update) {
  TeeFsHtree t;
  test_root_tree(t);
  // The head was not sealed, so verification must fail with or without a storage key. That is why
  // this test has no key_available check and accepts any error.
  UT_ASSERT(verify_root(t).is_err());
  return TestResult::Ok;
}

// These offsets are the storage format, and a change to them would make existing files unreadable.
// The sizes 66 and 68 are also the ones the layout tests expect from get_offs_size.
UNITTEST(test_field_offsets_and_relevant_slice) {
  static_assert(offsetof(TeeFsHtreeNodeImage, hash) == 0);
  static_assert(offsetof(TeeFsHtreeNodeImage, iv) == 32);
  static_assert(offsetof(TeeFsHtreeNodeImage, tag) == 48);
  static_assert(offsetof(TeeFsHtreeNodeImage, flags) == 64);
  // The hashed range starts after the hash field, since a hash cannot cover itself, and runs to
  // the end of flags: 32 + 34 = 66.
  static_assert(NODE_HASHED_OFFSET == 32 && NODE_HASHED_OFFSET + NODE_HASHED_LEN == 66);
  static_assert(offsetof(TeeFsHtreeImage, counter) == 64 && sizeof(TeeFsHtreeImage) == 68);
  return TestResult::Ok;
}

UNITTEST(test_iv_offset_matches_hash_size) {
  static_assert(offsetof(TeeFsHtreeNodeImage, iv) == TEE_FS_HTREE_HASH_SIZE);
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::fs_htree::tests_authenc_funcs"

UNITTEST(test_authenc_functions) {
  TeeFsHtree t;
  TeeFsHtreeNodeImage ni{};
  const char text[] = "Hello, TEE World!.";
  // Leaves out the terminating zero: 18 bytes, which fit the 32-byte buffers. The ciphertext has
  // the same length as the text.
  const size_t n = sizeof(text) - 1;
  uint8_t ct[32], back[32];
  auto pt = lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(text), n);
  if (authenc_crypt(true, t, &ni, lib::None, pt, lib::Slice<uint8_t>(ct, n)).is_err()) {
    KLOG_ERROR(UNITTEST_MODULE, "Encryption failed");
    return TestResult::Failed;
  }
  UT_ASSERT(!same(ct, pt.data(), n));
  // Needs the same node image as the encryption, because the tag made there is kept in ni and is
  // checked here.
  if (authenc_crypt(false, t, &ni, lib::None, lib::Slice<const uint8_t>(ct, n),
                    lib::Slice<uint8_t>(back, n))
          .is_err()) {
    KLOG_ERROR(UNITTEST_MODULE, "Decryption failed");
    return TestResult::Failed;
  }
  UT_ASSERT(same(back, pt.data(), n));
  KLOG_INFO(UNITTEST_MODULE, "Original: {}", lib::StrView(text, n));
  KLOG_INFO(UNITTEST_MODULE, "Decrypted: {}", lib::StrView(reinterpret_cast<const char*>(back), n));
  KLOG_INFO(UNITTEST_MODULE, "Encryption/Decryption test passed!");
  return TestResult::Ok;
}

UNITTEST(test_authenc_wrong_tag) {
  TeeFsHtree t;
  TeeFsHtreeNodeImage ni{};
  const uint8_t pt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t ct[8], back[8];
  UT_ASSERT(
      authenc_crypt(true, t, &ni, lib::None, lib::Slice<const uint8_t>(pt), lib::Slice<uint8_t>(ct))
          .is_ok());
  // One changed bit in the tag is enough: the decryption must fail with MacInvalid, though key and
  // ciphertext are unchanged.
  ni.tag[3] ^= 1;
  auto r = authenc_crypt(false, t, &ni, lib::None, lib::Slice<const uint8_t>(ct),
                         lib::Slice<uint8_t>(back));
  UT_ASSERT(r.is_err() && r.unwrap_err() == TeeError::MacInvalid);
  return TestResult::Ok;
}

UNITTEST(test_authenc_empty_data) {
  TeeFsHtree t;
  TeeFsHtreeNodeImage ni{};
  // With no data there is still a tag to make and to check, so the second call must get the ni
  // left by the first.
  UT_ASSERT(authenc_crypt(true, t, &ni, lib::None, {}, {}).is_ok());
  UT_ASSERT(authenc_crypt(false, t, &ni, lib::None, {}, {}).is_ok());
  return TestResult::Ok;
}

UNITTEST(test_authenc_roundtrip_no_node_image) {
  TeeFsHtree t;
  const char text[] = "roundtrip-no-node-image";
  const size_t n = sizeof(text) - 1;
  uint8_t ct[32], back[32];
  auto pt = lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(text), n);
  // Set before the encryption, as the tag is bound to this value. With no node image given, the
  // data is protected under the head instead.
  t.data.head.counter = 7;
  UT_ASSERT(authenc_crypt(true, t, nullptr, lib::None, pt, lib::Slice<uint8_t>(ct, n)).is_ok());
  UT_ASSERT(!same(ct, pt.data(), n));
  UT_ASSERT(authenc_crypt(false, t, nullptr, lib::None, lib::Slice<const uint8_t>(ct, n),
                          lib::Slice<uint8_t>(back, n))
                .is_ok());
  UT_ASSERT(same(back, pt.data(), n));
  // The counter is part of the head's additional data.
  t.data.head.counter = 8;
  UT_ASSERT(authenc_crypt(false, t, nullptr, lib::None, lib::Slice<const uint8_t>(ct, n),
                          lib::Slice<uint8_t>(back, n))
                .is_err());
  return TestResult::Ok;
}

// ---- trees in kernel files ----

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::fs_htree::tests_fs_htree"

// Opens or creates a tree on the file behind a descriptor. The storage object takes over the file
// and the tree takes over the storage, so the result does not depend on fv staying open. hash is
// null or points to 32 writable bytes; tests pass the same buffer again when they reopen the tree.
TeeResult<lib::Box<TeeFsHtree>> tree_in(const FileVariant& fv, bool create, uint8_t* hash,
                                        lib::Option<const TEE_UUID&> uuid) {
  auto file = TRY(fv.file());
  auto storage = lib::Box<file_ops::TeeFsFileStorage>::try_make(std::move(file));
  if (storage.is_err()) return lib::Err(TeeError::OutOfMemory);
  // Stays empty for a null hash, which tells the open call that there is no root hash buffer.
  lib::Option<lib::Slice<uint8_t>> h;
  if (hash != nullptr) h = lib::Slice<uint8_t>(hash, 32);
  return tee_fs_htree_open(lib::Box<TeeFsHtreeStorageOps>(std::move(*storage)), create, h, uuid);
}

UNITTEST_CUSTOM(test_tee_fs_htree_open) {
  if (kfs::ROOT_FS_CONTEXT.get().is_none() || !key_available()) return TestResult::Ignored;
  // The name is relative while the later calls use "/test_fs_htree_open.bin", so the test relies
  // on the root being the current directory.
  auto fv = FileVariant::open("test_fs_htree_open.bin", 0x101042, 0644);
  UT_ASSERT(fv.is_ok());
  KLOG_INFO(UNITTEST_MODULE, "fd_back: {}", fv->fd);
  uint8_t hash[32] = {};
  TEE_UUID first{};
  {
    auto t = tree_in(*fv, true, hash, TEST_UUID);
    UT_ASSERT(t.is_ok());
    // Creating the tree already writes it out, so nothing may be left to store before the first
    // block is written.
    UT_ASSERT(!(*t)->data.dirty);
    first = (*t)->data.uuid;
  }
  auto size = tee_get_file_size("/test_fs_htree_open.bin");
  // Node 1 has its second image at 4162, and 4162 + 66 = 4228. No data block exists yet; the first
  // would start at 8192.
  UT_ASSERT(size.is_ok() && *size == 4228);
  auto t = tree_in(*fv, false, hash, TEST_UUID);
  UT_ASSERT(t.is_ok());
  UT_ASSERT(!(*t)->data.dirty);
  UT_ASSERT((*t)->data.uuid == first);
  // The tree keeps the file: it works on after the number is closed.
  UT_ASSERT(fv->close().is_ok());
  uint8_t block[BLOCK_SIZE] = {7};
  UT_ASSERT(tee_fs_htree_write_block(**t, 0, lib::Slice<const uint8_t>(block)).is_ok());
  UT_ASSERT(tee_fs_htree_sync_to_storage(**t, lib::Slice<uint8_t>(hash)).is_ok());
  // The name is removed while the tree is still alive and holding the file.
  UT_ASSERT(FileVariant::remove_file("/test_fs_htree_open.bin").is_ok());
  return TestResult::Ok;
}

// A tree of three blocks left at /tee_selftest_htree.bin for tests/qemu/73-tee-storage-file.sh,
// which reads it with tools/tee-storage-read and compares with the line printed here.
UNITTEST_CUSTOM(test_tee_fs_htree_file_on_disk) {
  if (kfs::ROOT_FS_CONTEXT.get().is_none() || !key_available()) return TestResult::Ignored;
  const char* path = "/tee_selftest_htree.bin";
  auto fv = FileVariant::open(path, 0x101042 | 0x200, 0644);
  UT_ASSERT(fv.is_ok());
  uint8_t hash[32] = {};
  auto t = tree_in(*fv, true, hash, TEST_UUID);
  UT_ASSERT(fv->close().is_ok());
  UT_ASSERT(t.is_ok());
  // Not a multiple of the block size, so the reader must stop inside the last block: 3 * 4096 -
  // 100 = 12188 bytes.
  constexpr size_t LENGTH = 3 * BLOCK_SIZE - 100;
  static uint8_t block[BLOCK_SIZE];
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  UT_ASSERT(mbedtls_sha256_starts_ret(&sha, 0) == 0);
  for (size_t b = 0; b < 3; b++) {
    // The b term makes the blocks differ. i * 13 alone would repeat after 256 bytes, and i >> 8
    // shifts each such stretch by one: for b = 1 and i = 256 the sum is 3418, stored as 90.
    for (size_t i = 0; i < BLOCK_SIZE; i++) block[i] = uint8_t(b * 89 + i * 13 + (i >> 8));
    UT_ASSERT(tee_fs_htree_write_block(**t, b, lib::Slice<const uint8_t>(block)).is_ok());
    // The last block is written whole, but the digest covers only the bytes within the length:
    // 4096 - 100 = 3996 of them.
    const size_t used = b < 2 ? BLOCK_SIZE : LENGTH - 2 * BLOCK_SIZE;
    UT_ASSERT(mbedtls_sha256_update_ret(&sha, block, used) == 0);
  }
  uint8_t digest[32];
  UT_ASSERT(mbedtls_sha256_finish_ret(&sha, digest) == 0);
  mbedtls_sha256_free(&sha);
  (*t)->data.imeta.meta.length = LENGTH;
  // Comes after the length is set, so that the stored metadata carries it, and fills hash with the
  // root hash that is printed for the reader.
  UT_ASSERT(tee_fs_htree_sync_to_storage(**t, lib::Slice<uint8_t>(hash)).is_ok());
  (void)klogger::print_fmt(
      "tee storage file: {} uuid=00000001-0002-0003-0404-040404040404 hash={} length={} "
      "max_node_id={} sha256={}\n",
      path, hex_text(hash, 32).s, LENGTH, (*t)->data.imeta.max_node_id, hex_text(digest, 32).s);
  return TestResult::Ok;
}

// Microseconds to open files of 1, 64 and 1024 blocks, and per block write plus commit.
UNITTEST_CUSTOM(bench_tee_fs_htree) {
  if (kfs::ROOT_FS_CONTEXT.get().is_none() || !key_available()) return TestResult::Ignored;
  const char* path = "/tee_bench_htree.bin";
  static uint8_t block[BLOCK_SIZE];
  uint64_t open_us[3] = {}, write_us = 0;
  const size_t sizes[3] = {1, 64, 1024};
  constexpr size_t ROUNDS = 16;
  for (size_t s = 0; s < 3; s++) {
    auto fv = FileVariant::open(path, 0x101042 | 0x200, 0644);
    UT_ASSERT(fv.is_ok());
    uint8_t hash[32] = {};
    {
      auto t = tree_in(*fv, true, hash, TEST_UUID);
      UT_ASSERT(t.is_ok());
      for (size_t b = 0; b < sizes[s]; b++) {
        block[0] = uint8_t(b);
        UT_ASSERT(tee_fs_htree_write_block(**t, b, lib::Slice<const uint8_t>(block)).is_ok());
      }
      (*t)->data.imeta.meta.length = sizes[s] * BLOCK_SIZE;
      UT_ASSERT(tee_fs_htree_sync_to_storage(**t, lib::Slice<uint8_t>(hash)).is_ok());
      // The write time is measured only on the one-block file, where the path in the tree is
      // shortest.
      if (s == 0) {
        const uint64_t t0 = kplat::timer::now_ns();
        for (size_t r = 0; r < ROUNDS; r++) {
          // Changes the content from round to round, with values 0 to 15.
          block[1] = uint8_t(r);
          UT_ASSERT(tee_fs_htree_write_block(**t, 0, lib::Slice<const uint8_t>(block)).is_ok());
          UT_ASSERT(tee_fs_htree_sync_to_storage(**t, lib::Slice<uint8_t>(hash)).is_ok());
        }
        // Nanoseconds to microseconds, then the mean of the 16 rounds, rounded down: 3200000 ns
        // gives 3200 us and 200 us per round.
        write_us = (kplat::timer::now_ns() - t0) / 1000 / ROUNDS;
      }
    }
    // The writing tree has gone out of scope, so this open has to build the tree again from the
    // file, using the hash left by the last commit.
    const uint64_t t1 = kplat::timer::now_ns();
    auto t = tree_in(*fv, false, hash, TEST_UUID);
    // Taken before the result is checked, so that only the open call is measured.
    open_us[s] = (kplat::timer::now_ns() - t1) / 1000;
    UT_ASSERT(t.is_ok());
    // There is one node per data block, so the largest id equals the number of blocks, 1024 for
    // the biggest file.
    UT_ASSERT_EQ((*t)->data.imeta.max_node_id, uint32_t(sizes[s]));
    UT_ASSERT(fv->close().is_ok());
  }
  UT_ASSERT(FileVariant::remove_file(path).is_ok());
  (void)klogger::print_fmt(
      "tee htree bench: open 1 block {} us, 64 blocks {} us, 1024 blocks {} us; block write "
      "plus commit {} us\n",
      open_us[0], open_us[1], open_us[2], write_us);
  return TestResult::Ok;
}

}  // namespace
