// Plain memory as streams: a byte slice as a reader, a mutable byte slice and a byte vector
// as writers.
//
//   kio::SliceReader in(bytes);        // shrinks from the front as it is read
//   kio::SliceWriter out(buffer);      // shrinks from the front as it is written
//   kio::VecWriter log(vec);           // appends to `vec`
#pragma once

#include <cstddef>
#include <cstdint>

#include "kio/bufread.h"
#include "kio/io.h"
#include "kio/iobuf.h"

namespace kio {

// A read-only byte slice as a reader and buffered reader.
class SliceReader final : public Read, public IoBuf, public BufRead<SliceReader> {
 public:
  constexpr SliceReader() = default;
  SliceReader(lib::Bytes bytes) : rest_(bytes) {}

  // The bytes not read yet.
  lib::Bytes as_bytes() const noexcept { return rest_; }

  KResult<size_t> read(lib::MutBytes buf) override;
  KResult<void> read_exact(lib::MutBytes buf) override;
  KResult<void> read_buf(FillCursor cursor) override;
  KResult<void> read_buf_exact(FillCursor cursor) override;
  KResult<size_t> read_to_end(lib::Vec<uint8_t>& buf) override;
  KResult<size_t> read_to_string(lib::String& buf) override;

  KResult<lib::Bytes> fill_buf() { return rest_; }
  // `n` must not exceed what fill_buf returned.
  void consume(size_t n) { rest_ = rest_.slice_from(n); }

  size_t remaining() const override { return rest_.size(); }

 private:
  lib::Bytes rest_;
};

// A mutable byte slice as a writer.
class SliceWriter final : public Write, public IoBuf, public IoBufMut {
 public:
  constexpr SliceWriter() = default;
  SliceWriter(lib::MutBytes bytes) : rest_(bytes) {}

  // The room not written yet.
  lib::MutBytes as_mut_bytes() const noexcept { return rest_; }

  // Copies what fits and returns its length (0 once full).
  KResult<size_t> write(lib::Bytes buf) override;
  // Copies what fits; WriteZero when not all of `buf` fitted (the part that did stays).
  KResult<void> write_all(lib::Bytes buf) override;
  KResult<void> flush() override { return lib::Ok(); }

  size_t remaining() const override { return rest_.size(); }
  size_t remaining_mut() const override { return rest_.size(); }

 private:
  lib::MutBytes rest_;
};

// A byte vector as a writer: every write appends all its bytes. A vector that cannot grow
// gives NoMemory and keeps what it had.
class VecWriter final : public Write, public IoBufMut {
 public:
  explicit VecWriter(lib::Vec<uint8_t>& vec) : vec_(&vec) {}

  lib::Vec<uint8_t>& get() const noexcept { return *vec_; }

  KResult<size_t> write(lib::Bytes buf) override;
  KResult<void> write_all(lib::Bytes buf) override;
  KResult<void> flush() override { return lib::Ok(); }

  // The largest signed size minus the length.
  size_t remaining_mut() const override;

 private:
  lib::Vec<uint8_t>* vec_;
};

// A byte slice source is written out in one write of the whole slice; the source itself is
// not shortened.
template <>
struct IoBufSpec<SliceReader> {
  static KResult<size_t> write_to(SliceReader& src, Write& w) { return w.write(src.as_bytes()); }
};

// A mutable byte slice sink takes one read into the whole slice; it is not shortened.
template <>
struct IoBufMutSpec<SliceWriter> {
  static KResult<size_t> read_from(SliceWriter& sink, Read& r) {
    return r.read(sink.as_mut_bytes());
  }
};

// A byte vector as a sink for read_from is the vector itself (its spare capacity).
template <>
struct IoBufMutSpec<VecWriter> {
  static KResult<size_t> read_from(VecWriter& sink, Read& r) {
    return IoBufMutSpec<lib::Vec<uint8_t>>::read_from(sink.get(), r);
  }
};

}  // namespace kio
