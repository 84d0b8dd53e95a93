// Host tests: the table functions of tee_obj.h over one global session context.
#include "fake_session.h"

#include <cstring>
#include <mutex>

#include "lib/box.h"
#include "tee_kernel/tee_obj.h"
#include "tee_kernel/tee_svc_storage.h"

namespace tee_kernel {

namespace fake_session {
namespace {
constexpr const char* DEFAULT_UUID = "00000001-0002-0003-0404-040404040404";
// Built on first use, so code that runs during static initialisation can call ctx() without
// depending on the order in which globals are constructed.
lib::Box<TeeSessionCtx>& slot() {
  static lib::Box<TeeSessionCtx> s = lib::Box<TeeSessionCtx>::make();
  return s;
}
// The text takes 36 characters and a NUL, 37 of the 40 bytes. The last byte stays zero through
// both writers: strcpy of the default writes 37 bytes and strncpy stops after 39.
char g_uuid[40] = "00000001-0002-0003-0404-040404040404";
std::mutex g_mu;
}  // namespace
// The reference does not survive reset(), which destroys the context behind it, so fetch it again
// afterwards.
TeeSessionCtx& ctx() { return *slot(); }
void reset() {
  lib::Box<TeeSessionCtx> old;
  {
    std::lock_guard<std::mutex> l(g_mu);
    old = std::move(slot());
    slot() = lib::Box<TeeSessionCtx>::make();
    strcpy(g_uuid, DEFAULT_UUID);
  }
  // The old context (and any listing it still runs) goes outside the lock.
}
// Text over 39 characters is cut; shorter text is padded with zeros, so nothing of a longer
// earlier one remains.
void set_uuid_text(const char* text) {
  std::lock_guard<std::mutex> l(g_mu);
  strncpy(g_uuid, text, sizeof(g_uuid) - 1);
}
std::mutex& mu() { return g_mu; }
}  // namespace fake_session

using Lock = std::lock_guard<std::mutex>;

// Only the copy is made under the lock; parsing works on the local buffer after the lock is
// released.
TeeResult<TEE_UUID> tee_svc_storage_ta_uuid() {
  char t[40];
  {
    Lock l(fake_session::mu());
    memcpy(t, fake_session::g_uuid, sizeof(t));
  }
  return Uuid::parse_str(lib::StrView(t, strlen(t)));
}
TeeResult<uint64_t> tee_svc_storage_add_enum(TeeStorageEnumRef e) {
  Lock l(fake_session::mu());
  return fake_session::ctx().add_enum(std::move(e));
}
TeeResult<TeeStorageEnumRef> tee_svc_storage_get_enum(uint64_t handle) {
  Lock l(fake_session::mu());
  return fake_session::ctx().get_enum(handle);
}
TeeResult<TeeStorageEnumRef> tee_svc_storage_delete_enum(uint64_t handle) {
  Lock l(fake_session::mu());
  return fake_session::ctx().delete_enum(handle);
}

// Allocates before taking the session lock. The handle is known only once the table has accepted
// the object, so objectId is filled in last, under the object's own lock and with the session lock
// already released; the two are not nested here.
TeeResult<uint32_t> tee_obj_add(tee_obj&& obj) {
  auto made = TeeObjRef::try_make(std::move(obj));
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  TeeObjRef o = std::move(*made);
  uint32_t h;
  {
    Lock l(fake_session::mu());
    h = TRY(fake_session::ctx().add_object(o));
  }
  o->lock()->info.objectId = h;
  return h;
}
TeeResult<TeeObjRef> tee_obj_get(uint64_t handle) {
  Lock l(fake_session::mu());
  return fake_session::ctx().get_object(handle);
}
TeeResult<TeeObjRef> tee_obj_delete(uint64_t handle) {
  Lock l(fake_session::mu());
  return fake_session::ctx().delete_object(handle);
}
TeeResult<uint32_t> tee_cryp_state_add(TeeCrypState&& st) {
  auto made = TeeCrypStateRef::try_make(std::move(st));
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  TeeCrypStateRef r = std::move(*made);
  // Here the id is drawn first, so the state already carries it when add_cryp_state receives it.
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
