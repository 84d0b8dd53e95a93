// Self-tests of the object and operation calls as a trusted application makes them: each
// runs as the user thread of a fresh test process (custom mode), with its buffers in that
// process's memory.
#include "kapi/unittest_support.h"
#include "tee_kernel/cryp_attrs.h"
#include "tee_kernel/syscall/handlers.h"
#include "tee_kernel/tee_obj.h"
#include "tee_raw_sys/utee_types.h"
#include "unittest/unittest.h"
#include "user_mem.h"

namespace {

using kapi::unittest_support::TestUserBuffer;
using H = tee_kernel::syscall::TeeHandlers;
using tee_kernel::TeeError;

// Gives 0 for success and the error code otherwise, which lets a test compare against one
// particular error.
template <class R>
uint32_t code(const R& r) {
  return r.is_ok() ? 0u : uint32_t(r.unwrap_err());
}

using tee_kernel::selftest::Mem;

// `a` is an address in the test process, read directly because the test body runs as that
// process's user thread.
bool same(uint64_t a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (reinterpret_cast<const uint8_t*>(a)[i] != b[i]) return false;
  return true;
}

constexpr uint8_t KEY[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                             0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// A populated secret-key object.
uint32_t secret(Mem& m, uint32_t type, const uint8_t* key, size_t n) {
  const uint64_t h = m.word(0);
  // Object sizes are in bits while `n` counts bytes: 16 bytes ask for a 128-bit object.
  if (H::syscall_cryp_obj_alloc(type, n * 8, h).is_err()) return 0;
  // The record holds the key's address, its length and the attribute's identifier. Both the key
  // and the record have to lie in user memory, since the call receives only addresses from its
  // caller.
  tee_raw_sys::utee_attribute at{m.put(key, n), n, 0xC0000000, 0};
  const uint64_t a = m.put(reinterpret_cast<const uint8_t*>(&at), sizeof(at));
  if (H::syscall_cryp_obj_populate(uint32_t(Mem::get(h)), a, 1).is_err()) return 0;
  return uint32_t(Mem::get(h));
}
// Success is reported through `status` and not through the handle, because 0 is a valid state
// handle.
uint32_t new_state(Mem& m, uint32_t algo, uint32_t mode, uint64_t k1, uint32_t* status) {
  const uint64_t s = m.word(0);
  *status = code(H::syscall_cryp_state_alloc(algo, mode, k1, 0, s));
  return uint32_t(Mem::get(s));
}

#define UNITTEST_MODULE "tee_kernel::tee::tee_obj::tests_tee_obj"

UNITTEST_CUSTOM(test_tee_obj_add_get) {
  tee_kernel::tee_obj o;
  // A mark to recognise the object by: finding it set later shows that the lookup returned the
  // object that was added.
  o.busy = true;
  auto h = tee_kernel::tee_obj_add(std::move(o));
  UT_ASSERT(h.is_ok());
  // Handles start at 1 in a fresh process. Adding also writes the handle into the object's own
  // info, which is checked below.
  UT_ASSERT_EQ(*h, 1u);
  auto got = tee_kernel::tee_obj_get(*h);
  UT_ASSERT(got.is_ok());
  UT_ASSERT((*got)->lock()->busy);
  UT_ASSERT_EQ((*got)->lock()->info.objectId, 1u);
  UT_ASSERT(tee_kernel::tee_obj_close(*h).is_ok());
  // Closing takes the handle out of the table, so a later lookup finds nothing. 0 is refused in
  // the same way.
  UT_ASSERT_EQ(code(tee_kernel::tee_obj_get(*h)), uint32_t(TeeError::ItemNotFound));
  UT_ASSERT_EQ(code(tee_kernel::tee_obj_get(0)), uint32_t(TeeError::ItemNotFound));
  return unittest::TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::tee_svc_cryp::tests_tee_svc_cryp"

UNITTEST_CUSTOM(test_copy_in_attrs) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  // Bit 29 of the identifier tells the two forms apart. The first record has it set (0x20000000)
  // and carries two plain numbers; the second has it clear, so its fields are an address and a
  // size.
  tee_raw_sys::utee_attribute recs[2] = {{0x11223344, 0x55667788, 0x20000000, 0},
                                         {0x4000, 12, 0, 0}};
  const uint64_t a = m.put(reinterpret_cast<const uint8_t*>(recs), sizeof(recs));
  tee_raw_sys::TEE_Attribute out[2] = {};
  UT_ASSERT(tee_kernel::copy_in_attrs(a, 2, {out, 2}).is_ok());
  UT_ASSERT_EQ(out[0].content.value.a, 0x11223344u);
  UT_ASSERT_EQ(out[0].content.value.b, 0x55667788u);
  // The address comes through unchanged, with 12 as its size.
  UT_ASSERT_EQ(reinterpret_cast<uint64_t>(out[1].content.memref.buffer), 0x4000u);
  UT_ASSERT_EQ(out[1].content.memref.size, 12u);
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_syscall_cryp_obj_alloc) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint64_t h = m.word(0);
  UT_ASSERT(H::syscall_cryp_obj_alloc(0xA0000010, 256, h).is_ok());
  UT_ASSERT_NE(Mem::get(h), 0u);
  const uint64_t info = m.take(sizeof(tee_raw_sys::utee_object_info));
  UT_ASSERT(H::syscall_cryp_obj_get_info(Mem::get(h), info).is_ok());
  const auto& i = *reinterpret_cast<const tee_raw_sys::utee_object_info*>(info);
  UT_ASSERT_EQ(i.obj_type, 0xA0000010u);
  // The maximum is the size requested at allocation, and a new object starts with every usage bit
  // set.
  UT_ASSERT_EQ(i.max_obj_size, 256u);
  UT_ASSERT_EQ(i.obj_usage, 0xFFFFFFFFu);
  // 100 is no AES key size, so the allocation itself fails before any key is supplied.
  UT_ASSERT_EQ(code(H::syscall_cryp_obj_alloc(0xA0000010, 100, h)),
               uint32_t(TeeError::NotSupported));
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_syscall_cryp_obj_get_attr) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint32_t o = secret(m, 0xA0000014, KEY, 16);
  UT_ASSERT_NE(o, 0u);
  // The buffer has 16 bytes but the size word admits only 8. The first call must therefore fail
  // and write the needed length, 16, into the same word. That makes the identical second call
  // succeed, which is how a caller finds out a length.
  const uint64_t out = m.take(16), sz = m.word(8);
  UT_ASSERT_EQ(code(H::syscall_cryp_obj_get_attr(o, 0xC0000000, out, sz)),
               uint32_t(TeeError::ShortBuffer));
  UT_ASSERT_EQ(Mem::get(sz), 16u);
  UT_ASSERT(H::syscall_cryp_obj_get_attr(o, 0xC0000000, out, sz).is_ok());
  UT_ASSERT(same(out, KEY, 16));
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_cryp_state_alloc_rejects_busy_key) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  const uint32_t k = secret(m, 0xA0000014, KEY, 16);
  uint32_t st;
  const uint32_t s = new_state(m, 0x10000014, 0, k, &st);
  UT_ASSERT_EQ(st, 0u);
  // The first state has handle 0 although the call succeeded, so `st` is what has to be checked.
  UT_ASSERT_EQ(s, 0u);
  // While the first state is open it holds the key, so a second state on the same key is refused.
  new_state(m, 0x10000014, 0, k, &st);
  UT_ASSERT_EQ(st, uint32_t(TeeError::Busy));
  // Freeing the state releases the key. The next allocation uses the other mode, 1, to show that
  // the key is not tied to the mode it was first used in.
  UT_ASSERT(H::syscall_cryp_state_free(s).is_ok());
  const uint32_t again = new_state(m, 0x10000014, 1, k, &st);
  UT_ASSERT_EQ(st, 0u);
  UT_ASSERT(H::syscall_cryp_state_free(again).is_ok());
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_cryp_hash_sm3) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  // The published SM3 digest of "abc".
  static constexpr uint8_t WANT[32] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9,
                                       0xd1, 0xf2, 0xd4, 0x6b, 0xdc, 0x10, 0xe4, 0xe2,
                                       0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2, 0xf7, 0xa2,
                                       0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
  uint32_t st;
  // A digest needs no key, so the key handle is 0.
  const uint32_t s = new_state(m, 0x50000007, 5, 0, &st);
  UT_ASSERT_EQ(st, 0u);
  UT_ASSERT(H::syscall_hash_init(s).is_ok());
  const uint8_t abc[3] = {'a', 'b', 'c'};
  UT_ASSERT(H::syscall_hash_update(s, m.put(abc, 3), 3).is_ok());
  // The size word goes in as the room for the digest, which is exactly 32 bytes, and comes back as
  // the length written.
  const uint64_t out = m.take(32), sz = m.word(32);
  // All the input went in through the update, so the final call gets an empty last piece.
  UT_ASSERT(H::syscall_hash_final(s, 0, 0, out, sz).is_ok());
  UT_ASSERT_EQ(Mem::get(sz), 32u);
  UT_ASSERT(same(out, WANT, 32));
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_cryp_sm4_gcm_encrypt) {
  auto b = TestUserBuffer::new_(4096);
  UT_ASSERT(b.is_ok());
  Mem m{std::move(*b)};
  // RFC 8998 A.1 in one final (the first ciphertext bytes and the tag are compared).
  static constexpr uint8_t IV[12] = {0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0xAB, 0xCD};
  static constexpr uint8_t AAD[20] = {0xFE, 0xED, 0xFA, 0xCE, 0xDE, 0xAD, 0xBE, 0xEF, 0xFE, 0xED,
                                      0xFA, 0xCE, 0xDE, 0xAD, 0xBE, 0xEF, 0xAB, 0xAD, 0xDA, 0xD2};
  static constexpr uint8_t TAG[16] = {0x83, 0xDE, 0x35, 0x41, 0xE4, 0xC2, 0xB5, 0x81,
                                      0x77, 0xE0, 0x65, 0xA9, 0xBF, 0x7B, 0x62, 0xEC};
  static constexpr uint8_t CT0[8] = {0x17, 0xF3, 0x99, 0xF0, 0x8C, 0x67, 0xD5, 0xEE};
  static constexpr uint8_t ROW[8] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0xEE, 0xAA};
  uint8_t pt[64];
  // Each of the eight ROW bytes fills eight bytes of plaintext: positions 0 to 7 are AA, 8 to 15
  // are BB, and so on.
  for (int i = 0; i < 64; i++) pt[i] = ROW[i / 8];
  const uint32_t k = secret(m, 0xA0000014, KEY, 16);
  uint32_t st;
  const uint32_t s = new_state(m, 0x40000814, 0, k, &st);
  UT_ASSERT_EQ(st, 0u);
  // The tag length is given in bits, so 128 matches the 16-byte tag buffer below. The order is
  // fixed: the nonce first, then the associated data, then the payload, because GCM authenticates
  // the associated data ahead of the ciphertext.
  UT_ASSERT(H::syscall_authenc_init(s, m.put(IV, 12), 12, 128, 0, 0).is_ok());
  UT_ASSERT(H::syscall_authenc_update_aad(s, m.put(AAD, 20), 20).is_ok());
  const uint64_t out = m.take(96), sz = m.word(96), tag = m.take(16), tsz = m.word(16);
  UT_ASSERT(H::syscall_authenc_enc_final(s, m.put(pt, 64), 64, out, sz, tag, tsz).is_ok());
  // GCM adds no padding, so 64 bytes in give 64 bytes out although there is room for 96.
  UT_ASSERT_EQ(Mem::get(sz), 64u);
  UT_ASSERT(same(out, CT0, 8));
  // The tag depends on the associated data and on the whole ciphertext, so it also covers the
  // bytes that are not compared directly.
  UT_ASSERT(same(tag, TAG, 16));
  return unittest::TestResult::Ok;
}

}  // namespace
