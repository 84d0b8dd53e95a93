// Cursor: an in-memory byte buffer with a 64-bit position, usable as reader, buffered
// reader, seekable stream and (for writable buffers) writer.
//
//   kio::Cursor in(lib::Bytes(data, n));             // read-only
//   kio::Cursor out(lib::Vec<uint8_t>{});            // writes grow the vector
//   kio::Cursor<lib::Vec<uint8_t>&> log(vec);        // writes grow `vec`
//   kio::Cursor<uint8_t[16]> fixed(array);           // writes bounded by 16 bytes
//
// The buffer kinds: lib::Bytes (read-only), lib::MutBytes and uint8_t[N] (fixed size),
// lib::Vec<uint8_t> (owned) and lib::Vec<uint8_t>& (borrowed). Reading never changes the
// buffer. The position may lie past the end of the data; reads there give nothing, and a
// write into a vector there first fills the gap with zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kio/bufread.h"
#include "kio/io.h"
#include "kio/iobuf.h"
#include "kio/seek.h"

namespace kio {

namespace detail {

enum class CursorWriteKind { None, Slice, Vec };

template <class B>
struct CursorBuffer;  // no cursor over other buffer kinds

template <>
struct CursorBuffer<lib::Bytes> {
  static constexpr CursorWriteKind kWrite = CursorWriteKind::None;
  static lib::Bytes data(const lib::Bytes& b) { return b; }
};
template <>
struct CursorBuffer<lib::MutBytes> {
  static constexpr CursorWriteKind kWrite = CursorWriteKind::Slice;
  static lib::Bytes data(const lib::MutBytes& b) { return b; }
  static lib::MutBytes data_mut(lib::MutBytes& b) { return b; }
};
template <size_t N>
struct CursorBuffer<uint8_t[N]> {
  static constexpr CursorWriteKind kWrite = CursorWriteKind::Slice;
  static lib::Bytes data(const uint8_t (&b)[N]) { return {b, N}; }
  static lib::MutBytes data_mut(uint8_t (&b)[N]) { return {b, N}; }
};
template <>
struct CursorBuffer<lib::Vec<uint8_t>> {
  static constexpr CursorWriteKind kWrite = CursorWriteKind::Vec;
  static lib::Bytes data(const lib::Vec<uint8_t>& b) { return b.as_slice(); }
  static lib::MutBytes data_mut(lib::Vec<uint8_t>& b) { return b.as_slice(); }
};
template <>
struct CursorBuffer<lib::Vec<uint8_t>&> : CursorBuffer<lib::Vec<uint8_t>> {};

// The slice rules of a fixed-size buffer: bounded by its length.
KResult<size_t> cursor_slice_write(uint64_t& pos, lib::MutBytes buf, lib::Bytes bytes);
KResult<void> cursor_slice_write_all(uint64_t& pos, lib::MutBytes buf, lib::Bytes bytes);
// The vector rule: always takes every byte, padding a gap before `pos` with zeros.
KResult<size_t> cursor_vec_write_all(uint64_t& pos, lib::Vec<uint8_t>& vec, lib::Bytes bytes);
// The largest signed size minus the vector's length, minus `pos` (0 past it).
size_t cursor_vec_remaining_mut(uint64_t pos, const lib::Vec<uint8_t>& vec);

// The read rules over the remaining slice, shared by every buffer kind.
KResult<size_t> cursor_read(uint64_t& pos, lib::Bytes data, lib::MutBytes buf);
KResult<void> cursor_read_exact(uint64_t& pos, lib::Bytes data, lib::MutBytes buf);
void cursor_read_buf(uint64_t& pos, lib::Bytes data, FillCursor cursor);
KResult<void> cursor_read_buf_exact(uint64_t& pos, lib::Bytes data, FillCursor cursor);
KResult<size_t> cursor_read_to_end(uint64_t& pos, lib::Bytes data, lib::Vec<uint8_t>& out);
KResult<size_t> cursor_read_to_string(uint64_t& pos, lib::Bytes data, lib::String& out);
KResult<uint64_t> cursor_seek(uint64_t& pos, uint64_t len, SeekFrom from);
// Data from min(pos, length) to the end.
inline lib::Bytes cursor_remaining_slice(uint64_t pos, lib::Bytes data) {
  return data.slice_from(pos < data.size() ? pos : data.size());
}

// The Write and IoBufMut faces of a cursor, present for writable buffers.
template <class D, CursorWriteKind K>
class CursorWriteFace {};

template <class D>
class CursorWriteFace<D, CursorWriteKind::Slice> : public Write, public IoBufMut {
 public:
  KResult<size_t> write(lib::Bytes bytes) override {
    return cursor_slice_write(self().pos_, self().data_mut(), bytes);
  }
  KResult<void> write_all(lib::Bytes bytes) override {
    return cursor_slice_write_all(self().pos_, self().data_mut(), bytes);
  }
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override {
    uint64_t len = self().data().size(), pos = self().pos_;
    return pos < len ? len - pos : 0;
  }

