// The TEE log call: a trusted application's text, checked as UTF-8 over its whole length,
// logged at info level with control bytes other than tab escaped as \xNN and at most
// LOG_TEXT_MAX bytes of it shown (then "...").
#pragma once

#include <cstdint>

#include "lib/slice.h"
#include "lib/string.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel {

inline constexpr size_t LOG_TEXT_MAX = 4096;
inline constexpr const char* TEE_GENERIC_TARGET = "tee_kernel::tee::tee_generic";

// UTF-8 validation over text that arrives in pieces.
class Utf8Stream {
 public:
  void feed(lib::Bytes b);
  // Every piece so far forms well-formed UTF-8 that ends on a character boundary.
  bool ok() const { return !bad_ && need_ == 0; }

 private:
  uint8_t need_ = 0;
  uint8_t lo_ = 0x80;
  uint8_t hi_ = 0xBF;
  bool bad_ = false;
};

// The shown form of valid UTF-8 text: control bytes other than tab as \xNN; "..." after it
// when `more` (text cut from a longer one).
TeeResult<lib::String> tee_log_text(lib::Bytes text, bool more);

// 501: copies `len` bytes at `buf` in pieces, checks them and logs them.
TeeResult<void> tee_log(uint64_t buf, uint64_t len);

}  // namespace tee_kernel
