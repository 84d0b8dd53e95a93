// Small stream types: Chain (two readers one after the other), Take (a reader cut off after
// a number of bytes, seekable within that window), Repeat (one byte value forever), Empty
// (no data; also a writer that takes everything) and Sink (a writer that discards).
//
//   auto header = kio::take(reader, 16);          // borrows `reader`
//   auto both = kio::chain(std::move(a), std::move(b));   // owns `a` and `b`
//
// take and chain borrow a stream given as an lvalue (through ByRef) and own one given as an
// rvalue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kio/bufread.h"
#include "kio/by_ref.h"
#include "kio/io.h"
#include "kio/iobuf.h"
#include "kio/seek.h"

namespace kio {

namespace detail {
// How an adapter holds a stream passed as `R&&`: borrowed when it is an lvalue.
template <class R>
using Held = std::conditional_t<std::is_lvalue_reference_v<R>, ByRef<std::remove_reference_t<R>>,
                                std::remove_cvref_t<R>>;
template <class R>
Held<R> hold(R&& r) {
  if constexpr (std::is_lvalue_reference_v<R>)
    return ByRef<std::remove_reference_t<R>>(&r);
  else
    return std::move(r);
}
// u + d, or false when that leaves 0 .. 2^64-1.
bool checked_add_signed(uint64_t u, int64_t d, uint64_t* out);
}  // namespace detail

// Reads `first` to its end, then `second`.
template <class T, class U>
class Chain final : public Read, public BufRead<Chain<T, U>> {
 public:
  Chain(T first, U second) : first_(std::move(first)), second_(std::move(second)) {}

  std::pair<T, U> into_inner() && { return {std::move(first_), std::move(second_)}; }
  std::pair<const T&, const U&> get_ref() const { return {first_, second_}; }
  std::pair<T&, U&> get_mut() { return {first_, second_}; }

  // One read never spans both readers.
  KResult<size_t> read(lib::MutBytes buf) override {
    if (!done_first_) {
      size_t n = TRY(first_.read(buf));
      if (n != 0 || buf.empty()) return n;
      done_first_ = true;
    }
    return second_.read(buf);
  }
  KResult<size_t> read_to_end(lib::Vec<uint8_t>& buf) override {
    size_t read = 0;
    if (!done_first_) {
      read += TRY(first_.read_to_end(buf));
      done_first_ = true;
    }
    read += TRY(second_.read_to_end(buf));
    return read;
  }

  KResult<lib::Bytes> fill_buf() requires(BufReadStream<T>&& BufReadStream<U>) {
    if (!done_first_) {
      lib::Bytes b = TRY(first_.fill_buf());
      if (!b.empty()) return b;
      done_first_ = true;
    }
    return second_.fill_buf();
  }
  void consume(size_t n) requires(BufReadStream<T>&& BufReadStream<U>) {
    if (!done_first_)
      first_.consume(n);
    else
      second_.consume(n);
  }
  // A line that begins in `first` and ends in `second` comes back whole.
  KResult<size_t> read_until(uint8_t delim,
                             lib::Vec<uint8_t>& buf) requires(BufReadStream<T>&& BufReadStream<U>) {
    size_t read = 0;
    if (!done_first_) {
      size_t n = TRY(first_.read_until(delim, buf));
      read += n;
      if (n > 0 && buf.back() == delim) return read;
      done_first_ = true;
    }
    read += TRY(second_.read_until(delim, buf));
    return read;
  }

  // The sum over the readers not yet finished.
  size_t remaining() const requires(IoBufSource<T>&& IoBufSource<U>) {
    size_t rest = second_.remaining();
    if (done_first_) return rest;
    size_t sum;
    return __builtin_add_overflow(first_.remaining(), rest, &sum) ? SIZE_MAX : sum;
  }
  bool is_empty() const requires(IoBufSource<T>&& IoBufSource<U>) { return remaining() == 0; }

