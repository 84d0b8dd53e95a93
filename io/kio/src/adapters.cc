// Repeat, Empty and the arithmetic shared by the seeking adapters.
#include "kio/adapters.h"

namespace kio {

namespace detail {
// On false, `out` may hold a wrapped sum, so callers must not use it.
bool checked_add_signed(uint64_t u, int64_t d, uint64_t* out) {
  if (d >= 0) return !__builtin_add_overflow(u, static_cast<uint64_t>(d), out);
  // Unsigned negation also handles INT64_MIN, whose magnitude 2^63 does not fit int64_t. With u =
  // 10 and d = -3, the magnitude is 3 and the result 7.
  uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(d);
  if (magnitude > u) return false;
  *out = u - magnitude;
  return true;
}
}  // namespace detail

KResult<size_t> Repeat::read(lib::MutBytes buf) {
  kcpu::fill_bytes(buf.data(), byte_, buf.size());
  return buf.size();
}

KResult<void> Repeat::read_exact(lib::MutBytes buf) {
  TRY(read(buf));
  return lib::Ok();
}

// The bytes never end, so this fails at once with the vector untouched.
KResult<size_t> Repeat::read_to_end(lib::Vec<uint8_t>&) { return lib::Err(KErrorKind::NoMemory); }

KResult<size_t> Repeat::read_to_string(lib::String&) { return lib::Err(KErrorKind::NoMemory); }

KResult<void> Empty::read_exact(lib::MutBytes buf) {
  if (buf.empty()) return lib::Ok();
  return lib::Err(KErrorKind::UnexpectedEof);
}

KResult<void> Empty::read_buf_exact(FillCursor cursor) {
  if (cursor.capacity() == 0) return lib::Ok();
  return lib::Err(KErrorKind::UnexpectedEof);
}

}  // namespace kio
