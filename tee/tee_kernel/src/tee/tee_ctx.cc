// The process slot of the TA context and the thread's session context.
#include "tee_kernel/tee_ctx.h"

#include "kspin/spin.h"

namespace tee_kernel {

TeeResult<lib::Arc<TeeTaCtxSlot>> current_tee_ta_ctx() {
  kcore::task::OpaqueSlot& slot = TEE_TA_CTX.get();
  // Threads of one process share the slot: the test and the store happen with preemption
  // off, so only one context is ever installed. The allocation happens outside.
  {
    auto st = kspin::NoPreempt::acquire();
    lib::Option<lib::Arc<TeeTaCtxSlot>> have;
    if (slot.value.is_some()) have = slot.value->static_pointer_cast<TeeTaCtxSlot>();
    kspin::NoPreempt::release(st);
    if (have.is_some()) return std::move(*have);
  }
  auto made = lib::Arc<TeeTaCtxSlot>::try_make();
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  auto st = kspin::NoPreempt::acquire();
  if (slot.value.is_none()) slot.value = lib::Arc<kcore::task::OpaqueSlotValue>(*made);
  lib::Arc<TeeTaCtxSlot> out = slot.value->static_pointer_cast<TeeTaCtxSlot>();
  kspin::NoPreempt::release(st);
  return out;
}

TeeResult<void> set_tee_session_ctx(kcore::task::Thread& thread) {
  {
    auto g = thread.tee_session_ctx().lock();
    if (g->is_some()) return lib::Ok();
  }
  auto made = lib::Box<TeeSessionCtx>::try_make();
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  thread.set_tee_session_ctx(lib::Box<kcore::task::TeeSessionCtxTrait>(std::move(*made)));
  return lib::Ok();
}

}  // namespace tee_kernel
