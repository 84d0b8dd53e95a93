// The process family's argument records and rules, kept apart from the handlers so that the
// host tests run them: clone's flags and exit signal, wait4's pid and options, the status
// words of stopped and continued children, arch_prctl's codes, the capability records and
// setpgid's rules over the process tree.
#pragma once

#include <cstdint>
#include <limits>

#include "kerrno/kerror.h"
#include "kprocess/process.h"
#include "lib/fmt.h"
#include "lib/option.h"

namespace kapi::syscall::process {

using kerrno::KErrorKind;
using kerrno::KResult;

// ---- clone ----

struct CloneFlags {
  static constexpr uint32_t VM = 0x100, FS = 0x200, FILES = 0x400, SIGHAND = 0x800, PIDFD = 0x1000,
                            PTRACE = 0x2000, VFORK = 0x4000, PARENT = 0x8000, THREAD = 0x10000,
                            NEWNS = 0x20000, SYSVSEM = 0x40000, SETTLS = 0x80000,
                            PARENT_SETTID = 0x100000, CHILD_CLEARTID = 0x200000,
                            DETACHED = 0x400000, UNTRACED = 0x800000, CHILD_SETTID = 0x1000000,
                            NEWCGROUP = 0x2000000, NEWUTS = 0x4000000, NEWIPC = 0x8000000,
                            NEWUSER = 0x10000000, NEWPID = 0x20000000, NEWNET = 0x40000000,
                            IO = 0x80000000;
  uint32_t bits = 0;

  constexpr bool has(uint32_t f) const { return (bits & f) != 0; }
  // "VM | FS | SIGHAND", or "(empty)".
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// What clone's first argument asks for.
struct CloneRequest {
  CloneFlags flags;         // without the exit-signal byte and DETACHED
  uint8_t exit_byte = 0;    // as given, for the log line
  uint8_t exit_signal = 0;  // 1 to 64; 0 for none (0 and 65 to 255)
  bool vfork = false;
};

// Steps 1 and 2 of clone: the exit signal and the refused combinations (InvalidInput).
KResult<CloneRequest> check_clone_flags(uint64_t raw);

// Addresses a user may name as a thread's FS or GS base (EPERM from here up, as Linux).
inline constexpr uint64_t USER_ADDR_END = 0x800000000000;

// ---- wait4 ----

struct WaitOptions {
  // Linux's W* values (named without the W, which the C library's macros take).
  static constexpr uint32_t NOHANG = 1, UNTRACED = 2, EXITED = 4, CONTINUED = 8, NOWAIT = 0x1000000,
                            NOTHREAD = 0x20000000, ALL = 0x40000000, CLONE = 0x80000000;
  static constexpr uint32_t MASK = 0xE100000F;
  uint32_t bits = 0;

  constexpr bool has(uint32_t f) const { return (bits & f) != 0; }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// InvalidInput for a bit outside MASK.
KResult<WaitOptions> check_wait_options(uint32_t raw);

// Which children a wait is about.
struct WaitPid {
  enum class Kind : uint8_t { Any, Pid, Pgid };
  Kind kind = Kind::Any;
  uint32_t id = 0;

