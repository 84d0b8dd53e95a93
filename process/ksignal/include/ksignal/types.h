// The value types of signals: numbers with their names and default actions, 64-bit sets,
// the 128-byte siginfo record, the alternate stack, and actions with their flags. Plain
// copyable values; the locking lives in the managers (ksignal/manager.h).
#pragma once

#include <cstdint>

#include "kerrno/kerror.h"
#include "ksignal/abi.h"
#include "lib/box.h"
#include "lib/fmt.h"
#include "lib/option.h"

namespace ksignal {

// Linux x86-64 signal numbers 1 to 64.
enum class Signo : uint8_t {
  SIGHUP = 1,
  SIGINT,
  SIGQUIT,
  SIGILL,
  SIGTRAP,
  SIGABRT,
  SIGBUS,
  SIGFPE,
  SIGKILL,
  SIGUSR1,
  SIGSEGV,
  SIGUSR2,
  SIGPIPE,
  SIGALRM,
  SIGTERM,
  SIGSTKFLT,
  SIGCHLD,
  SIGCONT,
  SIGSTOP,
  SIGTSTP,
  SIGTTIN,
  SIGTTOU,
  SIGURG,
  SIGXCPU,
  SIGXFSZ,
  SIGVTALRM,
  SIGPROF,
  SIGWINCH,
  SIGIO,
  SIGPWR,
  SIGSYS,
  SIGRTMIN,
  SIGRT1,
  SIGRT2,
  SIGRT3,
  SIGRT4,
  SIGRT5,
  SIGRT6,
  SIGRT7,
  SIGRT8,
  SIGRT9,
  SIGRT10,
  SIGRT11,
  SIGRT12,
  SIGRT13,
  SIGRT14,
  SIGRT15,
  SIGRT16,
  SIGRT17,
  SIGRT18,
  SIGRT19,
  SIGRT20,
  SIGRT21,
  SIGRT22,
  SIGRT23,
  SIGRT24,
  SIGRT25,
  SIGRT26,
  SIGRT27,
  SIGRT28,
  SIGRT29,
  SIGRT30,
  SIGRT31,
  SIGRT32,
};

enum class DefaultSignalAction : uint8_t {
  Terminate = 0,
  Ignore = 1,
  CoreDump = 2,
  Stop = 3,
  Continue = 4
};
enum class SignalOSAction : uint8_t {
  Terminate = 0,
  CoreDump = 1,
  Stop = 2,
  Continue = 3,
  Handler = 4
};

inline constexpr uint8_t SIGNAL_COUNT = 64;

// The signal for 1 to 64, otherwise none.
constexpr lib::Option<Signo> signo_from_repr(uint64_t n) {
  if (n < 1 || n > SIGNAL_COUNT) return lib::None;
  return Signo(uint8_t(n));
}
constexpr uint8_t to_num(Signo s) { return uint8_t(s); }
constexpr bool is_realtime(Signo s) { return uint8_t(s) >= 32; }
DefaultSignalAction default_action(Signo s);
// What a default action asks of its caller; none for Ignore.
lib::Option<SignalOSAction> os_action(DefaultSignalAction a);
// "SIGINT", "SIGRTMIN", "SIGRT1", ...
lib::StrView signo_name(Signo s);
lib::fmt::Result fmt_debug(const Signo& s, lib::fmt::Formatter& f);
lib::fmt::Result fmt_debug(const DefaultSignalAction& a, lib::fmt::Formatter& f);
lib::fmt::Result fmt_debug(const SignalOSAction& a, lib::fmt::Formatter& f);

// Iteration over all numbers, ascending: `for (Signo s : all_signals())`.
struct AllSignals {
  struct It {
    uint8_t n;
    Signo operator*() const { return Signo(n); }
    It& operator++() {
      ++n;
      return *this;
    }
    bool operator!=(const It& o) const { return n != o.n; }
  };
  It begin() const { return {1}; }
  It end() const { return {SIGNAL_COUNT + 1}; }
};
constexpr AllSignals all_signals() { return {}; }

// Bit n-1 stands for signal n; the same 8 bytes as Linux's kernel signal set.
class SignalSet {
 public:
  constexpr SignalSet() = default;
  constexpr explicit SignalSet(uint64_t bits) : bits_(bits) {}
  static constexpr SignalSet of(Signo s) { return SignalSet(bit(s)); }
  constexpr uint64_t bits() const { return bits_; }

