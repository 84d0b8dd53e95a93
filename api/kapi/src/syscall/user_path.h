// Path arguments read into a buffer on the caller's stack: no heap block per call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerrno/kerror.h"
#include "lib/option.h"
#include "lib/str.h"
#include "osvm/osvm.h"

namespace kapi::syscall {

// Linux's PATH_MAX: a path with its NUL must fit.
inline constexpr size_t PATH_BYTES = 4096;

class UserPath {
 public:
  // The text before the NUL at `ptr`: BadAddress when unreadable, NameTooLong without a NUL
  // within PATH_BYTES, IllegalBytes unless UTF-8.
  kerrno::KResult<lib::StrView> load(uintptr_t ptr) {
    osvm::MemImpl vm;
    size_t got = 0;
    while (got < PATH_BYTES) {
      // Never past the page the terminator may end; a page at a time otherwise.
      const uintptr_t cur = ptr + got;
      size_t n = 4096 - cur % 4096;
      if (n > PATH_BYTES - got) n = PATH_BYTES - got;
      if (vm.read_mem(cur, buf_ + got, n).is_err()) return lib::Err(kerrno::KErrorKind::BadAddress);
      size_t i = got;
      while (i < got + n && buf_[i] != 0) ++i;
      if (i < got + n) {
        const size_t len = i;
        auto s = lib::StrView::from_utf8(lib::Bytes(reinterpret_cast<const uint8_t*>(buf_), len));
        if (s.is_none()) return lib::Err(kerrno::KErrorKind::IllegalBytes);
        return *s;
      }
      got += n;
    }
    return lib::Err(kerrno::KErrorKind::NameTooLong);
  }
  // A null pointer is no path.
  kerrno::KResult<lib::Option<lib::StrView>> load_optional(uintptr_t ptr) {
    if (ptr == 0) return lib::Option<lib::StrView>();
    return lib::Option<lib::StrView>(TRY(load(ptr)));
  }

 private:
  char buf_[PATH_BYTES];
};

}  // namespace kapi::syscall
