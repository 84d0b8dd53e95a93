// The records behind TEE handles as the session context's tables see them: object handles
// and operation states are declared here and defined with their key material
// (tee_kernel/obj_records.h), so the tables need no cryptography headers.
#pragma once

#include <cstdint>

namespace tee_kernel {

struct tee_obj;
struct TeeCrypState;

// A persistent-object enumerator; `id` is its key in the thread's table.
struct tee_storage_enum {
  uint64_t id = 0;
};

}  // namespace tee_kernel
