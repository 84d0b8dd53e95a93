/*
 * Maps numeric handles to sessions, objects, storage enumerators and operation states. TeeTaCtx
 * numbers sessions from its own counter, while TeeSessionCtx derives handles from the keys its
 * tables assign on insert. The removing calls pass the stored entry back to the caller, and
 * objects still in the table at the end are closed by the destructor. A missed lookup is an error,
 * and its code depends on the table and the call.
 */
#include "tee_kernel/tee_session.h"

#include "tee_kernel/obj_records.h"
#include "tee_kernel/tee_obj.h"

namespace tee_kernel {

TeeResult<SessionIdentity> TeeTaCtx::get_session(uint32_t handle) const {
  auto s = open_sessions.get(handle);
  if (s.is_none()) return lib::Err(TeeError::ItemNotFound);
  return SessionIdentity(*s);
}

TeeResult<uint32_t> TeeTaCtx::add_session(const SessionIdentity& s) {
  const uint32_t handle = session_handle;
  // The limit applies only when the insert would add an entry, so a handle already in the table
  // gets past it.
  if (open_sessions.len() >= MAX_OPEN_SESSIONS && open_sessions.get(handle).is_none())
    return lib::Err(TeeError::OutOfMemory);
  if (open_sessions.try_insert(handle, s).is_err()) return lib::Err(TeeError::OutOfMemory);
  // The counter moves only after a successful insert, so a failed call leaves the same number for
  // the next one.
  session_handle = handle + 1;
  return handle;
}

TeeResult<SessionIdentity> TeeTaCtx::remove_session(uint32_t handle) {
  auto s = open_sessions.remove(handle);
  if (s.is_none()) return lib::Err(TeeError::ItemNotFound);
  return *s;
}

const char TeeSessionCtx::TYPE_TAG = 0;

// A thread that ends with persistent objects open gives them back as closing would: their
// files are closed and their registry records released, so the objects open again later.
TeeSessionCtx::~TeeSessionCtx() {
  for (size_t key = 0; objects.len() > 0 && key < HandleTable<TeeObjRef>::MAX_ENTRIES; key++) {
    auto o = objects.remove(key);
    if (o.is_some()) (void)tee_obj_close_persistent(**o);
  }
}

// The address of TYPE_TAG identifies the type, not its value. The cast is valid only after that
// comparison succeeds.
TeeSessionCtx* TeeSessionCtx::downcast(const void* any) {
  if (any == nullptr) return nullptr;
  const auto* ref = static_cast<const TeeAnyRef*>(any);
  if (ref->type != &TYPE_TAG) return nullptr;
  return static_cast<TeeSessionCtx*>(ref->object);
}

TeeResult<uint32_t> TeeSessionCtx::add_object(TeeObjRef obj) {
  const size_t key = TRY(objects.insert(std::move(obj)));
  // Handles are the table key plus one: key 0 goes out as handle 1. The get and delete calls
  // subtract it again.
  return uint32_t(key + 1);
}

TeeResult<TeeObjRef> TeeSessionCtx::get_object(uint64_t handle) const {
  auto o = objects.get(handle - 1);
  if (o.is_none()) return lib::Err(TeeError::ItemNotFound);
  return std::move(*o);
}

TeeResult<TeeObjRef> TeeSessionCtx::delete_object(uint64_t handle) {
  auto o = objects.remove(handle - 1);
  if (o.is_none()) return lib::Err(TeeError::ItemNotFound);
  return std::move(*o);
}

TeeResult<uint64_t> TeeSessionCtx::add_enum(TeeStorageEnumRef e) {
  return uint64_t(TRY(storage_enums.insert(std::move(e))));
}

TeeResult<TeeStorageEnumRef> TeeSessionCtx::get_enum(uint64_t handle) const {
  auto e = storage_enums.get(handle);
  if (e.is_none()) return lib::Err(TeeError::BadParameters);
  return std::move(*e);
}

TeeResult<TeeStorageEnumRef> TeeSessionCtx::delete_enum(uint64_t handle) {
  auto e = storage_enums.remove(handle);
  if (e.is_none()) return lib::Err(TeeError::ItemNotFound);
  return std::move(*e);
}

TeeResult<uint32_t> TeeSessionCtx::add_cryp_state(TeeCrypStateRef s) {
  return uint32_t(TRY(cryp_state.insert(std::move(s))));
}

TeeResult<TeeCrypStateRef> TeeSessionCtx::get_cryp_state(uint64_t handle) const {
  auto s = cryp_state.get(uint32_t(handle));
  if (s.is_none()) return lib::Err(TeeError::ItemNotFound);
  return std::move(*s);
}

TeeResult<TeeCrypStateRef> TeeSessionCtx::free_cryp_state(uint64_t handle) {
  auto s = cryp_state.remove(uint32_t(handle));
  if (s.is_none()) return lib::Err(TeeError::BadState);
  return std::move(*s);
}

}  // namespace tee_kernel
