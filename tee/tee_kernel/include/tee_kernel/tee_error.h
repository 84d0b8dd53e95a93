// TEE statuses: the GlobalPlatform values, a 32-bit type of their own (separate from the
// kernel's errors). Success is the absence of an error (lib::Result).
#pragma once

#include <cstdint>

#include "lib/result.h"

namespace tee_kernel {

enum class TeeError : uint32_t {
  Generic = 0xFFFF0000,         // TEE_ERROR_GENERIC
  BadParameters = 0xFFFF0006,   // TEE_ERROR_BAD_PARAMETERS
  NotImplemented = 0xFFFF0009,  // TEE_ERROR_NOT_IMPLEMENTED
  NotSupported = 0xFFFF000A,    // TEE_ERROR_NOT_SUPPORTED
  OutOfMemory = 0xFFFF000C,     // TEE_ERROR_OUT_OF_MEMORY
  ShortBuffer = 0xFFFF0010,     // TEE_ERROR_SHORT_BUFFER
};

template <class T>
using TeeResult = lib::Result<T, TeeError>;

constexpr uint32_t to_u32(TeeError e) { return static_cast<uint32_t>(e); }

}  // namespace tee_kernel