  constexpr bool add(Signo s) {
    bool had = has(s);
    bits_ |= bit(s);
    return !had;
  }
  constexpr bool remove(Signo s) {
    bool had = has(s);
    bits_ &= ~bit(s);
    return had;
  }
  constexpr bool has(Signo s) const { return (bits_ & bit(s)) != 0; }
  constexpr bool is_empty() const { return bits_ == 0; }
  constexpr SignalSet operator~() const { return SignalSet(~bits_); }
  constexpr SignalSet operator|(SignalSet o) const { return SignalSet(bits_ | o.bits_); }
  constexpr SignalSet operator&(SignalSet o) const { return SignalSet(bits_ & o.bits_); }
  constexpr SignalSet& operator|=(SignalSet o) {
    bits_ |= o.bits_;
    return *this;
  }
  constexpr bool operator==(const SignalSet&) const = default;

  // Takes the lowest signal in both this set and `mask` out of this set.
  lib::Option<Signo> dequeue(SignalSet mask) {
    uint64_t both = bits_ & mask.bits_;
    if (both == 0) return lib::None;
    unsigned i = unsigned(__builtin_ctzll(both));
    bits_ &= ~(uint64_t(1) << i);
    return Signo(uint8_t(i + 1));
  }

  friend lib::fmt::Result fmt_debug(const SignalSet& s, lib::fmt::Formatter& f);

 private:
  static constexpr uint64_t bit(Signo s) { return uint64_t(1) << (uint8_t(s) - 1); }
  uint64_t bits_ = 0;
};

// The 128-byte Linux siginfo record as raw bytes. Every record holds a valid signal number:
// records from user memory are built through the checked `from_user`.
class SignalInfo {
 public:
  static SignalInfo new_kernel(Signo s);
  static SignalInfo new_user(Signo s, int32_t code, uint32_t pid);
  // A fault signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP) with its code and address:
  // the faulting data address for memory faults, the instruction's for the others.
  static SignalInfo new_fault(Signo s, int32_t code, uint64_t addr);
  // SIGCHLD (or another exit signal) about child `pid`: CLD_* code, the exit status or
  // signal number, and the child's CPU times in clock ticks.
  static SignalInfo new_child(Signo s, int32_t code, uint32_t pid, int32_t status, int64_t utime,
                              int64_t stime);
  // A record given by a user program: InvalidInput unless si_signo's low byte is 1 to 64.
  static kerrno::KResult<SignalInfo> from_user(const uint8_t (&raw)[abi::SIGINFO_SIZE]);

  Signo signo() const { return Signo(uint8_t(get_i32(abi::SI_SIGNO) & 0xff)); }
  int32_t code() const { return get_i32(abi::SI_CODE); }
  int32_t si_errno() const { return get_i32(abi::SI_ERRNO); }
  uint32_t pid() const { return uint32_t(get_i32(abi::SI_PID)); }
  uint32_t uid() const { return uint32_t(get_i32(abi::SI_UID)); }
  void set_signo(Signo s) { set_i32(abi::SI_SIGNO, int32_t(uint8_t(s))); }
  void set_code(int32_t c) { set_i32(abi::SI_CODE, c); }
  // SIGCHLD's si_status (offset 24).
  void set_child_status(int32_t v) { set_i32(abi::SI_STATUS, v); }
  int32_t child_status() const { return get_i32(abi::SI_STATUS); }
  // What Linux calls the record's layout: which union member its fields belong to.
  enum class Layout : uint8_t { Kill, Fault, Child, Rt, Timer };
  Layout layout() const;
  uint64_t addr() const { return get_u64(abi::SI_ADDR); }
  uint64_t value() const { return get_u64(abi::SI_VALUE); }
  int64_t child_utime() const { return int64_t(get_u64(abi::SI_UTIME)); }
  int64_t child_stime() const { return int64_t(get_u64(abi::SI_STIME)); }
  const uint8_t* bytes() const { return raw_; }

  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

