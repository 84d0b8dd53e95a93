// Closing object handles and the persistent-object hooks of the object calls.
#include "tee_kernel/tee_obj.h"

#include "klogger/klogger.h"
#include "tee_kernel/tee_error.h"
#include "tee_kernel/tee_pobj.h"
#include "tee_kernel/tee_ree_fs.h"

namespace tee_kernel {

namespace {
[[clang::no_destroy]] constinit ksync::RawMutex POBJS_USAGE_MUTEX(ksync::MutexOrder::HandOver);
}  // namespace

ksync::RawMutex& pobjs_usage_mutex() { return POBJS_USAGE_MUTEX; }

TeeResult<void> tee_obj_close(uint64_t handle) {
  TeeObjRef o = TRY(tee_obj_delete(handle));
  return tee_obj_close_persistent(*o);
}

TeeResult<void> tee_obj_close_persistent(ksync::Mutex<tee_obj>& obj) {
  auto g = obj.lock();
  if (!g->is_persistent()) return lib::Ok();
  if (g->pobj.is_none()) return lib::Err(TeeError::BadState);
  // The record's lock is held just long enough to copy the table pointer, so neither the close nor
  // the release below runs under it.
  const TeeFileOperations* fops;
  {
    ksync::RwLockRead<tee_pobj> r((**g->pobj));
    fops = r->fops;
  }
  if (fops == nullptr) return lib::Err(TeeError::BadState);
  fops->close(&g->fh);
  // Released after the file is closed: until then this handle's access and share bits still count
  // against new ones. The flags must equal those the handle was counted with, as the registry
  // subtracts by them.
  tee_pobj_release(*g->pobj, g->info.handleFlags, TeePobjUsage::Open);
  return lib::Ok();
}

TeeResult<uint32_t> pobj_usage(const tee_obj& o) {
  if (o.pobj.is_none()) return lib::Err(TeeError::BadState);
  const TeePobjRef& p = *o.pobj;
  uint32_t flags;
  {
    // The flags pick the usage lock, so they are read first and the record's lock is dropped again
    // before that one is taken.
    ksync::RwLockRead<tee_pobj> r(*p);
    flags = r->flags;
  }
  return with_pobj_usage_lock(flags, [&] {
    ksync::RwLockRead<tee_pobj> r(*p);
    return r->obj_info_usage;
  });
}

TeeResult<void> tee_svc_storage_write_usage(tee_obj& o, uint32_t usage) {
  if (o.pobj.is_none() || !o.fh) return lib::Err(TeeError::BadState);
  const TeeFileOperations* fops;
  {
    ksync::RwLockRead<tee_pobj> r(**o.pobj);
    fops = r->fops;
  }
  if (fops == nullptr) return lib::Err(TeeError::BadState);
  // The objectUsage word of the stored head.
  const uint8_t le[4] = {uint8_t(usage), uint8_t(usage >> 8), uint8_t(usage >> 16),
                         uint8_t(usage >> 24)};
  // Replaces four bytes at offset 12, lowest byte first: a usage of 0x0102 goes out as 02 01 00
  // 00. The rest of the file keeps its content.
  auto r = fops->write(*o.fh, 12, lib::Slice<const uint8_t>(le), {}, sizeof(le));
  if (r.is_err())
    KLOG(failure_level(r.unwrap_err()), "tee_kernel::tee::tee_pobj",
         "tee_svc_storage_write_usage: write failed: {:X}", to_u32(r.unwrap_err()));
  return r;
}

}  // namespace tee_kernel
