/*
 * Holds the signal tables and the value types passed between senders, queues and delivery. A
 * SignalInfo is built field by field at fixed offsets in a raw byte image, which delivery later
 * copies into the user frame. A user's sigaction is converted by SignalAction::from and stored in
 * SignalActions, whose table is allocated only once some action differs from the default. Signal
 * numbers start at 1, so each table is indexed by the number minus one.
 */
#include "ksignal/types.h"

namespace ksignal {

namespace {

using D = DefaultSignalAction;

// Covers signals 1 to 32; the last entry is the first real-time signal.
constexpr const char* NAMES[32] = {
    "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
    "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
    "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",  "SIGRTMIN",
};
// Starts at signal 33, so 33 prints as SIGRT1 and 64 as SIGRT32.
constexpr const char* RT_NAMES[32] = {
    "SIGRT1",  "SIGRT2",  "SIGRT3",  "SIGRT4",  "SIGRT5",  "SIGRT6",  "SIGRT7",  "SIGRT8",
    "SIGRT9",  "SIGRT10", "SIGRT11", "SIGRT12", "SIGRT13", "SIGRT14", "SIGRT15", "SIGRT16",
    "SIGRT17", "SIGRT18", "SIGRT19", "SIGRT20", "SIGRT21", "SIGRT22", "SIGRT23", "SIGRT24",
    "SIGRT25", "SIGRT26", "SIGRT27", "SIGRT28", "SIGRT29", "SIGRT30", "SIGRT31", "SIGRT32",
};
// One entry for each standard signal, in numeric order: SIGCHLD is 17 and reads entry 16, Ignore.
// A shifted entry would change the default of every signal after it.
constexpr D DEFAULTS[31] = {
    D::Terminate, D::Terminate, D::CoreDump,  D::CoreDump, D::CoreDump,  D::CoreDump,  D::CoreDump,
    D::CoreDump,  D::Terminate, D::Terminate, D::CoreDump, D::Terminate, D::Terminate, D::Terminate,
    D::Terminate, D::Terminate, D::Ignore,    D::Continue, D::Stop,      D::Stop,      D::Stop,
    D::Stop,      D::Ignore,    D::CoreDump,  D::CoreDump, D::Terminate, D::Terminate, D::Ignore,
    D::Terminate, D::Terminate, D::CoreDump,
};

}  // namespace

DefaultSignalAction default_action(Signo s) {
  const uint8_t n = uint8_t(s);
  // Real-time signals end the process by default (signal(7)).
  return n >= 32 ? D::Terminate : DEFAULTS[n - 1];
}

// None means there is nothing for the caller to do, so check_signals goes on to the next pending
// signal.
lib::Option<SignalOSAction> os_action(DefaultSignalAction a) {
  switch (a) {
    case D::Terminate:
      return SignalOSAction::Terminate;
    case D::CoreDump:
      return SignalOSAction::CoreDump;
    case D::Stop:
      return SignalOSAction::Stop;
    case D::Continue:
      return SignalOSAction::Continue;
    case D::Ignore:
      break;
  }
  return lib::None;
}

lib::StrView signo_name(Signo s) {
  const uint8_t n = uint8_t(s);
  return lib::StrView(n <= 32 ? NAMES[n - 1] : RT_NAMES[n - 33]);
}

lib::fmt::Result fmt_debug(const Signo& s, lib::fmt::Formatter& f) {
  return f.write_str(signo_name(s));
}

lib::fmt::Result fmt_debug(const DefaultSignalAction& a, lib::fmt::Formatter& f) {
  // Indexed by the enumerator's value, so the names must stay in the order of the enum's
  // declaration.
  constexpr const char* N[] = {"Terminate", "Ignore", "CoreDump", "Stop", "Continue"};
  return f.write_str(lib::StrView(N[uint8_t(a)]));
}

lib::fmt::Result fmt_debug(const SignalOSAction& a, lib::fmt::Formatter& f) {
  constexpr const char* N[] = {"Terminate", "CoreDump", "Stop", "Continue", "Handler"};
  return f.write_str(lib::StrView(N[uint8_t(a)]));
}

lib::fmt::Result fmt_debug(const SignalSet& s, lib::fmt::Formatter& f) {
  auto d = f.debug_set();
  for (Signo n : all_signals())
    if (s.has(n)) d.entry(n);
  return d.finish();
}

SignalInfo SignalInfo::new_kernel(Signo s) {
  SignalInfo i;
  i.set_signo(s);
  i.set_code(abi::SI_KERNEL);
  return i;
}

// The code is the caller's choice, so this serves both SI_USER and other codes that carry a
// sender's pid.
SignalInfo SignalInfo::new_user(Signo s, int32_t code, uint32_t pid) {
  SignalInfo i;
  i.set_signo(s);
  i.set_code(code);
  i.set_i32(abi::SI_PID, int32_t(pid));
  return i;
}

SignalInfo SignalInfo::new_fault(Signo s, int32_t code, uint64_t addr) {
  SignalInfo i;
  i.set_signo(s);
  i.set_code(code);
  i.set_u64(abi::SI_ADDR, addr);
  return i;
}

SignalInfo SignalInfo::new_child(Signo s, int32_t code, uint32_t pid, int32_t status, int64_t utime,
                                 int64_t stime) {
  SignalInfo i;
  i.set_signo(s);
  i.set_code(code);
  i.set_i32(abi::SI_PID, int32_t(pid));
  i.set_i32(abi::SI_STATUS, status);
  i.set_u64(abi::SI_UTIME, uint64_t(utime));
  i.set_u64(abi::SI_STIME, uint64_t(stime));
  return i;
}

// Tells which fields after the code are meaningful, since they share the same bytes. The code
// alone is not enough: SIGSEGV with a code of 1 is a Fault, but with SI_USER it was sent by a
// process and is a Kill.
SignalInfo::Layout SignalInfo::layout() const {
  const int32_t c = code();
  // Codes strictly between SI_USER and SI_KERNEL have a meaning that depends on the signal, hence
  // the inner switch.
  if (c > abi::SI_USER && c < abi::SI_KERNEL) {
    switch (signo()) {
      case Signo::SIGILL:
      case Signo::SIGFPE:
      case Signo::SIGSEGV:
      case Signo::SIGBUS:
      case Signo::SIGTRAP:
        return Layout::Fault;
      case Signo::SIGCHLD:
        return Layout::Child;
      default:
        return Layout::Kill;
    }
  }
  // SI_TIMER is itself negative, so it must be tested before the general negative case.
  if (c == abi::SI_TIMER) return Layout::Timer;
  if (c < 0) return Layout::Rt;
  return Layout::Kill;
}

// Checks the signal number, because signo() is later used as a table index. The other bytes, the
// code and sender included, are kept as the caller gave them.
kerrno::KResult<SignalInfo> SignalInfo::from_user(const uint8_t (&raw)[abi::SIGINFO_SIZE]) {
  if (signo_from_repr(raw[abi::SI_SIGNO]).is_none())
    return lib::Err(kerrno::KError(kerrno::KErrorKind::InvalidInput));
  SignalInfo i;
  __builtin_memcpy(i.raw_, raw, sizeof(i.raw_));
  return i;
}

lib::fmt::Result SignalInfo::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("SignalInfo").field("signo", signo()).field("code", code()).finish();
}

