// StrView: a non-owning view of UTF-8 text (pointer + length, not NUL-terminated).
//
//   StrView s = "key=value";
//   if (auto kv = s.split_once('=')) use(kv->first, kv->second);
//   for (StrView part : s.split(',')) ...
//
// Positions are byte offsets. Operations never read past the view; out-of-range
// sub-views from `slice` panic, `substr` clamps like std::string_view.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/option.h"
#include "lib/panic.h"
#include "lib/slice.h"

namespace lib {

// Searches, cuts, compares and decodes text through a pointer and a length, without copying or
// allocating, so the viewed bytes must outlive each view and each piece cut from it. The find and
// rfind functions return byte offsets, and the split-once functions turn those into two sub-views
// through slice. The split, word and character ranges hold a view and hand out iterators that run
// until they compare equal to an empty sentinel. Decoding of UTF-8 sits in one function, shared by
// the validity check and the character iterator.
class StrSplit;
class StrWords;
class StrChars;

class StrView {
 public:
  using iterator = const char*;

  constexpr StrView() noexcept = default;
  // A null pointer gives the empty view. The length stops at the first NUL, so text with embedded
  // NULs needs the constructor that takes a length.
  constexpr StrView(const char* s) noexcept : ptr_(s), len_(s ? __builtin_strlen(s) : 0) {}
  constexpr StrView(const char* s, size_t len) noexcept : ptr_(s), len_(len) {}
  // Takes the bytes as they are, without a UTF-8 check; from_utf8 is the checking way in.
  explicit StrView(Bytes b) noexcept
      : ptr_(reinterpret_cast<const char*>(b.data())), len_(b.size()) {}

  // The bytes as text if they are valid UTF-8.
  static Option<StrView> from_utf8(Bytes b) noexcept;

  constexpr const char* data() const noexcept { return ptr_; }
  constexpr size_t size() const noexcept { return len_; }
  constexpr size_t len() const noexcept { return len_; }
  constexpr bool empty() const noexcept { return len_ == 0; }
  constexpr bool is_empty() const noexcept { return len_ == 0; }
  constexpr const char* begin() const noexcept { return ptr_; }
  constexpr const char* end() const noexcept { return ptr_ + len_; }
  Bytes as_bytes() const noexcept { return {reinterpret_cast<const uint8_t*>(ptr_), len_}; }

  constexpr char operator[](size_t i) const {
    if (i >= len_) LIB_PANIC("string index out of range");
    return ptr_[i];
  }
  constexpr Option<char> get(size_t i) const noexcept {
    if (i >= len_) return None;
    return ptr_[i];
  }

  // Bytes [from, to); panics when out of range.
  constexpr StrView slice(size_t from, size_t to) const {
    // Both tests together give from <= to <= len_, so the subtraction below cannot wrap around.
    if (from > to || to > len_) LIB_PANIC("string range out of bounds");
    return {ptr_ + from, to - from};
  }
  constexpr StrView slice_from(size_t from) const { return slice(from, len_); }
  constexpr StrView slice_to(size_t to) const { return slice(0, to); }
  // At most `n` bytes from `pos` (both clamped to the view).
  constexpr StrView substr(size_t pos, size_t n = SIZE_MAX) const noexcept {
    // Clamping `pos` first keeps the subtraction from wrapping. For "hello", substr(3, 10) has
    // rest 2 and gives "lo"; substr(9) gives an empty view at the end.
    if (pos > len_) pos = len_;
    size_t rest = len_ - pos;
    return {ptr_ + pos, n < rest ? n : rest};
  }

  constexpr bool starts_with(StrView p) const noexcept {
    // The length test must come first, because eq_bytes reads p.len_ bytes from both sides without
    // checking.
    return p.len_ <= len_ && eq_bytes(ptr_, p.ptr_, p.len_);
  }
  constexpr bool starts_with(char c) const noexcept { return len_ && ptr_[0] == c; }
  constexpr bool ends_with(StrView p) const noexcept {
    return p.len_ <= len_ && eq_bytes(ptr_ + len_ - p.len_, p.ptr_, p.len_);
  }
  constexpr bool ends_with(char c) const noexcept { return len_ && ptr_[len_ - 1] == c; }
  constexpr Option<StrView> strip_prefix(StrView p) const noexcept {
    if (!starts_with(p)) return None;
    return StrView(ptr_ + p.len_, len_ - p.len_);
  }
  constexpr Option<StrView> strip_suffix(StrView p) const noexcept {
    if (!ends_with(p)) return None;
    return StrView(ptr_, len_ - p.len_);
  }

