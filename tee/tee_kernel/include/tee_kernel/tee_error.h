// TEE statuses: the GlobalPlatform values of tee_raw_sys, a 32-bit type of their own
// (separate from the kernel's errors). Success is the absence of an error (lib::Result).
#pragma once

#include "tee_raw_sys/tee_error.h"

namespace tee_kernel {

using tee_raw_sys::TeeError;
using tee_raw_sys::TeeResult;
using tee_raw_sys::to_u32;

}  // namespace tee_kernel
