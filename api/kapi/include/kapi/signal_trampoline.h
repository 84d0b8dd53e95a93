// The signal-return page: the code a signal handler returns into when its action names no
// restorer. The program loader maps it read-only and executable at kSignalTrampolineAddr.
#pragma once

#include <cstdint>

namespace kapi::signal {

// User address of the signal-return page in every address space.
inline constexpr uint64_t kSignalTrampolineAddr = 0x60001000;

// One page-aligned page: mov $15, %rax (rt_sigreturn); syscall; the rest zero.
extern const uint8_t signal_trampoline[4096];

}  // namespace kapi::signal
