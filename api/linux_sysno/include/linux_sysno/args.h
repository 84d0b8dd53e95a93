// SyscallArgs: the six argument words of a system call. Header-only: only the self-test image
// and host code use it.
//
//   syscall_args(1, 2) == SyscallArgs::new_(1, 2, 0, 0, 0, 0)
#pragma once

#include <cstdint>

#include "lib/fmt.h"

namespace linux_sysno {

struct SyscallArgs {
  uint64_t arg0 = 0;
  uint64_t arg1 = 0;
  uint64_t arg2 = 0;
  uint64_t arg3 = 0;
  uint64_t arg4 = 0;
  uint64_t arg5 = 0;

  static constexpr SyscallArgs new_(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                    uint64_t a5) {
    return SyscallArgs{a0, a1, a2, a3, a4, a5};
  }
  static constexpr SyscallArgs from_slice(const uint64_t (&w)[6]) {
    return SyscallArgs{w[0], w[1], w[2], w[3], w[4], w[5]};
  }

  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt("SyscallArgs({:#x}, {:#x}, {:#x}, {:#x}, {:#x}, {:#x})", arg0, arg1, arg2,
                       arg3, arg4, arg5);
  }

  friend constexpr bool operator==(const SyscallArgs&, const SyscallArgs&) = default;
};

// One to six values; the rest are 0.
template <class... A>
requires(sizeof...(A) >= 1 && sizeof...(A) <= 6) constexpr SyscallArgs syscall_args(A... a) {
  uint64_t w[6] = {static_cast<uint64_t>(a)...};
  return SyscallArgs::from_slice(w);
}

}  // namespace linux_sysno
