// A path argument read from user memory without a heap allocation for the common case:
// paths shorter than the inline buffer stay on the caller's stack, longer ones (up to
// PATH_MAX) go to one fallible heap buffer.
//
//   kapi::mm::UserPath p;
//   lib::StrView name = TRY(p.load(path_addr));  // BadAddress, NameTooLong
//   ctx.resolve(fs_ng_vfs::Path(name));
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerrno/kerror.h"
#include "lib/option.h"
#include "lib/str.h"
#include "lib/vec.h"

namespace kapi::mm {

// Linux's PATH_MAX: a path with its NUL must fit.
inline constexpr size_t PATH_BYTES = 4096;

class UserPath {
 public:
  static constexpr size_t INLINE = 256;

  UserPath() = default;
  UserPath(const UserPath&) = delete;
  UserPath& operator=(const UserPath&) = delete;

  // The bytes before the NUL at `ptr` (any encoding), valid while this object lives:
  // BadAddress when unreadable, NameTooLong without a NUL within PATH_BYTES.
  kerrno::KResult<lib::StrView> load(uintptr_t ptr);
  // A null pointer is no path.
  kerrno::KResult<lib::Option<lib::StrView>> load_optional(uintptr_t ptr) {
    if (ptr == 0) return lib::Option<lib::StrView>();
    return lib::Option<lib::StrView>(TRY(load(ptr)));
  }
  // What the last successful load gave.
  lib::StrView view() const { return view_; }

 private:
  char inline_[INLINE];
  lib::Vec<uint8_t> heap_;
  lib::StrView view_;
};

}  // namespace kapi::mm
