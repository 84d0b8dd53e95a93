// TEE status codes: the GlobalPlatform values, a 32-bit type of their own (never a kernel
// error). Success is the absence of an error: operations give lib::Result<T, TeeError>.
#pragma once

#include <cstdint>

#include "lib/result.h"

namespace tee_raw_sys {

enum class TeeError : uint32_t {
  CorruptObject = 0xF0100001,   // TEE_ERROR_CORRUPT_OBJECT
  // clang-format off
  StorageNotAvailable = 0xF0100003,  // TEE_ERROR_STORAGE_NOT_AVAILABLE
  // clang-format on
  Generic = 0xFFFF0000,         // TEE_ERROR_GENERIC
  AccessConflict = 0xFFFF0003,  // TEE_ERROR_ACCESS_CONFLICT
  ExcessData = 0xFFFF0004,      // TEE_ERROR_EXCESS_DATA
  BadFormat = 0xFFFF0005,       // TEE_ERROR_BAD_FORMAT
  BadParameters = 0xFFFF0006,   // TEE_ERROR_BAD_PARAMETERS
  BadState = 0xFFFF0007,        // TEE_ERROR_BAD_STATE
  ItemNotFound = 0xFFFF0008,    // TEE_ERROR_ITEM_NOT_FOUND
  NotImplemented = 0xFFFF0009,  // TEE_ERROR_NOT_IMPLEMENTED
  NotSupported = 0xFFFF000A,    // TEE_ERROR_NOT_SUPPORTED
  NoData = 0xFFFF000B,          // TEE_ERROR_NO_DATA
  OutOfMemory = 0xFFFF000C,     // TEE_ERROR_OUT_OF_MEMORY
  Busy = 0xFFFF000D,            // TEE_ERROR_BUSY
  Security = 0xFFFF000F,        // TEE_ERROR_SECURITY
  ShortBuffer = 0xFFFF0010,     // TEE_ERROR_SHORT_BUFFER
  Overflow = 0xFFFF300F,        // TEE_ERROR_OVERFLOW
  // clang-format off
  StorageNoSpace = 0xFFFF3041,  // TEE_ERROR_STORAGE_NO_SPACE
  // clang-format on
  MacInvalid = 0xFFFF3071,      // TEE_ERROR_MAC_INVALID
  SignatureInvalid = 0xFFFF3072,  // TEE_ERROR_SIGNATURE_INVALID
  TimeNotSet = 0xFFFF5000,      // TEE_ERROR_TIME_NOT_SET
};

inline constexpr uint32_t TEE_SUCCESS = 0;

template <class T>
using TeeResult = lib::Result<T, TeeError>;

constexpr uint32_t to_u32(TeeError e) { return static_cast<uint32_t>(e); }

}  // namespace tee_raw_sys