  // Byte offset of the first (last) occurrence at or after `from`.
  constexpr Option<size_t> find(char c, size_t from = 0) const noexcept {
    for (size_t i = from; i < len_; ++i)
      if (ptr_[i] == c) return i;
    return None;
  }
  constexpr Option<size_t> find(StrView n, size_t from = 0) const noexcept {
    // Guards needles longer than the text. An empty needle matches at once, at `from`, as long as
    // `from` is not past the end.
    if (n.len_ > len_) return None;
    for (size_t i = from; i + n.len_ <= len_; ++i)
      if (eq_bytes(ptr_ + i, n.ptr_, n.len_)) return i;
    return None;
  }
  constexpr Option<size_t> rfind(char c) const noexcept {
    // The test looks at `i` before the decrement, so offset 0 is still visited and the unsigned
    // counter ends the loop instead of wrapping into the body.
    for (size_t i = len_; i-- > 0;)
      if (ptr_[i] == c) return i;
    return None;
  }
  constexpr Option<size_t> rfind(StrView n) const noexcept {
    if (n.len_ > len_) return None;
    // Starts at the last offset where the needle still fits: 5 bytes of text and a needle of 2
    // give a first `i` of 3. An empty needle matches at len_.
    for (size_t i = len_ - n.len_ + 1; i-- > 0;)
      if (eq_bytes(ptr_ + i, n.ptr_, n.len_)) return i;
    return None;
  }
  constexpr bool contains(char c) const noexcept { return find(c).is_some(); }
  constexpr bool contains(StrView n) const noexcept { return find(n).is_some(); }

  // Text before and after the first (last) separator.
  constexpr Option<std::pair<StrView, StrView>> split_once(char sep) const noexcept {
    return split_at_match(find(sep), 1);
  }
  constexpr Option<std::pair<StrView, StrView>> split_once(StrView sep) const noexcept {
    return split_at_match(find(sep), sep.len_);
  }
  constexpr Option<std::pair<StrView, StrView>> rsplit_once(char sep) const noexcept {
    return split_at_match(rfind(sep), 1);
  }
  constexpr Option<std::pair<StrView, StrView>> rsplit_once(StrView sep) const noexcept {
    return split_at_match(rfind(sep), sep.len_);
  }

  // Only ASCII values match, so trimming cannot cut into a multi-byte character, whose bytes are
  // all 0x80 or above.
  static constexpr bool is_ascii_whitespace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  }
  constexpr StrView trim_start() const noexcept {
    size_t i = 0;
    while (i < len_ && is_ascii_whitespace(ptr_[i])) ++i;
    return {ptr_ + i, len_ - i};
  }
  constexpr StrView trim_end() const noexcept {
    size_t n = len_;
    while (n > 0 && is_ascii_whitespace(ptr_[n - 1])) --n;
    return {ptr_, n};
  }
  constexpr StrView trim() const noexcept { return trim_start().trim_end(); }

  // Pieces between separators: "a,,b" -> "a", "", "b"; "" -> "" (one piece).
  // An empty separator yields the whole text as one piece.
  constexpr StrSplit split(StrView sep) const noexcept;
  constexpr StrSplit split(char sep) const noexcept;
  // Non-empty runs separated by ASCII whitespace.
  constexpr StrWords split_ascii_whitespace() const noexcept;
  // Unicode scalar values; malformed UTF-8 yields U+FFFD per bad byte sequence.
  constexpr StrChars chars() const noexcept;

  // Decodes one scalar value at byte `pos`: (value, bytes used). Malformed input gives
  // (U+FFFD, length of the maximal invalid prefix, at least 1).
  static constexpr std::pair<char32_t, size_t> decode(StrView s, size_t pos) noexcept;

  constexpr bool is_char_boundary(size_t i) const noexcept {
    // Both ends count as boundaries and are answered before any read, since ptr_[len_] lies
    // outside the view. Elsewhere a byte of the form 10xxxxxx continues a character and so is no
    // boundary.
    if (i == 0 || i == len_) return true;
    if (i > len_) return false;
    return (static_cast<uint8_t>(ptr_[i]) & 0xC0) != 0x80;
  }

