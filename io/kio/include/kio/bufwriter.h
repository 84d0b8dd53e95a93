// BufWriter: gathers small writes in a fixed-capacity buffer and hands them to the inner
// writer in large pieces; writes at least as large as the buffer go straight through.
//
//   kio::BufWriter out(std::move(file));          // 2048 bytes
//   TRY(out.write_all(header));
//   auto file_back = std::move(out).into_inner(); // flushes; on failure the error holds
//                                                 // the writer with what is still pending
//
// Destruction flushes and ignores the outcome; callers that care flush or call into_inner
// first. The buffer is allocated once, at construction; failing to get it is fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kio/io.h"
#include "kio/iobuf.h"
#include "kio/seek.h"

namespace kio {

namespace detail {
// "pending/capacity" as a debug field.
struct FillRatio {
  size_t used;
  size_t cap;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt("{}/{}", used, cap);
  }
};
// Moves the error out of a failed result.
template <class T, class E>
E take_error(lib::Result<T, E>&& r) {
  return std::move(const_cast<E&>(r.error()));
}
}  // namespace detail

// The bytes that were pending when a writer was taken apart during an abandoned call into
// its inner writer: nobody knows how much of them reached it.
class WriterPanicked {
 public:
  explicit WriterPanicked(lib::Vec<uint8_t> buf) : buf_(std::move(buf)) {}
  const lib::Vec<uint8_t>& buffer() const { return buf_; }
  lib::Vec<uint8_t> into_inner() && { return std::move(buf_); }

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_str("BufWriter inner writer panicked, what data remains unwritten is not known");
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_struct("WriterPanicked")
        .field("buffer", detail::FillRatio{buf_.len(), buf_.capacity()})
        .finish();
  }

 private:
  lib::Vec<uint8_t> buf_;
};

// A writer (BufWriter or LineWriter, with its pending bytes) whose final flush failed, and
// the error that stopped it.
template <class W>
class IntoInnerError {
 public:
  IntoInnerError(W writer, KError error) : writer_(std::move(writer)), error_(error) {}

  // The same error around f(writer).
  template <class F>
  auto new_wrapped(F&& f) && -> IntoInnerError<decltype(f(std::declval<W&&>()))> {
    using W2 = decltype(f(std::declval<W&&>()));
    return IntoInnerError<W2>(f(std::move(writer_)), error_);
  }

  KError error() const { return error_; }
  const W& writer() const { return writer_; }
  W into_inner() && { return std::move(writer_); }
  std::pair<KError, W> into_parts() && { return {error_, std::move(writer_)}; }
  KError into_error() const { return error_; }
  operator KError() const { return error_; }

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const { return error_.fmt_display(f); }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_tuple("IntoInnerError").field(writer_).field(error_).finish();
  }

 private:
  W writer_;
  KError error_;
};

template <class W>
class LineWriterShim;

template <class W>
class BufWriter final : public Write, public Seek<BufWriter<W>> {
 public:
  // Capacity DEFAULT_BUF_SIZE.
  explicit BufWriter(W inner) : BufWriter(DEFAULT_BUF_SIZE, std::move(inner)) {}
  BufWriter(size_t capacity, W inner) : inner_(std::move(inner)) {
    if (buf_.try_reserve_exact(capacity).is_err()) lib::alloc_failed();
  }
  static BufWriter with_capacity(size_t capacity, W inner) {
    return BufWriter(capacity, std::move(inner));
  }
  // The source keeps nothing pending, so its destruction writes nothing.
  BufWriter(BufWriter&& o) noexcept
      : buf_(std::move(o.buf_)), panicked_(o.panicked_), inner_(std::move(o.inner_)) {}
  ~BufWriter() override {
    if (!panicked_) (void)flush_buf();
  }

  // The inner writer. Bytes written through get_mut go ahead of the pending ones.
  const W& get_ref() const { return inner_; }
  W& get_mut() { return inner_; }
  // The pending bytes.
  lib::Bytes buffer() const { return buf_.as_slice(); }
  // The buffer itself (pending bytes are its length); it must never grow.
  lib::Vec<uint8_t>& buffer_mut() { return buf_; }
  size_t capacity() const { return buf_.capacity(); }
  size_t spare_capacity() const { return buf_.capacity() - buf_.len(); }

  // Appends what fits of `data` and returns that count; never calls the inner writer.
  size_t write_to_buf(lib::Bytes data) {
    size_t n = data.size() < spare_capacity() ? data.size() : spare_capacity();
    append(data.first(n));
    return n;
  }

