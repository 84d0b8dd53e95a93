// The records behind TEE handles. The object, storage and cryptography layers give them
// their contents; the session context only keeps them in its tables.
#pragma once

#include <cstdint>

namespace tee_kernel {

// An object (transient or persistent).
struct tee_obj {};

// A persistent-object enumerator; `id` is its key in the thread's table.
struct tee_storage_enum {
  uint64_t id = 0;
};

// A cryptographic operation state; `id` is its key in the thread's table.
struct TeeCrypState {
  uint32_t id = 0;
};

}  // namespace tee_kernel
