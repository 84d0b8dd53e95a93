/*
 * Converts bytes to upper-case hex text, and hex text of either case back to bytes, in buffers the
 * caller supplies.
 */
#include "tee_kernel/tee_misc.h"

namespace tee_kernel {
namespace {
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

lib::Result<size_t, MiscError> tee_b2hs(lib::Slice<const uint8_t> in, lib::Slice<char> out) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  const size_t n = in.size();
  // The terminating NUL needs room as well: 3 bytes take 7 characters, so an `out` of 6 is
  // refused.
  if (out.size() <= 2 * n) return lib::Err(MiscError{});
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = HEX[in[i] >> 4];
    out[2 * i + 1] = HEX[in[i] & 0xf];
  }
  out[2 * n] = '\0';
  return 2 * n;
}

lib::Result<size_t, MiscError> tee_hs2b(lib::StrView in, lib::Slice<uint8_t> out) {
  const size_t n = in.size();
  if (n % 2 != 0 || out.size() < n / 2) return lib::Err(MiscError{});
  for (size_t i = 0; i < n / 2; i++) {
    const int hi = digit(in.data()[2 * i]);
    const int lo = digit(in.data()[2 * i + 1]);
    if (hi < 0 || lo < 0) return lib::Err(MiscError{});
    // "2F" gives 2 * 16 + 15 = 47. Bytes stored before a bad digit stay in `out`.
    out[i] = uint8_t(hi * 16 + lo);
  }
  return n / 2;
}

}  // namespace tee_kernel
