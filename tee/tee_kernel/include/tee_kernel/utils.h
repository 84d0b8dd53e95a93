// Small helpers of the TEE: random bytes from a generator of their own, the bounded
// hexadecimal rendering of buffers for log lines, rounding up to a power of two.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"
#include "lib/string.h"

namespace tee_kernel {

// Fills buf from a new generator with a fresh seed, dropped after the call.
void random_bytes(lib::Slice<uint8_t> buf);

// "len: 0x{:X}, data: " then the first 2048 bytes in upper-case hexadecimal, then "..."
// when the buffer is longer. Only for log lines (an allocation failure gives less text).
inline constexpr size_t SLICE_FMT_MAX = 2048;
lib::String slice_fmt(lib::Slice<const uint8_t> bytes);

// The smallest multiple of size (a power of two) not below value.
constexpr uintptr_t roundup_u(uintptr_t value, uintptr_t size) {
  return (value + size - 1) & ~(size - 1);
}

}  // namespace tee_kernel
