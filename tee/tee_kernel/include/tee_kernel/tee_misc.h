// Bytes to hexadecimal text and back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/result.h"
#include "lib/slice.h"
#include "lib/str.h"

namespace tee_kernel {

// A conversion failure carries no code.
struct MiscError {
  friend bool operator==(MiscError, MiscError) = default;
};

// Upper-case hexadecimal of `in` followed by a zero byte; the count of characters (2n).
// Fails, writing nothing, when `out` has no room for 2n + 1 bytes.
lib::Result<size_t, MiscError> tee_b2hs(lib::Slice<const uint8_t> in, lib::Slice<char> out);
// The bytes of an even-length hexadecimal text (either case); their count. Fails for an odd
// length, an output shorter than n / 2, or a character that is not a hexadecimal digit.
lib::Result<size_t, MiscError> tee_hs2b(lib::StrView in, lib::Slice<uint8_t> out);

}  // namespace tee_kernel
