// Host builds have no threads, contexts or clock behind the TEE calls: the kernel's handler
// set links with these stand-ins, which answer NOT_SUPPORTED.
#include "tee_kernel/syscall/handlers.h"

namespace tee_kernel::syscall {

namespace {
// Each handler below ends here: a new error on every call, with no state kept between calls. The
// arguments are ignored, so user addresses are neither read nor written and out parameters keep
// whatever the caller had in them.
TeeResult<void> none() { return lib::Err(TeeError::NotSupported); }
}  // namespace

TeeResult<void> TeeHandlers::sys_tee_scn_log(uint64_t, uint64_t) { return none(); }
// Returns to its caller with the error like the other handlers: no task is ended here, so code
// after a panic call keeps running.
TeeResult<void> TeeHandlers::sys_tee_scn_panic(uint32_t) { return none(); }
TeeResult<void> TeeHandlers::sys_tee_scn_get_property(uint64_t, uint64_t, uint64_t, uint64_t,
                                                      uint64_t, uint64_t, uint64_t) {
  return none();
}
TeeResult<void> TeeHandlers::sys_tee_scn_get_property_name_to_index(uint64_t, uint64_t, uint64_t,
                                                                    uint64_t) {
  return none();
}
TeeResult<void> TeeHandlers::sys_tee_scn_open_ta_session(uint64_t, uint64_t) { return none(); }
TeeResult<void> TeeHandlers::sys_tee_scn_close_ta_session(uint64_t) { return none(); }
TeeResult<void> TeeHandlers::sys_tee_scn_invoke_ta_command(uint64_t, uint64_t, uint64_t) {
  return none();
}
TeeResult<void> TeeHandlers::sys_tee_scn_get_cancellation_flag(uint64_t) { return none(); }
TeeResult<void> TeeHandlers::sys_tee_scn_unmask_cancellation(uint64_t) { return none(); }
TeeResult<void> TeeHandlers::sys_tee_scn_mask_cancellation(uint64_t) { return none(); }
// Comes back at once whatever the timeout is, so a caller that loops until the wait succeeds would
// spin.
TeeResult<void> TeeHandlers::sys_tee_scn_wait(uint32_t) { return none(); }
TeeResult<void> TeeHandlers::sys_tee_scn_get_time(uint64_t, uint64_t) { return none(); }
TeeResult<void> TeeHandlers::sys_tee_scn_set_ta_time(uint64_t) { return none(); }

}  // namespace tee_kernel::syscall
