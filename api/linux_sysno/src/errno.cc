#include "linux_sysno/errno.h"

namespace linux_sysno {

void ShortText::push(lib::StrView s) {
  for (char c : s) {
    if (len_ == kCapacity) break;
    buf_[len_++] = c;
  }
  buf_[len_] = '\0';
}

void ShortText::push_decimal(int64_t v) {
  // Digits of the magnitude, computed unsigned so that INT64_MIN needs no special case.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  if (v < 0) push("-");
  while (n > 0) {
    char c = digits[--n];
    push(lib::StrView(&c, 1));
  }
}

void ShortText::push_hex(uint64_t v) {
  char digits[16];
  size_t n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  push("0x");
  while (n > 0) {
    char c = digits[--n];
    push(lib::StrView(&c, 1));
  }
}

ShortText Errno::display_text() const {
  ShortText t;
  // Negated in 64 bits: the negation of INT32_MIN does not fit in 32.
  int64_t negated = -static_cast<int64_t>(number_);
  if (lib::Option<ErrnoText> row = name_and_description()) {
    t.push_decimal(negated);
    t.push(" ");
    t.push(row->name);
    t.push(" (");
    t.push(row->description);
    t.push(")");
  } else if (number_ >= 4096) {
    t.push("Invalid errno ");
    t.push_hex(static_cast<uint64_t>(number_));
  } else {
    t.push_decimal(negated);
  }
  return t;
}

ShortText Errno::debug_text() const {
  ShortText t;
  if (lib::Option<lib::StrView> n = name()) {
    t.push(*n);
  } else {
    t.push("Errno(");
    t.push_decimal(number_);
    t.push(")");
  }
  return t;
}

}  // namespace linux_sysno
