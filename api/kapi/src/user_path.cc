#include "kapi/user_path.h"

#include "kapi/user_buf.h"
#include "osvm/osvm.h"

namespace kapi::mm {

using kerrno::KErrorKind;

kerrno::KResult<void> UserPath::load(uintptr_t ptr) {
  // Read up to each 64-byte boundary at a time, never past it: the NUL's page may be the
  // last one mapped.
  constexpr size_t CHUNK = 64;
  size_t len = 0;
  bool found = false;
  {
    osvm::MemImpl vm;
    while (len < INLINE) {
      const uintptr_t cur = ptr + len;
      size_t n = CHUNK - cur % CHUNK;
      if (n > INLINE - len) n = INLINE - len;
      if (vm.read_mem(cur, inline_ + len, n).is_err()) return lib::Err(KErrorKind::BadAddress);
      for (size_t i = 0; i < n; ++i) {
        if (inline_[len + i] == 0) {
          len += i;
          found = true;
          break;
        }
      }
      if (found) break;
      len += n;
    }
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(inline_);
  if (!found) {
    len = TRY(check_null_terminated<uint8_t>(ptr));
    if (heap_.try_resize(len).is_err()) return lib::Err(KErrorKind::NoMemory);
    osvm::MemImpl vm;
    if (vm.read_mem(ptr, heap_.data(), len).is_err()) return lib::Err(KErrorKind::BadAddress);
    bytes = heap_.data();
  }
  auto s = lib::StrView::from_utf8(lib::Bytes(bytes, len));
  if (s.is_none()) return lib::Err(KErrorKind::IllegalBytes);
  view_ = *s;
  return lib::Ok();
}

}  // namespace kapi::mm
