// A stream reached through a pointer, as a stream of its own: every operation is forwarded
// to the target, defaulted ones included, so the target's own versions are used.
//
//   auto first5 = kio::take(kio::by_ref(reader), 5);   // borrows `reader`
//   kio::Boxed<kio::Read> owned(std::move(box));       // owns a boxed stream
//
// Adapters and buffered streams hold their streams by value; by_ref lets them borrow one
// instead, Boxed lets them own one behind a lib::Box.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include "kio/bufread.h"
#include "kio/io.h"
#include "kio/iobuf.h"
#include "kio/seek.h"
#include "lib/box.h"

namespace kio {

namespace detail {

template <class P>
using Pointee = std::remove_reference_t<decltype(*std::declval<P&>())>;

// The Read (Write) face of a forwarding stream D over a target T: present only when the
// target is a Read (Write).
template <class D, class T, bool = std::derived_from<T, Read>>
class DerefRead {};
template <class D, class T>
class DerefRead<D, T, true> : public Read {
 public:
  KResult<size_t> read(lib::MutBytes buf) override { return t().read(buf); }
  KResult<void> read_exact(lib::MutBytes buf) override { return t().read_exact(buf); }
  KResult<void> read_buf(FillCursor cursor) override { return t().read_buf(cursor); }
  KResult<void> read_buf_exact(FillCursor cursor) override { return t().read_buf_exact(cursor); }
  KResult<size_t> read_to_end(lib::Vec<uint8_t>& buf) override { return t().read_to_end(buf); }
  KResult<size_t> read_to_string(lib::String& buf) override { return t().read_to_string(buf); }

 private:
  T& t() { return static_cast<D&>(*this).get(); }
};

template <class D, class T, bool = std::derived_from<T, Write>>
class DerefWrite {};
template <class D, class T>
class DerefWrite<D, T, true> : public Write {
 public:
  KResult<size_t> write(lib::Bytes buf) override { return t().write(buf); }
  KResult<void> flush() override { return t().flush(); }
  KResult<void> write_all(lib::Bytes buf) override { return t().write_all(buf); }
  using Write::write_fmt;
  KResult<void> write_fmt(const lib::fmt::Arguments& args) override { return t().write_fmt(args); }

 private:
  T& t() { return static_cast<D&>(*this).get(); }
};

}  // namespace detail

// Forwards to *P, where P is a pointer (T*) or an owning pointer (lib::Box<T>).
template <class P>
class Deref : public detail::DerefRead<Deref<P>, detail::Pointee<P>>,
              public detail::DerefWrite<Deref<P>, detail::Pointee<P>>,
              public BufRead<Deref<P>>,
              public Seek<Deref<P>> {
 public:
  using Target = detail::Pointee<P>;

  explicit Deref(P p) : p_(std::move(p)) {}

  Target& get() const { return *p_; }

  // BufRead, when the target has it.
  KResult<lib::Bytes> fill_buf() requires BufReadStream<Target> { return get().fill_buf(); }
  void consume(size_t n) requires BufReadStream<Target> { get().consume(n); }
  KResult<bool> has_data_left() requires BufReadStream<Target> { return get().has_data_left(); }
  KResult<size_t> read_until(uint8_t delim, lib::Vec<uint8_t>& buf) requires BufReadStream<Target> {
    return get().read_until(delim, buf);
  }
  KResult<size_t> skip_until(uint8_t delim) requires BufReadStream<Target> {
    return get().skip_until(delim);
  }
  KResult<size_t> read_line(lib::String& buf) requires BufReadStream<Target> {
    return get().read_line(buf);
  }

  // Seek, when the target has it.
  KResult<uint64_t> seek(SeekFrom pos) requires SeekStream<Target> { return get().seek(pos); }
  KResult<void> rewind() requires SeekStream<Target> { return get().rewind(); }
  KResult<uint64_t> stream_len() requires SeekStream<Target> { return get().stream_len(); }
  KResult<uint64_t> stream_position() requires SeekStream<Target> {
    return get().stream_position();
  }
  KResult<void> seek_relative(int64_t offset) requires SeekStream<Target> {
    return get().seek_relative(offset);
  }

  // IoBuf / IoBufMut, when the target has them.
  size_t remaining() const requires IoBufSource<Target> { return get().remaining(); }
  bool is_empty() const requires IoBufSource<Target> { return get().is_empty(); }
  size_t remaining_mut() const requires IoBufSink<Target> { return get().remaining_mut(); }
  bool is_full() const requires IoBufSink<Target> { return get().is_full(); }

 private:
  P p_;
};

// A stream borrowed through a pointer; the target must outlive it.
template <class T>
using ByRef = Deref<T*>;
// A stream owned through a lib::Box.
template <class T>
using Boxed = Deref<lib::Box<T>>;

template <class T>
ByRef<T> by_ref(T& stream) {
  return ByRef<T>(&stream);
}

}  // namespace kio