 private:
  SignalInfo() { __builtin_memset(raw_, 0, sizeof(raw_)); }
  int32_t get_i32(size_t off) const {
    int32_t v;
    __builtin_memcpy(&v, raw_ + off, 4);
    return v;
  }
  void set_i32(size_t off, int32_t v) { __builtin_memcpy(raw_ + off, &v, 4); }
  uint64_t get_u64(size_t off) const {
    uint64_t v;
    __builtin_memcpy(&v, raw_ + off, 8);
    return v;
  }
  void set_u64(size_t off, uint64_t v) { __builtin_memcpy(raw_ + off, &v, 8); }
  alignas(8) uint8_t raw_[abi::SIGINFO_SIZE];
};
static_assert(sizeof(SignalInfo) == abi::SIGINFO_SIZE);

// Linux stack_t.
struct SignalStack {
  uint64_t sp = 0;
  uint32_t flags = abi::SS_DISABLE;
  uint32_t pad = 0;  // explicit, so a record copied out to a program carries zeros there
  uint64_t size = 0;
  bool disabled() const { return flags == abi::SS_DISABLE; }
  bool operator==(const SignalStack&) const = default;
};
static_assert(sizeof(SignalStack) == abi::STACK_SIZE);
static_assert(offsetof(SignalStack, sp) == abi::SS_SP);
static_assert(offsetof(SignalStack, flags) == abi::SS_FLAGS);
static_assert(offsetof(SignalStack, size) == abi::SS_SIZE);

struct SignalDisposition {
  enum class Kind : uint8_t { Default, Ignore, Handler };
  Kind kind = Kind::Default;
  uint64_t handler = 0;  // Handler only
  bool operator==(const SignalDisposition&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

class SignalActionFlags {
 public:
  static constexpr uint64_t NOCLDSTOP = 0x1;
  static constexpr uint64_t NOCLDWAIT = 0x2;
  static constexpr uint64_t SIGINFO = 0x4;
  static constexpr uint64_t RESTORER = 0x04000000;
  static constexpr uint64_t ONSTACK = 0x08000000;
  static constexpr uint64_t RESTART = 0x10000000;
  static constexpr uint64_t NODEFER = 0x40000000;
  static constexpr uint64_t RESETHAND = 0x80000000;
  static constexpr uint64_t ALL = 0xDC000007;

  constexpr SignalActionFlags() = default;
  // Bits outside the eight flags are dropped.
  static constexpr SignalActionFlags from_user(uint64_t v) { return SignalActionFlags(v & ALL); }
  constexpr uint64_t bits() const { return bits_; }
  constexpr bool contains(uint64_t f) const { return (bits_ & f) == f; }
  constexpr bool operator==(const SignalActionFlags&) const = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

 private:
  constexpr explicit SignalActionFlags(uint64_t v) : bits_(v) {}
  uint64_t bits_ = 0;
};

// The Linux kernel_sigaction record (rt_sigaction's argument).
struct KernelSigaction {
  uint64_t handler;
  uint64_t flags;
  uint64_t restorer;
  uint64_t mask;
};

struct SignalAction {
  SignalDisposition disposition;
  SignalActionFlags flags;
  SignalSet mask;
  lib::Option<uint64_t> restorer;

  static SignalAction from(const KernelSigaction& k);
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// One action per signal, indexed by signal number. The table is allocated when the first
// action other than the default is set, so a process that never set one (and its forks)
// holds none.
class SignalActions {
 public:
  SignalActions() = default;
  SignalActions(SignalActions&&) = default;
  SignalActions& operator=(SignalActions&&) = default;
  // A copy (fork); NoMemory when the table cannot be allocated.
  kerrno::KResult<SignalActions> try_clone() const;

  const SignalAction& operator[](Signo s) const;
  // Whether every action is still the default (no table was needed): a reader of all 64
  // can stop here.
  bool all_default() const { return !table_; }
  // NoMemory when the table is needed and cannot be allocated (the action stays).
  kerrno::KResult<void> set(Signo s, const SignalAction& a);
  // Back to the default action, flags and mask (never allocates).
  void reset(Signo s);
  // SA_RESETHAND's reset at delivery: the disposition alone goes back to the default; the
  // flags, mask and restorer stay, as sigaction(2) then reads them on Linux.
  void reset_handler(Signo s);
  // execve's change: handlers go back to the default, ignored signals stay ignored (POSIX),
  // flags and masks are cleared.
  void reset_handlers();

 private:
  struct Table {
    SignalAction a[SIGNAL_COUNT];
  };
  lib::Box<Table> table_;  // none while every action is the default
};

}  // namespace ksignal
