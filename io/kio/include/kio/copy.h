// copy: moves everything a reader produces into a writer and returns the byte count.
//
//   uint64_t n = TRY(kio::copy(reader, writer));
//
// The path is chosen by the static types of the two ends: a reader that owns a large
// enough buffer (a byte slice, a BufReader of 2048 bytes or more) writes straight from it,
// a writer that owns one (a byte vector, a BufWriter) is read into directly, and only
// otherwise do the bytes go through a 2048-byte buffer on the stack. Interrupted from the
// reader is retried; the writer's own write_all decides on its side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kio/bufreader.h"
#include "kio/bufwriter.h"
#include "kio/bytes.h"
#include "kio/io.h"

namespace kio {

// Reads `r` to its end through a 2048-byte stack buffer, write_all-ing each piece to `w`.
KResult<uint64_t> stack_buffer_copy(Read& r, Write& w);

namespace detail {
// A writer for any copy destination: a byte vector is written through a VecWriter.
template <class W>
decltype(auto) as_write(W& w) {
  if constexpr (std::is_same_v<W, lib::Vec<uint8_t>>)
    return VecWriter(w);
  else
    return static_cast<Write&>(w);
}
}  // namespace detail

// How a reader type takes part in copy: the size of the buffer it owns (0: none) and how
// it writes itself out. The general form owns none and is never asked to copy.
template <class R>
struct BufferedReaderSpec {
  static size_t buffer_size(const R&) { return 0; }
  template <class W>
  static KResult<uint64_t> copy_to(R&, W&) {
    LIB_PANIC("copy_to of a reader without a buffer");
  }
};

// A byte slice is written in one write_all and advanced to its end only after it succeeded.
template <>
struct BufferedReaderSpec<SliceReader> {
  static size_t buffer_size(const SliceReader&) { return SIZE_MAX; }
  template <class W>
  static KResult<uint64_t> copy_to(SliceReader& r, W& w) {
    auto&& out = detail::as_write(w);
    lib::Bytes all = r.as_bytes();
    TRY(out.write_all(all));
    r.consume(all.size());
    return uint64_t{all.size()};
  }
};

// A BufReader drains through its own buffer.
template <class X>
struct BufferedReaderSpec<BufReader<X>> {
  static size_t buffer_size(const BufReader<X>& r) { return r.capacity(); }
  template <class W>
  static KResult<uint64_t> copy_to(BufReader<X>& r, W& w) {
    auto&& out = detail::as_write(w);
    uint64_t len = 0;
    for (;;) {
      // Fills the empty buffer from the inner reader, copies nothing.
      KResult<size_t> got = r.read(lib::MutBytes());
      if (got.is_err()) {
        if (is_interrupted(got.error())) continue;
        return lib::Err(got.error());
      }
      lib::Bytes buffered = r.buffer();
      if (buffered.empty()) return len;
      TRY(out.write_all(buffered));
      len += buffered.size();
      r.discard_buffer();
    }
  }
};

// How a writer type takes part in copy. The general form (also the vector-backed Cursor)
// owns no buffer and copies through the stack buffer.
template <class W>
struct BufferedWriterSpec {
  static size_t buffer_size(const W&) { return 0; }
  template <class R>
  static KResult<uint64_t> copy_from(W& w, R& r) {
    return stack_buffer_copy(r, w);
  }
};

// A byte vector is filled by the reader's own read_to_end.
template <>
struct BufferedWriterSpec<lib::Vec<uint8_t>> {
  static size_t buffer_size(const lib::Vec<uint8_t>& v) { return v.capacity() - v.len(); }
  template <class R>
  static KResult<uint64_t> copy_from(lib::Vec<uint8_t>& v, R& r) {
    size_t n = TRY(r.read_to_end(v));
    return uint64_t{n};
  }
};
template <>
struct BufferedWriterSpec<VecWriter> {
  static size_t buffer_size(const VecWriter& w) {
    return BufferedWriterSpec<lib::Vec<uint8_t>>::buffer_size(w.get());
  }
  template <class R>
  static KResult<uint64_t> copy_from(VecWriter& w, R& r) {
    return BufferedWriterSpec<lib::Vec<uint8_t>>::copy_from(w.get(), r);
  }
};

// A BufWriter of 2048 bytes or more is read into directly; the data last read stays
// pending for the caller to flush.
template <class X>
struct BufferedWriterSpec<BufWriter<X>> {
  static size_t buffer_size(const BufWriter<X>& w) { return w.capacity(); }
  template <class R>
  static KResult<uint64_t> copy_from(BufWriter<X>& w, R& r) {
    if (w.capacity() < DEFAULT_BUF_SIZE) return stack_buffer_copy(r, w);
    uint64_t len = 0;
    size_t init = 0;
    for (;;) {
      lib::Vec<uint8_t>& buf = w.buffer_mut();
      if (buf.capacity() - buf.len() >= DEFAULT_BUF_SIZE) {
        FillBuffer fb(detail::vec_spare(buf), init);
        KResult<void> res = r.read_buf(fb.unfilled());
        if (res.is_err()) {
          if (is_interrupted(res.error())) continue;
          return lib::Err(res.error());
        }
        size_t bytes_read = fb.len();
        if (bytes_read == 0) return len;
        init = fb.init_len() - bytes_read;
        detail::vec_commit_spare(buf, bytes_read);
        len += bytes_read;
      } else {
        init += buf.len();
        TRY(w.flush_buf());
      }
    }
  }
};

template <class R, class W>
KResult<uint64_t> copy(R& reader, W& writer) {
  using RS = BufferedReaderSpec<std::remove_cv_t<R>>;
  using WS = BufferedWriterSpec<std::remove_cv_t<W>>;
  size_t r = RS::buffer_size(reader);
  size_t w = WS::buffer_size(writer);
  if (r >= DEFAULT_BUF_SIZE && r >= w) return RS::copy_to(reader, writer);
  return WS::copy_from(writer, reader);
}

}  // namespace kio
