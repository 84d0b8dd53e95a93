// The dispatcher on a fake frame with recording handlers: every row's handler and argument
// mapping, the narrowing to 32-bit parameters, the dispatcher's own answers, the ENOSYS rows
// and the TEE stand-in, and its log lines.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kapi/syscall/dispatch.h"
#include "kapi/syscall/handlers.h"

// Drives the dispatcher without a kernel: a user frame is filled with a call number and argument
// words, dispatched on a handler set that only records, and then read back. Handlers turn their
// arguments into text in REC, while the yield, exit and TEE hooks append to Recording::hooks. The
// tests compare that text, the frame's rax and the log with what a row should give, and also check
// the row sets themselves by count and by name. REC, the hooks, the log string and klogger's level
// are shared by the whole program. run resets the first two before a dispatch, but a test that
// reads the log has to clear it and set the level itself.
extern std::string SYSCALL_TEST_LOG;

namespace kapi::syscall {
namespace {

using kerrno::KError;
using kerrno::KErrorKind;
using linux_sysno::SysnoSet;

// The prefix is written by hand so that zero prints as 0x0; the stream's own showbase would print
// a bare 0. Recorded and expected calls both go through here, so their texts can be compared as
// strings.
std::string hex(uint64_t v) {
  std::ostringstream s;
  s << std::hex << "0x" << v;
  return s.str();
}

// What the recording handlers saw, and what they answer.
struct Record {
  // Holds the last call alone; an earlier call in the same dispatch is overwritten and shows up
  // only in the count below.
  std::string call;  // "sys_read(0x..., 0x..., 0x...)"
  int calls = 0;
  // Handed back by record on each call and not used up, so one setting serves several dispatches
  // until REC is reset.
  Outcome answer = int64_t{0};
  // Stays null unless a handler takes the frame. It is meant for comparing addresses, since the
  // frame it points to is usually a local of the test and may be gone later.
  UserContext* frame_seen = nullptr;
};
Record REC;

// As a non-template taking a reference, this overload wins over the template below and sees the
// caller's own frame. The text is a fixed word because an address would differ from run to run;
// the address goes into REC for a separate check.
std::string arg_text(UserContext& f) {
  REC.frame_seen = &f;
  return "frame";
}
// The prefix sets a Sysno argument apart from a plain integer, so a row that passes the bare
// number instead of the member gives a different text.
std::string arg_text(Sysno s) { return "member:" + std::to_string(s.value()); }
// Widens by the sign of the parameter's type, so the text shows which type the handler declared.
// The low half 0x80000001 prints as 0xffffffff80000001 from an i32 and as 0x80000001 from a u32.
template <class T>
std::string arg_text(T v) {
  if constexpr (std::is_signed_v<T>)
    return hex(static_cast<uint64_t>(static_cast<int64_t>(v)));
  else
    return hex(static_cast<uint64_t>(v));
}

// The arguments are named here and therefore lvalues, which lets a frame bind to the overload that
// takes a reference rather than be copied.
template <class... A>
Outcome record(const char* name, A&&... args) {
  std::string s = std::string(name) + "(";
  // The comma fold below runs left to right, so this flag is true for the first argument alone and
  // later ones get a separator. With no arguments the fold does nothing and the text is just the
  // name with empty parentheses.
  bool first = true;
  ((s += (first ? "" : ", ") + arg_text(args), first = false), ...);
  REC.call = s + ")";
  // Counted apart from the text so that a test can tell one call from two, and no call from a call
  // that left the same words.
  ++REC.calls;
  return REC.answer;
}

// Parameter types follow the Linux prototypes: descriptors, flags, modes, ids and signal
// numbers are 32-bit, addresses, sizes and offsets word-sized.
using i32 = int32_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i64 = int64_t;
using Frame = UserContext&;

// clang-format off
#define SIGS(X) \
  X(sys_read, i32, u64, u64) X(sys_write, i32, u64, u64) X(sys_openat, i32, u64, i32, u32) \
  X(sys_close, i32) X(sys_fstatat, i32, u64, u64, i32) X(sys_poll, u64, u64, i32) \
  X(sys_lseek, i32, i64, i32) X(sys_mmap, u64, u64, i32, i32, i32, i64) \
  X(sys_mprotect, u64, u64, i32) X(sys_munmap, u64, u64) X(sys_brk, u64) \
  X(sys_rt_sigaction, i32, u64, u64, u64) X(sys_rt_sigprocmask, i32, u64, u64, u64) \
  X(sys_rt_sigreturn, Frame) X(sys_ioctl, i32, u32, u64) X(sys_pread64, i32, u64, u64, i64) \
  X(sys_pwrite64, i32, u64, u64, i64) X(sys_readv, i32, u64, i32) X(sys_writev, i32, u64, i32) \
  X(sys_faccessat2, i32, u64, i32, i32) X(sys_pipe2, u64, i32) \
  X(sys_select, i32, u64, u64, u64, u64) X(sys_mremap, u64, u64, u64, i32, u64) \
  X(sys_msync, u64, u64, i32) X(sys_mincore, u64, u64, u64) X(sys_madvise, u64, u64, i32) \
  X(sys_mlock, u64, u64) X(sys_mlock2, u64, u64, u32) X(sys_munlock, u64, u64) \
  X(sys_mlockall, u32) X(sys_munlockall) X(sys_membarrier, u32, u32) \
  X(sys_shmget, i32, u64, i32) X(sys_shmat, i32, u64, i32) X(sys_shmctl, i32, i32, u64) \
  X(sys_dup, i32) X(sys_dup2, i32, i32) X(sys_pause, Frame) X(sys_nanosleep, u64, u64) \
  X(sys_getitimer, i32, u64) X(sys_alarm, u32) X(sys_setitimer, i32, u64, u64) X(sys_getpid) \
  X(sys_sendfile, i32, i32, u64, u64) X(sys_socket, i32, i32, i32) \
  X(sys_connect, i32, u64, u32) X(sys_accept4, i32, u64, u64, i32) \
  X(sys_sendto, i32, u64, u64, i32, u64, u32) X(sys_recvfrom, i32, u64, u64, i32, u64, u64) \
  X(sys_sendmsg, i32, u64, i32) X(sys_recvmsg, i32, u64, i32) X(sys_shutdown, i32, i32) \
  X(sys_bind, i32, u64, u32) X(sys_listen, i32, i32) X(sys_getsockname, i32, u64, u64) \
  X(sys_getpeername, i32, u64, u64) X(sys_socketpair, i32, i32, i32, u64) \
  X(sys_setsockopt, i32, i32, i32, u64, u32) X(sys_getsockopt, i32, i32, i32, u64, u64) \
  X(sys_clone, Frame, u64, u64, u64, u64, u64) X(sys_execve, Frame, u64, u64, u64) \
  X(sys_waitpid, i32, u64, i32, u64) X(sys_kill, i32, i32) X(sys_uname, u64) X(sys_shmdt, u64) \
  X(sys_msgget, i32, i32) X(sys_msgsnd, i32, u64, u64, i32) \
  X(sys_msgrcv, i32, u64, u64, i64, i32) X(sys_msgctl, i32, i32, u64) \
  X(sys_fcntl, i32, i32, u64) X(sys_flock, i32, i32) X(sys_fsync, i32) X(sys_fdatasync, i32) \
  X(sys_truncate, u64, i64) X(sys_ftruncate, i32, i64) X(sys_getcwd, u64, u64) \
  X(sys_chdir, u64) X(sys_fchdir, i32) X(sys_renameat2, i32, u64, i32, u64, u32) \
  X(sys_mkdirat, i32, u64, u32) X(sys_unlinkat, i32, u64, i32) \
  X(sys_linkat, i32, u64, i32, u64, i32) X(sys_symlinkat, u64, i32, u64) \
  X(sys_readlinkat, i32, u64, u64, u64) X(sys_fchmodat, i32, u64, u32, i32) \
  X(sys_fchownat, i32, u64, u32, u32, i32) X(sys_umask, u32) X(sys_gettimeofday, u64, u64) \
  X(sys_getrusage, i32, u64) X(sys_sysinfo, u64) X(sys_syslog, i32, u64, i32) X(sys_times, u64) X(sys_setuid, u32) \
  X(sys_setgid, u32) X(sys_setresid, u32, u32, u32) X(sys_setgroups, i32, u64) \
  X(sys_setpgid, i32, i32) X(sys_getppid) X(sys_getpgid, i32) X(sys_setsid) \
  X(sys_getgroups, i32, u64) X(sys_getsid, i32) X(sys_capget, u64, u64) \
  X(validate_cap_header, u64) X(sys_rt_sigpending, u64, u64) \
  X(sys_rt_sigtimedwait, Frame, u64, u64, u64, u64) X(sys_rt_sigqueueinfo, i32, i32, u64) \
  X(sys_rt_sigsuspend, Frame, u64, u64) X(sys_sigaltstack, Frame, u64, u64) \
  X(sys_utime, u64, u64) X(sys_statfs, u64, u64) X(sys_fstatfs, i32, u64) \
  X(sys_getpriority, i32, i32) X(sys_setpriority, i32, i32, i32) X(sys_prctl, i32, u64, u64, u64, u64) \
  X(sys_arch_prctl, Frame, i32, u64) X(sys_chroot, u64) X(sys_sync) \
  X(sys_mount, u64, u64, u64, u64, u64) X(sys_umount2, u64, i32) X(sys_tkill, i32, i32) \
  X(sys_time, u64) X(sys_futex, u64, i32, u32, u64, u64, u32) \
  X(sys_sched_setaffinity, i32, u64, u64) X(sys_sched_getaffinity, i32, u64, u64) \
  X(sys_sched_getscheduler, i32) X(sys_sched_getparam, i32, u64) \
  X(sys_sched_setscheduler, i32, i32, u64) \
  X(sys_getdents64, i32, u64, u64) X(sys_set_tid_address, u64) X(sys_restart_syscall) \
  X(sys_fadvise64, i32, i64, i64, i32) X(sys_clock_gettime, i32, u64) \
  X(sys_clock_settime, i32, u64) \
  X(sys_clock_getres, i32, u64) X(sys_clock_nanosleep, i32, i32, u64, u64) \
  X(sys_epoll_pwait, i32, u64, i32, i32, u64, u64) X(sys_epoll_ctl, i32, i32, i32, u64) \
  X(sys_tgkill, i32, i32, i32) X(sys_utimes, u64, u64) X(sys_futimesat, i32, u64, u64) \
  X(sys_get_mempolicy, u64, u64, u64, u64, u64) X(sys_pselect6, i32, u64, u64, u64, u64, u64) \
  X(sys_ppoll, u64, u64, u64, u64, u64) X(sys_set_robust_list, u64, u64) \
  X(sys_get_robust_list, i32, u64, u64) X(sys_splice, i32, u64, i32, u64, u64, u32) \
  X(sys_utimensat, i32, u64, u64, i32) X(sys_dummy_fd, Sysno) \
  X(sys_fallocate, i32, i32, i64, i64) X(sys_signalfd4, i32, u64, u64, i32) \
  X(sys_eventfd2, u32, i32) X(sys_epoll_create1, i32) X(sys_dup3, i32, i32, i32) \
  X(sys_preadv, i32, u64, i32, i64) X(sys_pwritev, i32, u64, i32, i64) \
  X(sys_preadv2, i32, u64, i32, i64, i32) X(sys_pwritev2, i32, u64, i32, i64, i32) \
  X(sys_rt_tgsigqueueinfo, i32, i32, i32, u64) X(sys_prlimit64, i32, u32, u64, u64) \
  X(sys_syncfs, i32) X(sys_seccomp, u32, u32, u64) X(sys_getrandom, u64, u64, u32) \
  X(sys_memfd_create, u64, u32) X(sys_copy_file_range, i32, u64, i32, u64, u64, u32) \
  X(sys_statx, i32, u64, i32, u32, u64) X(sys_pidfd_send_signal, i32, i32, u64, u32) \
  X(sys_pidfd_open, i32, u32) X(sys_close_range, u32, u32, u32) \
  X(sys_pidfd_getfd, i32, i32, u32) X(sys_epoll_pwait2, i32, u64, i32, u64, u64, u64) \
  X(sys_setxattr, u64, u64, u64, u64, u32) X(sys_lsetxattr, u64, u64, u64, u64, u32) \
  X(sys_fsetxattr, i32, u64, u64, u64, u32) X(sys_getxattr, u64, u64, u64, u64) \
  X(sys_lgetxattr, u64, u64, u64, u64) X(sys_fgetxattr, i32, u64, u64, u64) \
  X(sys_listxattr, u64, u64, u64) X(sys_llistxattr, u64, u64, u64) \
  X(sys_flistxattr, i32, u64, u64) X(sys_removexattr, u64, u64) \
  X(sys_lremovexattr, u64, u64) X(sys_fremovexattr, i32, u64)
// clang-format on

// Each handler, of whatever parameter list, records its name and arguments.
template <class F>
struct Recorder;
// Splits a function type into its parameter list, so that call gets exactly those parameters.
// Narrowing therefore happens at the call, as it would for a real handler with that prototype, and
// before anything is recorded.
template <class... P>
struct Recorder<Outcome(P...)> {
  // The name is a template argument, not a runtime one, so each handler is a function of its own
  // whose address has the plain handler type.
  template <const char* Name>
  static Outcome call(P... p) {
    // Passing p by name keeps a frame parameter a reference to the dispatcher's frame, which the
    // address check in the mapping test relies on.
    return record(Name, p...);
  }
};
// C++ does not accept a string literal as a pointer template argument, so each name is given a
// named array whose address can be one.
#define REC_NAME(name, ...) constexpr char name##_name[] = #name;
SIGS(REC_NAME)
#undef REC_NAME

struct Recording {
// Members are constant function pointers, which are called with the same syntax as static
// functions. A set derived from Recording can replace one row by declaring a static function of
// the same name, which hides the pointer, as Restoring does with sys_rt_sigreturn.
#define REC_DEF(name, ...)                        \
  static constexpr Outcome (*name)(__VA_ARGS__) = \
      &Recorder<Outcome(__VA_ARGS__)>::template call<name##_name>;
  SIGS(REC_DEF)
#undef REC_DEF
  static inline std::vector<std::string> hooks;
  static void yield_now() { hooks.push_back("yield_now"); }
  // The status is printed as an unsigned 32-bit word, after the dispatcher has shifted it, with a
  // mark for a group exit. It returns to the dispatcher, so the exit tests can still look at rax.
  static void do_exit(int32_t status, bool group) {
    hooks.push_back("do_exit(" + hex(static_cast<uint32_t>(status)) + (group ? ", group)" : ")"));
  }
  // A value other than 0, so the gettid check can tell this hook's answer from the zero the user
  // and group id calls give.
  static uint64_t current_tid() { return 77; }
  // Fails by default because an error status has its top bit set, which is what shows whether the
  // dispatcher zero-extends it. A set that needs success hides this function, as TeeOk does.
  static lib::Result<void, uint32_t> handle_tee_syscall(Sysno s, UserContext&) {
    hooks.push_back("tee(" + std::to_string(s.value()) + ")");
    return lib::Err(TEE_ERROR_NOT_SUPPORTED);
  }
};

// Argument words whose halves differ: the low half has its top bit set, so a 32-bit signed
// parameter sign-extends and an unsigned one does not.
constexpr uint64_t ARG[6] = {0xA1A1A1A180000001, 0xB2B2B2B280000002, 0xC3C3C3C380000003,
                             0xD4D4D4D480000004, 0xE5E5E5E580000005, 0xF6F6F6F680000006};

UserContext frame_for(uint64_t number) {
  UserContext f{};
  // rax carries the number in and the result out, so a frame that has been dispatched no longer
  // holds its number and must be rebuilt before it is used again.
  f.tf.rax = number;
  f.tf.rdi = ARG[0];
  f.tf.rsi = ARG[1];
  f.tf.rdx = ARG[2];
  // The fourth argument travels in r10 and not in rcx, as the x86-64 syscall instruction
  // overwrites rcx with the return address.
  f.tf.r10 = ARG[3];
  f.tf.r8 = ARG[4];
  f.tf.r9 = ARG[5];
  return f;
}

// The expected call in tokens: aK the whole word K, iK its low half signed, uK unsigned, F the
// frame, M the member, anything else a signed decimal constant.
std::string expand(const std::string& spec) {
  std::string name = spec.substr(0, spec.find('('));
  std::string inner = spec.substr(spec.find('(') + 1);
  // Drops the closing parenthesis, so a spec has to end with it and have nothing after.
  inner.pop_back();
  std::string out = name + "(";
  std::istringstream in(inner);
  std::string tok;
  bool first = true;
  // An empty list yields no token at all, so sys_getpid() comes out with empty parentheses.
  while (std::getline(in, tok, ',')) {
    while (!tok.empty() && tok[0] == ' ') tok.erase(0, 1);
    std::string v;
    if (tok == "F") {
      v = "frame";
    } else if (tok[0] == 'a' || tok[0] == 'i' || tok[0] == 'u') {
      // The digit after the letter indexes ARG directly and must be 0 to 5. For word 1, a1 gives
      // 0xb2b2b2b280000002, i1 gives 0xffffffff80000002 and u1 gives 0x80000002.
      uint64_t w = ARG[tok[1] - '0'];
      if (tok[0] == 'a') v = hex(w);
      if (tok[0] == 'i')
        v = hex(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(w))));
      if (tok[0] == 'u') v = hex(static_cast<uint32_t>(w));
    } else {
      // Base 0 lets a constant be written in decimal or with 0x. A negative one is widened to 64
      // bits, so -100 becomes 0xffffffffffffff9c, the same text arg_text makes of a 32-bit signed
      // -100.
      v = hex(static_cast<uint64_t>(std::stoll(tok, nullptr, 0)));
    }
    out += (first ? "" : ", ") + v;
    first = false;
  }
  return out + ")";
}

