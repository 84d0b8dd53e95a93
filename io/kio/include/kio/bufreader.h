// BufReader: a fixed-capacity buffer in front of any reader, so that small reads and the
// delimiter-driven reads of BufRead do not each reach the inner reader.
//
//   kio::BufReader in(std::move(file));       // 2048 bytes
//   while (auto line = ...) TRY(in.read_line(text));
//
// Reads at least as large as the buffer, made while it is empty, go to the inner reader
// directly. The storage is allocated once, at construction; failing to get it is fatal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kio/bufread.h"
#include "kio/io.h"
#include "kio/iobuf.h"
#include "kio/seek.h"

namespace kio {

namespace bufreader {

// The storage and cursor of a BufReader: pos <= filled <= initialized <= capacity. Bytes
// [pos, filled) are buffered and unread; [0, initialized) have been written at some time.
class Buffer {
 public:
  static Buffer with_capacity(size_t capacity);
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // The buffered, unread bytes.
  lib::Bytes buffer() const { return {buf_ + pos_, filled_ - pos_}; }
  size_t capacity() const { return cap_; }
  size_t filled() const { return filled_; }
  size_t pos() const { return pos_; }
  size_t initialized() const { return init_; }

  void discard_buffer() { pos_ = filled_ = 0; }
  void consume(size_t n) { pos_ = n < filled_ - pos_ ? pos_ + n : filled_; }
  // Steps back over `n` consumed bytes, which are still in the storage (n <= pos).
  void unconsume(size_t n) {
    if (n > pos_) LIB_PANIC("Buffer::unconsume beyond the start");
    pos_ -= n;
  }

  // When nothing is unread, reads once into the whole storage. Returns the unread bytes
  // (empty at the end of input). A reader error is returned after the counts are updated.
  KResult<lib::Bytes> fill_buf(Read& reader);
  // Appends to the buffered bytes without moving them; returns the count (0 at the end).
  // On error nothing changes.
  KResult<size_t> read_more(Read& reader);
  // Moves the unread bytes to the front of the storage.
  void backshift();

 private:
  Buffer(uint8_t* buf, size_t cap) : buf_(buf), cap_(cap) {}
  uint8_t* buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t filled_ = 0;
  size_t init_ = 0;
};

}  // namespace bufreader

template <class R>
class BufReader final : public Read, public BufRead<BufReader<R>>, public Seek<BufReader<R>> {
 public:
  // Capacity DEFAULT_BUF_SIZE.
  explicit BufReader(R inner) : BufReader(DEFAULT_BUF_SIZE, std::move(inner)) {}
  BufReader(size_t capacity, R inner)
      : buf_(bufreader::Buffer::with_capacity(capacity)), inner_(std::move(inner)) {}
  static BufReader with_capacity(size_t capacity, R inner) {
    return BufReader(capacity, std::move(inner));
  }

  // The inner reader. Reading through get_mut skips the buffered bytes, which stay buffered.
  const R& get_ref() const { return inner_; }
  R& get_mut() { return inner_; }
  // The buffered, unread bytes; never reads.
  lib::Bytes buffer() const { return buf_.buffer(); }
  size_t capacity() const { return buf_.capacity(); }
  // The inner reader; buffered bytes are dropped.
  R into_inner() && { return std::move(inner_); }
  void discard_buffer() { buf_.discard_buffer(); }

  // The next `n` bytes (fewer at the end of input) without consuming them; `n` must not
  // exceed the capacity.
  KResult<lib::Bytes> peek(size_t n) {
    if (n > capacity()) LIB_PANIC("assertion failed: n <= self.capacity()");
    while (buf_.buffer().size() < n) {
      if (buf_.pos() > 0) buf_.backshift();
      size_t got = TRY(buf_.read_more(inner_));
      if (got == 0) return buf_.buffer();
    }
    return buf_.buffer().first(n);
  }

