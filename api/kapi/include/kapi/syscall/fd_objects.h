// The flag sets of the calls that make eventfd, signalfd, memory-file and pidfd descriptors,
// and the rule of who may take another process's descriptors (pidfd_getfd).
#pragma once

#include <cstdint>

namespace kapi::syscall {

inline constexpr uint32_t EFD_SEMAPHORE = 0x1;
inline constexpr uint32_t EFD_NONBLOCK = 0x800;
inline constexpr uint32_t EFD_CLOEXEC = 0x80000;
inline constexpr uint32_t EFD_VALID = EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC;

inline constexpr uint32_t SFD_NONBLOCK = 0x800;
inline constexpr uint32_t SFD_CLOEXEC = 0x80000;
inline constexpr uint32_t SFD_VALID = SFD_NONBLOCK | SFD_CLOEXEC;

inline constexpr uint32_t MFD_CLOEXEC = 0x1;
inline constexpr uint32_t MFD_ALLOW_SEALING = 0x2;
inline constexpr uint32_t MFD_HUGETLB = 0x4;
inline constexpr uint32_t MFD_NOEXEC_SEAL = 0x8;
inline constexpr uint32_t MFD_EXEC = 0x10;
// MFD_HUGETLB carries a page-size code in bits 26-31.
inline constexpr uint32_t MFD_VALID =
    MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB | MFD_NOEXEC_SEAL | MFD_EXEC | (0x3Fu << 26);
// How many "/tmp/memfd-NNNN" names a memory file may take (0000 to fffe).
inline constexpr uint32_t MEMFD_NAMES = 0xFFFF;

// The identities the descriptor-taking check compares.
struct Credentials {
  uint32_t uid = 0;
  uint32_t euid = 0;
  uint32_t suid = 0;
};

// pidfd_getfd's permission (the ptrace access check it names): the caller is privileged
// (effective uid 0) or its real uid equals the target's real, effective and saved uids.
inline bool may_take_descriptors(const Credentials& caller, const Credentials& target) {
  if (caller.euid == 0) return true;
  return caller.uid == target.uid && caller.uid == target.euid && caller.uid == target.suid;
}

}  // namespace kapi::syscall