 private:
  T first_;
  U second_;
  bool done_first_ = false;
};

// At most `limit` bytes of `inner`; seekable within that window when `inner` is seekable.
template <class T>
class Take final : public Read, public BufRead<Take<T>>, public Seek<Take<T>> {
 public:
  Take(T inner, uint64_t limit) : inner_(std::move(inner)), len_(limit), limit_(limit) {}

  // Bytes still allowed.
  uint64_t limit() const { return limit_; }
  // Position within the window.
  uint64_t position() const { return len_ - limit_; }
  // A new window of `n` bytes from the current place of the inner reader.
  void set_limit(uint64_t n) { len_ = limit_ = n; }
  T into_inner() && { return std::move(inner_); }
  const T& get_ref() const { return inner_; }
  T& get_mut() { return inner_; }

  KResult<size_t> read(lib::MutBytes buf) override {
    if (limit_ == 0) return 0;
    size_t max = buf.size() < limit_ ? buf.size() : limit_;
    size_t n = TRY(inner_.read(buf.first(max)));
    if (n > max) LIB_PANIC("read returned more bytes than the buffer holds");
    limit_ -= n;
    return n;
  }
  KResult<void> read_buf(FillCursor cursor) override {
    if (limit_ == 0) return lib::Ok();
    if (limit_ < cursor.capacity()) {
      size_t lim = limit_;
      size_t extra_init = cursor.init_len() < lim ? cursor.init_len() : lim;
      FillBuffer sliced(cursor.uninit_mut().first(lim), extra_init);
      KResult<void> r = inner_.read_buf(sliced.unfilled());
      cursor.set_init(sliced.init_len());
      cursor.advance(sliced.len());
      limit_ -= sliced.len();
      return r;
    }
    size_t before = cursor.written();
    KResult<void> r = inner_.read_buf(cursor.reborrow());
    limit_ -= cursor.written() - before;
    return r;
  }

  KResult<lib::Bytes> fill_buf() requires BufReadStream<T> {
    if (limit_ == 0) return lib::Bytes();
    lib::Bytes b = TRY(inner_.fill_buf());
    return b.first(b.size() < limit_ ? b.size() : limit_);
  }
  void consume(size_t n) requires BufReadStream<T> {
    if (n > limit_) n = limit_;
    limit_ -= n;
    inner_.consume(n);
  }

  // Moves within [0, len]; a target outside it is InvalidInput and moves nothing.
  KResult<uint64_t> seek(SeekFrom from) requires SeekStream<T> {
    uint64_t target;
    bool ok = true;
    switch (from.tag()) {
      case SeekFrom::Tag::Start:
        target = from.start_offset();
        break;
      case SeekFrom::Tag::End:
        ok = detail::checked_add_signed(len_, from.offset(), &target);
        break;
      case SeekFrom::Tag::Current:
      default:
        ok = detail::checked_add_signed(position(), from.offset(), &target);
        break;
    }
    if (!ok || target > len_) return lib::Err(KErrorKind::InvalidInput);
    while (position() != target) {
      uint64_t cur = position();
      int64_t step;
      if (target > cur) {
        uint64_t d = target - cur;
        step = d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(d);
      } else {
        uint64_t d = cur - target;
        step = d >= (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(d);
      }
      TRY(inner_.seek_relative(step));
      limit_ -= static_cast<uint64_t>(step);  // wrapping: the position moves by `step`
    }
    return target;
  }
  KResult<void> seek_relative(int64_t offset) requires SeekStream<T> {
    uint64_t target;
    if (!detail::checked_add_signed(position(), offset, &target) || target > len_)
      return lib::Err(KErrorKind::InvalidInput);
    TRY(inner_.seek_relative(offset));
    limit_ -= static_cast<uint64_t>(offset);
    return lib::Ok();
  }
  KResult<uint64_t> stream_len() requires SeekStream<T> { return len_; }
  KResult<uint64_t> stream_position() requires SeekStream<T> { return position(); }

  size_t remaining() const requires IoBufSource<T> {
    size_t inner = inner_.remaining();
    return limit_ < inner ? limit_ : inner;
  }
  bool is_empty() const requires IoBufSource<T> { return remaining() == 0; }

 private:
  T inner_;
  uint64_t len_;
  uint64_t limit_;
};

template <class R>
Take<detail::Held<R>> take(R&& reader, uint64_t limit) {
  return Take<detail::Held<R>>(detail::hold(std::forward<R>(reader)), limit);
}
template <class R1, class R2>
Chain<detail::Held<R1>, detail::Held<R2>> chain(R1&& first, R2&& second) {
  return Chain<detail::Held<R1>, detail::Held<R2>>(detail::hold(std::forward<R1>(first)),
                                                   detail::hold(std::forward<R2>(second)));
}

// One byte value, forever.
class Repeat final : public Read, public IoBuf {
 public:
  explicit constexpr Repeat(uint8_t byte) : byte_(byte) {}

