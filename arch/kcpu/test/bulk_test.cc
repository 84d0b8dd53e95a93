// The string-instruction forms of the bulk primitives (the kernel's) and the primitives
// themselves: exactly the range is copied or filled, at every length and misalignment.
#include "kcpu/bulk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using CopyFn = void (*)(void*, const void*, size_t);
using FillFn = void (*)(void*, uint8_t, size_t);

// Extra room around the range. Buffers are n + 32 bytes long, so an offset of at most 8 leaves at
// least 24 bytes behind the range to catch an overrun.
constexpr size_t kGuard = 16;

void check_copy(CopyFn f, size_t n, size_t dst_off, size_t src_off) {
  std::vector<uint8_t> src(n + 2 * kGuard), dst(n + 2 * kGuard, 0xee);
  // The step 13 is odd, so the pattern repeats only after 256 bytes and a copy shifted by a few
  // bytes cannot match.
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 13 + 5);
  f(dst.data() + dst_off, src.data() + src_off, n);
  for (size_t i = 0; i < dst.size(); ++i) {
    const bool inside = i >= dst_off && i < dst_off + n;
    // With dst_off 8 and src_off 3, dst[8] has to be src[3], which is 3 * 13 + 5 = 44. Bytes
    // outside the range must still be 0xee.
    ASSERT_EQ(dst[i], inside ? src[i - dst_off + src_off] : 0xee)
        << "n=" << n << " dst_off=" << dst_off << " src_off=" << src_off << " at " << i;
  }
}

void check_fill(FillFn f, size_t n, size_t off) {
  std::vector<uint8_t> dst(n + 2 * kGuard, 0xee);
  f(dst.data() + off, 0x3c, n);
  for (size_t i = 0; i < dst.size(); ++i) {
    const bool inside = i >= off && i < off + n;
    ASSERT_EQ(dst[i], inside ? 0x3c : 0xee) << "n=" << n << " off=" << off << " at " << i;
  }
}

// Lengths on both sides of the 8-byte word, of 64 bytes and of a page. The last is 8192 words and
// a tail of 3 bytes; at 0 nothing may be written.
const size_t kLengths[] = {0, 1, 7, 8, 9, 15, 63, 64, 65, 4095, 4096, 4097, 65536 + 3};

TEST(Bulk, CopyFormsCopyExactlyTheRange) {
  const CopyFn forms[] = {kcpu::bulk::movs_words_then_bytes, kcpu::bulk::rep_movsb,
                          kcpu::bulk::word_loop_copy, kcpu::bulk::copy_words, kcpu::copy_bytes};
  for (CopyFn f : forms)
    for (size_t n : kLengths)
      for (size_t d : {size_t(0), size_t(1), size_t(8)})
        for (size_t s : {size_t(0), size_t(3)}) check_copy(f, n, d, s);
}

TEST(Bulk, FillFormsFillExactlyTheRange) {
  const FillFn forms[] = {kcpu::bulk::stos_words_then_bytes, kcpu::bulk::rep_stosb,
                          kcpu::bulk::fill_words, kcpu::fill_bytes};
  for (FillFn f : forms)
    for (size_t n : kLengths)
      for (size_t off : {size_t(0), size_t(5)}) check_fill(f, n, off);
}

TEST(Bulk, PageForms) {
  alignas(4096) static uint8_t src[4096], dst[4096];
  for (size_t i = 0; i < 4096; ++i) src[i] = uint8_t(i ^ 0xa5);
  // The count is in 8-byte words: 512 * 8 = 4096. The page is zeroed between the two copies, so
  // the second comparison cannot pass on bytes left by the first.
  kcpu::bulk::rep_movsq(dst, src, 512);
  EXPECT_EQ(std::memcmp(dst, src, 4096), 0);
  kcpu::bulk::rep_stosq(dst, 0, 512);
  for (uint8_t b : dst) ASSERT_EQ(b, 0);
  kcpu::copy_page(dst, src);
  EXPECT_EQ(std::memcmp(dst, src, 4096), 0);
  kcpu::zero_page(dst);
  for (uint8_t b : dst) ASSERT_EQ(b, 0);
}

}  // namespace
