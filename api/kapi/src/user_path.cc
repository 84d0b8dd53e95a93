#include "kapi/user_path.h"

#include "osvm/osvm.h"

namespace kapi::mm {

using kerrno::KErrorKind;

kerrno::KResult<lib::StrView> UserPath::load(uintptr_t ptr) {
  // Reads never cross the boundary of a chunk (64 bytes while the inline buffer serves,
  // then a page): the NUL's page may be the last one mapped.
  uint8_t* buf = reinterpret_cast<uint8_t*>(inline_);
  size_t cap = INLINE;
  size_t len = 0;
  osvm::MemImpl vm;
  for (;;) {
    if (len == cap) {
      if (cap == PATH_BYTES) return lib::Err(KErrorKind::NameTooLong);
      if (heap_.try_resize(PATH_BYTES).is_err()) return lib::Err(KErrorKind::NoMemory);
      for (size_t i = 0; i < len; ++i) heap_[i] = buf[i];
      buf = heap_.data();
      cap = PATH_BYTES;
    }
    const size_t chunk = cap == INLINE ? 64 : 4096;
    const uintptr_t cur = ptr + len;
    size_t n = chunk - cur % chunk;
    if (n > cap - len) n = cap - len;
    if (vm.read_mem(cur, buf + len, n).is_err()) return lib::Err(KErrorKind::BadAddress);
    for (size_t i = 0; i < n; ++i) {
      if (buf[len + i] == 0) {
        // Names are byte strings: any byte but NUL, whatever its encoding.
        view_ = lib::StrView(lib::Bytes(buf, len + i));
        return view_;
      }
    }
    len += n;
  }
}

}  // namespace kapi::mm