void run(uint64_t number, UserContext& f, Outcome answer = int64_t{0}) {
  (void)number;
  // The reset has to come before the answer is set, or it would put the answer back to 0. It also
  // clears the count and the frame address, so the checks afterwards speak of this dispatch alone.
  REC = Record{};
  REC.answer = answer;
  // The list is a static of Recording that derived sets share, so entries would pile up across
  // dispatches without this.
  Recording::hooks.clear();
  dispatch<Recording>(f);
}

// rax after dispatching `number` with the given arguments.
int64_t call(uint64_t number, std::vector<uint64_t> args = {}, Outcome answer = int64_t{0}) {
  UserContext f = frame_for(number);
  // Same order as the words of ARG. An argument the test does not give keeps its ARG word, and
  // there is room for six at most.
  uint64_t* regs[] = {&f.tf.rdi, &f.tf.rsi, &f.tf.rdx, &f.tf.r10, &f.tf.r8, &f.tf.r9};
  for (size_t i = 0; i < args.size(); ++i) *regs[i] = args[i];
  run(number, f, answer);
  // Read as signed so that errors compare as plain negative numbers, such as -22.
  return static_cast<int64_t>(f.tf.rax);
}

// Built from pointer and length, so the name does not need a terminating zero.
std::string str(Sysno s) { return std::string(s.name().data(), s.name().size()); }