  friend constexpr bool operator==(StrView a, StrView b) noexcept {
    return a.len_ == b.len_ && eq_bytes(a.ptr_, b.ptr_, a.len_);
  }
  friend constexpr std::strong_ordering operator<=>(StrView a, StrView b) noexcept {
    size_t n = a.len_ < b.len_ ? a.len_ : b.len_;
    for (size_t i = 0; i < n; ++i) {
      // Compared as unsigned, since plain char may be signed and would then sort bytes from 0x80
      // up before ASCII. For valid UTF-8 this byte order is also the order of the code points.
      auto x = static_cast<uint8_t>(a.ptr_[i]), y = static_cast<uint8_t>(b.ptr_[i]);
      if (x != y) return x <=> y;
    }
    // With equal common bytes the shorter text sorts first, so "ab" < "abc".
    return a.len_ <=> b.len_;
  }

 private:
  // The caller vouches for `n` readable bytes on both sides. With n == 0 nothing is read, so null
  // pointers of empty views are fine.
  static constexpr bool eq_bytes(const char* a, const char* b, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  constexpr Option<std::pair<StrView, StrView>> split_at_match(Option<size_t> at,
                                                               size_t sep_len) const noexcept {
    if (!at) return None;
    // The offset comes from a search with the same separator, so the slices stay in range.
    // "key=value" matches at 3 and gives slice_to(3) "key" and slice_from(4) "value".
    return std::pair<StrView, StrView>{slice_to(*at), slice_from(*at + sep_len)};
  }

  const char* ptr_ = nullptr;
  size_t len_ = 0;
};

// Range over the pieces between separators. A `ch` of 0 or more selects the single-byte separator;
// a negative one selects the text in `sep`.
class StrSplit {
 public:
  constexpr StrSplit(StrView rest, StrView sep, int ch) : rest_(rest), sep_(sep), ch_(ch) {}
  struct Sentinel {};
  class Iter {
   public:
    constexpr Iter(StrView rest, StrView sep, int ch) : rest_(rest), sep_(sep), ch_(ch) {
      // The first piece is found on construction, so dereferencing works before any increment.
      advance();
    }
    constexpr StrView operator*() const { return cur_; }
    constexpr Iter& operator++() {
      advance();
      return *this;
    }
    constexpr bool operator==(Sentinel) const { return done_; }

   private:
    constexpr void advance() {
      // The end comes one step after the last piece: finished_ marks that cur_ holds the last
      // piece, done_ that it has been passed. With one flag for both, the loop would stop before
      // yielding the last piece.
      if (finished_) {
        done_ = true;
        return;
      }
      // Stays None when the separator text is empty, which makes the whole text the only piece.
      Option<size_t> at;
      size_t sep_len = 1;
      if (ch_ >= 0) {
        at = rest_.find(static_cast<char>(ch_));
      } else if (!sep_.empty()) {
        at = rest_.find(sep_);
        sep_len = sep_.size();
      }
      if (at) {
        cur_ = rest_.slice_to(*at);
        // Continues behind the separator. "a,,b" leaves ",b", then "b", so the second piece is
        // empty; "a," leaves "" and yields a last empty piece.
        rest_ = rest_.slice_from(*at + sep_len);
      } else {
        cur_ = rest_;
        finished_ = true;
      }
    }
    StrView rest_, sep_, cur_;
    int ch_;
    bool finished_ = false, done_ = false;
  };
  constexpr Iter begin() const { return Iter(rest_, sep_, ch_); }
  constexpr Sentinel end() const { return {}; }

 private:
  StrView rest_, sep_;
  int ch_;
};
class StrWords {
 public:
  constexpr explicit StrWords(StrView s) : s_(s) {}
  struct Sentinel {};
  class Iter {
   public:
    constexpr explicit Iter(StrView rest) : rest_(rest) { advance(); }
    constexpr StrView operator*() const { return cur_; }
    constexpr Iter& operator++() {
      advance();
      return *this;
    }
    constexpr bool operator==(Sentinel) const { return done_; }

   private:
    constexpr void advance() {
      // Skipping the whole run of whitespace first is why no empty words appear: " a  b " gives
      // "a" and "b", and blank text gives nothing.
      rest_ = rest_.trim_start();
      if (rest_.empty()) {
        done_ = true;
        return;
      }
      size_t n = 0;
      while (n < rest_.size() && !StrView::is_ascii_whitespace(rest_.data()[n])) ++n;
      // At least one byte long, since rest_ is neither empty nor starts with whitespace here.
      cur_ = rest_.slice_to(n);
      rest_ = rest_.slice_from(n);
    }
    StrView rest_, cur_;
    bool done_ = false;
  };
  constexpr Iter begin() const { return Iter(s_); }
  constexpr Sentinel end() const { return {}; }

