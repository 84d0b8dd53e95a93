// Readers that expose their internal buffer, and the delimiter-driven reading built on it.
// A buffered reader supplies `fill_buf` and `consume` and derives from BufRead<Self>:
//
//   lib::Vec<uint8_t> field;
//   size_t n = TRY(reader.read_until(';', field));   // the delimiter is kept
//   auto lines = std::move(reader).lines();          // or kio::by_ref(reader).lines()
//   while (auto line = lines.next()) use(TRY(*line));
//
// BufRead is never used as an object, only on concrete types, so it is a mixin over the
// concrete type (as Seek is).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kio/io.h"

namespace kio {

// Any type with the two required buffered-reader operations.
template <class T>
concept BufReadStream = requires(T& t, size_t n) {
  { t.fill_buf() } -> std::same_as<KResult<lib::Bytes>>;
  t.consume(n);
};

namespace detail {

inline constexpr size_t kNotFound = static_cast<size_t>(-1);
// Index of the first (last) byte equal to `c`, or kNotFound.
size_t find_byte(lib::Bytes bytes, uint8_t c);
size_t rfind_byte(lib::Bytes bytes, uint8_t c);

// The shared loop of read_until and skip_until: appends to `out` unless it is null.
template <class R>
KResult<size_t> read_until_impl(R& r, uint8_t delim, lib::Vec<uint8_t>* out) {
  size_t read = 0;
  for (;;) {
    bool done;
    size_t used;
    {
      lib::Bytes available = TRY(r.fill_buf());
      size_t i = find_byte(available, delim);
      done = i != kNotFound;
      used = done ? i + 1 : available.size();
      // Appended before it is consumed: a vector that cannot grow loses nothing.
      if (out && out->try_extend_from_slice(available.first(used)).is_err())
        return lib::Err(KErrorKind::NoMemory);
    }
    r.consume(used);
    read += used;
    if (done || used == 0) return read;
  }
}

template <class R>
KResult<size_t> read_until(R& r, uint8_t delim, lib::Vec<uint8_t>& out) {
  return read_until_impl(r, delim, &out);
}
template <class R>
KResult<size_t> skip_until(R& r, uint8_t delim) {
  return read_until_impl(r, delim, nullptr);
}
template <class R>
KResult<size_t> read_line(R& r, lib::String& out) {
  return append_to_string(out,
                          [&](lib::Vec<uint8_t>& bytes) { return read_until(r, '\n', bytes); });
}

}  // namespace detail

template <class B>
class Split;
template <class B>
class Lines;

template <class Self>
class BufRead {
 public:
  // Whether at least one more byte can be read; may read to find out.
  KResult<bool> has_data_left() {
    lib::Bytes available = TRY(self().fill_buf());
    return !available.empty();
  }
  // Appends bytes up to and including the first `delim` (or to the end of input) to `buf`
  // and returns their number; 0 at the end of input. Interrupted is not retried here.
  KResult<size_t> read_until(uint8_t delim, lib::Vec<uint8_t>& buf) {
    return detail::read_until(self(), delim, buf);
  }
  // As read_until, discarding the bytes.
  KResult<size_t> skip_until(uint8_t delim) { return detail::skip_until(self(), delim); }
  // Appends one line, with its line feed, to `buf`. Invalid UTF-8 is IllegalBytes and
  // leaves `buf` as it was; the line's bytes are consumed all the same.
  KResult<size_t> read_line(lib::String& buf) { return detail::read_line(self(), buf); }
  // The items between `delim` bytes; the reader moves into the iterator.
  Split<Self> split(uint8_t delim) && { return Split<Self>(std::move(self()), delim); }
  // The lines without their line ends; the reader moves into the iterator.
  Lines<Self> lines() && { return Lines<Self>(std::move(self())); }

 protected:
  BufRead() = default;

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// Byte vectors between delimiters. An error item does not end the iteration.
template <class B>
class Split {
 public:
  Split(B buf, uint8_t delim) : buf_(std::move(buf)), delim_(delim) {}

  // The next item, None at the end of input.
  lib::Option<KResult<lib::Vec<uint8_t>>> next() {
    lib::Vec<uint8_t> item;
    KResult<size_t> r = buf_.read_until(delim_, item);
    if (r.is_err()) return KResult<lib::Vec<uint8_t>>(lib::Err(r.error()));
    if (*r == 0) return lib::None;
    if (item.back() == delim_) item.pop();
    return KResult<lib::Vec<uint8_t>>(std::move(item));
  }

 private:
  B buf_;
  uint8_t delim_;
};

// Lines without "\n" or "\r\n". An error item does not end the iteration.
template <class B>
class Lines {
 public:
  explicit Lines(B buf) : buf_(std::move(buf)) {}

  lib::Option<KResult<lib::String>> next() {
    lib::String line;
    KResult<size_t> r = buf_.read_line(line);
    if (r.is_err()) return KResult<lib::String>(lib::Err(r.error()));
    if (*r == 0) return lib::None;
    if (line.as_str().ends_with('\n')) {
      line.truncate(line.len() - 1);
      if (line.as_str().ends_with('\r')) line.truncate(line.len() - 1);
    }
    return KResult<lib::String>(std::move(line));
  }

 private:
  B buf_;
};

}  // namespace kio
