// GlobalPlatform API records as trusted applications lay them out (x86-64 System V: little
// endian, natural alignment, padding counted in the size).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"

namespace tee_raw_sys {

struct TEE_UUID {
  uint32_t timeLow;
  uint16_t timeMid;
  uint16_t timeHiAndVersion;
  uint8_t clockSeqAndNode[8];

  friend bool operator==(const TEE_UUID&, const TEE_UUID&) = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};
static_assert(sizeof(TEE_UUID) == 16 && alignof(TEE_UUID) == 4);
static_assert(offsetof(TEE_UUID, timeMid) == 4 && offsetof(TEE_UUID, timeHiAndVersion) == 6 &&
              offsetof(TEE_UUID, clockSeqAndNode) == 8);

struct TEE_Identity {
  uint32_t login;
  TEE_UUID uuid;

  friend bool operator==(const TEE_Identity&, const TEE_Identity&) = default;
};
static_assert(sizeof(TEE_Identity) == 20 && alignof(TEE_Identity) == 4);
static_assert(offsetof(TEE_Identity, uuid) == 4);

struct TeeTime {
  uint32_t seconds;
  uint32_t millis;

  friend bool operator==(const TeeTime&, const TeeTime&) = default;
};
static_assert(sizeof(TeeTime) == 8 && offsetof(TeeTime, millis) == 4);

// Bit 29 of an attribute id: a value attribute (set) or a buffer attribute (clear).
inline constexpr uint32_t TEE_ATTR_FLAG_VALUE = 0x20000000;

// The kernel's form of one attribute; it never crosses the user boundary.
struct TEE_Attribute {
  uint32_t attributeID;
  union {
    struct {
      void* buffer;
      size_t size;
    } memref;
    struct {
      uint32_t a;
      uint32_t b;
    } value;
  } content;

  bool is_value() const { return (attributeID & TEE_ATTR_FLAG_VALUE) != 0; }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};
static_assert(sizeof(TEE_Attribute) == 24 && offsetof(TEE_Attribute, content) == 8);

// The kernel-side information record of an object handle.
struct TEE_ObjectInfo {
  uint32_t objectId;
  uint32_t objectType;
  uint32_t objectSize;
  uint32_t maxObjectSize;
  uint32_t objectUsage;
  size_t dataSize;
  size_t dataPosition;
  uint32_t handleFlags;

  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

enum class TEE_OperationMode : uint32_t {
  TEE_MODE_ENCRYPT = 0,
  TEE_MODE_DECRYPT = 1,
  TEE_MODE_SIGN = 2,
  TEE_MODE_VERIFY = 3,
  TEE_MODE_MAC = 4,
  TEE_MODE_DIGEST = 5,
  TEE_MODE_DERIVE = 6,
};

}  // namespace tee_raw_sys
