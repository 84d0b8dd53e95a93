// Byte streams: the Read (source) and Write (sink) interfaces, the caller-owned fill
// buffer that readers append into, and the default operations every stream inherits.
//
//   class Pipe : public kio::Read { KResult<size_t> read(lib::MutBytes buf) override; };
//   TRY(pipe.read_exact(header));             // retries Interrupted, UnexpectedEof on a short
//   source size_t n = TRY(pipe.read_to_end(bytes));  // appends everything that is left
//
// Only the loops (read_exact, read_buf_exact, read_to_end, write_all) retry an error whose
// canonical kind is Interrupted; single calls hand it to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kcpu/bulk.h"
#include "kerrno/kerror.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace kio {

using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;

// The library's one default buffer size: buffered streams, transfers and copies.
inline constexpr size_t DEFAULT_BUF_SIZE = 2048;

// True when `e`, after canonicalisation, is the kind Interrupted (a raw EINTR counts).
constexpr bool is_interrupted(const KError& e) {
  return e.canonicalize() == KError(KErrorKind::Interrupted);
}

class FillCursor;

// Caller-owned output memory handed to a reader without being cleared first.
// filled <= initialised <= capacity: bytes [0, filled) hold data, [filled, initialised) hold
// defined values that a reader may overwrite without clearing them again.
class FillBuffer {
 public:
  constexpr FillBuffer() noexcept = default;
  // Over `mem`, of which the first `initialised` bytes hold defined values.
  explicit FillBuffer(lib::MutBytes mem, size_t initialised = 0)
      : data_(mem.data()), cap_(mem.size()) {
    if (initialised > cap_) LIB_PANIC("FillBuffer: initialised count beyond capacity");
    init_ = initialised;
  }
  FillBuffer(const FillBuffer&) = delete;
  FillBuffer& operator=(const FillBuffer&) = delete;

  size_t capacity() const noexcept { return cap_; }
  size_t len() const noexcept { return filled_; }
  size_t init_len() const noexcept { return init_; }
  lib::Bytes filled() const noexcept { return {data_, filled_}; }
  lib::MutBytes filled_mut() noexcept { return {data_, filled_}; }

  // The unfilled tail, through which a reader appends.
  FillCursor unfilled() noexcept;

  // Forgets the data; the initialised count stays.
  void clear() noexcept { filled_ = 0; }

 private:
  friend class FillCursor;
  uint8_t* data_ = nullptr;
  size_t cap_ = 0;
  size_t filled_ = 0;
  size_t init_ = 0;
};

// The unfilled tail of one FillBuffer. Copies (and `reborrow`) share the buffer, so the
// advances of a nested cursor are seen by the outer one; `written` counts from the point
// where this cursor was made.
class FillCursor {
 public:
  // Room left: capacity - filled.
  size_t capacity() const noexcept { return buf_->cap_ - buf_->filled_; }
  // Bytes appended since this cursor was made.
  size_t written() const noexcept { return buf_->filled_ - start_; }
  // Bytes of the tail that already hold defined values.
  size_t init_len() const noexcept { return buf_->init_ - buf_->filled_; }
  // The same as `capacity`, for code that treats the cursor as a sink.
  size_t remaining_mut() const noexcept { return capacity(); }

  // Zeroes the not yet initialised part of the tail once and returns the whole tail.
  lib::MutBytes ensure_init() noexcept {
    if (buf_->init_ < buf_->cap_) {
      kcpu::fill_bytes(buf_->data_ + buf_->init_, 0, buf_->cap_ - buf_->init_);
      buf_->init_ = buf_->cap_;
    }
    return {buf_->data_ + buf_->filled_, capacity()};
  }
  // The initialised part of the tail.
  lib::MutBytes init_mut() noexcept { return {buf_->data_ + buf_->filled_, init_len()}; }
  // The whole tail, whatever it holds. Whoever writes into it declares what it wrote with
  // `set_init` before advancing over it.
  lib::MutBytes uninit_mut() noexcept { return {buf_->data_ + buf_->filled_, capacity()}; }

  // Marks `n` more bytes as filled; they must be initialised.
  void advance(size_t n) {
    if (n > init_len()) LIB_PANIC("FillCursor::advance beyond the initialised bytes");
    buf_->filled_ += n;
  }
  // Declares the first `n` bytes of the tail initialised (never lowers the count).
  void set_init(size_t n) {
    if (n > capacity()) LIB_PANIC("FillCursor::set_init beyond capacity");
    size_t end = buf_->filled_ + n;
    if (end > buf_->init_) buf_->init_ = end;
  }
  // Copies `bytes` into the tail and fills them.
  void append(lib::Bytes bytes) {
    if (bytes.size() > capacity()) LIB_PANIC("FillCursor::append beyond capacity");
    kcpu::copy_bytes(buf_->data_ + buf_->filled_, bytes.data(), bytes.size());
    buf_->filled_ += bytes.size();
    if (buf_->filled_ > buf_->init_) buf_->init_ = buf_->filled_;
  }
  // A nested cursor over the same buffer, counting `written` from now.
  FillCursor reborrow() const noexcept { return FillCursor(buf_); }

