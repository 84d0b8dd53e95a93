// The persistent-object calls' shared pieces: the stored stream of an object (a 24-byte head,
// the attribute blob, then the data), reading a head into a handle, building a new stream,
// removing a corrupt object, and the session hooks the calls reach their namespace and
// enumerators through.
//
//   TeePobjRef po = TRY(tee_pobj_get(uuid, id, flags, TeePobjUsage::Open, &REE_FS_OPS));
//   tee_obj o;  o.pobj = po;  o.info.handleFlags = flags | 0x30000;
//   TRY(tee_svc_storage_read_head(o));        // type, sizes, usage and key material
#pragma once

#include <cstddef>
#include <cstdint>

#include "tee_kernel/obj_records.h"
#include "tee_kernel/tee_error.h"
#include "tee_kernel/tee_ree_fs.h"
#include "tee_kernel/tee_session.h"

namespace tee_kernel {

inline constexpr uint32_t TEE_STORAGE_PRIVATE = 0x00000001;
inline constexpr uint32_t TEE_STORAGE_PRIVATE_REE = 0x80000000;
// GlobalPlatform's largest data position: no stream grows beyond it.
inline constexpr uint64_t TEE_DATA_MAX_POSITION = 0xFFFFFFFF;

// The head of a stored stream, little-endian u32 fields in this order.
struct tee_svc_storage_head {
  uint32_t attr_size;
  uint32_t objectSize;
  uint32_t maxObjectSize;
  uint32_t objectUsage;
  uint32_t objectType;
  uint32_t have_attrs;
};
static_assert(sizeof(tee_svc_storage_head) == 24);

// BadFormat and NoData become CorruptObject; everything else passes.
TeeError convert_error(TeeError e);
// Opens the handle's stored file (through its record's table) and loads type, sizes, usage
// (into the record) and key material. The caller holds the handle's mutex.
TeeResult<void> tee_svc_storage_read_head(tee_obj& o);
// Writes the stream of a new object: its type from `src` (none: a data object; `src_is_dst`:
// the handle already is its own key), the head, the blob and the initial user data; the
// open file goes into `fh`.
TeeResult<void> tee_svc_storage_init_file(tee_obj& o, bool overwrite, tee_obj* src, bool src_is_dst,
                                          UserRange data);
// Removes the handle's stored file (a corrupt object); the handle stays open.
void remove_corrupt_obj(tee_obj& o);

// The calling TA's storage namespace: its UUID (BadFormat for text that does not parse).
TeeResult<TEE_UUID> tee_svc_storage_ta_uuid();
// A persistent handle's data size brought up to the stream's committed length (another
// handle of the object may have written meanwhile); left as it was when the back end
// cannot tell. Nothing for a transient object.
void tee_svc_storage_refresh_size(tee_obj& o);
// The enumerators of the calling thread's session (handle = key, first 0).
TeeResult<uint64_t> tee_svc_storage_add_enum(TeeStorageEnumRef e);
TeeResult<TeeStorageEnumRef> tee_svc_storage_get_enum(uint64_t handle);
TeeResult<TeeStorageEnumRef> tee_svc_storage_delete_enum(uint64_t handle);

}  // namespace tee_kernel