lib::fmt::Result SignalDisposition::fmt_debug(lib::fmt::Formatter& f) const {
  switch (kind) {
    case Kind::Default:
      return f.write_str("Default");
    case Kind::Ignore:
      return f.write_str("Ignore");
    case Kind::Handler:
      break;
  }
  return f.write_fmt("Handler({:#x})", handler);
}

lib::fmt::Result SignalActionFlags::fmt_debug(lib::fmt::Formatter& f) const {
  struct Named {
    uint64_t bit;
    const char* name;
  };
  constexpr Named NAMED[] = {{SIGINFO, "SIGINFO"}, {RESTORER, "RESTORER"},
                             {ONSTACK, "ONSTACK"}, {RESTART, "RESTART"},
                             {NODEFER, "NODEFER"}, {RESETHAND, "RESETHAND"}};
  if (bits_ == 0) return f.write_str("(empty)");
  bool first = true;
  for (const Named& n : NAMED) {
    if (!(bits_ & n.bit)) continue;
    // The separator goes before each name but the first, giving for example "ONSTACK | RESTART".
    TRY(f.write_str(first ? "" : " | "));
    TRY(f.write_str(lib::StrView(n.name)));
    first = false;
  }
  return lib::Ok();
}

SignalAction SignalAction::from(const KernelSigaction& k) {
  SignalAction a;
  // The values 0 and 1 are SIG_DFL and SIG_IGN; anything else is the handler's address.
  if (k.handler == 0)
    a.disposition = {SignalDisposition::Kind::Default, 0};
  else if (k.handler == 1)
    a.disposition = {SignalDisposition::Kind::Ignore, 0};
  else
    a.disposition = {SignalDisposition::Kind::Handler, k.handler};
  a.flags = SignalActionFlags::from_user(k.flags);
  // Taken only when the flag says it is set. Otherwise it stays none and handle_signal uses the
  // process's default restorer.
  if (k.flags & SignalActionFlags::RESTORER) a.restorer = k.restorer;
  // SIGKILL and SIGSTOP may be in this mask; handle_signal removes them before it blocks anything.
  a.mask = SignalSet(k.mask);
  return a;
}

