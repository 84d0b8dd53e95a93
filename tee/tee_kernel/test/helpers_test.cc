// slice_fmt, the hexadecimal conversions, roundup_u and the random generators.
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tee_kernel/rng_software.h"
#include "tee_kernel/tee_misc.h"
#include "tee_kernel/utils.h"

namespace tee_kernel {
namespace {

// Checks the helpers by calling them on small fixed inputs and comparing exact text, bytes or
// sizes, with tables of cases for the two hex directions. Random output has no expected value, so
// those tests only require two reads to differ. The tests share no state and can run in any order;
// this function copies a lib::String by length so that results compare as std::string.
std::string str(const lib::String& s) { return std::string(s.as_str().data(), s.as_str().size()); }

TEST(TeeHelpers, SliceFmt) {
  const uint8_t b[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(str(slice_fmt(lib::Slice<const uint8_t>(b, 4))), "len: 0x4, data: 12345678");
  EXPECT_EQ(str(slice_fmt(lib::Slice<const uint8_t>())), "len: 0x0, data: ");
  // 3000 bytes (0xBB8) would need 6000 digits; the text stops at 4096 digits, which is 2048 bytes,
  // and adds "...", while the length still reports the full input.
  std::vector<uint8_t> big(3000, 0xAB);
  const std::string s = str(slice_fmt(lib::Slice<const uint8_t>(big.data(), big.size())));
  const std::string head = "len: 0xBB8, data: ";
  ASSERT_EQ(s.size(), head.size() + 4096 + 3);
  EXPECT_EQ(s.substr(0, head.size()), head);
  EXPECT_EQ(s.substr(head.size(), 4), "ABAB");
  EXPECT_EQ(s.substr(s.size() - 3), "...");
  // 2048 bytes fill the 4096 digits exactly, so the text must end in data and not in the dots.
  std::vector<uint8_t> exact(2048, 0x01);
  const std::string e = str(slice_fmt(lib::Slice<const uint8_t>(exact.data(), exact.size())));
  EXPECT_EQ(e.substr(e.size() - 2), "01");
}

TEST(TeeHelpers, BytesToHex) {
  struct Case {
    std::vector<uint8_t> in;
    size_t out_len;
    const char* want;  // null: fails
  };
  // The output needs two digits per byte plus a terminating NUL: two bytes need 5 chars, so 4
  // fails, and even empty input needs 1.
  const Case cases[] = {
      {{}, 1, ""},
      {{0xAB}, 3, "AB"},
      {{0xAA}, 3, "AA"},
      {{0x12, 0x34, 0xCD, 0xEF}, 16, "1234CDEF"},
      {{0x12, 0x34}, 4, nullptr},
      {{}, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<char> out(c.out_len, 'x');
    auto r = tee_b2hs(lib::Slice<const uint8_t>(c.in.data(), c.in.size()),
                      lib::Slice<char>(out.data(), out.size()));
    if (c.want == nullptr) {
      EXPECT_TRUE(r.is_err());
      for (char ch : out) EXPECT_EQ(ch, 'x');  // nothing written
      continue;
    }
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(*r, 2 * c.in.size());
    EXPECT_EQ(std::string(out.data(), *r), c.want);
    // The returned count leaves out the NUL, so it indexes the terminator.
    EXPECT_EQ(out[*r], '\0');
  }
}

TEST(TeeHelpers, HexToBytes) {
  struct Case {
    const char* in;
    size_t out_len;
    std::vector<uint8_t> want;
    bool ok;
  };
  // The failing rows are an odd digit count, an output of 1 byte where 2 are needed, and a
  // character that is not a hex digit.
  const Case cases[] = {
      {"", 0, {}, true},
      {"AB", 1, {0xAB}, true},
      {"ABCDEF", 3, {0xAB, 0xCD, 0xEF}, true},
      {"aBcDeF", 3, {0xAB, 0xCD, 0xEF}, true},
      {"1234cdef", 4, {0x12, 0x34, 0xCD, 0xEF}, true},
      {"123", 4, {}, false},
      {"1234", 1, {}, false},
      {"12gx", 4, {}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.out_len);
    auto r = tee_hs2b(c.in, lib::Slice<uint8_t>(out.data(), out.size()));
    ASSERT_EQ(r.is_ok(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(*r, c.want.size());
    // Compares the whole buffer, so a passing row's out_len must equal the size of want.
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(TeeHelpers, Roundup) {
  EXPECT_EQ(roundup_u(4097, 4096), 8192u);
  EXPECT_EQ(roundup_u(4096, 4096), 4096u);
  EXPECT_EQ(roundup_u(0, 4096), 0u);
  EXPECT_EQ(roundup_u(17, 16), 32u);
}

TEST(TeeRng, ReadsDifferAndEmptyReadsLeaveTheBuffer) {
  uint8_t a[10], b[10];
  ASSERT_TRUE(crypto_rng_read(lib::Slice<uint8_t>(a, 10)).is_ok());
  tee_software_get_rand(lib::Slice<uint8_t>(b, 10));
  // Two independent 10-byte reads match by chance with probability 2^-80, so a failure here means
  // repeated output.
  EXPECT_NE(std::vector<uint8_t>(a, a + 10), std::vector<uint8_t>(b, b + 10));
  uint8_t keep[4] = {9, 9, 9, 9};
  ASSERT_TRUE(crypto_rng_read(lib::Slice<uint8_t>(keep, 0)).is_ok());
  EXPECT_EQ(keep[0], 9);

  uint8_t r1[16], r2[16];
  random_bytes(lib::Slice<uint8_t>(r1, 16));
  random_bytes(lib::Slice<uint8_t>(r2, 16));
  EXPECT_NE(std::vector<uint8_t>(r1, r1 + 16), std::vector<uint8_t>(r2, r2 + 16));
}

TEST(TeeRng, SoftwareRngAsLibraryCallback) {
  TeeSoftwareRng g1, g2;
  uint8_t x[10] = {}, y[10] = {};
  EXPECT_EQ(TeeSoftwareRng::call(g1.data_ptr(), x, 10), 0);
  EXPECT_EQ(TeeSoftwareRng::call(g2.data_ptr(), y, 10), 0);
  // The buffers start zeroed, so this catches a callback that returns 0 without writing.
  EXPECT_NE(std::vector<uint8_t>(x, x + 10), std::vector<uint8_t>(10, 0));
  EXPECT_NE(std::vector<uint8_t>(x, x + 10), std::vector<uint8_t>(y, y + 10));
  EXPECT_EQ(TeeSoftwareRng::call(g1.data_ptr(), nullptr, 0), 0);
}

}  // namespace
}  // namespace tee_kernel
