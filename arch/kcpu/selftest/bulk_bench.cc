// Benchmarks printed by the self-test image: the bulk memory primitives against the
// forms they were chosen from (byte-wise C functions, `rep movsb`/`rep stosb`, `rep
// movsq`/`rep stosq`, an 8-byte loop), in TSC cycles per call, plus a check that each
// form copies and fills exactly its range.
#include <cstddef>
#include <cstdint>

#include "kcpu/bulk.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kcpu::bench"

using unittest::TestResult;

extern "C" void* memcpy(void* dst, const void* src, size_t n);
extern "C" void* memset(void* dst, int c, size_t n);

namespace {

constexpr size_t kMax = 64 * 1024;
alignas(4096) uint8_t SRC[kMax + 64];
alignas(4096) uint8_t DST[kMax + 64];

template <class F>
uint64_t cycles_per_call(size_t rounds, F&& f) {
  f();  // warm the translation and the TLB
  const uint64_t t0 = kcpu::rdtsc();
  for (size_t i = 0; i < rounds; ++i) f();
  return (kcpu::rdtsc() - t0) / rounds;
}

size_t rounds_for(size_t n) { return n >= 16384 ? 16 : n >= 1024 ? 64 : 512; }

void word_loop_fill(void* dst, uint8_t v, size_t n) {
  // The fill counterpart of bulk::word_loop_copy.
  auto* d = static_cast<volatile uint64_t*>(dst);
  const uint64_t w = uint64_t(v) * 0x0101010101010101ull;
  for (size_t i = 0; i < n / 8; ++i) d[i] = w;
}

}  // namespace

UNITTEST(bench_bulk_copy_and_fill) {
  for (size_t i = 0; i < sizeof(SRC); ++i) SRC[i] = uint8_t(i * 7 + 1);

  // Exactness first: odd lengths at odd offsets, nothing written past the end.
  for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(4095),
                   size_t(4096), size_t(4103)}) {
    memset(DST, 0xee, n + 16);
    kcpu::copy_bytes(DST + 3, SRC + 5, n);
    for (size_t i = 0; i < n; ++i) UT_ASSERT_EQ(DST[3 + i], SRC[5 + i]);
    UT_ASSERT_EQ(DST[3 + n], uint8_t(0xee));
    UT_ASSERT_EQ(DST[2], uint8_t(0xee));
    memset(DST, 0xee, n + 16);
    kcpu::fill_bytes(DST + 1, 0x5a, n);
    for (size_t i = 0; i < n; ++i) UT_ASSERT_EQ(DST[1 + i], uint8_t(0x5a));
    UT_ASSERT_EQ(DST[1 + n], uint8_t(0xee));
    UT_ASSERT_EQ(DST[0], uint8_t(0xee));
  }
  kcpu::copy_page(DST, SRC);
  for (size_t i = 0; i < 4096; ++i) UT_ASSERT_EQ(DST[i], SRC[i]);
  kcpu::zero_page(DST);
  for (size_t i = 0; i < 4096; ++i) UT_ASSERT_EQ(DST[i], uint8_t(0));

  // 4 KiB page copy and zero.
  const uint64_t page_bytes = cycles_per_call(256, [] { memcpy(DST, SRC, 4096); });
  const uint64_t page_movsb = cycles_per_call(256, [] { kcpu::bulk::rep_movsb(DST, SRC, 4096); });
  const uint64_t page_loop =
      cycles_per_call(256, [] { kcpu::bulk::word_loop_copy(DST, SRC, 4096); });
  const uint64_t page_movsq = cycles_per_call(256, [] { kcpu::bulk::rep_movsq(DST, SRC, 512); });
  const uint64_t page_copy = cycles_per_call(256, [] { kcpu::copy_page(DST, SRC); });
  (void)klogger::print_fmt(
      "kcpu bench: 4 KiB copy: memcpy (byte-wise) {} cycles, rep movsb {}, 8-byte loop {}, "
      "rep movsq {}, copy_page (8 words per step) {}\n",
      page_bytes, page_movsb, page_loop, page_movsq, page_copy);
  const uint64_t zero_bytes = cycles_per_call(256, [] { memset(DST, 0, 4096); });
  const uint64_t zero_stosb = cycles_per_call(256, [] { kcpu::bulk::rep_stosb(DST, 0, 4096); });
  const uint64_t zero_loop = cycles_per_call(256, [] { word_loop_fill(DST, 0, 4096); });
  const uint64_t zero_stosq = cycles_per_call(256, [] { kcpu::bulk::rep_stosq(DST, 0, 512); });
  const uint64_t zero_page = cycles_per_call(256, [] { kcpu::zero_page(DST); });
  (void)klogger::print_fmt(
      "kcpu bench: 4 KiB zero: memset (byte-wise) {} cycles, rep stosb {}, 8-byte loop {}, "
      "rep stosq {}, zero_page (8 words per step) {}\n",
      zero_bytes, zero_stosb, zero_loop, zero_stosq, zero_page);

  // copy_bytes over sizes from 64 B to 64 KiB, source and destination 8-byte aligned and
  // one byte off.
  for (size_t off : {size_t(0), size_t(1)}) {
    for (size_t n = 64; n <= kMax; n *= 4) {
      const size_t r = rounds_for(n);
      uint8_t* d = DST + off;
      const uint8_t* s = SRC;
      const uint64_t b = cycles_per_call(r, [&] { memcpy(d, s, n); });
      const uint64_t movsb = cycles_per_call(r, [&] { kcpu::bulk::rep_movsb(d, s, n); });
      const uint64_t loop = cycles_per_call(r, [&] { kcpu::bulk::word_loop_copy(d, s, n); });
      const uint64_t movsq =
          cycles_per_call(r, [&] { kcpu::bulk::movs_words_then_bytes(d, s, n); });
      const uint64_t chosen = cycles_per_call(r, [&] { kcpu::copy_bytes(d, s, n); });
      (void)klogger::print_fmt(
          "kcpu bench: copy {} B (dst offset {}): memcpy {} cycles, rep movsb {}, 8-byte loop "
          "{}, rep movsq + movsb {}, copy_bytes (8 words per step) {}\n",
          n, off, b, movsb, loop, movsq, chosen);
    }
  }
  return TestResult::Ok;
}
