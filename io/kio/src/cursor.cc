// The read, write and seek rules of Cursor, shared by its buffer kinds.
#include "kio/cursor.h"

#include <cstdint>

#include "copy_bytes.h"
#include "kio/adapters.h"

namespace kio::detail {

KResult<size_t> cursor_read(uint64_t& pos, lib::Bytes data, lib::MutBytes buf) {
  lib::Bytes rem = cursor_remaining_slice(pos, data);
  size_t n = buf.size() < rem.size() ? buf.size() : rem.size();
  copy_bytes(buf.data(), rem.data(), n);
  pos += n;
  return n;
}

KResult<void> cursor_read_exact(uint64_t& pos, lib::Bytes data, lib::MutBytes buf) {
  lib::Bytes rem = cursor_remaining_slice(pos, data);
  if (rem.size() < buf.size()) {
    // The position goes to the end although nothing was copied, so a retry with a smaller buffer
    // finds no bytes.
    pos = data.size();
    return lib::Err(KErrorKind::UnexpectedEof);
  }
  copy_bytes(buf.data(), rem.data(), buf.size());
  pos += buf.size();
  return lib::Ok();
}

void cursor_read_buf(uint64_t& pos, lib::Bytes data, FillCursor cursor) {
  lib::Bytes rem = cursor_remaining_slice(pos, data);
  size_t n = cursor.capacity() < rem.size() ? cursor.capacity() : rem.size();
  cursor.append(rem.first(n));
  pos += n;
}

KResult<void> cursor_read_buf_exact(uint64_t& pos, lib::Bytes data, FillCursor cursor) {
  lib::Bytes rem = cursor_remaining_slice(pos, data);
  if (cursor.capacity() > rem.size()) {
    // The remaining bytes are delivered before the error; cursor_read_exact copies none of them in
    // this case.
    cursor.append(rem);
    pos += rem.size();
    return lib::Err(KErrorKind::UnexpectedEof);
  }
  size_t n = cursor.capacity();
  cursor.append(rem.first(n));
  pos += n;
  return lib::Ok();
}

KResult<size_t> cursor_read_to_end(uint64_t& pos, lib::Bytes data, lib::Vec<uint8_t>& out) {
  lib::Bytes rem = cursor_remaining_slice(pos, data);
  // The position moves only after the append has succeeded, so a failed call can be repeated
  // without skipping bytes.
  if (out.try_extend_from_slice(rem).is_err()) return lib::Err(KErrorKind::NoMemory);
  pos += rem.size();
  return rem.size();
}

KResult<size_t> cursor_read_to_string(uint64_t& pos, lib::Bytes data, lib::String& out) {
  lib::Bytes rem = cursor_remaining_slice(pos, data);
  // The whole rest is checked at once, so one bad byte anywhere in it fails the read before the
  // position moves.
  if (!is_utf8(rem)) return lib::Err(KErrorKind::IllegalBytes);
  if (out.try_push_str(lib::StrView(rem)).is_err()) return lib::Err(KErrorKind::NoMemory);
  pos += rem.size();
  return rem.size();
}

// A target past `len` is accepted; one below 0 or above the uint64_t range is refused with `pos`
// unchanged. With len = 10, End(-3) gives 7 and End(-11) fails.
KResult<uint64_t> cursor_seek(uint64_t& pos, uint64_t len, SeekFrom from) {
  uint64_t base;
  switch (from.tag()) {
    case SeekFrom::Tag::Start:
      pos = from.start_offset();
      return pos;
    case SeekFrom::Tag::End:
      base = len;
      break;
    case SeekFrom::Tag::Current:
    default:
      base = pos;
      break;
  }
  // Kept apart from `pos` because checked_add_signed may write to its output even when it fails.
  uint64_t target;
  if (!checked_add_signed(base, from.offset(), &target)) return lib::Err(KErrorKind::InvalidInput);
  pos = target;
  return target;
}

KResult<size_t> cursor_slice_write(uint64_t& pos, lib::MutBytes buf, lib::Bytes bytes) {
  // A position past the end is clamped so that the subtraction below cannot wrap; room is then 0
  // and `pos` stays where it was.
  size_t start = pos < buf.size() ? pos : buf.size();
  size_t room = buf.size() - start;
  size_t n = bytes.size() < room ? bytes.size() : room;
  copy_bytes(buf.data() + start, bytes.data(), n);
  pos += n;
  return n;
}

KResult<void> cursor_slice_write_all(uint64_t& pos, lib::MutBytes buf, lib::Bytes bytes) {
  // On WriteZero the part that fitted stays written and `pos` has moved past it.
  size_t n = TRY(cursor_slice_write(pos, buf, bytes));
  if (n < bytes.size()) return lib::Err(KErrorKind::WriteZero);
  return lib::Ok();
}

KResult<size_t> cursor_vec_write_all(uint64_t& pos, lib::Vec<uint8_t>& vec, lib::Bytes bytes) {
  size_t n = bytes.size();
  uint64_t desired;
  // No vector holds more than the largest signed size: such a write cannot be stored.
  if (__builtin_add_overflow(pos, uint64_t{n}, &desired) ||
      desired > static_cast<uint64_t>(PTRDIFF_MAX))
    return lib::Err(KErrorKind::InvalidInput);
  // Grown (and padded) before anything is written: a vector that cannot hold the write
  // is left as it was and the write fails as a whole.
  if (desired > vec.capacity() && vec.try_reserve(desired - vec.len()).is_err())
    return lib::Err(KErrorKind::NoMemory);
  // Fills the gap between the old end and the position with zeros: len 4 and pos 6 give two zero
  // bytes before the data.
  if (pos > vec.len() && vec.try_resize(pos, 0).is_err()) return lib::Err(KErrorKind::NoMemory);
  // After the padding pos is at most len, so the subtraction cannot wrap. With len 10, pos 8 and n
  // 5 the overlap is 2: two bytes are overwritten, three are appended and the length becomes 13.
  size_t overlap = vec.len() - pos < n ? vec.len() - pos : n;
  if (overlap) __builtin_memmove(vec.data() + pos, bytes.data(), overlap);
  if (vec.try_extend_from_slice(bytes.slice_from(overlap)).is_err())
    return lib::Err(KErrorKind::NoMemory);
  pos += n;
  return n;
}

size_t cursor_vec_remaining_mut(uint64_t pos, const lib::Vec<uint8_t>& vec) {
  uint64_t room = static_cast<uint64_t>(PTRDIFF_MAX) - vec.len();
  return pos < room ? room - pos : 0;
}

}  // namespace kio::detail