// The six argument words all differ, so swapped registers, a missing constant or a parameter of
// the wrong width or sign each change the recorded text.
TEST(Dispatch, RowsCallTheirHandlerWithTheMappedArguments) {
  // Each row: number and the expected call. Constants: AT_FDCWD -100, the *at flags, fork's
  // and vfork's clone flags, creat's open flags.
  const std::vector<std::pair<uint64_t, std::string>> rows = {
      {0, "sys_read(i0, a1, a2)"},
      {1, "sys_write(i0, a1, a2)"},
      {2, "sys_openat(-100, a0, i1, u2)"},
      {3, "sys_close(i0)"},
      {4, "sys_fstatat(-100, a0, a1, 0)"},
      {5, "sys_fstatat(i0, 0, a1, 0x1000)"},
      {6, "sys_fstatat(-100, a0, a1, 0x100)"},
      {9, "sys_mmap(a0, a1, i2, i3, i4, a5)"},
      {15, "sys_rt_sigreturn(F)"},
      {21, "sys_faccessat2(-100, a0, i1, 0)"},
      {22, "sys_pipe2(a0, 0)"},
      {34, "sys_pause(F)"},
      {37, "sys_alarm(u0)"},
      {39, "sys_getpid()"},
      {43, "sys_accept4(i0, a1, a2, 0)"},
      {56, "sys_clone(F, a0, a1, a2, a3, a4)"},
      {57, "sys_clone(F, 17, 0, 0, 0, 0)"},
      {58, "sys_clone(F, 0x4111, 0, 0, 0, 0)"},
      {59, "sys_execve(F, a0, a1, a2)"},
      {61, "sys_waitpid(i0, a1, i2, a3)"},
      {82, "sys_renameat2(-100, a0, -100, a1, 0)"},
      {84, "sys_unlinkat(-100, a0, 0x200)"},
      {85, "sys_openat(-100, a0, 0x241, u1)"},
      {86, "sys_linkat(-100, a0, -100, a1, 0)"},
      {87, "sys_unlinkat(-100, a0, 0)"},
      {88, "sys_symlinkat(a0, -100, a1)"},
      {89, "sys_readlinkat(-100, a0, a1, a2)"},
      {90, "sys_fchmodat(-100, a0, u1, 0)"},
      {91, "sys_fchmodat(i0, 0, u1, 0x1000)"},
      {92, "sys_fchownat(-100, a0, u1, u2, 0)"},
      {93, "sys_fchownat(i0, 0, u1, u2, 0x1000)"},
      {94, "sys_fchownat(-100, a0, u1, u2, 0x100)"},
      {111, "sys_getpgid(0)"},
      {121, "sys_getpgid(i0)"},
      {126, "validate_cap_header(a0)"},
      {128, "sys_rt_sigtimedwait(F, a0, a1, a2, a3)"},
      {130, "sys_rt_sigsuspend(F, a0, a1)"},
      {158, "sys_arch_prctl(F, i0, a1)"},
      {201, "sys_time(a0)"},
      {202, "sys_futex(a0, i1, u2, a3, a4, u5)"},
      {232, "sys_epoll_pwait(i0, a1, i2, i3, 0, 0)"},
      {264, "sys_renameat2(i0, a1, i2, a3, 0)"},
      {268, "sys_fchmodat(i0, a1, u2, 0)"},
      {269, "sys_faccessat2(i0, a1, i2, 0)"},
      {281, "sys_epoll_pwait(i0, a1, i2, i3, a4, a5)"},
      {316, "sys_renameat2(i0, a1, i2, a3, u4)"},
      {327, "sys_preadv2(i0, a1, i2, a3, i5)"},
      {328, "sys_pwritev2(i0, a1, i2, a3, i5)"},
      {439, "sys_faccessat2(i0, a1, i2, i3)"},
      {452, "sys_fchmodat(i0, a1, u2, i3)"},
  };
  for (const auto& [n, spec] : rows) {
    UserContext f = frame_for(n);
    run(n, f);
    std::string want = expand(spec);
    EXPECT_EQ(REC.call, want) << n;
    EXPECT_EQ(REC.calls, 1) << n;
    // rax held the call number before, so for rows other than 0 a zero here shows that the
    // handler's answer was stored.
    EXPECT_EQ(f.tf.rax, 0u) << n;
    // Comparing addresses shows that the handler got the dispatched frame itself. With a copy,
    // whatever it wrote to the registers would be lost.
    if (spec.find("(F") != std::string::npos) EXPECT_EQ(REC.frame_seen, &f) << n;
  }
}

