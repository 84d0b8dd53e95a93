// LineWriter: a buffered writer that hands complete lines to the inner writer as soon as
// they are written and keeps only an unfinished last line buffered. A line ends at '\n'.
//
//   kio::LineWriter out(std::move(console));
//   TRY(out.write_all(text));   // everything up to the last '\n' has reached `console`
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kio/bufread.h"
#include "kio/bufwriter.h"
#include "kio/io.h"

namespace kio {

// The line policy over a borrowed BufWriter, for the duration of one call.
template <class W>
class LineWriterShim final : public Write {
 public:
  explicit LineWriterShim(BufWriter<W>& buffer) : buffer_(buffer) {}

  // The underlying writer, bypassing the buffer.
  W& inner_mut() { return buffer_.get_mut(); }
  lib::Bytes buffered() const { return buffer_.buffer(); }

  // Flushes the pending bytes if they end in a newline.
  KResult<void> flush_if_completed_line() {
    lib::Bytes pending = buffered();
    if (!pending.empty() && pending.back() == '\n') return buffer_.flush_buf();
    return lib::Ok();
  }

  // Complete lines go to the underlying writer in one attempt (pending bytes first); a
  // following unfinished line is buffered. When the underlying writer takes only part of
  // the complete lines, that part is the result and nothing is buffered.
  KResult<size_t> write(lib::Bytes data) override {
    size_t nl = detail::rfind_byte(data, '\n');
    if (nl == detail::kNotFound) {
      TRY(flush_if_completed_line());
      return buffer_.write(data);
    }
    size_t k = nl + 1;
    TRY(buffer_.flush_buf());
    size_t flushed = TRY(inner_mut().write(data.first(k)));
    if (flushed < k) return flushed;
    lib::Bytes tail = data.slice_from(k);
    if (tail.size() >= buffer_.capacity()) return k;
    return k + buffer_.write_to_buf(tail);
  }

  KResult<void> write_all(lib::Bytes data) override {
    size_t nl = detail::rfind_byte(data, '\n');
    if (nl == detail::kNotFound) {
      TRY(flush_if_completed_line());
      return buffer_.write_all(data);
    }
    lib::Bytes lines = data.first(nl + 1);
    lib::Bytes tail = data.slice_from(nl + 1);
    if (buffered().empty()) {
      TRY(inner_mut().write_all(lines));
    } else {
      TRY(buffer_.write_all(lines));
      TRY(buffer_.flush_buf());
    }
    if (tail.empty()) return lib::Ok();
    return buffer_.write_all(tail);
  }

  KResult<void> flush() override { return buffer_.flush(); }

 private:
  BufWriter<W>& buffer_;
};

template <class W>
class LineWriter final : public Write {
 public:
  // Capacity DEFAULT_BUF_SIZE.
  explicit LineWriter(W inner) : inner_(std::move(inner)) {}
  LineWriter(size_t capacity, W inner) : inner_(capacity, std::move(inner)) {}
  static LineWriter with_capacity(size_t capacity, W inner) {
    return LineWriter(capacity, std::move(inner));
  }

  // The underlying writer; bytes written through get_mut go to it directly, ahead of
  // anything pending.
  const W& get_ref() const { return inner_.get_ref(); }
  W& get_mut() { return inner_.get_mut(); }
  lib::Bytes buffer() const { return inner_.buffer(); }
  size_t capacity() const { return inner_.capacity(); }

  // Flushes, then gives the underlying writer back; on failure the error holds this
  // LineWriter with its pending bytes.
  lib::Result<W, IntoInnerError<LineWriter>> into_inner() && {
    auto r = std::move(inner_).into_inner();
    if (r.is_ok()) return std::move(r).unwrap();
    return lib::Err(detail::take_error(std::move(r)).new_wrapped([](BufWriter<W>&& buf) {
      return LineWriter(std::move(buf));
    }));
  }

  KResult<size_t> write(lib::Bytes data) override { return LineWriterShim<W>(inner_).write(data); }
  KResult<void> write_all(lib::Bytes data) override {
    return LineWriterShim<W>(inner_).write_all(data);
  }
  KResult<void> flush() override { return inner_.flush(); }
  // Each formatted piece goes through the line policy.
  using Write::write_fmt;
  KResult<void> write_fmt(const lib::fmt::Arguments& args) override {
    LineWriterShim<W> shim(inner_);
    return shim.write_fmt(args);
  }

  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_struct("LineWriter")
        .field("writer", inner_.get_ref())
        .field("buffer", detail::FillRatio{inner_.buffer().size(), inner_.capacity()})
        .finish_non_exhaustive();
  }

 private:
  explicit LineWriter(BufWriter<W>&& buf) : inner_(std::move(buf)) {}
  BufWriter<W> inner_;
};

}  // namespace kio