 private:
  StrView s_;
};

class StrChars {
 public:
  constexpr explicit StrChars(StrView s) : s_(s) {}
  struct Sentinel {};
  class Iter {
   public:
    constexpr explicit Iter(StrView s) : s_(s) {}
    char32_t operator*() const { return StrView::decode(s_, pos_).first; }
    Iter& operator++() {
      // Decodes again to learn the length. Each step uses at least one byte and stays within the
      // text, so pos_ lands exactly on the size at the end.
      pos_ += StrView::decode(s_, pos_).second;
      return *this;
    }
    constexpr bool operator==(Sentinel) const { return pos_ >= s_.size(); }
    constexpr size_t offset() const { return pos_; }

   private:
    StrView s_;
    size_t pos_ = 0;
  };
  constexpr Iter begin() const { return Iter(s_); }
  constexpr Sentinel end() const { return {}; }

 private:
  StrView s_;
};

constexpr StrSplit StrView::split(StrView sep) const noexcept { return StrSplit(*this, sep, -1); }
constexpr StrSplit StrView::split(char sep) const noexcept {
  // The cast keeps bytes from 0x80 up non-negative, so they cannot be taken for the -1 that
  // selects a text separator.
  return StrSplit(*this, {}, static_cast<uint8_t>(sep));
}
constexpr StrWords StrView::split_ascii_whitespace() const noexcept { return StrWords(*this); }
constexpr StrChars StrView::chars() const noexcept { return StrChars(*this); }

constexpr std::pair<char32_t, size_t> StrView::decode(StrView s, size_t pos) noexcept {
  // Reads without a bounds check. `pos` must be below the length, as byte 0 is fetched before
  // `avail` is consulted.
  auto byte = [&](size_t i) -> uint32_t { return static_cast<uint8_t>(s.ptr_[pos + i]); };
  size_t avail = s.len_ - pos;
  uint32_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  uint32_t cp, lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    // The narrowed second byte rules out overlong forms (after 0xE0 and 0xF0), surrogates (after
    // 0xED) and values above U+10FFFF (after 0xF4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1};
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= avail) return {0xFFFD, i};
    uint32_t b = byte(i);
    // The offending byte is not consumed: E2 41 gives U+FFFD with length 1, and 41 is then decoded
    // by itself as 'A'.
    if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {0xFFFD, i};
    // Each continuation byte adds six bits. E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

inline Option<StrView> StrView::from_utf8(Bytes b) noexcept {
  StrView s(b);
  for (size_t i = 0; i < s.len_;) {
    auto [c, n] = decode(s, i);
    // U+FFFD may also be real text, encoded EF BF BD. Errors after an EF lead use at most 2 bytes,
    // so length 3 with that lead means the character itself.
    if (c == 0xFFFD && !(n == 3 && s.ptr_[i] == '\xEF')) return None;
    i += n;
  }
  return s;
}

// Encodes one scalar value as UTF-8 into `out` (4 bytes room); returns the length.
// Surrogates and values beyond U+10FFFF are encoded as U+FFFD.
inline size_t encode_utf8(char32_t c, char* out) noexcept {
  uint32_t v = static_cast<uint32_t>(c);
  // Replaced before the length is chosen, so the four-byte form below gets at most 0x10FFFF and
  // its lead byte stays within F0 to F4.
  if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) v = 0xFFFD;
  if (v < 0x80) {
    out[0] = static_cast<char>(v);
    return 1;
  }
  if (v < 0x800) {
    out[0] = static_cast<char>(0xC0 | (v >> 6));
    out[1] = static_cast<char>(0x80 | (v & 0x3F));
    return 2;
  }
  if (v < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits are 2, the middle six 0x02, the low six 0x2C.
    out[0] = static_cast<char>(0xE0 | (v >> 12));
    out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (v & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (v >> 18));
  out[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (v & 0x3F));
  return 3 + 1;
}

inline namespace literals {
// The length comes from the literal itself, so embedded NULs are kept: "a\0b"_sv has 3 bytes.
constexpr StrView operator""_sv(const char* s, size_t n) noexcept { return StrView(s, n); }
}  // namespace literals

}  // namespace lib
