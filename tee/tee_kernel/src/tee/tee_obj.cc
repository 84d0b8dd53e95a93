// Closing object handles and the persistent-object hooks of the object calls.
#include "tee_kernel/tee_obj.h"

#include "klogger/klogger.h"

namespace tee_kernel {

namespace {
[[clang::no_destroy]] constinit ksync::RawMutex POBJS_USAGE_MUTEX;
}  // namespace

ksync::RawMutex& pobjs_usage_mutex() { return POBJS_USAGE_MUTEX; }

TeeResult<void> tee_obj_close(uint64_t handle) {
  TeeObjRef o = TRY(tee_obj_delete(handle));
  auto g = o->lock();
  if (!g->is_persistent()) return lib::Ok();
  if (g->pobj.is_none()) return lib::Err(TeeError::BadState);
  {
    ksync::RwLockRead<tee_pobj> r((**g->pobj));
    if (r->fops == nullptr) return lib::Err(TeeError::BadState);
  }
  // The open file and the registry record go with the storage back end; a handle of this
  // kind cannot exist before it does.
  return lib::Err(TeeError::BadState);
}

TeeResult<uint32_t> pobj_usage(const tee_obj& o) {
  if (o.pobj.is_none()) return lib::Err(TeeError::BadState);
  const TeePobjRef& p = *o.pobj;
  uint32_t flags;
  {
    ksync::RwLockRead<tee_pobj> r(*p);
    flags = r->flags;
  }
  return with_pobj_usage_lock(flags, [&] {
    ksync::RwLockRead<tee_pobj> r(*p);
    return r->obj_info_usage;
  });
}

TeeResult<void> tee_svc_storage_write_usage(tee_obj& o, uint32_t) {
  if (o.pobj.is_none()) return lib::Err(TeeError::BadState);
  ksync::RwLockRead<tee_pobj> r(**o.pobj);
  // Without the back end's open file there is nothing to write to.
  return lib::Err(TeeError::BadState);
}

}  // namespace tee_kernel