// Every handler row reaches the handler named after its call, except the rows that share
// another call's handler.
TEST(Dispatch, EveryHandlerRowReachesItsNamedHandler) {
  // Numbers whose handler is not simply sys_ plus the row's name, either because an older call is
  // served by a newer one's handler or because the handler has another name, as for 126. A new row
  // of this sort needs an entry here, or the loop expects the plain name.
  const std::map<uint32_t, std::string> shared = {
      {2, "openat"},      {4, "fstatat"},       {5, "fstatat"},
      {6, "fstatat"},     {21, "faccessat2"},   {22, "pipe2"},
      {43, "accept4"},    {57, "clone"},        {58, "clone"},
      {61, "waitpid"},    {82, "renameat2"},    {83, "mkdirat"},
      {84, "unlinkat"},   {85, "openat"},       {86, "linkat"},
      {87, "unlinkat"},   {88, "symlinkat"},    {89, "readlinkat"},
      {90, "fchmodat"},   {91, "fchmodat"},     {92, "fchownat"},
      {93, "fchownat"},   {94, "fchownat"},     {97, "prlimit64"},
      {111, "getpgid"},   {113, "setresid"},    {114, "setresid"},
      {117, "setresid"},  {119, "setresid"},    {126, "validate_cap_header"},
      {160, "prlimit64"}, {232, "epoll_pwait"}, {262, "fstatat"},
      {264, "renameat2"}, {269, "faccessat2"},  {452, "fchmodat"}};
  // These rows share sys_dummy_fd, which is given the member itself, so the number in the recorded
  // text shows which row made the call.
  const std::set<uint32_t> dummy = {283, 294, 298, 300, 321, 323, 425, 428, 430, 433, 447};
  // The set comes from the dispatcher's table, so a row added there is picked up by the loop and
  // breaks the count, 225 in all, until that is updated too.
  SysnoSet handler_rows = rows_of_kind<Recording>(RowKind::Handler);
  // with restart_syscall, the xattr rows, setpriority and clock_settime, the three
  // scheduling-policy calls, futimesat, membarrier and syslog
  EXPECT_EQ(handler_rows.count(), 204u + 1u + 12u + 2u + 3u + 1u + 1u + 1u);
  for (Sysno s : handler_rows) {
    UserContext f = frame_for(s.value());
    run(s.value(), f);
    std::string name = str(s);
    std::string want;
    if (dummy.count(s.value()))
      want = "sys_dummy_fd(member:" + std::to_string(s.value()) + ")";
    else if (shared.count(s.value()))
      want = shared.at(s.value()) == "validate_cap_header" ? "validate_cap_header"
                                                           : "sys_" + shared.at(s.value());
    else
      want = "sys_" + name;
    // Compares the leading part only, as the arguments are checked in the mapping test. For a
    // dummy row the expected text includes the member and the closing parenthesis.
    EXPECT_EQ(REC.call.substr(0, want.size()), want) << s.value();
    EXPECT_EQ(REC.calls, 1) << s.value();
  }
}

