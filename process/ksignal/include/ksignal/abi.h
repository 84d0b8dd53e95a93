// The Linux x86-64 layouts the signal types share with user memory: siginfo (128 bytes)
// and stack_t. Kept apart from the types so that a test can compare them with the C
// library's headers, whose signal-name macros would clash with `Signo`'s names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ksignal::abi {

inline constexpr size_t SIGINFO_SIZE = 128;
inline constexpr size_t SI_SIGNO = 0;
inline constexpr size_t SI_ERRNO = 4;
inline constexpr size_t SI_CODE = 8;
inline constexpr size_t SI_PID = 16;
inline constexpr size_t SI_UID = 20;
inline constexpr size_t SI_STATUS = 24;
inline constexpr size_t SI_VALUE = 24;  // si_int / si_ptr of queued and timer signals
inline constexpr size_t SI_UTIME = 32;
inline constexpr size_t SI_STIME = 40;
inline constexpr size_t SI_ADDR = 16;  // fault signals
inline constexpr int32_t CLD_EXITED = 1;
inline constexpr int32_t CLD_KILLED = 2;
inline constexpr int32_t CLD_DUMPED = 3;
inline constexpr int32_t CLD_STOPPED = 5;
inline constexpr int32_t CLD_CONTINUED = 6;

inline constexpr size_t STACK_SIZE = 24;
inline constexpr size_t SS_SP = 0;
inline constexpr size_t SS_FLAGS = 8;
inline constexpr size_t SS_SIZE = 16;

inline constexpr int32_t SI_KERNEL = 0x80;
inline constexpr int32_t SI_USER = 0;
inline constexpr int32_t SI_TKILL = -6;
inline constexpr int32_t SI_QUEUE = -1;
inline constexpr int32_t SI_TIMER = -2;

// Fault codes.
inline constexpr int32_t SEGV_MAPERR = 1;
inline constexpr int32_t SEGV_ACCERR = 2;
inline constexpr int32_t ILL_ILLOPN = 2;
inline constexpr int32_t FPE_INTDIV = 1;
inline constexpr int32_t BUS_ADRALN = 1;
inline constexpr int32_t BUS_ADRERR = 2;
inline constexpr int32_t TRAP_BRKPT = 1;
inline constexpr uint32_t SS_DISABLE = 2;

}  // namespace ksignal::abi