 private:
  D& self() { return static_cast<D&>(*this); }
  const D& self() const { return static_cast<const D&>(*this); }
};

template <class D>
class CursorWriteFace<D, CursorWriteKind::Vec> : public Write, public IoBufMut {
 public:
  KResult<size_t> write(lib::Bytes bytes) override {
    return cursor_vec_write_all(self().pos_, self().get_mut(), bytes);
  }
  KResult<void> write_all(lib::Bytes bytes) override {
    TRY(cursor_vec_write_all(self().pos_, self().get_mut(), bytes));
    return lib::Ok();
  }
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override {
    return cursor_vec_remaining_mut(self().pos_, self().get_ref());
  }

 private:
  D& self() { return static_cast<D&>(*this); }
  const D& self() const { return static_cast<const D&>(*this); }
};

}  // namespace detail

template <class B>
class Cursor final : public Read,
                     public IoBuf,
                     public BufRead<Cursor<B>>,
                     public Seek<Cursor<B>>,
                     public detail::CursorWriteFace<Cursor<B>, detail::CursorBuffer<B>::kWrite> {
  using Kind = detail::CursorBuffer<B>;
  using Plain = std::remove_reference_t<B>;
  static constexpr bool kWritable = Kind::kWrite != detail::CursorWriteKind::None;

 public:
  explicit Cursor(B inner) requires(!std::is_array_v<B>) : inner_(std::forward<B>(inner)) {}
  explicit Cursor(const B& inner) requires(std::is_array_v<B>) {
    __builtin_memcpy(inner_, inner, sizeof(B));
  }

  // Cursors over slices and arrays copy as plain values. try_clone copies buffer and
  // position of any cursor; an owned vector is copied too, which may fail.
  KResult<Cursor> try_clone() const {
    if constexpr (std::is_same_v<B, lib::Vec<uint8_t>>) {
      auto copy = inner_.try_clone();
      if (copy.is_err()) return lib::Err(KErrorKind::NoMemory);
      Cursor c(std::move(copy).unwrap());
      c.pos_ = pos_;
      return c;
    } else {
      return Cursor(*this);
    }
  }

  // The buffer. Changing it through get_mut leaves the position alone.
  std::conditional_t<std::is_array_v<B>, void, B> into_inner() && requires(!std::is_array_v<B>) {
    return std::forward<B>(inner_);
  }
  const Plain& get_ref() const { return inner_; }
  Plain& get_mut() { return inner_; }
  uint64_t position() const { return pos_; }
  void set_position(uint64_t pos) { pos_ = pos; }

  // The data before and from min(pos, length). The position does not move.
  std::pair<lib::Bytes, lib::Bytes> split() const {
    lib::Bytes d = data();
    return d.split_at(d.size() - detail::cursor_remaining_slice(pos_, d).size());
  }
  std::pair<lib::MutBytes, lib::MutBytes> split_mut() requires kWritable {
    lib::MutBytes d = data_mut();
    size_t cut = pos_ < d.size() ? pos_ : d.size();
    return d.split_at(cut);
  }
  using BufRead<Cursor<B>>::split;

  // The data from min(pos, length) to the end.
  lib::Bytes remaining_slice() const { return detail::cursor_remaining_slice(pos_, data()); }

  KResult<size_t> read(lib::MutBytes buf) override {
    return detail::cursor_read(pos_, data(), buf);
  }
  KResult<void> read_exact(lib::MutBytes buf) override {
    return detail::cursor_read_exact(pos_, data(), buf);
  }
  KResult<void> read_buf(FillCursor cursor) override {
    detail::cursor_read_buf(pos_, data(), cursor);
    return lib::Ok();
  }
  KResult<void> read_buf_exact(FillCursor cursor) override {
    return detail::cursor_read_buf_exact(pos_, data(), cursor);
  }
  KResult<size_t> read_to_end(lib::Vec<uint8_t>& buf) override {
    return detail::cursor_read_to_end(pos_, data(), buf);
  }
  KResult<size_t> read_to_string(lib::String& buf) override {
    return detail::cursor_read_to_string(pos_, data(), buf);
  }

  KResult<lib::Bytes> fill_buf() { return remaining_slice(); }
  void consume(size_t n) { pos_ += n; }

  // Any Start position is accepted; End and Current fail with InvalidInput (position
  // unchanged) when the target is negative or does not fit 64 bits.
  KResult<uint64_t> seek(SeekFrom from) { return detail::cursor_seek(pos_, data().size(), from); }
  KResult<uint64_t> stream_len() { return data().size(); }
  KResult<uint64_t> stream_position() { return pos_; }
  KResult<void> rewind() {
    pos_ = 0;
    return lib::Ok();
  }

  // Bytes left to read: length - pos, 0 past the end.
  size_t remaining() const override { return remaining_slice().size(); }

  // "Cursor { inner: [..], pos: 3 }"
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_struct("Cursor").field("inner", data()).field("pos", pos_).finish();
  }

 private:
  template <class, detail::CursorWriteKind>
  friend class detail::CursorWriteFace;

  lib::Bytes data() const { return Kind::data(inner_); }
  lib::MutBytes data_mut() { return Kind::data_mut(inner_); }

  B inner_;
  uint64_t pos_ = 0;
};

}  // namespace kio