// Covers the nine rows the dispatcher answers itself: the four id calls, gettid, sched_yield, the
// two exits and epoll_create.
TEST(Dispatch, OwnAnswers) {
  EXPECT_EQ(call(102), 0);   // getuid
  EXPECT_EQ(call(186), 77);  // gettid
  for (uint64_t n : {102, 104, 107, 108}) {
    EXPECT_EQ(call(n), 0) << n;
    EXPECT_EQ(REC.calls, 0) << n;
    EXPECT_TRUE(Recording::hooks.empty()) << n;
  }
  EXPECT_EQ(call(24), 0);
  // Comparing the whole list also shows that the hook ran once and that no other hook ran.
  EXPECT_EQ(Recording::hooks, std::vector<std::string>{"yield_now"});

  // exit and exit_group pass the low byte of the status, shifted into wait's place.
  const std::vector<std::tuple<uint64_t, uint64_t, std::string>> exits = {
      {60, 3, "do_exit(0x300)"},
      {60, 0x1ff, "do_exit(0xff00)"},
      {60, 256, "do_exit(0x0)"},
      {231, 3, "do_exit(0x300, group)"},
      {231, uint64_t(-1), "do_exit(0xff00, group)"}};
  // The handed-on status is the low byte times 256: 0x1ff keeps 0xff and gives 0xff00, 256 keeps
  // nothing and gives 0, and -1 gives 0xff00.
  for (const auto& [n, status, want] : exits) {
    EXPECT_EQ(call(n, {status}), 0);
    EXPECT_EQ(Recording::hooks, std::vector<std::string>{want}) << n << " " << status;
  }

  // epoll_create: a size that is not positive is EINVAL; otherwise epoll_create1(0).
  EXPECT_EQ(call(213, {0}), -22);
  // As a 32-bit signed size this is negative, though the 64-bit word is positive.
  EXPECT_EQ(call(213, {0x80000000}), -22);
  EXPECT_EQ(REC.calls, 0);
  // The high half is ignored: the low half is 1, a valid size. The 0x0 recorded next is the flags
  // argument, not the size.
  EXPECT_EQ(call(213, {0x100000001}), 0);
  EXPECT_EQ(REC.call, "sys_epoll_create1(0x0)");
}

