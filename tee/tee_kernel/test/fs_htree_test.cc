// The secure storage's bit strings, file keys and hash-tree engine over an in-memory file
// (placement, numbering, head choice, create/open/read/write/truncate/commit, tampering and
// failed writes at every step), and tools/tee-storage-read over files the engine wrote.
#include "tee_kernel/fs_htree.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "csv_firmware/csv_firmware.h"
#include "gtest/gtest.h"
#include "tee_kernel/bitstring.h"
#include "tee_kernel/hygon_csv.h"
#include "tee_kernel/secret.h"
#include "tee_kernel/tee_fs_key_manager.h"

// Host builds: kernel virtual addresses are the physical ones.
extern "C" size_t __HwMemory_v2p(size_t vaddr) { return vaddr; }

namespace tee_kernel {
namespace {

using tee_raw_sys::TEE_UUID;

using namespace fs_htree;
using Bytes = std::vector<uint8_t>;

// Two lower-case digits per byte, high nibble first, the form in which the expected digests and
// ciphertexts below are written.
std::string to_hex(const uint8_t* p, size_t n) {
  static const char* D = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += D[p[i] >> 4];
    s += D[p[i] & 15];
  }
  return s;
}
// Takes two digits per byte, so 2n digits give n bytes. stoul throws on a pair that does not start
// with a hex digit, which fails the test that passed it.
Bytes unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i < h.size(); i += 2)
    out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// ---- bit strings ----

TEST(BitString, Tables) {
  using namespace bitstring;
  // Bytes needed for a number of bits, rounded up: 8 bits fit in one byte, 9 need two.
  EXPECT_EQ(bitstr_size(0), 0u);
  EXPECT_EQ(bitstr_size(1), 1u);
  EXPECT_EQ(bitstr_size(8), 1u);
  EXPECT_EQ(bitstr_size(9), 2u);
  // Bits are numbered from the least significant bit of byte 0, and both start and stop are
  // cleared. Clearing 2..5 of 0xFF removes 0x3C and leaves 0xC3; clearing 4..19 keeps the low
  // nibble of byte 0 and the high nibble of byte 2.
  struct N {
    Bytes in;
    size_t start, stop;
    Bytes out;
  } ncl[] = {{{0xFF}, 0, 7, {0x00}},
             {{0xFF}, 3, 7, {0x07}},
             {{0xFF}, 2, 5, {0xC3}},
             {{0xFF, 0xFF, 0xFF}, 4, 19, {0x0F, 0x00, 0xF0}},
             {{0xFF, 0xFF, 0xFF}, 8, 23, {0xFF, 0x00, 0x00}},
             {{0xFF, 0xFF}, 7, 8, {0x7F, 0xFE}}};
  for (auto& c : ncl) {
    Bytes b = c.in;
    bit_nclear(lib::Slice<uint8_t>(b.data(), b.size()), c.start, c.stop);
    EXPECT_EQ(b, c.out) << c.start << ".." << c.stop;
  }
  // First clear bit among the first n, or -1 when there is none. In FF 07 bits 0 to 10 are set, so
  // a search of 16 bits finds 11, while a search of 11 bits stops just before it and gives -1.
  struct F {
    Bytes in;
    size_t n;
    intptr_t want;
  } ffc[] = {{{0xFF, 0x07}, 16, 11}, {{0xFF, 0x07}, 11, -1}, {{0x00, 0x00}, 16, 0},
             {{0x00}, 0, -1},        {{0xFF, 0xFF}, 16, -1}, {{0xFF, 0x7F}, 16, 15}};
  for (auto& c : ffc) {
    // 99 is no expected answer, so a call that failed to store a result would show up.
    intptr_t v = 99;
    bit_ffc(lib::Slice<const uint8_t>(c.in.data(), c.in.size()), c.n, &v);
    EXPECT_EQ(v, c.want) << c.n;
  }
  uint8_t b[2] = {0x00, 0x00};
  // Bit 9 is bit 1 of byte 1, hence the value 0x02 below. Its neighbours 8 and 10 are tested to
  // catch an index that is off by one.
  bit_set(lib::Slice<uint8_t>(b), 9);
  EXPECT_TRUE(bit_test(lib::Slice<const uint8_t>(b), 9));
  EXPECT_FALSE(bit_test(lib::Slice<const uint8_t>(b), 8));
  EXPECT_FALSE(bit_test(lib::Slice<const uint8_t>(b), 10));
  EXPECT_EQ(b[1], 0x02);
  bit_clear(lib::Slice<uint8_t>(b), 9);
  EXPECT_FALSE(bit_test(lib::Slice<const uint8_t>(b), 9));
  EXPECT_EQ(b[0] | b[1], 0);
}

// ---- keys ----

// A firmware whose report echoes the request and carries the sealing key 0x20..0x3F.
struct EchoFirmware final : csv_firmware::CsvFirmware {
  // The physical address can be used as a pointer because the host's v2p above returns its
  // argument. Request and report share the page, so the request is copied out before the page is
  // zeroed; the other order would echo zeros.
  int64_t attestation_request(uint64_t pa, uint64_t len) override {
    using namespace hygon_csv;
    auto* page = reinterpret_cast<uint8_t*>(pa);
    csv_guest_user_data_attestation req;
    memcpy(&req, page, sizeof(req));
    memset(page, 0, len);
    auto* rep = reinterpret_cast<csv_attestation_report*>(page);
    memcpy(rep->tee_info.user_data, req.user_data, 64);
    memcpy(rep->tee_info.mnonce, req.mnonce, 16);
    for (int i = 0; i < 32; i++) rep->sealing_key[i] = uint8_t(0x20 + i);
    return 0;
  }
  const char* name() const override { return "echo"; }
};
EchoFirmware FIRMWARE;

// Contents of the buffers handed to the on_wiped_free hook, copied at the moment of the call, so
// that tests can check they were zero by then.
std::vector<Bytes> FREED;

// Gives each test the echo firmware, a reset storage key and an empty FREED list. The key chain
// and the hook are global state, so a test that replaces the firmware has to reset the key as
// well.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    csv_firmware::install_firmware(&FIRMWARE);
    testing::reset_ssk();
    FREED.clear();
    testing::on_wiped_free = [](const void* p, size_t len) {
      FREED.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + len);
    };
  }
  void TearDown() override {
    // The hook goes first, so nothing freed during the rest of the teardown is added to FREED.
    testing::on_wiped_free = nullptr;
    csv_firmware::install_firmware(nullptr);
    testing::reset_ssk();
  }
};

