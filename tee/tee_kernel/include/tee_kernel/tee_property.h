// GlobalPlatform properties: three names are known, and of their values only the current
// client's identity can be read (the session context's client identity, 20 bytes).
#pragma once

#include <cstdint>

#include "lib/fn_ref.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "tee_kernel/tee_error.h"
#include "tee_raw_sys/tee_api_types.h"

namespace tee_kernel {

enum class PropertySet : uint32_t { CurrentClient = 0, CurrentTa = 1, TeeImplementation = 2 };
// The set behind a caller's 64-bit handle (0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF), or none.
lib::Option<PropertySet> property_set_from_raw(uint64_t raw);

enum class PropType : uint32_t {
  Bool = 0,
  U32 = 1,
  Uuid = 2,
  Identity = 3,
  String = 4,
  Binaryblock = 5,
  U64 = 6,
  Invalid = 7,
};

// The index of a property name (without its terminator); ItemNotFound for an unknown one.
TeeResult<uint32_t> get_prop_index(lib::Bytes name);

// The client identity property.
struct ClientIdentity {
  static constexpr uint32_t LEN = 20;
  // "gpd.client.identity" and its NUL.
  static lib::Bytes name();
};

using ClientIdFn = lib::FnRef<TeeResult<tee_raw_sys::TEE_Identity>()>;

// The calls (user addresses; 0 means the item is not wanted). get_property reads the client
// identity through `clnt_id` only when the value is asked for.
TeeResult<void> property_name_to_index(uint64_t prop_set, uint64_t name, uint64_t name_len,
                                       uint64_t index);
TeeResult<void> get_property(uint64_t prop_set, uint64_t index, uint64_t name, uint64_t name_len,
                             uint64_t buf, uint64_t blen, uint64_t prop_type, ClientIdFn clnt_id);

}  // namespace tee_kernel