TEST(Dispatch, HandlerOutcomesReachRax) {
  EXPECT_EQ(call(0, {}, int64_t{12345}), 12345);
  // An error kind is turned into its errno and negated, while a raw Errno, as in the next lines,
  // keeps its own number.
  EXPECT_EQ(call(0, {}, lib::Err(KError(KErrorKind::InvalidInput))), -22);
  EXPECT_EQ(call(0, {}, lib::Err(KError(linux_sysno::Errno(10)))), -10);
  EXPECT_EQ(call(0, {}, lib::Err(KError(linux_sysno::Errno(133)))), -133);
  // A value is stored as it is, even one that looks negative (an mmap address).
  EXPECT_EQ(call(9, {}, int64_t{-4096}), -4096);
}

TEST(Dispatch, InterruptedCallsLeaveTheRestartCodeOfTheHandlerSet) {
  // Recording has no interrupted_result, so the dispatcher falls back to -4, which is EINTR.
  EXPECT_EQ(call(0, {}, lib::Err(KError(KErrorKind::Interrupted))), -4);
  struct Restarting : Recording {
    // An optional member of a handler set, consulted for the Interrupted kind. The number is mixed
    // into the result to show that the right one is passed: call 7 gives -512 - 7 = -519.
    static int64_t interrupted_result(uint64_t number) { return -512 - int64_t(number); }
  };
  UserContext f = frame_for(7);
  // Set up by hand because run always dispatches on Recording. The inherited handlers still answer
  // from REC.
  REC = Record{};
  REC.answer = lib::Err(KError(KErrorKind::Interrupted));
  dispatch<Restarting>(f);
  EXPECT_EQ(static_cast<int64_t>(f.tf.rax), -519);
  REC.answer = lib::Err(KError(KErrorKind::InvalidInput));
  // Needed because rax now holds -519 from the last dispatch instead of the number 7.
  f = frame_for(7);
  dispatch<Restarting>(f);
  EXPECT_EQ(static_cast<int64_t>(f.tf.rax), -22);
  // A raw EINTR is the call's final answer, never a restart code.
  REC.answer = lib::Err(KError(linux_sysno::Errno(4)));
  f = frame_for(7);
  dispatch<Restarting>(f);
  EXPECT_EQ(static_cast<int64_t>(f.tf.rax), -4);
}

TEST(Dispatch, SigreturnKeepsTheRestoredRax) {
  // The handler restores a whole frame; its result is the restored rax.
  struct Restoring : Recording {
    // Hides the recording pointer for this one row; the others are inherited unchanged.
    static Outcome sys_rt_sigreturn(UserContext& f) {
      f.tf.rax = 0x1234;
      f.tf.rip = 0x401000;
      // The dispatcher stores a handler's value in rax, so returning the restored value puts the
      // same 0x1234 back. Returning 0 would wipe it, just as row 15 ends with rax 0 in the mapping
      // test.
      return static_cast<int64_t>(f.tf.rax);
    }
  };
  UserContext f = frame_for(15);
  dispatch<Restoring>(f);
  EXPECT_EQ(f.tf.rax, 0x1234u);
  EXPECT_EQ(f.tf.rip, 0x401000u);
}

