// The accessors every TEE handler reaches its contexts through (kernel only):
//
//   auto uuid = TRY(with_tee_ta_ctx([](const TeeTaCtx& c) { return c.uuid; }));
//   uint32_t h = TRY(with_tee_session_ctx_mut([&](TeeSessionCtx& s) { return s.add_object(o); }));
//
// The code's result comes back wrapped in a TeeResult (a TeeResult result is passed on as
// it is). The TA context of the calling process is made on first use; the session context
// of the calling thread likewise. Accessors are never nested: the code takes no other
// accessor (a nested session accessor would find the thread's mutex held).
#pragma once

#include <type_traits>
#include <utility>

#include "kcore/task.h"
#include "ksync/rwlock.h"
#include "ktask/api.h"
#include "lib/arc.h"
#include "tee_kernel/tee_session.h"

namespace tee_kernel {

// The value of the process slot TEE_TA_CTX.
class TeeTaCtxSlot final : public kcore::task::OpaqueSlotValue {
 public:
  ksync::RwLock<TeeTaCtx> ctx;
};

// The calling process's TA context (the global scope's for a kernel task), made on first
// use; OutOfMemory when it cannot be.
TeeResult<lib::Arc<TeeTaCtxSlot>> current_tee_ta_ctx();

// Offers `thread` a new session context; a thread keeps the one it has. OutOfMemory when
// none can be made.
TeeResult<void> set_tee_session_ctx(kcore::task::Thread& thread);

namespace detail {
template <class T>
struct AsTeeResult {
  using type = TeeResult<T>;
};
template <class T>
struct AsTeeResult<lib::Result<T, TeeError>> {
  using type = lib::Result<T, TeeError>;
};

template <class F, class C>
auto run_code(F& f, C& c) -> typename AsTeeResult<std::invoke_result_t<F&, C&>>::type {
  using R = std::invoke_result_t<F&, C&>;
  if constexpr (std::is_void_v<R>) {
    f(c);
    return lib::Ok();
  } else {
    return f(c);
  }
}

// The calling thread's session context behind its locked slot, or BadState.
template <class G>
TeeSessionCtx* session_of(G& slot, bool exclusive) {
  if (slot->is_none()) return nullptr;
  kcore::task::TeeSessionCtxTrait& obj = ***slot;
  return TeeSessionCtx::downcast(exclusive ? obj.as_any_mut() : obj.as_any());
}
}  // namespace detail

template <class F>
auto with_tee_ta_ctx(F&& f) ->
    typename detail::AsTeeResult<std::invoke_result_t<F&, const TeeTaCtx&>>::type {
  lib::Arc<TeeTaCtxSlot> slot = TRY(current_tee_ta_ctx());
  ksync::RwLockRead<TeeTaCtx> g(slot->ctx);
  const TeeTaCtx& c = *g;
  return detail::run_code(f, c);
}

template <class F>
auto with_tee_ta_ctx_mut(F&& f) ->
    typename detail::AsTeeResult<std::invoke_result_t<F&, TeeTaCtx&>>::type {
  lib::Arc<TeeTaCtxSlot> slot = TRY(current_tee_ta_ctx());
  ksync::RwLockWrite<TeeTaCtx> g(slot->ctx);
  return detail::run_code(f, *g);
}

template <class F>
auto with_tee_session_ctx(F&& f) ->
    typename detail::AsTeeResult<std::invoke_result_t<F&, const TeeSessionCtx&>>::type {
  kcore::task::Thread& t = kcore::task::as_thread(ktask::current());
  TRY(set_tee_session_ctx(t));
  ksync::MutexLock<lib::Option<lib::Box<kcore::task::TeeSessionCtxTrait>>> g(t.tee_session_ctx());
  const TeeSessionCtx* c = detail::session_of(g, false);
  if (c == nullptr) return lib::Err(TeeError::BadState);
  return detail::run_code(f, *c);
}

template <class F>
auto with_tee_session_ctx_mut(F&& f) ->
    typename detail::AsTeeResult<std::invoke_result_t<F&, TeeSessionCtx&>>::type {
  kcore::task::Thread& t = kcore::task::as_thread(ktask::current());
  TRY(set_tee_session_ctx(t));
  ksync::MutexLock<lib::Option<lib::Box<kcore::task::TeeSessionCtxTrait>>> g(t.tee_session_ctx());
  TeeSessionCtx* c = detail::session_of(g, true);
  if (c == nullptr) return lib::Err(TeeError::BadState);
  return detail::run_code(f, *c);
}

}  // namespace tee_kernel