  KResult<size_t> read(lib::MutBytes buf) override;
  KResult<void> read_exact(lib::MutBytes buf) override;
  // The data never ends: both fail at once with NoMemory instead of reading forever.
  KResult<size_t> read_to_end(lib::Vec<uint8_t>& buf) override;
  KResult<size_t> read_to_string(lib::String& buf) override;

  // The largest count.
  size_t remaining() const override { return SIZE_MAX; }

  // "Repeat { .. }": the byte is not shown.
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_struct("Repeat").finish_non_exhaustive();
  }

 private:
  uint8_t byte_;
};

// No data to read; as a writer, takes every byte and keeps none.
class Empty final : public Read,
                    public Write,
                    public IoBuf,
                    public IoBufMut,
                    public BufRead<Empty>,
                    public Seek<Empty> {
 public:
  constexpr Empty() = default;

  KResult<size_t> read(lib::MutBytes) override { return 0; }
  // UnexpectedEof unless `buf` is empty.
  KResult<void> read_exact(lib::MutBytes buf) override;
  KResult<void> read_buf(FillCursor) override { return lib::Ok(); }
  KResult<void> read_buf_exact(FillCursor cursor) override;
  KResult<size_t> read_to_end(lib::Vec<uint8_t>&) override { return 0; }
  KResult<size_t> read_to_string(lib::String&) override { return 0; }

  KResult<lib::Bytes> fill_buf() { return lib::Bytes(); }
  void consume(size_t) {}
  KResult<bool> has_data_left() { return false; }
  KResult<size_t> read_until(uint8_t, lib::Vec<uint8_t>&) { return 0; }
  KResult<size_t> skip_until(uint8_t) { return 0; }
  KResult<size_t> read_line(lib::String&) { return 0; }

  KResult<uint64_t> seek(SeekFrom) { return 0; }
  KResult<uint64_t> stream_len() { return 0; }
  KResult<uint64_t> stream_position() { return 0; }

  KResult<size_t> write(lib::Bytes buf) override { return buf.size(); }
  KResult<void> write_all(lib::Bytes) override { return lib::Ok(); }
  KResult<void> flush() override { return lib::Ok(); }

  size_t remaining() const override { return 0; }
  // The largest count.
  size_t remaining_mut() const override { return SIZE_MAX; }
};

// A writer that discards everything.
class Sink final : public Write, public IoBufMut {
 public:
  constexpr Sink() = default;

  KResult<size_t> write(lib::Bytes buf) override { return buf.size(); }
  KResult<void> write_all(lib::Bytes) override { return lib::Ok(); }
  KResult<void> flush() override { return lib::Ok(); }

  // The largest count.
  size_t remaining_mut() const override { return SIZE_MAX; }
};

constexpr Repeat repeat(uint8_t byte) { return Repeat(byte); }
constexpr Empty empty() { return Empty(); }
constexpr Sink sink() { return Sink(); }

}  // namespace kio