TEST(Dispatch, NumbersWithoutARowAnswerEnosys) {
  // The Linux members without a row, and those after the table.
  std::set<uint32_t> none = {64, 65, 66, 78, 101, 118, 120, 122, 123};
  for (uint32_t n = 133; n <= 136; ++n) none.insert(n);
  for (uint32_t n : {139, 142, 146, 147, 148, 153, 154, 155, 156, 159, 163, 164, 167, 168, 169, 170,
                     171, 172, 173})
    none.insert(n);
  for (uint32_t n = 174; n <= 185; ++n) none.insert(n);
  none.insert(187);
  for (uint32_t n = 205; n <= 212; ++n) none.insert(n);
  for (uint32_t n : {214, 215, 216, 220, 222, 223, 224, 225, 226, 236, 237, 238}) none.insert(n);
  for (uint32_t n = 240; n <= 256; ++n) none.insert(n);
  for (uint32_t n :
       {259, 272, 276, 277, 278, 279, 282, 284, 286, 287, 299, 301, 303, 304, 305, 307, 308,
        309, 310, 311, 312, 313, 314, 315, 320, 322, 329, 330, 331, 333, 334, 335, 426, 427,
        429, 431, 432, 435, 437, 440, 442, 443, 444, 445, 446, 448, 449, 450, 451})
    none.insert(n);
  for (uint32_t n = 453; n <= 467; ++n) none.insert(n);

  SysnoSet want;
  // The result of new_ is dereferenced unchecked, so each number listed above has to be a Linux
  // member.
  for (uint32_t n : none) want.insert(*Sysno::new_(n));
  SysnoSet table_none = rows_of_kind<Recording>(RowKind::None);
  // The table ends before these numbers, so rows_of_kind cannot report them and they are added by
  // hand.
  for (uint32_t n = 453; n <= 467; ++n) table_none.insert(*Sysno::new_(n));
  EXPECT_EQ(table_none, want);
  for (uint32_t n : none) {
    // run leaves the log alone, so text from an earlier number would otherwise still be there to
    // match.
    SYSCALL_TEST_LOG.clear();
    EXPECT_EQ(call(n), -38) << n;
    EXPECT_EQ(REC.calls, 0) << n;
    EXPECT_EQ(SYSCALL_TEST_LOG.find("Invalid syscall number"), std::string::npos) << n;
  }
  // Rows and the dispatcher's answers cover every other Linux member.
  EXPECT_EQ(rows_of_kind<Recording>(RowKind::Handler).count() +
                rows_of_kind<Recording>(RowKind::Own).count() + want.count(),
            336u + 44u);
}

TEST(Dispatch, NonMembersWarnOnceAndAnswerEnosys) {
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Warn));
  // Picked at the edges: 336 and 423 bound the gap between the two member ranges, 468 follows the
  // last member, and 499 and 572 lie either side of the TEE numbers. 1 << 63 has a low half of
  // zero, so cutting the number to 32 bits would turn it into read.
  for (uint64_t n : {uint64_t{336}, uint64_t{423}, uint64_t{468}, uint64_t{499}, uint64_t{572},
                     uint64_t{1} << 63, uint64_t(-1)}) {
    SYSCALL_TEST_LOG.clear();
    EXPECT_EQ(call(n), -38) << n;
    EXPECT_EQ(REC.calls, 0);
    // The number is logged as unsigned decimal, so the last case reads 18446744073709551615 and
    // not -1.
    std::string want = "Invalid syscall number: " + std::to_string(n);
    size_t at = SYSCALL_TEST_LOG.find(want);
    EXPECT_NE(at, std::string::npos) << SYSCALL_TEST_LOG;
    // Searching from just past the first match finds a second warning if there is one.
    EXPECT_EQ(SYSCALL_TEST_LOG.find("Invalid syscall", at + 1), std::string::npos);
    EXPECT_NE(SYSCALL_TEST_LOG.find("kapi::syscall"), std::string::npos) << SYSCALL_TEST_LOG;
  }
  SYSCALL_TEST_LOG.clear();
  EXPECT_EQ(call(435), -38);
  EXPECT_EQ(call(453), -38);
  // Both are Linux members, one inside the table and one after it, and at this level neither
  // writes anything, unlike the numbers above.
  EXPECT_EQ(SYSCALL_TEST_LOG, "");
  // The level is global, so it is put back to keep later tests from logging.
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Off));
}

TEST(Dispatch, TraceAndDebugLines) {
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Trace));
  SYSCALL_TEST_LOG.clear();
  call(1, {}, int64_t{3});
  // The colour reset straight after the name marks the entry line; the return line has more text
  // after the name and would not match.
  EXPECT_NE(SYSCALL_TEST_LOG.find("Syscall write\x1b[m"), std::string::npos) << SYSCALL_TEST_LOG;
  EXPECT_NE(SYSCALL_TEST_LOG.find("Syscall write return Ok(3)"), std::string::npos)
      << SYSCALL_TEST_LOG;
  SYSCALL_TEST_LOG.clear();
  call(0, {}, lib::Err(KError(KErrorKind::InvalidInput)));
  // Stops at the open parenthesis, so the wording of the error is not fixed by this test.
  EXPECT_NE(SYSCALL_TEST_LOG.find("Syscall read return Err("), std::string::npos)
      << SYSCALL_TEST_LOG;
  SYSCALL_TEST_LOG.clear();
  uint64_t addr = 0x1000, len = 4096;
  KAPI_SYSCALL_ARGS("sys_munmap", "addr: {:#x}, length: {}", addr, len);
  EXPECT_NE(SYSCALL_TEST_LOG.find("sys_munmap <= addr: 0x1000, length: 4096"), std::string::npos)
      << SYSCALL_TEST_LOG;
  // At Info both the dispatcher's lines and the argument line are dropped, so the log must stay
  // empty.
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Info));
  SYSCALL_TEST_LOG.clear();
  call(1);
  KAPI_SYSCALL_ARGS("sys_munmap", "addr: {:#x}, length: {}", addr, len);
  EXPECT_EQ(SYSCALL_TEST_LOG, "");
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Off));
}

