// The object and operation-state tables of the calling thread's session context.
#include "klogger/klogger.h"
#include "tee_kernel/tee_ctx.h"
#include "tee_kernel/tee_obj.h"

namespace tee_kernel {

TeeResult<uint32_t> tee_obj_add(tee_obj&& obj) {
  auto made = TeeObjRef::try_make(std::move(obj));
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  TeeObjRef o = std::move(*made);
  const uint32_t h =
      TRY(with_tee_session_ctx_mut([&](TeeSessionCtx& s) { return s.add_object(o); }));
  o->lock()->info.objectId = h;
  KLOG_DEBUG("tee_kernel::tee::tee_obj", "tee_obj_add: id: {}", h);
  return h;
}

TeeResult<TeeObjRef> tee_obj_get(uint64_t handle) {
  return with_tee_session_ctx([&](const TeeSessionCtx& s) { return s.get_object(handle); });
}

TeeResult<TeeObjRef> tee_obj_delete(uint64_t handle) {
  return with_tee_session_ctx_mut([&](TeeSessionCtx& s) { return s.delete_object(handle); });
}

TeeResult<uint32_t> tee_cryp_state_add(TeeCrypState&& st) {
  auto made = TeeCrypStateRef::try_make(std::move(st));
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  TeeCrypStateRef r = std::move(*made);
  return with_tee_session_ctx_mut([&](TeeSessionCtx& s) -> TeeResult<uint32_t> {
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

}  // namespace tee_kernel
