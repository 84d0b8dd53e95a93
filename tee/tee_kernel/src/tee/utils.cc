/*
 * Formats a byte slice for display as its full length in hex followed by at most SLICE_FMT_MAX
 * bytes of data, with dots when bytes were left out; a failed append returns the text built so
 * far.
 */
#include "tee_kernel/utils.h"

#include "lib/fmt.h"

namespace tee_kernel {

lib::String slice_fmt(lib::Slice<const uint8_t> bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  lib::String s;
  lib::fmt::ArrayString<40> head;
  (void)lib::fmt::write(head, "len: 0x{:X}, data: ", bytes.size());
  if (s.try_push_str(head.as_str()).is_err()) return s;
  const size_t n = bytes.size() < SLICE_FMT_MAX ? bytes.size() : SLICE_FMT_MAX;
  char pair[2];
  for (size_t i = 0; i < n; i++) {
    pair[0] = HEX[bytes[i] >> 4];
    pair[1] = HEX[bytes[i] & 0xf];
    if (s.try_push_str(lib::StrView(pair, 2)).is_err()) return s;
  }
  if (bytes.size() > SLICE_FMT_MAX) (void)s.try_push_str("...");
  return s;
}

}  // namespace tee_kernel
