// TEE statuses: the GlobalPlatform values of tee_raw_sys, a 32-bit type of their own
// (separate from the kernel's errors). Success is the absence of an error (lib::Result).
#pragma once

#include "klogger/klogger.h"
#include "tee_raw_sys/tee_error.h"

namespace tee_kernel {

using tee_raw_sys::TeeError;
using tee_raw_sys::TeeResult;
using tee_raw_sys::to_u32;

// The statuses a TA meets in ordinary use: an object another handle holds, one that does
// not exist, a buffer too small, a full disk. They are answers, not faults of the kernel.
constexpr bool is_ordinary(TeeError e) {
  return e == TeeError::AccessConflict || e == TeeError::ItemNotFound ||
         e == TeeError::ShortBuffer || e == TeeError::StorageNoSpace;
}

// The level of a log line about a call that failed with `e`: debug for an ordinary status,
// error for the kernel's own faults.
constexpr klogger::Level failure_level(TeeError e) {
  return is_ordinary(e) ? klogger::Level::Debug : klogger::Level::Error;
}

}  // namespace tee_kernel
