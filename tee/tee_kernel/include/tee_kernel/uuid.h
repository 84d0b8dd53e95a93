// The text form of a TEE_UUID: 8-4-4-4-12 lower-case hexadecimal digits. It names a trusted
// application's socket and its storage namespace.
#pragma once

#include <cstdint>

#include "lib/fmt.h"
#include "lib/str.h"
#include "tee_kernel/tee_error.h"
#include "tee_raw_sys/tee_api_types.h"

namespace tee_kernel {

inline constexpr size_t UUID_TEXT_LEN = 36;

// A UUID's text, held in place (no allocation).
struct UuidText {
  char bytes[UUID_TEXT_LEN];

  lib::StrView as_str() const { return lib::StrView(bytes, UUID_TEXT_LEN); }
  friend bool operator==(const UuidText& a, const UuidText& b) { return a.as_str() == b.as_str(); }
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

struct Uuid {
  tee_raw_sys::TEE_UUID raw;

  UuidText to_text() const;
  // Either letter case; BadFormat for anything that is not 8-4-4-4-12 hexadecimal digits.
  static TeeResult<tee_raw_sys::TEE_UUID> parse_str(lib::StrView text);
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

// The all-zero UUID's text.
UuidText nil_uuid_text();

}  // namespace tee_kernel
