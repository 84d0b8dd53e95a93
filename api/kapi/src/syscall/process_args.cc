// The process family's argument records and their debug forms.
#include "kapi/syscall/process.h"

namespace kapi::syscall::process {

namespace {

// Turns raw process-call arguments into checked records and writes those records as readable text.
// The checkers hand back either a record by value or an error, and the two flag printers share one
// writer, each giving it its own name table. Nothing here keeps state between calls.
struct Named {
  uint32_t bit;
  const char* name;
};

// Names come out in table order, then the bits no entry covers as one hex number, so no set bit
// goes unshown. With entries A = 1 and B = 4, bits 0x15 gives "A | B | 0x10".
template <size_t N>
lib::fmt::Result write_flags(lib::fmt::Formatter& f, uint32_t bits, const Named (&named)[N]) {
  if (bits == 0) return f.write_str("(empty)");
  bool first = true;
  uint32_t rest = bits;
  for (const Named& n : named) {
    // One shared bit is enough to match, so an entry of several bits would be named even when only
    // part of it is set.
    if (!(bits & n.bit)) continue;
    TRY(f.write_str(first ? "" : " | "));
    TRY(f.write_str(lib::StrView(n.name)));
    rest &= ~n.bit;
    first = false;
  }
  if (rest != 0) TRY(f.write_fmt("{}{:#x}", first ? "" : " | ", rest));
  return lib::Ok();
}

}  // namespace

lib::fmt::Result CloneFlags::fmt_debug(lib::fmt::Formatter& f) const {
  constexpr Named NAMED[] = {
      {VM, "VM"},
      {FS, "FS"},
      {FILES, "FILES"},
      {SIGHAND, "SIGHAND"},
      {PIDFD, "PIDFD"},
      {PTRACE, "PTRACE"},
      {VFORK, "VFORK"},
      {PARENT, "PARENT"},
      {THREAD, "THREAD"},
      {NEWNS, "NEWNS"},
      {SYSVSEM, "SYSVSEM"},
      {SETTLS, "SETTLS"},
      {PARENT_SETTID, "PARENT_SETTID"},
      {CHILD_CLEARTID, "CHILD_CLEARTID"},
      {UNTRACED, "UNTRACED"},
      {CHILD_SETTID, "CHILD_SETTID"},
      {NEWCGROUP, "NEWCGROUP"},
      {NEWUTS, "NEWUTS"},
      {NEWIPC, "NEWIPC"},
      {NEWUSER, "NEWUSER"},
      {NEWPID, "NEWPID"},
      {NEWNET, "NEWNET"},
      {IO, "IO"},
  };
  return write_flags(f, bits, NAMED);
}

KResult<CloneRequest> check_clone_flags(uint64_t raw) {
  CloneRequest r;
  r.exit_byte = uint8_t(raw & 0xff);
  // A low byte above 64 yields signal 0, but exit_byte keeps it: 80 gives exit_signal 0 and still
  // counts as non-zero in the check below.
  r.exit_signal = r.exit_byte <= 64 ? r.exit_byte : 0;
  // The cast drops bits 32 and up, and DETACHED is cleared; neither is reported as an error.
  r.flags.bits = uint32_t(raw) & ~uint32_t{0xff} & ~CloneFlags::DETACHED;
  if (r.flags.has(CloneFlags::VFORK)) r.vfork = true;
  const CloneFlags fl = r.flags;
  if (r.exit_byte != 0 && fl.has(CloneFlags::THREAD) && fl.has(CloneFlags::PARENT))
    return lib::Err(KErrorKind::InvalidInput);
  if (fl.has(CloneFlags::THREAD) && !(fl.has(CloneFlags::VM) && fl.has(CloneFlags::SIGHAND)))
    return lib::Err(KErrorKind::InvalidInput);
  // Linux's clone returns both values through the parent-tid pointer, so one would overwrite the
  // other.
  if (fl.has(CloneFlags::PIDFD) && fl.has(CloneFlags::PARENT_SETTID))
    return lib::Err(KErrorKind::InvalidInput);
  return r;
}

lib::fmt::Result WaitOptions::fmt_debug(lib::fmt::Formatter& f) const {
  constexpr Named NAMED[] = {
      {NOHANG, "WNOHANG"}, {UNTRACED, "WUNTRACED"}, {EXITED, "WEXITED"}, {CONTINUED, "WCONTINUED"},
      {NOWAIT, "WNOWAIT"}, {NOTHREAD, "WNOTHREAD"}, {ALL, "WALL"},       {CLONE, "WCLONE"},
  };
  return write_flags(f, bits, NAMED);
}

KResult<WaitOptions> check_wait_options(uint32_t raw) {
  // One bit outside MASK fails the call; 0 passes.
  if ((raw & ~WaitOptions::MASK) != 0) return lib::Err(KErrorKind::InvalidInput);
  return WaitOptions{raw};
}

KResult<WaitPid> WaitPid::from(int32_t pid, uint32_t own_pgid) {
  if (pid == -1) return WaitPid{Kind::Any, 0};
  if (pid > 0) return WaitPid{Kind::Pid, uint32_t(pid)};
  if (pid == 0) return WaitPid{Kind::Pgid, own_pgid};
  // Must come before the negation below, which would overflow for this value. Other negatives name
  // a group: -7 gives Pgid 7.
  if (pid == std::numeric_limits<int32_t>::min()) return lib::Err(KErrorKind::NoSuchProcess);
  return WaitPid{Kind::Pgid, uint32_t(-pid)};
}

lib::fmt::Result WaitPid::fmt_debug(lib::fmt::Formatter& f) const {
  switch (kind) {
    case Kind::Any:
      return f.write_str("Any");
    case Kind::Pid:
      return f.write_fmt("Pid({})", id);
    case Kind::Pgid:
      return f.write_fmt("Pgid({})", id);
  }
  return lib::Ok();
}

// Negative and unlisted codes give None, so the cast sees listed values only.
lib::Option<ArchPrctlCode> arch_prctl_code(int32_t code) {
  switch (code) {
    case 0x1001:
    case 0x1002:
    case 0x1003:
    case 0x1004:
    case 0x1011:
    case 0x1012:
      return ArchPrctlCode(uint32_t(code));
    default:
      return lib::None;
  }
}

lib::StrView arch_prctl_name(ArchPrctlCode c) {
  switch (c) {
    case ArchPrctlCode::SetGs:
      return "SetGs";
    case ArchPrctlCode::SetFs:
      return "SetFs";
    case ArchPrctlCode::GetFs:
      return "GetFs";
    case ArchPrctlCode::GetGs:
      return "GetGs";
    case ArchPrctlCode::GetCpuid:
      return "GetCpuid";
    case ArchPrctlCode::SetCpuid:
      return "SetCpuid";
  }
  // Reached only by a value that matches no case above.
  return "?";
}

}  // namespace kapi::syscall::process
