// The kernel's TEE handler set. A TEE call is bound by declaring its handler here (one block
// per family under a comment naming it) and defining it in the family's source; rows whose
// handler is not declared answer TEE_ERROR_NOT_SUPPORTED. Handlers take the parameter types
// of the call (u32 for "low 32" arguments, i32 for "signed 32", u64 otherwise) and give
// TeeResult<void>.
#pragma once

#include "tee_kernel/syscall/dispatch.h"

namespace tee_kernel::syscall {

struct TeeHandlers {};

// The kernel's dispatcher over TeeHandlers.
TeeResult<void> handle_tee_syscall(Sysno member, UserContext& frame);

}  // namespace tee_kernel::syscall