  // pid -1: any; n > 0: that child; 0: the caller's group `own_pgid`; below -1: group -pid.
  // INT_MIN names no group (its negation overflows): NoSuchProcess.
  static KResult<WaitPid> from(int32_t pid, uint32_t own_pgid);
  bool matches(uint32_t pid, uint32_t pgid) const {
    switch (kind) {
      case Kind::Any:
        return true;
      case Kind::Pid:
        return pid == id;
      case Kind::Pgid:
        return pgid == id;
    }
    return false;
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// The status words of job control: a stop by `sig`, and a continue.
constexpr int32_t stopped_status(uint32_t sig) { return int32_t(sig << 8 | 0x7f); }
inline constexpr int32_t CONTINUED_STATUS = 0xffff;
constexpr bool is_stopped_status(int32_t st) { return st != 0 && (st & 0xff) == 0x7f; }

// wait4's rusage record (two timevals and fourteen longs).
struct Rusage {
  int64_t utime_sec, utime_usec, stime_sec, stime_usec;
  int64_t rest[14];
};
static_assert(sizeof(Rusage) == 144);

// ---- identity and task control ----

enum class ArchPrctlCode : uint32_t {
  SetGs = 0x1001,
  SetFs = 0x1002,
  GetFs = 0x1003,
  GetGs = 0x1004,
  GetCpuid = 0x1011,
  SetCpuid = 0x1012,
};
lib::Option<ArchPrctlCode> arch_prctl_code(int32_t code);
// The code's debug name ("SetFs").
lib::StrView arch_prctl_name(ArchPrctlCode c);

inline constexpr uint32_t PRCTL_SET_NAME = 15, PRCTL_GET_NAME = 16, PRCTL_SET_SECCOMP = 22,
                          PRCTL_MCE_KILL = 33, PRCTL_SET_MM = 35, PRCTL_SET_PDEATHSIG = 1,
                          PRCTL_GET_PDEATHSIG = 2, PRCTL_SET_CHILD_SUBREAPER = 36,
                          PRCTL_GET_CHILD_SUBREAPER = 37, PRCTL_GET_DUMPABLE = 3,
                          PRCTL_SET_DUMPABLE = 4;
inline constexpr size_t TASK_COMM_LEN = 16;

// The capability header and one data record (Linux's layouts).
struct CapHeader {
  uint32_t version;
  int32_t pid;
};
struct CapData {
  uint32_t effective, permitted, inheritable;
};
static_assert(sizeof(CapHeader) == 8 && sizeof(CapData) == 12);
inline constexpr uint32_t CAP_VERSION_1 = 0x19980330;
inline constexpr uint32_t CAP_VERSION_2 = 0x20071026;
inline constexpr uint32_t CAP_VERSION_3 = 0x20080522;
// Versions 2 and 3 have two data records, version 1 one.
inline constexpr size_t CAP_RECORDS = 2;
inline constexpr size_t cap_records(uint32_t version) {
  return version == CAP_VERSION_1                               ? 1
         : version == CAP_VERSION_2 || version == CAP_VERSION_3 ? 2
                                                                : 0;
}

// setpgid's rules, after Linux: pid 0 is the caller and pgid 0 the target's own id; the
// target must be the caller or one of its children (NoSuchProcess) and no session leader
// (OperationNotPermitted), a child in another session is refused (OperationNotPermitted);
// pgid equal to the target's id makes it a group leader (`make_group(target)`, a KResult), any
// other pgid must name a group in the caller's session (`find_group(pgid)`, else
// OperationNotPermitted). A negative pgid is InvalidInput.
template <class FindProcess, class FindGroup, class MakeGroup>
KResult<void> set_process_group(const kprocess::ProcessRef& caller, int32_t pid, int32_t pgid,
                                FindProcess&& find_process, FindGroup&& find_group,
                                MakeGroup&& make_group) {
  if (pgid < 0 || pid < 0) return lib::Err(KErrorKind::InvalidInput);
  kprocess::ProcessRef target = caller;
  if (pid != 0 && uint32_t(pid) != caller->pid()) {
    lib::Option<kprocess::ProcessRef> p = find_process(uint32_t(pid));
    if (p.is_none()) return lib::Err(KErrorKind::NoSuchProcess);
    auto parent = (*p)->parent();
    if (parent.is_none() || (*parent).get() != caller.get())
      return lib::Err(KErrorKind::NoSuchProcess);
    target = std::move(*p);
  }
  const uint32_t want = pgid == 0 ? target->pid() : uint32_t(pgid);
  if (target->sid() == target->pid()) return lib::Err(KErrorKind::OperationNotPermitted);
  if (target->sid() != caller->sid()) return lib::Err(KErrorKind::OperationNotPermitted);
  if (want == target->pid()) return make_group(target);
  lib::Option<kprocess::ProcessGroupRef> g = find_group(want);
  if (g.is_none() || (*g)->session()->sid() != caller->sid())
    return lib::Err(KErrorKind::OperationNotPermitted);
  auto moved = target->move_to_group(*g);
  if (moved.is_err()) return lib::Err(KErrorKind::NoMemory);
  if (!*moved) return lib::Err(KErrorKind::OperationNotPermitted);
  return lib::Ok();
}

}  // namespace kapi::syscall::process
