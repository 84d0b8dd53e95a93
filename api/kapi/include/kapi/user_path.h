// A path argument read from user memory without a heap allocation for the common case:
// paths shorter than the inline buffer stay on the caller's stack, longer ones (up to the
// loader's limit) go to one fallible heap buffer.
//
//   kapi::mm::UserPath p;
//   TRY(p.load(path_addr));        // BadAddress, NameTooLong, IllegalBytes
//   ctx.resolve(fs_ng_vfs::Path(p.view()));
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerrno/kerror.h"
#include "lib/str.h"
#include "lib/vec.h"

namespace kapi::mm {

class UserPath {
 public:
  static constexpr size_t INLINE = 256;

  UserPath() = default;
  UserPath(const UserPath&) = delete;
  UserPath& operator=(const UserPath&) = delete;

  // The NUL-terminated string at `ptr`: BadAddress when unreadable, NameTooLong without a
  // NUL within MAX_NULL_TERMINATED bytes, IllegalBytes unless UTF-8.
  kerrno::KResult<void> load(uintptr_t ptr);
  lib::StrView view() const { return view_; }

 private:
  char inline_[INLINE];
  lib::Vec<uint8_t> heap_;
  lib::StrView view_;
};

}  // namespace kapi::mm
