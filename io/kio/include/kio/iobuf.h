// Buffers that know how much they hold or can take, and one-step transfers between such a
// buffer and any stream.
//
//   // A file write from a user buffer: at most one 2048-byte step.
//   auto w = kio::write_fn([&](lib::Bytes b) { return node.write_at(b, offset); });
//   size_t n = TRY(kio::write_to(user_buf, w));
//
// write_to and read_from pick their rule by the static type of the buffer (IoBufSpec,
// IoBufMutSpec); types without a rule of their own go through a 2048-byte stack buffer.
// Nothing here retries, not even Interrupted.
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "kio/io.h"

namespace kio {

// A byte source that knows how many bytes it can still give.
class IoBuf {
 public:
  virtual ~IoBuf() = default;
  virtual size_t remaining() const = 0;
  virtual bool is_empty() const { return remaining() == 0; }

 protected:
  IoBuf() = default;
  IoBuf(const IoBuf&) = default;
  IoBuf(IoBuf&&) = default;
  IoBuf& operator=(const IoBuf&) = default;
  IoBuf& operator=(IoBuf&&) = default;
};

// A byte sink that knows how many bytes it can still take.
class IoBufMut {
 public:
  virtual ~IoBufMut() = default;
  virtual size_t remaining_mut() const = 0;
  virtual bool is_full() const { return remaining_mut() == 0; }

 protected:
  IoBufMut() = default;
  IoBufMut(const IoBufMut&) = default;
  IoBufMut(IoBufMut&&) = default;
  IoBufMut& operator=(const IoBufMut&) = default;
  IoBufMut& operator=(IoBufMut&&) = default;
};

// Anything with `remaining` / `remaining_mut`: the interfaces above, and the adapters that
// have them only when what they wrap has them.
template <class T>
concept IoBufSource = requires(const T& t) {
  { t.remaining() } -> std::same_as<size_t>;
};
template <class T>
concept IoBufSink = requires(const T& t) {
  { t.remaining_mut() } -> std::same_as<size_t>;
};

// One step from `r` to `w` through a 2048-byte stack buffer: one read_buf of at most
// min(limit, 2048) bytes, then, if it gave any, one write of them. Returns the writer's
// count; bytes the writer did not take are not given back to the reader.
KResult<size_t> stack_buffer_transfer(Read& r, Write& w, size_t limit);

// The write_to rule of a source type. The general rule serves every IoBuf that is a Read.
template <class T>
struct IoBufSpec {
  static KResult<size_t> write_to(T& src,
                                  Write& w) requires(std::derived_from<T, Read>&& IoBufSource<T>) {
    return stack_buffer_transfer(src, w, src.remaining());
  }
};

// The read_from rule of a sink type. The general rule serves every IoBufMut that is a
// Write: the sink receives the bytes through its own `write`.
template <class T>
struct IoBufMutSpec {
  static KResult<size_t> read_from(T& sink,
                                   Read& r) requires(std::derived_from<T, Write>&& IoBufSink<T>) {
    return stack_buffer_transfer(r, sink, sink.remaining_mut());
  }
};

// A byte vector takes one read_buf into its spare capacity; it does not grow.
template <>
struct IoBufMutSpec<lib::Vec<uint8_t>> {
  static KResult<size_t> read_from(lib::Vec<uint8_t>& sink, Read& r) {
    if (sink.len() == sink.capacity()) return 0;
    FillBuffer fb(detail::vec_spare(sink));
    TRY(r.read_buf(fb.unfilled()));
    detail::vec_commit_spare(sink, fb.len());
    return fb.len();
  }
};

// A fill cursor takes one read_buf.
template <>
struct IoBufMutSpec<FillCursor> {
  static KResult<size_t> read_from(FillCursor& sink, Read& r) {
    FillCursor inner = sink.reborrow();
    TRY(r.read_buf(inner));
    return inner.written();
  }
};

// Moves bytes from `src` into `w` in one step and returns the number `w` accepted.
template <class Src>
KResult<size_t> write_to(Src& src, Write& w) {
  return IoBufSpec<std::remove_cv_t<Src>>::write_to(src, w);
}

// Moves bytes from `r` into `sink` in one step and returns the number moved.
template <class Sink>
KResult<size_t> read_from(Sink& sink, Read& r) {
  return IoBufMutSpec<std::remove_cv_t<Sink>>::read_from(sink, r);
}

// A reader made of one closure: lib::MutBytes -> KResult<size_t>.
template <class F>
class ReadFn final : public Read {
 public:
  explicit ReadFn(F f) : f_(std::move(f)) {}
  KResult<size_t> read(lib::MutBytes buf) override { return f_(buf); }

 private:
  F f_;
};

// A writer made of one closure: lib::Bytes -> KResult<size_t>. Its flush does nothing.
template <class F>
class WriteFn final : public Write {
 public:
  explicit WriteFn(F f) : f_(std::move(f)) {}
  KResult<size_t> write(lib::Bytes buf) override { return f_(buf); }
  KResult<void> flush() override { return lib::Ok(); }

 private:
  F f_;
};

template <class F>
ReadFn<F> read_fn(F f) {
  return ReadFn<F>(std::move(f));
}
template <class F>
WriteFn<F> write_fn(F f) {
  return WriteFn<F>(std::move(f));
}

}  // namespace kio
