// The records behind TEE handles: object handles (`tee_obj`, transient and persistent), the
// shared record of a persistent object (`tee_pobj`, kept by the persistent-object registry),
// and operation states, with their key material and library contexts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ksync/mutex.h"
#include "ksync/rwlock.h"
#include "lib/arc.h"
#include "lib/option.h"
#include "lib/vec.h"
#include "tee_kernel/cryp_ctx.h"
#include "tee_kernel/crypt_obj.h"
#include "tee_kernel/handle_records.h"
#include "tee_kernel/tee_fs_dirfile.h"
#include "tee_raw_sys/tee_api_types.h"

namespace tee_kernel {

inline constexpr uint32_t TEE_HANDLE_FLAG_PERSISTENT = 0x00010000;
inline constexpr uint32_t TEE_HANDLE_FLAG_INITIALIZED = 0x00020000;
inline constexpr uint32_t TEE_USAGE_EXTRACTABLE = 0x00000001;
inline constexpr uint32_t TEE_USAGE_DEFAULT = 0xFFFFFFFF;
inline constexpr uint32_t TEE_DATA_FLAG_SHARE_READ = 0x00000010;
inline constexpr uint32_t TEE_DATA_FLAG_SHARE_WRITE = 0x00000020;

// The storage back end's operation table (defined with the storage back end).
struct TeeFileOperations;

// The shared record of a persistent object in use.
struct tee_pobj {
  uint32_t refcnt = 0;
  tee_raw_sys::TEE_UUID uuid{};
  lib::Vec<uint8_t> obj_id;
  uint32_t obj_id_len = 0;
  uint32_t flags = 0;
  uint32_t obj_info_usage = 0;
  bool temporary = false;
  bool creating = false;
  const TeeFileOperations* fops = nullptr;
};
using TeePobjRef = lib::Arc<ksync::RwLock<tee_pobj>>;

// An object handle's record. A new one is all zero: no key material, no persistent record.
struct tee_obj {
  tee_raw_sys::TEE_ObjectInfo info{};
  bool busy = false;
  uint32_t have_attrs = 0;
  lib::Vec<TeeCryptObj> attr;
  size_t ds_pos = 0;
  lib::Option<TeePobjRef> pobj;
  // A persistent object's open storage file.
  lib::Box<TeeFsFd> fh;

  bool is_persistent() const { return (info.handleFlags & TEE_HANDLE_FLAG_PERSISTENT) != 0; }
  bool is_initialized() const { return (info.handleFlags & TEE_HANDLE_FLAG_INITIALIZED) != 0; }
};
using TeeObjRef = lib::Arc<ksync::Mutex<tee_obj>>;

// A cryptographic operation state; `id` is its key in the thread's table. Besides the key
// handles the state holds counted references to its key objects, so the objects it was
// given stay the ones it uses even when their handles are closed or reused.
struct TeeCrypState {
  uint32_t algo = 0;
  uint32_t mode = 0;
  lib::Option<uint32_t> key1;
  lib::Option<uint32_t> key2;
  lib::Option<TeeObjRef> key1_obj;
  lib::Option<TeeObjRef> key2_obj;
  CrypCtx ctx;
  CrypState state = CrypState::Uninitialized;
  uint32_t id = 0;
};

}  // namespace tee_kernel
