// The signal information a queue-with-information call sends.
#pragma once

#include <cstdint>

#include "kerrno/kerror.h"
#include "ksignal/types.h"
#include "lib/option.h"

namespace kapi::syscall {

// The signal information of a queue-with-information call (rt_sigqueueinfo,
// rt_tgsigqueueinfo, pidfd_send_signal): none for signal 0; EINVAL for a number outside
// 1-64; EFAULT for a misaligned or unreadable record; EPERM when another process would get
// a record with a code of the kernel's or kill's (>= 0, or SI_TKILL); else the user's
// record with the call's signal number.
kerrno::KResult<lib::Option<ksignal::SignalInfo>> make_queue_signal_info(int32_t tgid, int32_t sig,
                                                                         uint64_t info);

}  // namespace kapi::syscall