TEST(Dispatch, TeeNumbersGoToTheTeeDispatcherWithTheirStatusZeroExtended) {
  for (uint64_t n : {500, 541, 560, 571}) {
    // Zero-extended, the status is a positive 64-bit number. Sign extension would give
    // 0xffffffffffff000a, a negative value that does not compare equal.
    EXPECT_EQ(call(n), 0xFFFF000A) << n;
    EXPECT_EQ(Recording::hooks, std::vector<std::string>{"tee(" + std::to_string(n) + ")"});
  }
  struct TeeOk : Recording {
    static lib::Result<void, uint32_t> handle_tee_syscall(Sysno, UserContext&) { return lib::Ok(); }
  };
  UserContext f = frame_for(513);
  dispatch<TeeOk>(f);
  // rax started as 513, so zero shows that success is written as 0 and not left as it was.
  EXPECT_EQ(f.tf.rax, 0u);
}

// The kernel's handler set: the rows it binds today; every other handler row answers ENOSYS
// until its family binds it.
TEST(Dispatch, KernelBindsTheseRows) {
  SysnoSet bound = bound_rows<KernelHandlers>();
  std::string names;
  // Names come in ascending call number and each is followed by a space, hence the space at the
  // end of the expected text. A newly bound row has to be added at its number's place, not at the
  // end.
  for (Sysno s : bound) names += str(s) + " ";
  EXPECT_EQ(
      names,
      "read write open close stat fstat lstat poll lseek mmap mprotect munmap brk "
      "rt_sigaction rt_sigprocmask rt_sigreturn ioctl pread64 pwrite64 readv writev access "
      "pipe select sched_yield mremap msync mincore madvise shmget shmat shmctl dup dup2 "
      "pause nanosleep getitimer alarm setitimer getpid sendfile socket connect accept "
      "sendto recvfrom sendmsg recvmsg shutdown bind listen getsockname getpeername "
      "socketpair setsockopt getsockopt clone fork vfork execve exit wait4 kill uname "
      "shmdt msgget msgsnd msgrcv msgctl fcntl flock fsync fdatasync truncate ftruncate "
      "getcwd chdir fchdir rename mkdir rmdir creat link unlink symlink readlink chmod "
      "fchmod chown fchown lchown umask gettimeofday getrlimit getrusage sysinfo times getuid "
      "syslog "
      "getgid setuid setgid geteuid getegid setpgid getppid getpgrp setsid setreuid "
      "setregid getgroups setgroups setresuid setresgid getpgid getsid capget capset rt_sigpending "
      "rt_sigtimedwait rt_sigqueueinfo rt_sigsuspend sigaltstack utime statfs fstatfs "
      "getpriority setpriority sched_getparam sched_setscheduler sched_getscheduler mlock munlock "
      "mlockall "
      "munlockall prctl "
      "arch_prctl setrlimit chroot sync mount umount2 gettid setxattr lsetxattr fsetxattr getxattr "
      "lgetxattr fgetxattr listxattr llistxattr flistxattr removexattr lremovexattr "
      "fremovexattr tkill time futex sched_setaffinity "
      "sched_getaffinity epoll_create getdents64 set_tid_address restart_syscall fadvise64 "
      "clock_settime clock_gettime clock_getres clock_nanosleep "
      "exit_group epoll_wait epoll_ctl tgkill utimes get_mempolicy openat mkdirat fchownat "
      "futimesat "
      "newfstatat unlinkat renameat linkat symlinkat readlinkat fchmodat faccessat "
      "pselect6 ppoll set_robust_list get_robust_list splice utimensat epoll_pwait "
      "timerfd_create fallocate accept4 signalfd4 eventfd2 epoll_create1 dup3 pipe2 "
      "inotify_init1 preadv pwritev rt_tgsigqueueinfo perf_event_open fanotify_init "
      "prlimit64 syncfs renameat2 seccomp getrandom memfd_create bpf userfaultfd "
      "membarrier mlock2 copy_file_range preadv2 pwritev2 statx pidfd_send_signal "
      "io_uring_setup open_tree fsopen fspick pidfd_open close_range pidfd_getfd "
      "faccessat2 epoll_pwait2 memfd_secret fchmodat2 ");
  // Every other row with a handler answers ENOSYS until its family binds it.
  SysnoSet unbound = rows_of_kind<KernelHandlers>(RowKind::Handler)
                         .union_(rows_of_kind<KernelHandlers>(RowKind::Own))
                         .difference(bound);
  // Collected only for the failure message, so that a wrong count names the rows concerned.
  std::string listed;
  for (Sysno s : unbound) listed += str(s) + " ";
  // The sum comes to 0: 194 less 10, 18, 18, 23, 22, 8, 52 and 43. So each handler row and each
  // row the dispatcher answers itself must be bound in KernelHandlers, and one that loses its
  // binding fails here as well as in the list above.
  EXPECT_EQ(unbound.count(), 192u + 1u + 1u - 10u - 18u - 18u - 23u - 22u - 8u - 52u - 43u)
      << listed;
}

}  // namespace
}  // namespace kapi::syscall
