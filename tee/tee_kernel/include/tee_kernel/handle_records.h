// The records behind TEE handles as the session context's tables see them: object handles
// and operation states are declared here and defined with their key material
// (tee_kernel/obj_records.h), so the tables need no cryptography headers.
#pragma once

#include <cstdint>

#include "lib/box.h"

namespace tee_kernel {

struct tee_obj;
struct TeeCrypState;
struct TeeFsDir;
struct TeeFileOperations;

// A persistent-object enumerator; `id` is its key in the thread's table. Idle without
// `fops`; listing with `fops` and `dir`; half-started (a start whose directory did not
// open) with `fops` alone.
struct tee_storage_enum {
  uint64_t id = 0;
  lib::Box<TeeFsDir> dir;
  const TeeFileOperations* fops = nullptr;

  tee_storage_enum();
  tee_storage_enum(const tee_storage_enum&) = delete;
  tee_storage_enum& operator=(const tee_storage_enum&) = delete;
  // Both defined with the storage calls (where the directory type is complete); the
  // destructor closes a listing still running.
  ~tee_storage_enum();
};

}  // namespace tee_kernel
