// The byte copy of the slice and cursor streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcpu/bulk.h"

namespace kio::detail {

inline void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
  // A single byte is stored directly, without the general copy routine.
  if (n == 1)
    *dst = *src;
  else
    kcpu::copy_bytes(dst, src, n);
}

}  // namespace kio::detail
