// The kernel's handlers of the TA request, property, time, cancellation and log calls: they
// reach the calling thread's contexts and the kernel's clock, transport and timers, and
// leave the work to the modules.
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/interruptible.h"
#include "ktask/time.h"
#include "tee_kernel/syscall/handlers.h"
#include "tee_kernel/tee_ctx.h"
#include "tee_kernel/tee_generic.h"
#include "tee_kernel/tee_property.h"
#include "tee_kernel/tee_ta_manager.h"
#include "tee_kernel/tee_time.h"
#include "tee_kernel/user_access.h"

namespace tee_kernel::syscall {

namespace {

WallTime kernel_wall() {
  const kplat::Duration w = kplat::timer::wall();
  return WallTime{w.secs, w.nanos};
}

// The requests make sockets owned by the calling process: user threads only.
TaCtxLock& request_ctx(lib::Arc<TeeTaCtxSlot>& slot) {
  (void)kcore::task::as_thread(ktask::current());
  // The reference points into the slot, so the caller must keep its Arc alive for as long as it
  // uses the lock. The handlers do so by holding the Arc in a local until the request returns.
  return slot->ctx;
}

}  // namespace

TeeResult<void> TeeHandlers::sys_tee_scn_log(uint64_t buf, uint64_t len) {
  return tee_log(buf, len);
}

TeeResult<void> TeeHandlers::sys_tee_scn_panic(uint32_t panic_code) {
  lib::Arc<TeeTaCtxSlot> slot = TRY(current_tee_ta_ctx());
  return ta_panic(request_ctx(slot), ta_transport(), panic_code);
}

TeeResult<void> TeeHandlers::sys_tee_scn_get_property(uint64_t prop_set, uint64_t index,
                                                      uint64_t name, uint64_t name_len,
                                                      uint64_t buf, uint64_t blen,
                                                      uint64_t prop_type) {
  // The identity lookup is handed over as a callable, so the session context is entered when
  // get_property calls it, and a failed lookup surfaces there rather than in this handler.
  auto clnt = [] { return with_tee_session_ctx([](const TeeSessionCtx& s) { return s.clnt_id; }); };
  return get_property(prop_set, index, name, name_len, buf, blen, prop_type, ClientIdFn(clnt));
}

TeeResult<void> TeeHandlers::sys_tee_scn_get_property_name_to_index(uint64_t prop_set,
                                                                    uint64_t name,
                                                                    uint64_t name_len,
                                                                    uint64_t index) {
  return property_name_to_index(prop_set, name, name_len, index);
}

TeeResult<void> TeeHandlers::sys_tee_scn_open_ta_session(uint64_t dest, uint64_t session_out) {
  lib::Arc<TeeTaCtxSlot> slot = TRY(current_tee_ta_ctx());
  return open_ta_session(request_ctx(slot), ta_transport(), dest, session_out);
}

TeeResult<void> TeeHandlers::sys_tee_scn_close_ta_session(uint64_t session) {
  lib::Arc<TeeTaCtxSlot> slot = TRY(current_tee_ta_ctx());
  return close_ta_session(request_ctx(slot), ta_transport(), session);
}

TeeResult<void> TeeHandlers::sys_tee_scn_invoke_ta_command(uint64_t session, uint64_t cmd_id,
                                                           uint64_t) {
  lib::Arc<TeeTaCtxSlot> slot = TRY(current_tee_ta_ctx());
  return invoke_ta_command(request_ctx(slot), ta_transport(), session, cmd_id);
}

TeeResult<void> TeeHandlers::sys_tee_scn_get_cancellation_flag(uint64_t cancel) {
  auto wall = kernel_wall;
  // The flag is worked out inside the session callback but copied to user memory only after the
  // callback has returned.
  const uint32_t flag = TRY(with_tee_session_ctx([&](const TeeSessionCtx& s) {
    return cancellation_flag(s.cancel_mask, s.cancel, s.cancel_time, WallClockFn(wall));
  }));
  return user_access::copy_to_user_struct(cancel, flag);
}

namespace {

// Shared body of the mask and unmask calls: stores the new mask in the session and writes the
// previous one to old_mask.
TeeResult<void> set_mask(uint64_t old_mask, bool mask) {
  // The mask changes only when the old one can be handed back.
  TRY(user_access::check_user_range(old_mask, sizeof(uint32_t), true));
  // Reading and replacing the mask in a single callback keeps the reported old value and the
  // change within one access to the session context.
  const bool old = TRY(with_tee_session_ctx_mut([&](TeeSessionCtx& s) {
    const bool was = s.cancel_mask;
    s.cancel_mask = mask;
    return was;
  }));
  // Written as a uint32_t to match the size checked above. Masking twice from an unmasked state
  // reports 0, then 1.
  return user_access::copy_to_user_struct(old_mask, uint32_t(old ? 1 : 0));
}

}  // namespace

TeeResult<void> TeeHandlers::sys_tee_scn_unmask_cancellation(uint64_t old_mask) {
  return set_mask(old_mask, false);
}

TeeResult<void> TeeHandlers::sys_tee_scn_mask_cancellation(uint64_t old_mask) {
  return set_mask(old_mask, true);
}

// Sleeps on a timer; a signal ends the wait early (success; the signal is delivered on the
// way back to user mode).
TeeResult<void> TeeHandlers::sys_tee_scn_wait(uint32_t milliseconds_delay) {
  // Widened before multiplying: 5000 ms is 5,000,000,000 ns, which already overflows 32 bits,
  // while the largest 32-bit delay still fits in 64.
  const uint64_t dur = uint64_t(milliseconds_delay) * 1000000;
  const uint64_t start = kplat::timer::now_ns();
  for (;;) {
    const uint64_t now = kplat::timer::now_ns();
    // Clamped to zero when the clock has not moved past start; an unsigned wrap would look like a
    // huge elapsed time and end the wait at once.
    const uint64_t elapsed = now > start ? now - start : 0;
    // A delay of zero returns here on the first pass without sleeping.
    if (elapsed >= dur) return lib::Ok();
    // Sleeps only for what is left and then goes round to check the clock again, so an early
    // wake-up does not shorten the wait. With a 50 ms delay and 20 ms elapsed, the next sleep is
    // 30 ms.
    auto r = ktask::block_on(
        ktask::interruptible(ktask::sleep(kplat::Duration::from_nanos(dur - elapsed))));
    if (r.is_err()) return lib::Ok();
  }
}

TeeResult<void> TeeHandlers::sys_tee_scn_get_time(uint64_t cat, uint64_t teetime) {
  // The uuid is copied out first, so get_time runs after the session callback has ended.
  const tee_raw_sys::TEE_UUID client =
      TRY(with_tee_session_ctx([](const TeeSessionCtx& s) { return s.clnt_id.uuid; }));
  auto wall = kernel_wall;
  return get_time(cat, teetime, client, TEE_TIME_OFFS, WallClockFn(wall));
}

TeeResult<void> TeeHandlers::sys_tee_scn_set_ta_time(uint64_t mytime) {
  tee_raw_sys::TeeTime t{};
  // User memory is read before the session context is entered, so a bad pointer returns an error
  // with no offset changed.
  TRY(user_access::copy_from_user_struct(t, mytime));
  auto wall = kernel_wall;
  // Session context, then the offset table.
  return with_tee_session_ctx_mut([&](TeeSessionCtx& s) {
    // The uuid and table must stay the same pair that sys_tee_scn_get_time passes, or a time set
    // here would not be found when read back.
    return set_ta_time(t, s.clnt_id.uuid, TEE_TIME_OFFS, WallClockFn(wall));
  });
}

}  // namespace tee_kernel::syscall
