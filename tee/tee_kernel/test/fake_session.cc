// Host tests: the table functions of tee_obj.h over one global session context.
#include "fake_session.h"

#include "lib/box.h"
#include "tee_kernel/tee_obj.h"

namespace tee_kernel {

namespace fake_session {
namespace {
lib::Box<TeeSessionCtx>& slot() {
  static lib::Box<TeeSessionCtx> s = lib::Box<TeeSessionCtx>::make();
  return s;
}
}  // namespace
TeeSessionCtx& ctx() { return *slot(); }
void reset() { slot() = lib::Box<TeeSessionCtx>::make(); }
}  // namespace fake_session

TeeResult<uint32_t> tee_obj_add(tee_obj&& obj) {
  auto made = TeeObjRef::try_make(std::move(obj));
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  TeeObjRef o = std::move(*made);
  const uint32_t h = TRY(fake_session::ctx().add_object(o));
  o->lock()->info.objectId = h;
  return h;
}
TeeResult<TeeObjRef> tee_obj_get(uint64_t handle) { return fake_session::ctx().get_object(handle); }
TeeResult<TeeObjRef> tee_obj_delete(uint64_t handle) {
  return fake_session::ctx().delete_object(handle);
}
TeeResult<uint32_t> tee_cryp_state_add(TeeCrypState&& st) {
  auto made = TeeCrypStateRef::try_make(std::move(st));
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  TeeCrypStateRef r = std::move(*made);
  r->get_mut().id = fake_session::ctx().next_cryp_key();
  return fake_session::ctx().add_cryp_state(r);
}
TeeResult<TeeCrypStateRef> tee_cryp_state_get(uint32_t id) {
  return fake_session::ctx().get_cryp_state(id);
}
TeeResult<TeeCrypStateRef> tee_cryp_state_remove(uint32_t id) {
  return fake_session::ctx().free_cryp_state(id);
}

}  // namespace tee_kernel
