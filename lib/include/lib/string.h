// String: owned, growable UTF-8 text (not NUL-terminated). Converts to StrView, which
// is what functions take. Move-only; copy with `clone`/`try_clone`. Growth has fallible
// (`try_*`, Result<..., AllocError>) and panicking forms, as in Vec.
#pragma once

#include <compare>
#include <cstddef>

#include "lib/alloc.h"
#include "lib/result.h"
#include "lib/str.h"
#include "lib/vec.h"

namespace lib {

// Keeps text in a Vec<char> and does its comparing and decoding through the StrView that as_str
// makes. The fallible forms pass an allocation failure on and leave the text unchanged, while the
// plain forms panic. Bytes are taken in without a UTF-8 check, so the caller answers for valid
// text; truncate and pop in turn cut only at character boundaries. Growing, shrinking or
// destroying the string can free the buffer, which leaves earlier views and pointers dangling.
class String {
 public:
  String() noexcept = default;
  String(String&&) noexcept = default;
  String& operator=(String&&) noexcept = default;
  String(const String&) = delete;
  String& operator=(const String&) = delete;

  static Result<String, AllocError> try_from(StrView s) {
    String out;
    TRY(out.try_push_str(s));
    return out;
  }
  LIB_INFALLIBLE static String from(StrView s) { return detail::ok_or_panic(try_from(s)); }
  static Result<String, AllocError> try_with_capacity(size_t n) {
    String out;
    TRY(out.try_reserve(n));
    return out;
  }
  LIB_INFALLIBLE static String with_capacity(size_t n) {
    return detail::ok_or_panic(try_with_capacity(n));
  }
  // The copy is sized by the text, not by this string's capacity.
  Result<String, AllocError> try_clone() const { return try_from(as_str()); }
  LIB_INFALLIBLE String clone() const { return detail::ok_or_panic(try_clone()); }

  StrView as_str() const noexcept { return {buf_.data(), buf_.size()}; }
  operator StrView() const noexcept { return as_str(); }
  Bytes as_bytes() const noexcept { return as_str().as_bytes(); }
  const char* data() const noexcept { return buf_.data(); }
  char* data() noexcept { return buf_.data(); }
  size_t size() const noexcept { return buf_.size(); }
  size_t len() const noexcept { return buf_.size(); }
  size_t capacity() const noexcept { return buf_.capacity(); }
  bool empty() const noexcept { return buf_.empty(); }
  bool is_empty() const noexcept { return buf_.empty(); }
  const char* begin() const noexcept { return buf_.begin(); }
  const char* end() const noexcept { return buf_.end(); }
  char operator[](size_t i) const { return buf_[i]; }

  // `additional` counts from the current size, not from the capacity. With size 6 and capacity 8,
  // asking for 5 needs 11 and grows to the doubled 16.
  Result<void, AllocError> try_reserve(size_t additional) { return buf_.try_reserve(additional); }
  void reserve(size_t additional) { buf_.reserve(additional); }

  // Appends `s` (which may view this string's own text).
  Result<void, AllocError> try_push_str(StrView s) {
    // Own text works as a source because the Vec copies it into the new buffer before releasing
    // the old one.
    return buf_.try_extend_from_slice(Slice<const char>(s.data(), s.size()));
  }
  LIB_INFALLIBLE void push_str(StrView s) {
    buf_.extend_from_slice(Slice<const char>(s.data(), s.size()));
  }
  // Appends one raw byte; a character outside ASCII needs try_push_char.
  Result<void, AllocError> try_push(char c) { return buf_.try_push(c); }
  LIB_INFALLIBLE void push(char c) { buf_.push(c); }
  // Appends a Unicode scalar value, UTF-8 encoded (invalid values become U+FFFD).
  Result<void, AllocError> try_push_char(char32_t c) {
    // Four bytes is the longest encoding. Building it here first means the character is appended
    // whole or not at all.
    char tmp[4];
    size_t n = encode_utf8(c, tmp);
    return try_push_str(StrView(tmp, n));
  }
  LIB_INFALLIBLE void push_char(char32_t c) { detail::ok_or_panic(try_push_char(c)); }
  LIB_INFALLIBLE String& operator+=(StrView s) {
    push_str(s);
    return *this;
  }

  // Shortens to `n` bytes; `n` must fall on a character boundary.
  void truncate(size_t n) {
    // Must precede the boundary test, which is false beyond the end and would turn a harmless
    // larger `n` into a panic.
    if (n >= buf_.size()) return;
    if (!as_str().is_char_boundary(n)) LIB_PANIC("String::truncate inside a character");
    buf_.truncate(n);
  }
  // Removes and returns the last character.
  Option<char32_t> pop() {
    if (buf_.empty()) return None;
    // Walks back over continuation bytes to the lead byte. In "a€" (4 bytes) `i` goes 3, 2, 1,
    // then U+20AC is decoded and 1 byte remains.
    size_t i = buf_.size() - 1;
    while (i > 0 && !as_str().is_char_boundary(i)) --i;
    char32_t c = StrView::decode(as_str(), i).first;
    buf_.truncate(i);
    return c;
  }
  // Keeps the buffer for reuse; shrink_to_fit on the empty string then frees it.
  void clear() noexcept { buf_.clear(); }
  void shrink_to_fit() noexcept { buf_.shrink_to_fit(); }

  friend bool operator==(const String& a, const String& b) noexcept {
    return a.as_str() == b.as_str();
  }
  friend bool operator==(const String& a, StrView b) noexcept { return a.as_str() == b; }
  // `b` becomes a StrView first, so a null pointer compares equal to an empty string.
  friend bool operator==(const String& a, const char* b) noexcept { return a.as_str() == b; }
  friend std::strong_ordering operator<=>(const String& a, const String& b) noexcept {
    return a.as_str() <=> b.as_str();
  }
  friend std::strong_ordering operator<=>(const String& a, StrView b) noexcept {
    return a.as_str() <=> b;
  }

 private:
  Vec<char> buf_;
};

}  // namespace lib