 private:
  friend class FillBuffer;
  explicit FillCursor(FillBuffer* buf) noexcept : buf_(buf), start_(buf->filled_) {}
  FillBuffer* buf_;
  size_t start_;
};

inline FillCursor FillBuffer::unfilled() noexcept { return FillCursor(this); }

// A byte source. Implementations supply `read`; every other operation has a default in
// terms of it that a stream may replace with a faster or stricter version.
class Read {
 public:
  virtual ~Read() = default;

  // Copies at most buf.size() bytes into `buf` and returns how many; 0 is the end of input
  // (or an empty `buf`).
  virtual KResult<size_t> read(lib::MutBytes buf) = 0;
  // Fills all of `buf` or fails (UnexpectedEof when the source ends first).
  virtual KResult<void> read_exact(lib::MutBytes buf);
  // Appends into the cursor; the amount read is what the cursor's `written` grew by.
  virtual KResult<void> read_buf(FillCursor cursor);
  // Fills the cursor to its capacity or fails.
  virtual KResult<void> read_buf_exact(FillCursor cursor);
  // Appends all remaining input and returns the number of bytes appended.
  virtual KResult<size_t> read_to_end(lib::Vec<uint8_t>& buf);
  // The same for text; invalid UTF-8 is IllegalBytes and leaves `buf` as it was.
  virtual KResult<size_t> read_to_string(lib::String& buf);

 protected:
  Read() = default;
  Read(const Read&) = default;
  Read(Read&&) = default;
  Read& operator=(const Read&) = default;
  Read& operator=(Read&&) = default;
};

// A byte sink. Implementations supply `write` and `flush`.
class Write {
 public:
  virtual ~Write() = default;

  // Writes a prefix of `buf` and returns its length; 0 means the sink took nothing.
  virtual KResult<size_t> write(lib::Bytes buf) = 0;
  // Pushes out anything the sink holds.
  virtual KResult<void> flush() = 0;
  // Writes all of `buf` or fails (WriteZero when the sink stops taking bytes).
  virtual KResult<void> write_all(lib::Bytes buf);
  // Writes formatted text piece by piece through write_all; the first failing piece ends
  // the formatting with its error.
  virtual KResult<void> write_fmt(const lib::fmt::Arguments& args);

  //   TRY(w.write_fmt("hello {}\n", name));
  template <class... Args>
  KResult<void> write_fmt(lib::fmt::FormatString<Args...> f, const Args&... args) {
    return write_fmt(lib::fmt::format_args<Args...>(f, args...));
  }

 protected:
  Write() = default;
  Write(const Write&) = default;
  Write(Write&&) = default;
  Write& operator=(const Write&) = default;
  Write& operator=(Write&&) = default;
};

// ---- Default operations, usable by streams that override the interface versions. ----

KResult<void> default_read_exact(Read& r, lib::MutBytes buf);
KResult<void> default_read_buf_exact(Read& r, FillCursor cursor);
// `size_hint`: the expected number of bytes, when known.
KResult<size_t> default_read_to_end(Read& r, lib::Vec<uint8_t>& buf,
                                    lib::Option<size_t> size_hint = lib::None);
KResult<size_t> default_read_to_string(Read& r, lib::String& buf,
                                       lib::Option<size_t> size_hint = lib::None);
KResult<void> default_write_all(Write& w, lib::Bytes buf);
KResult<void> default_write_fmt(Write& w, const lib::fmt::Arguments& args);

// Reads into the cursor with one call of `read_op` (a callable taking lib::MutBytes and
// returning KResult<size_t>) over the whole unfilled tail, which is zeroed once first.
template <class F>
KResult<void> default_read_buf(F&& read_op, FillCursor cursor) {
  lib::MutBytes tail = cursor.ensure_init();
  size_t n = TRY(read_op(tail));
  if (n > tail.size()) LIB_PANIC("read returned more bytes than the buffer holds");
  cursor.advance(n);
  return lib::Ok();
}

namespace detail {
// Appends `bytes` (the whole output of a read into a byte vector) to `s` if they are valid
// UTF-8; `result` is the read's outcome.
KResult<size_t> finish_append_to_string(lib::String& s, lib::Bytes bytes, KResult<size_t> result);
bool is_utf8(lib::Bytes bytes);
// Declares `n` bytes of the vector's spare capacity, already written, part of the vector.
void vec_commit_spare(lib::Vec<uint8_t>& v, size_t n);
// The spare capacity of a byte vector.
inline lib::MutBytes vec_spare(lib::Vec<uint8_t>& v) {
  return {v.data() + v.len(), v.capacity() - v.len()};
}
}  // namespace detail

// Runs `op` (a callable appending to a lib::Vec<uint8_t>& and returning KResult<size_t>) and
// appends what it produced to `s` when that is valid UTF-8. Invalid bytes leave `s` as it
// was and give `op`'s error if it failed, else IllegalBytes; valid bytes are kept, also
// together with `op`'s error.
template <class F>
KResult<size_t> append_to_string(lib::String& s, F&& op) {
  lib::Vec<uint8_t> bytes;
  KResult<size_t> r = op(bytes);
  return detail::finish_append_to_string(s, bytes.as_slice(), std::move(r));
}

// Reads all of `r` into a new string.
KResult<lib::String> read_to_string(Read& r);

}  // namespace kio
