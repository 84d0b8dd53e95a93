// The object and operation-state tables of the calling thread's session context.
#include "klogger/klogger.h"
#include "tee_kernel/tee_ctx.h"
#include "tee_kernel/tee_obj.h"
#include "tee_kernel/tee_svc_storage.h"

namespace tee_kernel {

// Wraps the object in a shared reference, enters it in the session's table and returns the handle.
// If adding fails, the error goes to the caller and the object is not kept here.
TeeResult<uint32_t> tee_obj_add(tee_obj&& obj) {
  auto made = TeeObjRef::try_make(std::move(obj));
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  TeeObjRef o = std::move(*made);
  const uint32_t h =
      TRY(with_tee_session_ctx_mut([&](TeeSessionCtx& s) { return s.add_object(o); }));
  // The handle is known only once the table has accepted the object, so it is recorded afterwards,
  // under the object's own lock and outside the session closure.
  o->lock()->info.objectId = h;
  KLOG_DEBUG("tee_kernel::tee::tee_obj", "tee_obj_add: id: {}", h);
  return h;
}

TeeResult<TeeObjRef> tee_obj_get(uint64_t handle) {
  return with_tee_session_ctx([&](const TeeSessionCtx& s) { return s.get_object(handle); });
}

// Hands back the reference taken from the table, so the caller decides how long it lives on.
TeeResult<TeeObjRef> tee_obj_delete(uint64_t handle) {
  return with_tee_session_ctx_mut([&](TeeSessionCtx& s) { return s.delete_object(handle); });
}

TeeResult<uint32_t> tee_cryp_state_add(TeeCrypState&& st) {
  auto made = TeeCrypStateRef::try_make(std::move(st));
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  TeeCrypStateRef r = std::move(*made);
  return with_tee_session_ctx_mut([&](TeeSessionCtx& s) -> TeeResult<uint32_t> {
    // The id is set before the insert and in the same closure, so the state already carries it
    // when it enters the table.
    r->get_mut().id = s.next_cryp_key();
    return s.add_cryp_state(r);
  });
}

TeeResult<TeeCrypStateRef> tee_cryp_state_get(uint32_t id) {
  return with_tee_session_ctx([&](const TeeSessionCtx& s) { return s.get_cryp_state(id); });
}

TeeResult<TeeCrypStateRef> tee_cryp_state_remove(uint32_t id) {
  return with_tee_session_ctx_mut([&](TeeSessionCtx& s) { return s.free_cryp_state(id); });
}

TeeResult<TEE_UUID> tee_svc_storage_ta_uuid() {
  // The closure returns a copy of the UUID text, so parsing happens after access to the context
  // has ended.
  const UuidText t = TRY(with_tee_ta_ctx([](const TeeTaCtx& c) { return c.uuid; }));
  return Uuid::parse_str(t.as_str());
}

TeeResult<uint64_t> tee_svc_storage_add_enum(TeeStorageEnumRef e) {
  return with_tee_session_ctx_mut([&](TeeSessionCtx& s) { return s.add_enum(e); });
}
TeeResult<TeeStorageEnumRef> tee_svc_storage_get_enum(uint64_t handle) {
  return with_tee_session_ctx([&](const TeeSessionCtx& s) { return s.get_enum(handle); });
}
TeeResult<TeeStorageEnumRef> tee_svc_storage_delete_enum(uint64_t handle) {
  return with_tee_session_ctx_mut([&](TeeSessionCtx& s) { return s.delete_enum(handle); });
}

}  // namespace tee_kernel
