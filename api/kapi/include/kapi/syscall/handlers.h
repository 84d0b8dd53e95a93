// The kernel's handler set for the system-call table (dispatch.h) and its entry point. A row
// is bound by declaring its handler here with the parameter types of the Linux call (32-bit
// for descriptors, flags, modes, ids and signals; word-sized for addresses, sizes and
// offsets) and defining it in the handler's family; rows whose handler is not declared answer
// ENOSYS.
#pragma once

#include <cstdint>

#include "kapi/syscall/dispatch.h"
#include "lib/result.h"

namespace kapi::syscall {

struct KernelHandlers {
  static void yield_now();
  static uint64_t current_tid();
  // Until the TEE dispatcher lands every TEE number answers TEE_ERROR_NOT_SUPPORTED.
  static lib::Result<void, uint32_t> handle_tee_syscall(Sysno member, UserContext& frame);
};

// The single entry of every system call: the number in frame.tf.rax, the result back there.
void handle_syscall(UserContext& frame);

}  // namespace kapi::syscall
