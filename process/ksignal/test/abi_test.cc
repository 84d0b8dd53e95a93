// The siginfo and stack_t layouts against the C library's own (a separate file: its
// signal-name macros would clash with Signo's names).
#include "ksignal/abi.h"

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace abi = ksignal::abi;

// The image is copied to and from user memory as raw bytes, so its size and offsets must match
// exactly; a mismatch stops the build.
static_assert(sizeof(siginfo_t) == abi::SIGINFO_SIZE);
static_assert(offsetof(siginfo_t, si_signo) == abi::SI_SIGNO);
static_assert(offsetof(siginfo_t, si_errno) == abi::SI_ERRNO);
static_assert(offsetof(siginfo_t, si_code) == abi::SI_CODE);
static_assert(offsetof(siginfo_t, si_pid) == abi::SI_PID);
static_assert(offsetof(siginfo_t, si_uid) == abi::SI_UID);
static_assert(sizeof(stack_t) == abi::STACK_SIZE);
static_assert(offsetof(stack_t, ss_sp) == abi::SS_SP);
static_assert(offsetof(stack_t, ss_flags) == abi::SS_FLAGS);
static_assert(offsetof(stack_t, ss_size) == abi::SS_SIZE);
static_assert(SI_KERNEL == abi::SI_KERNEL && SI_USER == abi::SI_USER && SI_TKILL == abi::SI_TKILL);
static_assert(SS_DISABLE == abi::SS_DISABLE);
// Lies in the part of siginfo_t shared by several layouts; new_child writes the exit status here.
static_assert(offsetof(siginfo_t, si_status) == abi::SI_STATUS);
static_assert(CLD_EXITED == abi::CLD_EXITED && CLD_KILLED == abi::CLD_KILLED &&
              CLD_DUMPED == abi::CLD_DUMPED && CLD_STOPPED == abi::CLD_STOPPED &&
              CLD_CONTINUED == abi::CLD_CONTINUED);
// These pin the C library's flags to the literal bits a program passes in sigaction.
static_assert(SA_NOCLDSTOP == 0x1 && SA_NOCLDWAIT == 0x2);
static_assert(SA_SIGINFO == 0x4 && SA_ONSTACK == 0x08000000 && SA_RESTART == 0x10000000 &&
              SA_NODEFER == 0x40000000 && SA_RESETHAND == 0x80000000);
// Spot checks of the numbering that the name and default tables rely on: 31 is the last standard
// signal, hence 31 defaults.
static_assert(SIGSYS == 31 && SIGWINCH == 28 && SIGSTKFLT == 16);