const TEE_UUID UUID_A{0x00000001, 0x0002, 0x0003, {4, 4, 4, 4, 4, 4, 4, 4}};
const TEE_UUID UUID_B{0x8aaaf200, 0x2450, 0x11e4, {0xab, 0xe2, 0x00, 0x02, 0xa5, 0xd5, 0xc5, 0x1b}};

// The input is a 16-byte slice in each call, while size and out_len can be set apart from it; that
// lets the argument tests state lengths that disagree with the buffers.
TeeResult<void> wrap(lib::Option<const TEE_UUID&> u, uint32_t mode, const uint8_t* in, uint8_t* out,
                     size_t size = 16, size_t out_len = 16) {
  return tee_fs_fek_crypt(u, mode, lib::Slice<const uint8_t>(in, 16), size,
                          lib::Slice<uint8_t>(out, out_len));
}

TEST_F(Storage, KnownCipherAnswers) {
  // FIPS-197 appendix C.1 and GB/T 32907 appendix A.1.
  struct V {
    // One published vector for each cipher. The decryption below starts from the ciphertext just
    // produced, so both directions are covered.
    uint32_t algo;
    const char *key, *pt, *ct;
  } v[] = {{TEE_ALG_AES_ECB_NOPAD, "000102030405060708090a0b0c0d0e0f",
            "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
           {TEE_ALG_SM4_ECB_NOPAD, "0123456789abcdeffedcba9876543210",
            "0123456789abcdeffedcba9876543210", "681edf34d206965e86b3e94f536e4246"}};
  for (auto& c : v) {
    Bytes k = unhex(c.key), p = unhex(c.pt), out(16), back(16);
    ASSERT_TRUE(crypto_cipher_ecb_nopad(c.algo, TEE_MODE_ENCRYPT, {k.data(), 16}, {p.data(), 16},
                                        {out.data(), 16})
                    .is_ok());
    EXPECT_EQ(to_hex(out.data(), 16), c.ct);
    ASSERT_TRUE(crypto_cipher_ecb_nopad(c.algo, TEE_MODE_DECRYPT, {k.data(), 16}, {out.data(), 16},
                                        {back.data(), 16})
                    .is_ok());
    EXPECT_EQ(back, p);
  }
  // 15 bytes are not a whole cipher block, and these modes do no padding, so the call has to fail.
  Bytes k(16), p(15), out(15);
  EXPECT_TRUE(crypto_cipher_ecb_nopad(TEE_ALG_SM4_ECB_NOPAD, 0, {k.data(), 16}, {p.data(), 15},
                                      {out.data(), 15})
                  .is_err());
  // Mode 2 is neither encrypt (0) nor decrypt (1).
  EXPECT_EQ(crypto_cipher_ecb_nopad(TEE_ALG_SM4_ECB_NOPAD, 2, {k.data(), 16}, {k.data(), 16},
                                    {k.data(), 16})
                .unwrap_err(),
            TeeError::BadParameters);
}

TEST_F(Storage, FekWrapAndUnwrap) {
  uint8_t fek[16], w1[16], w2[16], back[16], other[16], anon[16], zero_id[16];
  for (int i = 0; i < 16; i++) fek[i] = uint8_t(0xA0 + i);
  ASSERT_TRUE(wrap(UUID_A, TEE_MODE_ENCRYPT, fek, w1).is_ok());
  ASSERT_TRUE(wrap(UUID_A, TEE_MODE_ENCRYPT, fek, w2).is_ok());
  EXPECT_EQ(0, memcmp(w1, w2, 16));  // ECB, no IV
  EXPECT_NE(0, memcmp(w1, fek, 16));
  ASSERT_TRUE(wrap(UUID_A, TEE_MODE_DECRYPT, w1, back).is_ok());
  EXPECT_EQ(0, memcmp(back, fek, 16));
  // Unwrapping with another owner's key succeeds and gives different bytes, since ECB carries no
  // integrity check. A wrong owner is noticed only later, when the head's tag fails in
  // tee_fs_htree_open.
  ASSERT_TRUE(wrap(UUID_B, TEE_MODE_DECRYPT, w1, other).is_ok());
  EXPECT_NE(0, memcmp(other, fek, 16));
  // No identity is the HMAC of 00 01, not of the zero UUID.
  const TEE_UUID zero{};
  ASSERT_TRUE(wrap(lib::None, TEE_MODE_ENCRYPT, fek, anon).is_ok());
  ASSERT_TRUE(wrap(zero, TEE_MODE_ENCRYPT, fek, zero_id).is_ok());
  EXPECT_NE(0, memcmp(anon, zero_id, 16));
  // The wrapped key against a reference: SSK of the test firmware's sealing key (the key
  // chain's tests pin it), TA key = HMAC-MD5(SSK, UUID), SM4-ECB.
  Bytes ssk = unhex("c97e0af03529e60aa1c6094260fcb11ae5be9481be21ec6f9cf7636226627051");
  // HMAC-MD5 yields 16 bytes, so only the first half of this buffer is used as the SM4 key.
  uint8_t tsk[32] = {}, ref[16];
  // UUID_A as it lies in memory on a little-endian host: timeLow 00000001 becomes 01 00 00 00,
  // then 02 00 and 03 00, then the eight bytes of 04.
  const uint8_t ida[16] = {1, 0, 0, 0, 2, 0, 3, 0, 4, 4, 4, 4, 4, 4, 4, 4};
  ASSERT_TRUE(
      do_hmac(lib::Slice<uint8_t>(tsk), {ssk.data(), 32}, lib::Slice<const uint8_t>(ida)).is_ok());
  ASSERT_TRUE(
      crypto_cipher_ecb_nopad(TEE_ALG_SM4_ECB_NOPAD, 0, {tsk, 16}, {fek, 16}, {ref, 16}).is_ok());
  EXPECT_EQ(0, memcmp(ref, w1, 16));
  // Every freed key buffer read back zero.
  EXPECT_GE(FREED.size(), 2u);
  for (auto& b : FREED) EXPECT_EQ(b, Bytes(b.size(), 0));
}

TEST_F(Storage, FekArgumentsAndUnavailableKey) {
  uint8_t fek[16] = {1}, out[32];
  // Each row breaks one rule: a size one below or one above 16, an output slice longer than the
  // size, and an unknown mode. The 0x5A fill shows that a refused call has not started writing its
  // output.
  struct C {
    size_t size, out_len;
    uint32_t mode;
  } bad[] = {{15, 16, 0}, {17, 16, 0}, {16, 32, 0}, {16, 16, 2}};
  for (auto& c : bad) {
    memset(out, 0x5A, sizeof(out));
    EXPECT_EQ(wrap(UUID_A, c.mode, fek, out, c.size, c.out_len).unwrap_err(),
              TeeError::BadParameters);
    EXPECT_EQ(out[0], 0x5A);
  }
  EXPECT_EQ(tee_fs_fek_crypt(UUID_A, 0, lib::None, 16, lib::Slice<uint8_t>(out, 16)).unwrap_err(),
            TeeError::BadParameters);
  // No firmware: the key is not available (not a bad parameter); with it back, the next
  // call derives the key.
  testing::reset_ssk();
  csv_firmware::install_firmware(nullptr);
  memset(out, 0x5A, sizeof(out));
  EXPECT_EQ(wrap(UUID_A, 0, fek, out).unwrap_err(), TeeError::BadState);
  // Asked twice because the first failure must not leave a half-made key behind that a second call
  // would accept.
  EXPECT_EQ(wrap(UUID_A, 0, fek, out).unwrap_err(), TeeError::BadState);
  EXPECT_EQ(out[0], 0x5A);
  csv_firmware::install_firmware(&FIRMWARE);
  EXPECT_TRUE(wrap(UUID_A, 0, fek, out).is_ok());
}

// ---- layout ----

TEST(HtreeLayout, Placement) {
  using T = TeeFsHtreeType;
  // Each record has two versions. Head copies are 68 bytes apart and ignore the index. Node pairs
  // take 132 bytes, so 31 fit in a 4096-byte block: node 30 is at 4096 + 30 * 132 = 8056, and node
  // 31 starts the next node block, number 63. Data slot k = 2 * idx + version lies in block 2 + k
  // + k / 61, the last term stepping over the node blocks.
  struct P {
    T type;
    size_t idx;
    size_t off0, off1, size;
  } t[] = {{T::Head, 0, 0, 68, 68},
           {T::Head, 100, 0, 68, 68},
           {T::Node, 0, 4096, 4162, 66},
           {T::Node, 30, 8056, 8122, 66},
           {T::Node, 31, 258048, 258114, 66},
           {T::Block, 0, 8192, 12288, 4096},
           {T::Block, 30, 253952, 262144, 4096},
           {T::Block, 31, 266240, 270336, 4096}};
  for (auto& c : t) {
    auto a = get_offs_size(c.type, c.idx, 0);
    auto b = get_offs_size(c.type, c.idx, 1);
    ASSERT_TRUE(a.is_ok() && b.is_ok());
    EXPECT_EQ(a->first, c.off0) << int(c.type) << " " << c.idx;
    EXPECT_EQ(b->first, c.off1) << int(c.type) << " " << c.idx;
    EXPECT_EQ(a->second, c.size);
    EXPECT_EQ(b->second, c.size);
  }
  EXPECT_EQ(get_offs_size(T::UnsupportedType, 0, 0).unwrap_err(), TeeError::Generic);
  // Slots k = 60 and 61 lie on either side of the node block at 63.
  EXPECT_EQ(get_offs_size(T::Block, 30, 0)->first / 4096, 62u);
  // Slot 61 gives 2 + 61 + 1 = 64, so the two versions of block 30 are not adjacent as those of
  // block 0 are.
  EXPECT_EQ(get_offs_size(T::Block, 30, 1)->first / 4096, 64u);
}

TEST(HtreeLayout, LevelsAndHeadChoice) {
  // The level is the position of the highest set bit, counted from 1 at the root: 4 to 7 are on
  // level 3, and 1024 = 2^10 is on level 11.
  struct L {
    size_t id, level;
  } lv[] = {{1, 1},
            {2, 2},
            {3, 2},
            {4, 3},
            {7, 3},
            {8, 4},
            {15, 4},
            {16, 5},
            {1023, 10},
            {1024, 11},
            {size_t(1) << 30, 31}};
  for (auto& c : lv) EXPECT_EQ(node_id_to_level(c.id), c.level) << c.id;
  // Copy 0 may hold only even counters and copy 1 only odd ones. With both valid the larger wins:
  // (2,1) picks copy 0 and (2,3) copy 1. In (1,3) copy 0 has the wrong parity, so copy 1 is taken;
  // in (1,2) both have, which is a Security error. The comparison is plain unsigned, with no
  // wrap-around.
  struct H {
    uint32_t c0, c1;
    int idx;
  } hc[] = {{0, 1, 1}, {2, 1, 0}, {2, 3, 1}, {1, 3, 1}, {0, 0, 0}, {1, 2, -1}, {0xFFFFFFFE, 1, 0}};
  for (auto& c : hc) {
    auto r = get_idx_from_counter(c.c0, c.c1);
    if (c.idx < 0)
      EXPECT_EQ(r.unwrap_err(), TeeError::Security);
    else
      EXPECT_EQ(int(*r), c.idx) << c.c0 << "," << c.c1;
  }
}

TEST(HtreeLayout, NodeHashes) {
  // SHA-256 over the 34 hashed image bytes and the 8 length bytes, all zero; with two
  // children, their two zero hashes as well.
  auto n = HtreeNode::new_(1, TeeFsHtreeNodeImage{});
  uint8_t d[32];
  ASSERT_TRUE(
      calc_node_hash_with_type(TEE_ALG_SHA256, *n, TeeFsHtreeMeta{0}, lib::Slice<uint8_t>(d))
          .is_ok());
  EXPECT_EQ(to_hex(d, 32), "094c4931fdb2f2af417c9e0322a9716006e8211fe9017f671ac6e3251300acca");
  // The children change the digest, which is how a node's hash vouches for the whole subtree below
  // it.
  n->set_left(HtreeNode::new_(2, TeeFsHtreeNodeImage{}));
  n->set_right(HtreeNode::new_(3, TeeFsHtreeNodeImage{}));
  ASSERT_TRUE(
      calc_node_hash_with_type(TEE_ALG_SHA256, *n, TeeFsHtreeMeta{0}, lib::Slice<uint8_t>(d))
          .is_ok());
  EXPECT_EQ(to_hex(d, 32), "34dbd6bf55d0d075d666181d9278b8387482a8b5804e44e1ddaafe6876dadc15");
  // The buffer holds 32 bytes, the length of a SHA-256 digest; the SHA-384 request is refused as
  // not implemented.
  EXPECT_EQ(
      calc_node_hash_with_type(TEE_ALG_SHA384, *n, lib::None, lib::Slice<uint8_t>(d)).unwrap_err(),
      TeeError::NotImplemented);
}

// The tree of nodes 1 to 4 (2 and 3 under the root, 4 left of 2): look-ups without
// creation change nothing; creation fills every id up to the one asked for.
TEST(HtreeLayout, GetNodeAndClosestNode) {
  // Node ids follow heap numbering: the children of n are 2n and 2n + 1, so a parent is id / 2 and
  // the low bit tells left (0) from right (1). max_node_id is set by hand, as set_left and
  // set_right are used here without get_node.
  auto partial = [](TeeFsHtree& t) {
    t.root.id = 1;
    t.root.set_left(HtreeNode::new_(2, TeeFsHtreeNodeImage{}));
    t.root.set_right(HtreeNode::new_(3, TeeFsHtreeNodeImage{}));
    t.root.left->set_left(HtreeNode::new_(4, TeeFsHtreeNodeImage{}));
    t.data.imeta.max_node_id = 4;
  };
  struct C {
    size_t id;
    bool create;
    uint32_t max;   // max_node_id afterwards
    size_t parent;  // of the node returned; 0: the call fails
  } cases[] = {{4, false, 4, 2}, {2, false, 4, 1}, {3, true, 4, 1}, {5, false, 4, 0},
               {5, true, 5, 2},  {6, true, 6, 3},  {8, true, 8, 4}};
  // A fresh tree for each row, because a creating look-up changes the tree for whatever comes
  // after it.
  for (auto& c : cases) {
    TeeFsHtree t;
    partial(t);
    auto r = get_node(t, c.create, c.id);
    EXPECT_EQ(t.data.imeta.max_node_id, c.max) << c.id;
    if (c.parent == 0) {
      EXPECT_EQ(r.unwrap_err(), TeeError::Generic);
      continue;
    }
    ASSERT_TRUE(r.is_ok()) << c.id;
    EXPECT_EQ((*r)->id, c.id);
    EXPECT_EQ((*r)->parent->id, c.parent) << c.id;
    EXPECT_EQ((*r)->parent->get_child_by_index(c.id & 1), *r) << c.id;
    // Creation may leave no gaps: asking for 8 must also have made 5, 6 and 7, which are not
    // ancestors of 8.
    for (size_t n = 1; n <= c.max; n++) EXPECT_NE(find_node(t, n), nullptr) << c.id << " " << n;
    EXPECT_EQ(find_node(t, c.max + 1), nullptr) << c.id;
  }
  TeeFsHtree t;
  partial(t);
  t.root.left->set_right(HtreeNode::new_(5, TeeFsHtreeNodeImage{}));
  t.root.right->set_left(HtreeNode::new_(6, TeeFsHtreeNodeImage{}));
  // Halving the id until a node exists gives the answer: 10 goes to 5, 15 goes through 7 to 3, and
  // 16 goes through 8 to 4.
  const size_t closest[][2] = {{1, 1}, {6, 6}, {10, 5}, {15, 3}, {7, 3}, {9, 4}, {16, 4}};
  for (auto& c : closest) EXPECT_EQ(find_closest_node(t, c[0])->id, c[1]) << c[0];
  TeeFsHtree only_root;
  only_root.root.id = 1;
  for (size_t id : {1, 2, 3, 1000}) EXPECT_EQ(find_closest_node(only_root, id), &only_root.root);
}

// ---- engine over an in-memory file ----

// The file; writes can be made to fail from the n-th on (half the record is written first,
// as a torn write would leave it).
struct Disk {
  Bytes bytes;
  // Counts attempted record writes, failed ones included, so setting fail_at to the current value
  // makes the very next write fail.
  long writes = 0;
  long fail_at = -1;
};

// Borrows the Disk, which must outlive the tree. Keeping the bytes outside the tree is what lets a
// test drop or abandon a tree and open the same file again.
class MemStorage final : public TeeFsHtreeStorageOps {
 public:
  explicit MemStorage(Disk* d) : d_(d) {}
  TeeResult<size_t> rpc_read_final(TeeFsHtreeType type, size_t idx, uint8_t vers,
                                   lib::Slice<uint8_t> data) override {
    auto [off, size] = TRY(get_offs_size(type, idx, vers));
    // A record that reaches past the end is an error, not zeros. Tests rely on this: a block whose
    // slot was never reached reads as CorruptObject, whereas a zero-filled gap inside the file
    // reaches the tag check and gives MacInvalid.
    if (off + size > d_->bytes.size() || data.size() < size)
      return lib::Err(TeeError::CorruptObject);
    memcpy(data.data(), d_->bytes.data() + off, size);
    return size;
  }
  TeeResult<void> rpc_write_final(TeeFsHtreeType type, size_t idx, uint8_t vers,
                                  lib::Slice<const uint8_t> data) override {
    auto [off, size] = TRY(get_offs_size(type, idx, vers));
    // Failure persists until fail_at is reset, like a device that has gone away. A failing
    // 4096-byte block leaves 2048 new bytes in its slot, and a failing head 34 of its 68.
    const bool fail = d_->fail_at >= 0 && d_->writes >= d_->fail_at;
    d_->writes++;
    const size_t n = fail ? size / 2 : size;
    if (d_->bytes.size() < off + n) d_->bytes.resize(off + n);
    memcpy(d_->bytes.data() + off, data.data(), n);
    if (fail) return lib::Err(TeeError::Generic);
    return lib::Ok();
  }

 private:
  Disk* d_;
};

using Hash = std::array<uint8_t, 32>;

// The hash buffer works both ways: on create it receives the root hash of the new file, on open it
// holds the root hash the file must match. With nullptr the file opens on its head counters alone.
TeeResult<lib::Box<TeeFsHtree>> open_tree(Disk& d, bool create, Hash* hash,
                                          lib::Option<const TEE_UUID&> uuid = UUID_A) {
  lib::Option<lib::Slice<uint8_t>> h;
  if (hash != nullptr) h = lib::Slice<uint8_t>(hash->data(), 32);
  return tee_fs_htree_open(lib::Box<TeeFsHtreeStorageOps>(lib::Box<MemStorage>::make(&d)), create,
                           h, uuid);
}

// The first byte is seed * 31 modulo 256, which differs for all seeds used here, so one block's
// content cannot pass for another's.
Bytes pattern(uint8_t seed) {
  Bytes b(BLOCK_SIZE);
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(seed * 31 + i * 7);
  return b;
}

TeeResult<void> write_block(TeeFsHtree& t, size_t b, const Bytes& data) {
  return tee_fs_htree_write_block(t, b, lib::Slice<const uint8_t>(data.data(), data.size()));
}
TeeResult<Bytes> read_block(TeeFsHtree& t, size_t b) {
  Bytes out(BLOCK_SIZE);
  TRY(tee_fs_htree_read_block(t, b, lib::Slice<uint8_t>(out.data(), out.size())));
  return out;
}
// On success h holds the root hash needed for the next anchored open. A clean tree leaves h as it
// was, so pass the hash of the last commit and not an empty buffer.
TeeResult<void> commit(TeeFsHtree& t, Hash& h) {
  return tee_fs_htree_sync_to_storage(t, lib::Slice<uint8_t>(h.data(), 32));
}

TEST_F(Storage, NewFileIs4228BytesAndOpens) {
  Disk d;
  Hash h{};
  auto t = open_tree(d, true, &h);
  ASSERT_TRUE(t.is_ok());
  EXPECT_FALSE((*t)->data.dirty);
  EXPECT_EQ((*t)->data.imeta.max_node_id, 0u);
  // The root node's version 1 is the last record written: 4162 + 66 = 4228. Head copy 0 is still
  // zero, and copy 1 carries counter 1, so the parity rule selects copy 1.
  ASSERT_EQ(d.bytes.size(), 4228u);
  EXPECT_EQ(Bytes(d.bytes.begin(), d.bytes.begin() + 68), Bytes(68, 0));
  uint32_t c1;
  memcpy(&c1, d.bytes.data() + 68 + 64, 4);
  EXPECT_EQ(c1, 1u);
  EXPECT_EQ(0, memcmp(d.bytes.data() + 4162, h.data(), 32));  // root image version 1
  (*t).reset();

  auto o = open_tree(d, false, &h);
  ASSERT_TRUE(o.is_ok());
  // The stored tree counts its root, so the value read back is 1, although the freshly created
  // tree above still showed 0.
  EXPECT_EQ((*o)->data.imeta.max_node_id, 1u);
  EXPECT_EQ((*o)->data.imeta.meta.length, 0u);
  EXPECT_EQ((*o)->data.head.counter, 1u);
  EXPECT_TRUE((*o)->data.uuid == UUID_A);
  // A commit of a clean tree writes nothing and leaves the hash buffer alone.
  Hash untouched;
  untouched.fill(0xEE);
  const long writes = d.writes;
  EXPECT_TRUE(commit(**o, untouched).is_ok());
  EXPECT_EQ(d.writes, writes);
  EXPECT_EQ(untouched[0], 0xEE);
  EXPECT_TRUE(open_tree(d, false, nullptr).is_ok());
  // Another owner's key does not open it.
  EXPECT_EQ(open_tree(d, false, &h, UUID_B).unwrap_err(), TeeError::MacInvalid);
  // The root's block was never written: its slot lies beyond the file.
  EXPECT_EQ(read_block(**o, 0).unwrap_err(), TeeError::CorruptObject);
  EXPECT_EQ(read_block(**o, 1).unwrap_err(), TeeError::CorruptObject);
}

TEST_F(Storage, WriteReadCommitReopen) {
  Disk d;
  Hash h{};
  auto t = open_tree(d, true, &h).unwrap();
  // Block b belongs to node b + 1, so three blocks bring max_node_id to 3 and block 1 is looked up
  // as node 2 below.
  for (uint8_t b = 0; b < 3; b++) ASSERT_TRUE(write_block(*t, b, pattern(b)).is_ok());
  EXPECT_EQ(t->data.imeta.max_node_id, 3u);
  const uint16_t flags = find_node(*t, 2)->node.flags;
  // A second write before the commit reuses the slot.
  ASSERT_TRUE(write_block(*t, 1, pattern(11)).is_ok());
  // The slot in use flips only on the first write after a commit. Flipping again on the second
  // write would lead back to the committed slot and overwrite the only copy a crash could fall
  // back to.
  EXPECT_EQ(find_node(*t, 2)->node.flags, flags);
  // The stream length belongs to the caller; the engine stores it with the next commit and does
  // not derive it from the blocks written.
  t->data.imeta.meta.length = 3 * BLOCK_SIZE - 5;
  ASSERT_TRUE(commit(*t, h).is_ok());
  EXPECT_EQ(read_block(*t, 1).unwrap(), pattern(11));
  // After the commit the next write moves to the other slot again.
  ASSERT_TRUE(write_block(*t, 1, pattern(12)).is_ok());
  EXPECT_NE(find_node(*t, 2)->node.flags, flags);
  ASSERT_TRUE(commit(*t, h).is_ok());
  t = lib::Box<TeeFsHtree>();

  for (Hash* hp : {&h, static_cast<Hash*>(nullptr)}) {
    auto o = open_tree(d, false, hp).unwrap();
    EXPECT_EQ(o->data.imeta.meta.length, 3 * BLOCK_SIZE - 5);
    // Creation wrote counter 1, and the two commits took it to 2 and 3.
    EXPECT_EQ(o->data.head.counter, 3u);
    EXPECT_EQ(read_block(*o, 0).unwrap(), pattern(0));
    EXPECT_EQ(read_block(*o, 1).unwrap(), pattern(12));
    EXPECT_EQ(read_block(*o, 2).unwrap(), pattern(2));
    EXPECT_EQ(read_block(*o, 3).unwrap_err(), TeeError::CorruptObject);
  }
  // An old root hash is no longer found once both root versions moved on.
  Hash stale{};
  // This hash is all zero and matches neither stored root version, so no root can be chosen.
  EXPECT_EQ(open_tree(d, false, &stale).unwrap_err(), TeeError::Security);
}

TEST_F(Storage, SparseWriteCreatesEveryNodeAndReopens) {
  Disk d;
  Hash h{};
  auto t = open_tree(d, true, &h).unwrap();
  // Block 5 needs node 6, so nodes 2 to 5 come into being without any data of their own.
  ASSERT_TRUE(write_block(*t, 5, pattern(5)).is_ok());
  EXPECT_EQ(t->data.imeta.max_node_id, 6u);
  for (size_t n = 1; n <= 6; n++) EXPECT_NE(find_node(*t, n), nullptr) << n;
  // Block 5 lies further on, so the slot of block 2 is inside the file but zero-filled: the read
  // succeeds and the tag check fails. Beyond the end it would have been CorruptObject.
  EXPECT_EQ(read_block(*t, 2).unwrap_err(), TeeError::MacInvalid);
  ASSERT_TRUE(commit(*t, h).is_ok());
  auto o = open_tree(d, false, &h).unwrap();
  EXPECT_EQ(o->data.imeta.max_node_id, 6u);
  EXPECT_EQ(read_block(*o, 5).unwrap(), pattern(5));
  EXPECT_EQ(read_block(*o, 2).unwrap_err(), TeeError::MacInvalid);
}

TEST_F(Storage, TruncateSevenToOne) {
  Disk d;
  Hash h{};
  auto t = open_tree(d, true, &h).unwrap();
  for (uint8_t b = 0; b < 7; b++) ASSERT_TRUE(write_block(*t, b, pattern(b)).is_ok());
  ASSERT_TRUE(commit(*t, h).is_ok());
  // The argument is the last block to keep. Block 6 is node 7, already the highest, so the tree
  // stays clean.
  ASSERT_TRUE(tee_fs_htree_truncate(*t, 6).is_ok());
  EXPECT_FALSE(t->data.dirty);  // nothing to cut
  ASSERT_TRUE(tee_fs_htree_truncate(*t, 1).is_ok());
  EXPECT_EQ(t->data.imeta.max_node_id, 2u);
  EXPECT_EQ(find_node(*t, 3), nullptr);
  EXPECT_EQ(find_node(*t, 2)->left.get(), nullptr);
  // Both lost children, which are part of their hashes, so they must be hashed and written again
  // at the next commit.
  EXPECT_TRUE(find_node(*t, 2)->dirty && t->root.dirty);
  t->data.imeta.meta.length = 2 * BLOCK_SIZE;
  ASSERT_TRUE(commit(*t, h).is_ok());
  auto o = open_tree(d, false, &h).unwrap();
  EXPECT_EQ(o->data.imeta.max_node_id, 2u);
  EXPECT_EQ(read_block(*o, 0).unwrap(), pattern(0));
  EXPECT_EQ(read_block(*o, 1).unwrap(), pattern(1));
  EXPECT_EQ(read_block(*o, 2).unwrap_err(), TeeError::CorruptObject);
}

TEST_F(Storage, TreeWipesItsFileKey) {
  Disk d;
  Hash h{};
  {
    auto t = open_tree(d, true, &h).unwrap();
    bool nonzero = false;
    for (uint8_t v : t->data.fek) nonzero |= v != 0;
    EXPECT_TRUE(nonzero);
    // Cleared just before the tree goes out of scope, so the entries checked below come from its
    // destruction.
    FREED.clear();
  }
  ASSERT_FALSE(FREED.empty());
  EXPECT_EQ(FREED.back(), Bytes(16, 0));
}

// Flipping bytes of a committed file of three blocks, opened against its root hash and
// without: the current head, root image, other node images and blocks each fail their own
// way; slots the tree does not reference change nothing.
TEST_F(Storage, TamperedBytesAreRefused) {
  Disk d;
  Hash h{};
  {
    auto t = open_tree(d, true, &h).unwrap();
    for (uint8_t b = 0; b < 3; b++) ASSERT_TRUE(write_block(*t, b, pattern(b)).is_ok());
    t->data.imeta.meta.length = 3 * BLOCK_SIZE;
    ASSERT_TRUE(commit(*t, h).is_ok());
    // Creation used head copy 1 and root version 1, so this commit went to copy 0 and version 0.
    // Nodes 2 and 3 and all three data blocks were flipped by their first write and sit in version
    // 1. expect_for depends on exactly this placement.
    ASSERT_EQ(t->data.head.counter, 2u);  // current head copy 0, root version 0
  }
  const Bytes good = d.bytes;
  // TeeError(0) means the open succeeds. With the root hash given, a change in the stored hash of
  // the root leaves no matching version (Security), while a change in its other 34 bytes still
  // matches by name but fails when the hash is recomputed (CorruptObject). Data blocks are not
  // read on open, so their damage appears only in read_block.
  auto expect_for = [](size_t off) -> std::pair<TeeError, int> {  // (open status, bad block)
    if (off < 68) return {TeeError::MacInvalid, -1};
    if (off >= 4096 && off < 4096 + 32) return {TeeError::Security, -1};
    if (off >= 4096 + 32 && off < 4162) return {TeeError::CorruptObject, -1};
    for (size_t n = 2; n <= 3; n++) {
      // Version 1 of node n: 132 bytes per node pair, plus 66 to skip version 0. For node 2 that
      // is 4096 + 132 + 66 = 4294.
      const size_t v1 = 4096 + 132 * (n - 1) + 66;
      if (off >= v1 && off < v1 + 66) return {TeeError::CorruptObject, -1};
    }
    for (int b = 0; b < 3; b++) {
      // Version 1 of block b is slot 2b + 1, two blocks further in the file: blocks 3, 5 and 7.
      const size_t s = 4096 * (3 + 2 * b);
      if (off >= s && off < s + 4096) return {TeeError(0), b};
    }
    return {TeeError(0), -1};
  };
  // All bytes of both heads and of the three node pairs are tried, then every 61st byte of the
  // file, and the first and last byte of each data slot, used or not.
  std::vector<size_t> offs;
  for (size_t o = 0; o < 136; o++) offs.push_back(o);
  for (size_t o = 4096; o < 4096 + 3 * 132; o++) offs.push_back(o);
  for (size_t o = 0; o < good.size(); o += 61) offs.push_back(o);
  for (size_t b = 2; b < 8; b++) {
    offs.push_back(4096 * b);
    offs.push_back(4096 * b + 4095);
  }
  for (size_t off : offs) {
    d.bytes = good;
    // 0x10 leaves the low bit alone, so a changed counter keeps its parity. The older head's
    // counter goes from 1 to 17, beats the current 2, and is chosen when no root hash is given.
    d.bytes[off] ^= 0x10;
    auto [status, bad] = expect_for(off);
    // Opened without a root hash (as the directory file is), the head counters choose: a
    // changed root hash then fails the head's tag, and so does a counter of the older head
    // changed so that it is chosen.
    TeeError nohash = status;
    if ((off >= 4096 && off < 4096 + 32) || (off >= 68 + 64 && off < 136))
      nohash = TeeError::MacInvalid;
    for (bool anchored : {true, false}) {
      auto o = open_tree(d, false, anchored ? &h : nullptr);
      const TeeError want = anchored ? status : nohash;
      if (want != TeeError(0)) {
        EXPECT_TRUE(o.is_err()) << off << " anchored " << anchored;
        if (o.is_err()) EXPECT_EQ(o.unwrap_err(), want) << off << " anchored " << anchored;
        continue;
      }
      ASSERT_TRUE(o.is_ok()) << off << " anchored " << anchored;
      for (int b = 0; b < 3; b++) {
        auto r = read_block(**o, size_t(b));
        if (b == bad) {
          EXPECT_EQ(r.unwrap_err(), TeeError::MacInvalid) << off;
        } else {
          ASSERT_TRUE(r.is_ok()) << off << " block " << b;
          EXPECT_EQ(*r, pattern(uint8_t(b))) << off;
        }
      }
    }
  }
  // A current counter made odd names the older head: without an anchor the previous
  // committed state opens (the back end has no rollback anchor for the directory file);
  // against the root hash the head fails.
  d.bytes = good;
  // The counter goes from 2 to 3. Odd is not valid in copy 0, so copy 1 with counter 1 is
  // selected. With the root hash, root version 0 leads to copy 0, whose tag no longer fits the
  // changed counter.
  d.bytes[64] ^= 1;
  EXPECT_EQ(open_tree(d, false, &h).unwrap_err(), TeeError::MacInvalid);
  auto old = open_tree(d, false, nullptr);
  ASSERT_TRUE(old.is_ok());
  EXPECT_EQ((*old)->data.head.counter, 1u);
  EXPECT_EQ((*old)->data.imeta.meta.length, 0u);
}

// One run of create, block writes, a truncation and a rewrite, each committed, whose
// writes fail from the n-th on. Returns the content of the last committed state (per
// block, empty for a block never written) and its root hash.
struct StepsRun {
  // False when even creation failed; hash is then meaningless and there is no state to reopen.
  bool created = false;
  Hash hash{};
  std::vector<Bytes> content;
  bool failed = false;
};

StepsRun run_steps(Disk& d) {
  StepsRun r;
  Hash h{};
  auto t = open_tree(d, true, &h);
  if (t.is_err()) {
    r.failed = true;
    return r;
  }
  r.created = true;
  r.hash = h;
  TeeFsHtree& tr = **t;
  // Once a step has failed the later ones are skipped, so hash and content keep describing the
  // last successful commit. Both are updated only after commit returns success, and always
  // together.
  auto step = [&](auto&& change, std::vector<Bytes> after) {
    if (r.failed) return;
    if (change().is_err() || commit(tr, h).is_err()) {
      r.failed = true;
      // A poisoned tree refuses everything from now on.
      EXPECT_EQ(commit(tr, h).unwrap_err(), TeeError::BadState);
      EXPECT_EQ(write_block(tr, 0, pattern(0)).unwrap_err(), TeeError::BadState);
      return;
    }
    r.hash = h;
    r.content = std::move(after);
  };
  step(
      [&]() -> TeeResult<void> {
        for (uint8_t b = 0; b < 3; b++) TRY(write_block(tr, b, pattern(b)));
        tr.data.imeta.meta.length = 3 * BLOCK_SIZE;
        return lib::Ok();
      },
      {pattern(0), pattern(1), pattern(2)});
  step(
      [&]() -> TeeResult<void> {
        TRY(tee_fs_htree_truncate(tr, 1));
        tr.data.imeta.meta.length = 2 * BLOCK_SIZE;
        return lib::Ok();
      },
      {pattern(0), pattern(1)});
  step([&]() { return write_block(tr, 1, pattern(9)); }, {pattern(0), pattern(9)});
  return r;
}

void check_content(TeeFsHtree& t, const std::vector<Bytes>& content, long n) {
  // A file with no block written still has its root node, so the lowest id after reopening is 1.
  EXPECT_EQ(t.data.imeta.max_node_id, std::max<size_t>(1, content.size())) << n;
  for (size_t b = 0; b < content.size(); b++) EXPECT_EQ(read_block(t, b).unwrap(), content[b]) << n;
}

TEST_F(Storage, FailedWritesNeverLeaveAnUnopenableFile) {
  Disk full;
  ASSERT_FALSE(run_steps(full).failed);
  // The clean run fixes how many writes there are, so the loop makes each of them in turn the
  // first to fail.
  const long total = full.writes;
  for (long n = 0; n < total; n++) {
    Disk d;
    d.fail_at = n;
    StepsRun r = run_steps(d);
    ASSERT_TRUE(r.failed) << n;
    // The fault is lifted before reopening; what is checked is the file the interrupted run left
    // behind.
    d.fail_at = -1;
    if (!r.created) continue;  // no root hash was ever handed out
    auto o = open_tree(d, false, &r.hash);
    ASSERT_TRUE(o.is_ok()) << n;
    check_content(**o, r.content, n);
    // Without an anchor the head counters pick the same state.
    auto u = open_tree(d, false, nullptr);
    ASSERT_TRUE(u.is_ok()) << n;
    check_content(**u, r.content, n);
  }
}

TEST_F(Storage, OwnerReopensAfterAFailedWrite) {
  Disk d;
  Hash h{};
  auto t = open_tree(d, true, &h).unwrap();
  for (uint8_t b = 0; b < 3; b++) ASSERT_TRUE(write_block(*t, b, pattern(b)).is_ok());
  ASSERT_TRUE(commit(*t, h).is_ok());
  // The next write fails halfway through. It targets the slot the commit does not reference, which
  // is why block 1 still reads as pattern(1) after the reopen.
  d.fail_at = d.writes;
  EXPECT_TRUE(write_block(*t, 1, pattern(21)).is_err());
  d.fail_at = -1;
  EXPECT_EQ(write_block(*t, 2, pattern(22)).unwrap_err(), TeeError::BadState);
  // Reads are refused as well, even of a block that was not touched; the only way on is to open
  // the file again.
  EXPECT_EQ(read_block(*t, 0).unwrap_err(), TeeError::BadState);
  t = open_tree(d, false, &h).unwrap();
  ASSERT_TRUE(write_block(*t, 2, pattern(22)).is_ok());
  ASSERT_TRUE(commit(*t, h).is_ok());
  auto o = open_tree(d, false, &h).unwrap();
  EXPECT_EQ(read_block(*o, 1).unwrap(), pattern(1));
  EXPECT_EQ(read_block(*o, 2).unwrap(), pattern(22));
}

// ---- the independent reader ----

void put_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Writes `content` as the tree's data stream and commits.
Hash write_content(Disk& d, lib::Option<const TEE_UUID&> uuid, const Bytes& content) {
  Hash h{};
  auto t = open_tree(d, true, &h, uuid).unwrap();
  for (size_t off = 0; off < content.size(); off += BLOCK_SIZE) {
    Bytes blk(BLOCK_SIZE, 0);
    // The engine takes whole blocks only, so the tail is padded with zeros. The 12388-byte object
    // needs four blocks, the last with 100 bytes of content; the length set below tells a reader
    // where the data ends.
    memcpy(blk.data(), content.data() + off, std::min(BLOCK_SIZE, content.size() - off));
    EXPECT_TRUE(write_block(*t, off / BLOCK_SIZE, blk).is_ok());
  }
  t->data.imeta.meta.length = content.size();
  // For empty content no block was written and the tree is still clean, so this commit does
  // nothing and h keeps the hash that creation returned.
  EXPECT_TRUE(commit(*t, h).is_ok());
  return h;
}

TEST_F(Storage, IndependentReaderReadsWhatTheEngineWrote) {
  char tmpl[] = "/tmp/tee-storage-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Obj {
    TEE_UUID uuid;
    std::string id;
    uint32_t file;
    Bytes content;
  };
  Bytes big(3 * BLOCK_SIZE + 100);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 13 + 1);
  std::vector<Obj> objs = {{UUID_A, "first", 0, Bytes{'h', 'e', 'l', 'l', 'o'}},
                           {UUID_B, "second object", 0x1f, big},
                           {UUID_A, "", 2, Bytes{}}};
  Bytes dirf;
  for (auto& o : objs) {
    Disk d;
    Hash h = write_content(d, o.uuid, o.content);
    char name[16];
    // Object files are named by their number in hex without a prefix, so 0x1f becomes "1f", the
    // file changed further down.
    snprintf(name, sizeof(name), "%x", o.file);
    put_file(dir + "/" + name, d.bytes);
    // A 120-byte directory entry: UUID at 0, id in 64 bytes at 16, id length at 80, root hash at
    // 84, file number at 116. The numbers are copied in host byte order.
    Bytes e(120, 0);
    memcpy(e.data(), &o.uuid, 16);
    memcpy(e.data() + 16, o.id.data(), o.id.size());
    // An empty id is marked by a first byte of 1 with length 0, which keeps its id field distinct
    // from that of a free, all-zero entry.
    if (o.id.empty()) e[16] = 1;
    const uint32_t len = uint32_t(o.id.size());
    memcpy(e.data() + 80, &len, 4);
    memcpy(e.data() + 84, h.data(), 32);
    memcpy(e.data() + 116, &o.file, 4);
    dirf.insert(dirf.end(), e.begin(), e.end());
  }
  dirf.insert(dirf.end(), 120, 0);  // a free entry
  Disk dd;
  const TEE_UUID zero{};
  // The directory is owned by the zero UUID, not by None; the two derive different keys, as
  // FekWrapAndUnwrap shows.
  write_content(dd, zero, dirf);
  put_file(dir + "/dirf.db", dd.bytes);
  Bytes key(32);
  // Must equal what EchoFirmware reports, or the reader would derive other keys than the engine
  // used.
  for (int i = 0; i < 32; i++) key[i] = uint8_t(0x20 + i);  // the test firmware's sealing key
  put_file(dir + "/sealing.key", key);

  const std::string cmd = std::string("/usr/bin/python3 ") + TALVEX_SOURCE_DIR +
                          "/tools/tee-storage-read --sealing-key " + dir + "/sealing.key " + dir +
                          " 2>&1";
  // Returns the exit status and the merged output, with -1 if the command could not be started or
  // did not exit normally. Error text is included because the command redirects stderr, and the
  // last check searches it for "tag".
  auto run = [&]() {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    int st = p != nullptr ? pclose(p) : -1;
    return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, out);
  };
  auto [status, out] = run();
  EXPECT_EQ(status, 0) << out;
  // Expected lines: uuid, id (hex), file number, length, SHA-256 of the content.
  auto sha = [](const Bytes& b) {
    std::string path = "/tmp/tee-sha-in";
    put_file(path, b);
    FILE* p = popen(("sha256sum " + path).c_str(), "r");
    char buf[128] = {};
    if (p != nullptr) {
      if (fgets(buf, sizeof(buf), p) == nullptr) buf[0] = 0;
      pclose(p);
    }
    unlink(path.c_str());
    // sha256sum prints the digest first, as 64 hex digits, followed by the file name, which is
    // dropped.
    return std::string(buf, 64);
  };
  for (auto& o : objs) {
    char line[512];
    const uint8_t* c = o.uuid.clockSeqAndNode;
    snprintf(
        line, sizeof(line),
        "object uuid=%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x id=%s file=%x length=%zu "
        "sha256=%s",
        o.uuid.timeLow, o.uuid.timeMid, o.uuid.timeHiAndVersion, c[0], c[1], c[2], c[3], c[4], c[5],
        c[6], c[7],
        o.id.empty() ? "-"
                     : to_hex(reinterpret_cast<const uint8_t*>(o.id.data()), o.id.size()).c_str(),
        o.file, o.content.size(), sha(o.content).c_str());
    // Each line is searched for separately, so the order in which the reader lists the objects
    // does not matter.
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // A changed byte of a current block is reported, and the reader fails.
  Bytes f1;
  {
    std::ifstream in(dir + "/1f", std::ios::binary);
    f1.assign(std::istreambuf_iterator<char>(in), {});
  }
  Bytes bad = f1;
  bad[4096 * 3 + 7] ^= 1;  // block 0, version 1
  put_file(dir + "/1f", bad);
  auto [status2, out2] = run();
  EXPECT_NE(status2, 0) << out2;
  EXPECT_NE(out2.find("tag"), std::string::npos) << out2;
  put_file(dir + "/1f", f1);
  system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tee_kernel