lib::fmt::Result SignalAction::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("SignalAction")
      .field("flags", flags)
      .field("disposition", disposition)
      .field("mask", mask)
      .field("restorer", restorer)
      .finish();
}

}  // namespace ksignal

namespace ksignal {

namespace {
// Must have static storage, because operator[] returns a reference to it when there is no table.
constinit const SignalAction DEFAULT_ACTION{};
}  // namespace

// Without a table the copy needs no allocation and cannot fail; the clone then reads as all
// defaults too.
kerrno::KResult<SignalActions> SignalActions::try_clone() const {
  SignalActions out;
  if (table_) {
    auto t = lib::Box<Table>::try_make(*table_);
    if (t.is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
    out.table_ = std::move(*t);
  }
  return out;
}

// The reference points into the table, which reset_handlers may free, so callers copy the action
// or finish with it while they hold the lock.
const SignalAction& SignalActions::operator[](Signo s) const {
  return table_ ? table_->a[uint8_t(s) - 1] : DEFAULT_ACTION;
}

kerrno::KResult<void> SignalActions::set(Signo s, const SignalAction& a) {
  if (!table_) {
    // Setting a plain default on an empty table changes nothing, so it succeeds without
    // allocating. Flags, mask and restorer are compared too, since a later read must return them.
    if (a.disposition.kind == SignalDisposition::Kind::Default && a.flags.bits() == 0 &&
        a.mask.is_empty() && a.restorer.is_none())
      return lib::Ok();
    auto t = lib::Box<Table>::try_make();
    if (t.is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
    table_ = std::move(*t);
  }
  table_->a[uint8_t(s) - 1] = a;
  return lib::Ok();
}

void SignalActions::reset(Signo s) {
  if (table_) table_->a[uint8_t(s) - 1] = SignalAction{};
}

// Unlike reset, this keeps the flags, mask and restorer and changes only the disposition. Delivery
// uses it for RESETHAND after the frame is written.
void SignalActions::reset_handler(Signo s) {
  if (table_) table_->a[uint8_t(s) - 1].disposition = SignalDisposition{};
}

// Handlers go back to the default, while ignored signals stay ignored but lose their flags and
// mask.
void SignalActions::reset_handlers() {
  if (!table_) return;
  bool any_ignored = false;
  for (SignalAction& a : table_->a) {
    const bool ignored = a.disposition.kind == SignalDisposition::Kind::Ignore;
    a = SignalAction{};
    if (ignored) a.disposition.kind = SignalDisposition::Kind::Ignore;
    any_ignored = any_ignored || ignored;
  }
  // With nothing ignored each entry is the default, which is what a missing table means, so the
  // memory can go.
  if (!any_ignored) table_.reset();
}

}  // namespace ksignal
