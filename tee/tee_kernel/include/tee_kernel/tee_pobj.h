// The persistent-object registry: one shared record (`tee_pobj`) for every persistent object
// in use, found by owner UUID, object id and back-end table.
//
//   TeePobjRef po = TRY(tee_pobj_get(uuid, id, flags, TeePobjUsage::Open, &REE_FS_OPS));
//   ...
//   tee_pobj_release(std::move(po), flags, TeePobjUsage::Open);
//
// Lookup, conflict check and count (or insertion) are one step under the registry's mutex,
// as are the release's decrement and removal, so two creators of one id share one record
// and a get never counts itself into a record on its way out. The count of users and the
// access and share bits of the open handles live in the registry's entry (the record's own
// lock is never taken inside the registry's mutex).
//
// Open and create register a handle: GlobalPlatform's sharing rule applies between handles
// of one object (a handle with read access needs SHARE_READ on every open handle, with
// write access SHARE_WRITE; it must itself share every access the open handles hold;
// WRITE_META is never shared; a create over an object with open handles conflicts even with
// overwrite). Conflicts are ACCESS_CONFLICT.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"
#include "tee_kernel/obj_records.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel {

inline constexpr uint32_t TEE_DATA_FLAG_ACCESS_READ = 0x00000001;
inline constexpr uint32_t TEE_DATA_FLAG_ACCESS_WRITE = 0x00000002;
inline constexpr uint32_t TEE_DATA_FLAG_ACCESS_WRITE_META = 0x00000004;
inline constexpr uint32_t TEE_DATA_FLAG_OVERWRITE = 0x00000400;

enum class TeePobjUsage : uint8_t { Open = 0, Rename = 1, Create = 2, Enum = 3 };

// A record with one more user (a new one when none matches). Create and open register a
// handle with `flags` (the sharing rule above); rename (for the new id) and enumeration only
// hold the record. ACCESS_CONFLICT: an object being created (except for enumeration), a
// create without OVERWRITE of an object in use, or a sharing conflict; OUT_OF_MEMORY when a
// record cannot be made.
TeeResult<TeePobjRef> tee_pobj_get(const TEE_UUID& uuid, lib::Slice<const uint8_t> obj_id,
                                   uint32_t flags, TeePobjUsage usage,
                                   const TeeFileOperations* fops);
// Gives a user back (with the flags and usage of its get); the last one takes the record
// out of the registry. A record being created whose last user goes leaves with it.
void tee_pobj_release(TeePobjRef pobj, uint32_t flags, TeePobjUsage usage);
// Gives the record a new id. The caller holds the record's write lock (`locked`). BAD_STATE
// while other handles use the record (brief holders such as enumerations follow the record
// to its new id); BAD_PARAMETERS for an id longer than 64 bytes.
TeeResult<void> tee_pobj_rename(const TeePobjRef& pobj, tee_pobj& locked,
                                lib::Slice<const uint8_t> obj_id);
// Ends the creation: opens are no longer refused. The caller holds the write lock.
void tee_pobj_create_final(const TeePobjRef& pobj, tee_pobj& locked);

// The registry's count of users of the record (0 when it is not in the registry).
uint32_t tee_pobj_users(const TeePobjRef& pobj);
// The open handles registered on the record.
uint32_t tee_pobj_handles(const TeePobjRef& pobj);
// Records in the registry (all owners).
size_t tee_pobj_count();

}  // namespace tee_kernel
