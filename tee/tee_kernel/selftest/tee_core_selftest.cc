// Self-tests of the user-memory copies (custom mode: they need user memory), the sealing
// key and subkeys (they need a firmware that answers the attestation request), the random
// generators and the helpers.
#include "kapi/unittest_support.h"
#include "tee_kernel/huk_subkey.h"
#include "tee_kernel/hygon_csv.h"
#include "tee_kernel/rng_software.h"
#include "tee_kernel/tee_misc.h"
#include "tee_kernel/user_access.h"
#include "tee_kernel/utils.h"
#include "unittest/unittest.h"

namespace {

using kapi::unittest_support::TestUserBuffer;
using kapi::unittest_support::TestUserValue;
using lib::Slice;

// Also true for an empty range, so a caller that wants to prove content must pass a real length.
bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != 0) return false;
  return true;
}
// Compares byte by byte and stops at the first difference. It is meant for test data, since its
// running time depends on the content.
bool same(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

#define UNITTEST_MODULE "tee_kernel::tee::user_access::tests_user_access"
using namespace tee_kernel::user_access;

constexpr uint8_t FIVE[5] = {1, 2, 3, 4, 5};

// The bytes are read back through the fixture and not through copy_from_user, so a fault in one
// direction cannot hide behind the other.
UNITTEST_CUSTOM(test_copy_to_user) {
  auto buf = TestUserBuffer::new_(5);
  UT_ASSERT(buf.is_ok());
  UT_ASSERT(copy_to_user(buf->user_addr(), Slice<const uint8_t>(FIVE, 5)).is_ok());
  auto back = buf->read_bytes(5);
  UT_ASSERT(back.is_ok());
  UT_ASSERT(same(back->data(), FIVE, 5));
  return unittest::TestResult::Ok;
}

UNITTEST(test_bb_alloc_free) {
  auto b = bb_alloc(10);
  UT_ASSERT(b.is_ok());
  UT_ASSERT_EQ(b->size(), size_t(10));
  // The buffer arrives zeroed, so no earlier heap content can show through it.
  UT_ASSERT(all_zero(b->data(), 10));
  // bb_free takes the buffer by move; `b` must not be used after this.
  bb_free(std::move(*b));
  return unittest::TestResult::Ok;
}

// The call allocates a kernel buffer of the requested length and fills it from user memory in one
// step.
UNITTEST_CUSTOM(test_bb_memdup_user) {
  auto buf = TestUserBuffer::new_(5);
  UT_ASSERT(buf.is_ok());
  UT_ASSERT(buf->write_bytes(Slice<const uint8_t>(FIVE, 5)).is_ok());
  auto dup = bb_memdup_user(buf->user_addr(), 5);
  UT_ASSERT(dup.is_ok());
  UT_ASSERT_EQ(dup->size(), size_t(5));
  UT_ASSERT(same(dup->data(), FIVE, 5));
  // An empty range at 0 is refused, at a mapped address it is empty.
  auto at0 = bb_memdup_user(0, 0);
  UT_ASSERT(at0.is_err() && at0.unwrap_err() == tee_kernel::TeeError::BadParameters);
  auto empty = bb_memdup_user(buf->user_addr(), 0);
  UT_ASSERT(empty.is_ok() && empty->size() == 0);
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_copy_from_user) {
  auto buf = TestUserBuffer::new_(5);
  UT_ASSERT(buf.is_ok());
  UT_ASSERT(buf->write_bytes(Slice<const uint8_t>(FIVE, 5)).is_ok());
  // Starts zeroed, so a copy that did nothing could not pass the comparison.
  uint8_t back[5] = {};
  UT_ASSERT(copy_from_user(Slice<uint8_t>(back, 5), buf->user_addr(), 5).is_ok());
  UT_ASSERT(same(back, FIVE, 5));
  // Unmapped user memory is a bad parameter, not a kernel fault.
  auto r = copy_from_user(Slice<uint8_t>(back, 5), 0x7000'0000'0000, 5);
  UT_ASSERT(r.is_err() && r.unwrap_err() == tee_kernel::TeeError::BadParameters);
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_copy_from_user_u64) {
  // All eight bytes differ, so a copy that is too short or swaps bytes changes the value.
  auto v = TestUserValue<uint64_t>::from_value(0x1122334455667788);
  UT_ASSERT(v.is_ok());
  uint64_t got = 0;
  UT_ASSERT(copy_from_user_u64(got, v->as_user_ptr()).is_ok());
  UT_ASSERT_EQ(got, uint64_t(0x1122334455667788));
  // The second value shares no byte position with the first, which proves that the write replaced
  // the whole word.
  UT_ASSERT(copy_to_user_u64(v->as_user_ptr(), 0x0102030405060708).is_ok());
  UT_ASSERT_EQ(v->read(), uint64_t(0x0102030405060708));
  return unittest::TestResult::Ok;
}

// Seen from the caller, the private variant must deliver the same bytes as bb_memdup_user.
UNITTEST_CUSTOM(test_bb_memdup_user_private) {
  auto buf = TestUserBuffer::new_(5);
  UT_ASSERT(buf.is_ok());
  UT_ASSERT(buf->write_bytes(Slice<const uint8_t>(FIVE, 5)).is_ok());
  auto dup = bb_memdup_user_private(buf->user_addr(), 5);
  UT_ASSERT(dup.is_ok());
  UT_ASSERT(same(dup->data(), FIVE, 5));
  return unittest::TestResult::Ok;
}

// A copy larger than one piece arrives whole.
UNITTEST_CUSTOM(test_copy_in_pieces) {
  // Three full pieces and a tail of 100 bytes, so both the step from piece to piece and the short
  // last piece are exercised.
  const size_t n = 3 * CHUNK + 100;
  auto buf = TestUserBuffer::new_(n);
  UT_ASSERT(buf.is_ok());
  auto src = bb_alloc(n);
  UT_ASSERT(src.is_ok());
  // i * 13 alone repeats every 256 bytes. The second term adds one for each 64 KiB, so data taken
  // from the same place in a neighbouring 64 KiB block does not match.
  for (size_t i = 0; i < n; i++) (*src)[i] = uint8_t(i * 13 + (i >> 16));
  UT_ASSERT(copy_to_user(buf->user_addr(), src->as_slice()).is_ok());
  auto back = bb_memdup_user(buf->user_addr(), n);
  UT_ASSERT(back.is_ok());
  UT_ASSERT(same(back->data(), src->data(), n));
  return unittest::TestResult::Ok;
}

// Fixtures: a Standard test has no user thread.
UNITTEST(test_user_buffer_needs_a_user_thread) {
  auto b = TestUserBuffer::new_(5);
  UT_ASSERT(b.is_err());
  // The fixture reports the absence of a user thread as an error, so a test declared with the
  // wrong macro fails cleanly at its first assertion.
  UT_ASSERT(b.unwrap_err() == kerrno::KError(kerrno::KErrorKind::BadState));
  return unittest::TestResult::Ok;
}

UNITTEST_CUSTOM(test_user_buffer_fixture) {
  auto a = TestUserBuffer::new_(5);
  // One byte more than a page, so this buffer needs two pages: 2 * 4096 = 8192 mapped bytes. The
  // first buffer takes one page despite its 5 bytes, and the second starts right behind it.
  auto b = TestUserBuffer::new_(4097);
  UT_ASSERT(a.is_ok() && b.is_ok());
  UT_ASSERT_EQ(b->user_addr(), a->user_addr() + 4096);
  UT_ASSERT_EQ(b->mapped_size(), size_t(8192));
  auto z = b->read_bytes(4097);
  UT_ASSERT(z.is_ok());
  UT_ASSERT(all_zero(z->data(), 4097));
  // The limit is the length asked for, not the mapped page: 6 bytes would fit in the 4096 mapped
  // ones but are refused for a buffer of 5. An empty read is accepted.
  uint8_t six[6] = {};
  UT_ASSERT(a->write_bytes(Slice<const uint8_t>(six, 6)).is_err());
  UT_ASSERT(a->read_bytes(6).is_err());
  UT_ASSERT(a->read_bytes(0).is_ok());
  return unittest::TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::arch::x86_64::hygon_csv::tests_hygon_csv_get_sealing_key"

UNITTEST(test_hygon_csv_get_sealing_key) {
  // Two separate requests must give the same key, because whatever was sealed under it has to be
  // opened again later. The zero check catches a key that was never filled in.
  auto k1 = tee_kernel::hygon_csv::get_sealing_key();
  auto k2 = tee_kernel::hygon_csv::get_sealing_key();
  UT_ASSERT(k1.is_ok());
  UT_ASSERT(k2.is_ok());
  UT_ASSERT_EQ(k1->len(), size_t(32));
  UT_ASSERT_EQ(k2->len(), size_t(32));
  UT_ASSERT(!all_zero(k1->data(), 32));
  UT_ASSERT(same(k1->data(), k2->data(), 32));
  return unittest::TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::huk_subkey"

UNITTEST(test_huk_subkey_derive) {
  using tee_kernel::HukSubkeyUsage;
  uint8_t a[32], b[32], c[32];
  // The same usage without extra data must derive the same subkey each time, or data stored under
  // it would be lost. The buffers start uninitialised, so equal content has to come from the
  // derivation.
  UT_ASSERT(
      tee_kernel::huk_subkey_derive(HukSubkeyUsage::Ssk, lib::None, Slice<uint8_t>(a, 32)).is_ok());
  UT_ASSERT(
      tee_kernel::huk_subkey_derive(HukSubkeyUsage::Ssk, lib::None, Slice<uint8_t>(b, 32)).is_ok());
  UT_ASSERT(!all_zero(a, 32));
  UT_ASSERT(same(a, b, 32));
  const uint8_t cd[] = "test_const_data";
  // 15 leaves out the string's terminating NUL. The extra data takes part in the derivation, so
  // the subkey changes although the usage is the same.
  UT_ASSERT(tee_kernel::huk_subkey_derive(HukSubkeyUsage::Ssk, Slice<const uint8_t>(cd, 15),
                                          Slice<uint8_t>(c, 32))
                .is_ok());
  UT_ASSERT(!all_zero(c, 32));
  UT_ASSERT(!same(a, c, 32));
  return unittest::TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::rng_software::tests_rng_software"

UNITTEST(test_get_rand) {
  uint8_t a[10], b[10];
  tee_kernel::tee_software_get_rand(Slice<uint8_t>(a, 10));
  tee_kernel::tee_software_get_rand(Slice<uint8_t>(b, 10));
  // Two honest draws of 10 bytes agree with a chance of 1 in 2^80, so a match means the generator
  // repeats itself.
  UT_ASSERT(!same(a, b, 10));
  return unittest::TestResult::Ok;
}

UNITTEST(test_tee_software_rng) {
  tee_kernel::TeeSoftwareRng rng;
  uint8_t out[10] = {};
  // The static call takes its state as an opaque pointer and returns 0 for success, the form in
  // which Mbed TLS takes a random callback.
  UT_ASSERT_EQ(tee_kernel::TeeSoftwareRng::call(rng.data_ptr(), out, 10), 0);
  UT_ASSERT(!all_zero(out, 10));
  return unittest::TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::utils::tests_utils"

UNITTEST(test_slice_fmt) {
  const uint8_t b[] = {0x12, 0x34, 0x56, 0x78};
  lib::String s = tee_kernel::slice_fmt(Slice<const uint8_t>(b, 4));
  // The length is printed in hexadecimal with a prefix, the data as two lower-case digits a byte
  // without separators.
  UT_ASSERT(s.as_str() == lib::StrView("len: 0x4, data: 12345678"));
  return unittest::TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::tee_misc::tests_tee_misc"

using tee_kernel::tee_b2hs;
using tee_kernel::tee_hs2b;

UNITTEST(test_b2hs_empty_input) {
  char out[1] = {'x'};
  auto r = tee_b2hs(Slice<const uint8_t>(), Slice<char>(out, 1));
  // Even empty input writes the terminating NUL, so the output needs room for one character. The
  // count returned leaves the NUL out.
  UT_ASSERT(r.is_ok() && *r == 0 && out[0] == '\0');
  return unittest::TestResult::Ok;
}
UNITTEST(test_b2hs_single_byte) {
  const uint8_t in[] = {0xAB};
  char out[3];
  auto r = tee_b2hs(Slice<const uint8_t>(in, 1), Slice<char>(out, 3));
  UT_ASSERT(r.is_ok() && *r == 2);
  // Encoding uses upper-case digits, unlike slice_fmt above.
  UT_ASSERT(out[0] == 'A' && out[1] == 'B' && out[2] == '\0');
  return unittest::TestResult::Ok;
}
UNITTEST(test_hs2b_empty_input) {
  auto r = tee_hs2b("", Slice<uint8_t>());
  UT_ASSERT(r.is_ok() && *r == 0);
  return unittest::TestResult::Ok;
}
UNITTEST(test_b2hs_short_buffer) {
  const uint8_t in[] = {1, 2};
  // Two bytes need 2 * 2 + 1 = 5 characters. Four would hold the digits but not the NUL, and that
  // must already be an error.
  char out[4];
  UT_ASSERT(tee_b2hs(Slice<const uint8_t>(in, 2), Slice<char>(out, 4)).is_err());
  return unittest::TestResult::Ok;
}
UNITTEST(test_hs2b_short_buffer) {
  uint8_t out[1];
  // Four digits decode to two bytes, one more than the output holds.
  UT_ASSERT(tee_hs2b("1234", Slice<uint8_t>(out, 1)).is_err());
  return unittest::TestResult::Ok;
}
UNITTEST(test_hs2b_uppercase_hex) {
  uint8_t out[3];
  auto r = tee_hs2b("ABCDEF", Slice<uint8_t>(out, 3));
  UT_ASSERT(r.is_ok() && *r == 3);
  UT_ASSERT(out[0] == 0xAB && out[1] == 0xCD && out[2] == 0xEF);
  return unittest::TestResult::Ok;
}
UNITTEST(test_b2hs_multiple_bytes) {
  const uint8_t in[] = {0x12, 0x34, 0xCD, 0xEF};
  // Eight digits and the NUL fill this exactly.
  char out[9];
  auto r = tee_b2hs(Slice<const uint8_t>(in, 4), Slice<char>(out, 9));
  UT_ASSERT(r.is_ok() && *r == 8);
  UT_ASSERT(lib::StrView(out, 8) == lib::StrView("1234CDEF") && out[8] == '\0');
  return unittest::TestResult::Ok;
}
UNITTEST(test_hs2b_mixed_case_hex) {
  uint8_t out[3];
  auto r = tee_hs2b("aBcDeF", Slice<uint8_t>(out, 3));
  UT_ASSERT(r.is_ok() && *r == 3);
  UT_ASSERT(out[0] == 0xAB && out[1] == 0xCD && out[2] == 0xEF);
  return unittest::TestResult::Ok;
}
UNITTEST(test_hs2b_odd_length_hex) {
  // Larger than needed on purpose, so that the odd digit count is the only possible cause of the
  // error.
  uint8_t out[4];
  UT_ASSERT(tee_hs2b("123", Slice<uint8_t>(out, 4)).is_err());
  return unittest::TestResult::Ok;
}
UNITTEST(test_hs2b_single_byte_hex) {
  uint8_t out[1];
  auto r = tee_hs2b("AB", Slice<uint8_t>(out, 1));
  UT_ASSERT(r.is_ok() && *r == 1 && out[0] == 0xAB);
  return unittest::TestResult::Ok;
}
UNITTEST(test_b2hs_exact_buffer_size) {
  const uint8_t in[] = {0xAA};
  // 2 * 1 + 1 = 3 is the smallest room that works for one byte; the limit itself must be accepted.
  char out[3];
  auto r = tee_b2hs(Slice<const uint8_t>(in, 1), Slice<char>(out, 3));
  UT_ASSERT(r.is_ok() && *r == 2);
  UT_ASSERT(out[0] == 'A' && out[1] == 'A' && out[2] == '\0');
  return unittest::TestResult::Ok;
}
UNITTEST(test_hs2b_invalid_hex_chars) {
  uint8_t out[2];
  // The first pair is valid and the output is large enough, so the refusal comes from the letters
  // in the second pair.
  UT_ASSERT(tee_hs2b("12gx", Slice<uint8_t>(out, 2)).is_err());
  return unittest::TestResult::Ok;
}
UNITTEST(test_hs2b_multiple_bytes_hex) {
  uint8_t out[4];
  // Lower-case digits are accepted as well as the upper-case ones that tee_b2hs writes.
  auto r = tee_hs2b("1234cdef", Slice<uint8_t>(out, 4));
  UT_ASSERT(r.is_ok() && *r == 4);
  UT_ASSERT(out[0] == 0x12 && out[1] == 0x34 && out[2] == 0xCD && out[3] == 0xEF);
  return unittest::TestResult::Ok;
}

}  // namespace
