// Object handles and operation-state handles of the calling thread's session, and the
// persistent-object hooks the object calls use.
//
//   uint32_t h = TRY(tee_obj_add(std::move(obj)));    // handle = slot + 1, never 0
//   TeeObjRef o = TRY(tee_obj_get(h));                // ItemNotFound for a closed handle
//   { auto g = o->lock(); ... }
//
// The table functions run under the session accessors (a fake session on the host).
#pragma once

#include <cstdint>
#include <utility>

#include "ksync/mutex.h"
#include "tee_kernel/obj_records.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel {

using TeeCrypStateRef = lib::Arc<ksync::Mutex<TeeCrypState>>;

// Adds the record to the session's object table; its info.objectId becomes the handle.
// OutOfMemory when it cannot be kept; BadState without a session context.
TeeResult<uint32_t> tee_obj_add(tee_obj&& obj);
// A new reference to the object of `handle`; ItemNotFound for no live object.
TeeResult<TeeObjRef> tee_obj_get(uint64_t handle);
// Takes the object out of the table; ItemNotFound for no live object.
TeeResult<TeeObjRef> tee_obj_delete(uint64_t handle);
// Closes a handle: out of the table; a persistent object gives its file and record back.
TeeResult<void> tee_obj_close(uint64_t handle);
// The persistent part of closing, for an object just taken out of its table (once per
// handle): BadState without a record or a back end; nothing to do for a transient object.
TeeResult<void> tee_obj_close_persistent(ksync::Mutex<tee_obj>& obj);

// Operation states: the state's id becomes its slot (most recently freed first).
TeeResult<uint32_t> tee_cryp_state_add(TeeCrypState&& st);
TeeResult<TeeCrypStateRef> tee_cryp_state_get(uint32_t id);
// Takes the state out of the table; BadState when the slot is empty.
TeeResult<TeeCrypStateRef> tee_cryp_state_remove(uint32_t id);

// Runs `f` under the usage lock when the persistent object's flags share it (served in
// arrival order, as the storage back end's lock).
ksync::RawMutex& pobjs_usage_mutex();
template <class F>
auto with_pobj_usage_lock(uint32_t flags, F&& f) {
  if ((flags & (TEE_DATA_FLAG_SHARE_READ | TEE_DATA_FLAG_SHARE_WRITE)) == 0) return f();
  ksync::RawMutex& m = pobjs_usage_mutex();
  m.lock();
  auto r = f();
  m.unlock();
  return r;
}

// The usage of a persistent object as its shared record holds it (BadState without one),
// read inside the usage lock.
TeeResult<uint32_t> pobj_usage(const tee_obj& o);
// Stores a persistent object's usage in its stored head; BadState while the object has no
// open file through a back end.
TeeResult<void> tee_svc_storage_write_usage(tee_obj& o, uint32_t usage);

}  // namespace tee_kernel
