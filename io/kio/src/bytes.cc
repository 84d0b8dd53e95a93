// Byte slices and byte vectors as streams.
#include "kio/bytes.h"

#include <cstdint>

#include "copy_bytes.h"

namespace kio {

using detail::copy_bytes;

// `rest_` is the unread part; once it is empty, the result is 0.
KResult<size_t> SliceReader::read(lib::MutBytes buf) {
  size_t n = buf.size() < rest_.size() ? buf.size() : rest_.size();
  copy_bytes(buf.data(), rest_.data(), n);
  rest_ = rest_.slice_from(n);
  return n;
}

KResult<void> SliceReader::read_exact(lib::MutBytes buf) {
  if (buf.size() > rest_.size()) {
    // Nothing is copied; the source is used up.
    rest_ = rest_.slice_from(rest_.size());
    return lib::Err(KErrorKind::UnexpectedEof);
  }
  copy_bytes(buf.data(), rest_.data(), buf.size());
  rest_ = rest_.slice_from(buf.size());
  return lib::Ok();
}

// A short read is a success here: with 3 bytes left and room for 8, 3 are appended. At the end
// nothing is appended and the result is still Ok.
KResult<void> SliceReader::read_buf(FillCursor cursor) {
  size_t n = cursor.capacity() < rest_.size() ? cursor.capacity() : rest_.size();
  cursor.append(rest_.first(n));
  rest_ = rest_.slice_from(n);
  return lib::Ok();
}

KResult<void> SliceReader::read_buf_exact(FillCursor cursor) {
  if (cursor.capacity() > rest_.size()) {
    // Unlike in read_exact, the bytes that are left reach the cursor before the error.
    cursor.append(rest_);
    rest_ = rest_.slice_from(rest_.size());
    return lib::Err(KErrorKind::UnexpectedEof);
  }
  size_t n = cursor.capacity();
  cursor.append(rest_.first(n));
  rest_ = rest_.slice_from(n);
  return lib::Ok();
}

KResult<size_t> SliceReader::read_to_end(lib::Vec<uint8_t>& buf) {
  // Room first: a vector that cannot grow leaves the source unread.
  if (buf.try_extend_from_slice(rest_).is_err()) return lib::Err(KErrorKind::NoMemory);
  size_t n = rest_.size();
  rest_ = rest_.slice_from(n);
  return n;
}

KResult<size_t> SliceReader::read_to_string(lib::String& buf) {
  // Both checks come before `rest_` moves, so bad text or failed growth leaves the source unread.
  if (!detail::is_utf8(rest_)) return lib::Err(KErrorKind::IllegalBytes);
  if (buf.try_push_str(lib::StrView(rest_)).is_err()) return lib::Err(KErrorKind::NoMemory);
  size_t n = rest_.size();
  rest_ = rest_.slice_from(n);
  return n;
}

KResult<size_t> SliceWriter::write(lib::Bytes buf) {
  size_t n = buf.size() < rest_.size() ? buf.size() : rest_.size();
  copy_bytes(rest_.data(), buf.data(), n);
  rest_ = rest_.slice_from(n);
  return n;
}

KResult<void> SliceWriter::write_all(lib::Bytes buf) {
  // One write is enough, since it comes up short only when the slice is full. The bytes that
  // fitted stay written when WriteZero is returned.
  size_t n = TRY(write(buf));
  if (n < buf.size()) return lib::Err(KErrorKind::WriteZero);
  return lib::Ok();
}

// Takes the whole of `buf` or fails; there is no partial count, so write_all can drop it.
KResult<size_t> VecWriter::write(lib::Bytes buf) {
  if (vec_->try_extend_from_slice(buf).is_err()) return lib::Err(KErrorKind::NoMemory);
  return buf.size();
}

KResult<void> VecWriter::write_all(lib::Bytes buf) {
  TRY(write(buf));
  return lib::Ok();
}

// Measured against the largest signed size, not the spare capacity, because writes grow the
// vector.
size_t VecWriter::remaining_mut() const { return static_cast<size_t>(PTRDIFF_MAX) - vec_->len(); }

}  // namespace kio