  // Writes all pending bytes. Interrupted is retried; a 0-byte write is WriteZero; another
  // error is returned as the inner writer gave it. Accepted bytes leave the buffer on every
  // way out; the rest stay pending in order.
  KResult<void> flush_buf() {
    size_t written = 0;
    KResult<void> ret = lib::Ok();
    while (written < buf_.len()) {
      panicked_ = true;
      KResult<size_t> r = inner_.write(buf_.as_slice().slice_from(written));
      panicked_ = false;
      if (r.is_ok()) {
        if (*r == 0) {
          ret = lib::Err(KErrorKind::WriteZero);
          break;
        }
        if (*r > buf_.len() - written) LIB_PANIC("write returned more bytes than it was given");
        written += *r;
      } else if (!is_interrupted(r.error())) {
        ret = lib::Err(r.error());
        break;
      }
    }
    if (written > 0) {
      size_t rest = buf_.len() - written;
      if (rest) __builtin_memmove(buf_.data(), buf_.data() + written, rest);
      buf_.truncate(rest);
    }
    return ret;
  }

  // Flushes, then gives the inner writer back; on failure the error holds this writer.
  lib::Result<W, IntoInnerError<BufWriter>> into_inner() && {
    KResult<void> r = flush_buf();
    if (r.is_err()) return lib::Err(IntoInnerError<BufWriter>(std::move(*this), r.error()));
    return std::move(*this).into_parts().first;
  }
  // Takes the writer apart without writing anything: the inner writer and the pending
  // bytes, or WriterPanicked when a call into the inner writer was abandoned.
  std::pair<W, lib::Result<lib::Vec<uint8_t>, WriterPanicked>> into_parts() && {
    lib::Vec<uint8_t> buf = std::move(buf_);
    using Pending = lib::Result<lib::Vec<uint8_t>, WriterPanicked>;
    Pending pending =
        panicked_ ? Pending(lib::Err(WriterPanicked(std::move(buf)))) : Pending(std::move(buf));
    return {std::move(inner_), std::move(pending)};
  }

  KResult<size_t> write(lib::Bytes data) override {
    if (data.size() < spare_capacity()) {
      append(data);
      return data.size();
    }
    return write_cold(data);
  }
  KResult<void> write_all(lib::Bytes data) override {
    if (data.size() < spare_capacity()) {
      append(data);
      return lib::Ok();
    }
    return write_all_cold(data);
  }
  KResult<void> flush() override {
    TRY(flush_buf());
    return inner_.flush();
  }

  // Flushes, then seeks the inner writer; a failed flush does not seek.
  KResult<uint64_t> seek(SeekFrom pos) requires SeekStream<W> {
    TRY(flush_buf());
    return inner_.seek(pos);
  }

  // The inner writer's room minus what is pending.
  size_t remaining_mut() const requires IoBufSink<W> {
    size_t room = inner_.remaining_mut();
    return room > buf_.len() ? room - buf_.len() : 0;
  }
  bool is_full() const requires IoBufSink<W> { return remaining_mut() == 0; }

  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_struct("BufWriter")
        .field("writer", inner_)
        .field("buffer", detail::FillRatio{buf_.len(), buf_.capacity()})
        .finish();
  }

 private:
  void append(lib::Bytes data) {
    // Fits in the spare capacity, so the vector never reallocates.
    if (buf_.try_extend_from_slice(data).is_err()) LIB_PANIC("BufWriter buffer overrun");
  }

  [[gnu::noinline, gnu::cold]] KResult<size_t> write_cold(lib::Bytes data) {
    if (data.size() > spare_capacity()) TRY(flush_buf());
    if (data.size() >= capacity()) {
      panicked_ = true;
      KResult<size_t> r = inner_.write(data);
      panicked_ = false;
      return r;
    }
    append(data);
    return data.size();
  }
  [[gnu::noinline, gnu::cold]] KResult<void> write_all_cold(lib::Bytes data) {
    if (data.size() > spare_capacity()) TRY(flush_buf());
    if (data.size() >= capacity()) {
      panicked_ = true;
      KResult<void> r = inner_.write_all(data);
      panicked_ = false;
      return r;
    }
    append(data);
    return lib::Ok();
  }

  lib::Vec<uint8_t> buf_;
  bool panicked_ = false;
  W inner_;
};

// Reads into the free room of the writer's buffer only; never flushes.
template <class W>
struct IoBufMutSpec<BufWriter<W>> {
  static KResult<size_t> read_from(BufWriter<W>& sink, Read& r) {
    return IoBufMutSpec<lib::Vec<uint8_t>>::read_from(sink.buffer_mut(), r);
  }
};

}  // namespace kio