  KResult<size_t> read(lib::MutBytes buf) override {
    if (buf_.pos() == buf_.filled() && buf.size() >= capacity()) {
      discard_buffer();
      return inner_.read(buf);
    }
    lib::Bytes rem = TRY(fill_buf());
    size_t n = rem.size() < buf.size() ? rem.size() : buf.size();
    kcpu::copy_bytes(buf.data(), rem.data(), n);
    consume(n);
    return n;
  }
  KResult<void> read_buf(FillCursor cursor) override {
    if (buf_.pos() == buf_.filled() && cursor.capacity() >= capacity()) {
      discard_buffer();
      return inner_.read_buf(cursor);
    }
    lib::Bytes rem = TRY(fill_buf());
    size_t n = rem.size() < cursor.capacity() ? rem.size() : cursor.capacity();
    cursor.append(rem.first(n));
    consume(n);
    return lib::Ok();
  }
  // The buffered bytes, then the inner reader's read_to_end.
  KResult<size_t> read_to_end(lib::Vec<uint8_t>& buf) override {
    lib::Bytes buffered = buffer();
    if (buf.try_extend_from_slice(buffered).is_err()) return lib::Err(KErrorKind::NoMemory);
    size_t n = buffered.size();
    discard_buffer();
    n += TRY(inner_.read_to_end(buf));
    return n;
  }
  // UTF-8 is judged over all the bytes at once. Into an empty string valid bytes are kept
  // also together with an error; into a non-empty one an error leaves the string untouched.
  KResult<size_t> read_to_string(lib::String& buf) override {
    auto op = [this](lib::Vec<uint8_t>& bytes) { return this->read_to_end(bytes); };
    if (buf.is_empty()) return append_to_string(buf, op);
    lib::Vec<uint8_t> bytes;
    size_t n = TRY(op(bytes));
    if (!detail::is_utf8(bytes.as_slice())) return lib::Err(KErrorKind::IllegalBytes);
    if (buf.try_push_str(lib::StrView(bytes.as_slice())).is_err())
      return lib::Err(KErrorKind::NoMemory);
    return n;
  }

  KResult<lib::Bytes> fill_buf() { return buf_.fill_buf(inner_); }
  void consume(size_t n) { buf_.consume(n); }

  // From the start or the end the position goes to the inner reader unchanged; from the
  // current position it is corrected by the buffered bytes. Success discards the buffer.
  KResult<uint64_t> seek(SeekFrom pos) requires SeekStream<R> {
    uint64_t result;
    if (pos.tag() == SeekFrom::Tag::Current) {
      int64_t remainder = static_cast<int64_t>(buf_.filled() - buf_.pos());
      int64_t off;
      if (!__builtin_sub_overflow(pos.offset(), remainder, &off)) {
        result = TRY(inner_.seek(SeekFrom::Current(off)));
      } else {
        TRY(inner_.seek(SeekFrom::Current(-remainder)));
        discard_buffer();
        result = TRY(inner_.seek(SeekFrom::Current(pos.offset())));
      }
    } else {
      result = TRY(inner_.seek(pos));
    }
    discard_buffer();
    return result;
  }
  // Inside the buffered data only the buffer position moves.
  KResult<void> seek_relative(int64_t offset) requires SeekStream<R> {
    uint64_t pos = buf_.pos();
    if (offset < 0) {
      uint64_t back = uint64_t{0} - static_cast<uint64_t>(offset);
      if (back <= pos) {
        buf_.unconsume(back);
        return lib::Ok();
      }
    } else if (pos + static_cast<uint64_t>(offset) <= buf_.filled()) {
      buf_.consume(static_cast<size_t>(offset));
      return lib::Ok();
    }
    TRY(seek(SeekFrom::Current(offset)));
    return lib::Ok();
  }

  // The buffered bytes plus what the inner reader has left.
  size_t remaining() const requires IoBufSource<R> {
    size_t sum;
    return __builtin_add_overflow(buffer().size(), inner_.remaining(), &sum) ? SIZE_MAX : sum;
  }
  bool is_empty() const requires IoBufSource<R> { return remaining() == 0; }

 private:
  bufreader::Buffer buf_;
  R inner_;
};

// One read into an empty buffer (refilling the reader's buffer when it is exhausted), then
// one write of all buffered bytes; the bytes the writer accepted are consumed.
template <class R>
struct IoBufSpec<BufReader<R>> {
  static KResult<size_t> write_to(BufReader<R>& src, Write& w) {
    TRY(src.read(lib::MutBytes()));
    lib::Bytes buffered = src.buffer();
    if (buffered.empty()) return 0;
    size_t n = TRY(w.write(buffered));
    src.consume(n);
    return n;
  }
};

}  // namespace kio
