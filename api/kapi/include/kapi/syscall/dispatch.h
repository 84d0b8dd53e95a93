// The system-call dispatcher: decodes the number in rax, runs the handler of the number's row
// with the arguments narrowed to the handler's parameter types, and stores the value or the
// negated errno in rax.
//
// The table is built for a handler set H: a class whose static member functions are the
// handlers (`H::sys_read(int32_t fd, uint64_t buf, uint64_t count)`). A row whose handler H
// does not declare answers ENOSYS, so a handler is bound by declaring it in H; the kernel's set
// is `KernelHandlers` (handlers.h), host tests use recording sets.
//
//   dispatch<KernelHandlers>(frame);   // frame.tf.rax: number in, result out
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kcpu/userspace.h"
#include "kerrno/kerror.h"
#include "klogger/klogger.h"
#include "lib/result.h"
#include "linux_sysno/errno.h"
#include "linux_sysno/set.h"
#include "linux_sysno/sysno.h"

namespace kapi::syscall {

using kcpu::x86_64::userspace::UserContext;
using linux_sysno::Sysno;
using Outcome = kerrno::KResult<int64_t>;

inline constexpr lib::StrView LOG_TARGET = "kapi::syscall";

// Linux numbers 0 to 452 have a table entry; 453 and up never use it.
inline constexpr uint32_t TABLE_LEN = 453;

inline constexpr int64_t kAtFdcwd = -100;
inline constexpr uint64_t kAtSymlinkNofollow = 0x100;
inline constexpr uint64_t kAtRemoveDir = 0x200;
inline constexpr uint64_t kAtEmptyPath = 0x1000;
inline constexpr uint64_t kSigChld = 17;
inline constexpr uint64_t kCloneVm = 0x100;
inline constexpr uint64_t kCloneVfork = 0x4000;
inline constexpr uint64_t kOWronly = 0x1;
inline constexpr uint64_t kOCreat = 0x40;
inline constexpr uint64_t kOTrunc = 0x200;
// What a TEE number answers while no TEE dispatcher serves it (TEE_ERROR_NOT_SUPPORTED).
inline constexpr uint32_t TEE_ERROR_NOT_SUPPORTED = 0xFFFF000A;

namespace detail {

// A word converted to a handler's parameter type: a 32-bit parameter takes the low half, a
// word-sized one the whole register; the frame and the member pass as they are.
template <class P, class A>
constexpr decltype(auto) to_param(A&& a) {
  if constexpr (std::is_reference_v<P>) {
    return std::forward<A>(a);
  } else {
    return static_cast<P>(a);
  }
}

template <class R, class... P, class... A>
Outcome invoke(R (*fn)(P...), A&&... args) {
  static_assert(sizeof...(P) == sizeof...(A), "row and handler disagree on the arguments");
  return fn(to_param<P>(std::forward<A>(args))...);
}

inline Outcome enosys() { return lib::Err(kerrno::KError(kerrno::KErrorKind::Unsupported)); }

}  // namespace detail

// How a row answers: no row (ENOSYS), a handler of H, or the dispatcher's own answer.
enum class RowKind : uint8_t { None, Handler, Own };

// Row N of the table for handler set H. The primary template is a number without a row.
template <class H, uint32_t N>
struct Row {
  static constexpr RowKind kind = RowKind::None;
  static constexpr bool bound = false;
  static Outcome run(UserContext&, Sysno) { return detail::enosys(); }
};

// A row calling a handler of H with the given arguments, written over a0..a5, `frame` and
// `member`.
#define KAPI_SYSCALL_ROW(n, handler, ...)                                                        \
  template <class H>                                                                             \
  struct Row<H, n> {                                                                             \
    static constexpr RowKind kind = RowKind::Handler;                                            \
    static constexpr bool bound = requires { H::handler; };                                      \
    static Outcome run([[maybe_unused]] UserContext& frame, [[maybe_unused]] Sysno member) {     \
      if constexpr (bound) {                                                                     \
        [[maybe_unused]] const uint64_t a0 = frame.tf.rdi, a1 = frame.tf.rsi, a2 = frame.tf.rdx, \
                                        a3 = frame.tf.r10, a4 = frame.tf.r8, a5 = frame.tf.r9;   \
        return detail::invoke(H::handler __VA_OPT__(, ) __VA_ARGS__);                            \
      } else {                                                                                   \
        return detail::enosys();                                                                 \
      }                                                                                          \
    }                                                                                            \
  };
// A row the dispatcher answers itself with the help of H's `hook`; without the hook the row
// answers ENOSYS. The body sees a0..a5, `frame` and `member`.
#define KAPI_SYSCALL_OWN_WITH(n, hook, ...)                                                      \
  template <class H>                                                                             \
  struct Row<H, n> {                                                                             \
    static constexpr RowKind kind = RowKind::Own;                                                \
    static constexpr bool bound = requires { H::hook; };                                         \
    static Outcome run([[maybe_unused]] UserContext& frame, [[maybe_unused]] Sysno member) {     \
      if constexpr (bound) {                                                                     \
        [[maybe_unused]] const uint64_t a0 = frame.tf.rdi, a1 = frame.tf.rsi, a2 = frame.tf.rdx, \
                                        a3 = frame.tf.r10, a4 = frame.tf.r8, a5 = frame.tf.r9;   \
        __VA_ARGS__                                                                              \
      } else {                                                                                   \
        return detail::enosys();                                                                 \
      }                                                                                          \
    }                                                                                            \
  };
// A row the dispatcher answers itself; the body sees a0..a5, `frame` and `member`.
#define KAPI_SYSCALL_OWN(n, ...)                                                               \
  template <class H>                                                                           \
  struct Row<H, n> {                                                                           \
    static constexpr RowKind kind = RowKind::Own;                                              \
    static constexpr bool bound = true;                                                        \
    static Outcome run([[maybe_unused]] UserContext& frame, [[maybe_unused]] Sysno member) {   \
      [[maybe_unused]] const uint64_t a0 = frame.tf.rdi, a1 = frame.tf.rsi, a2 = frame.tf.rdx, \
                                      a3 = frame.tf.r10, a4 = frame.tf.r8, a5 = frame.tf.r9;   \
      __VA_ARGS__                                                                              \
    }                                                                                          \
  };
#define KAPI_SYSCALL_ZERO(n) KAPI_SYSCALL_OWN(n, return int64_t{0};)

// clang-format off
KAPI_SYSCALL_ROW(0, sys_read, a0, a1, a2)
KAPI_SYSCALL_ROW(1, sys_write, a0, a1, a2)
KAPI_SYSCALL_ROW(2, sys_openat, kAtFdcwd, a0, a1, a2)
KAPI_SYSCALL_ROW(3, sys_close, a0)
KAPI_SYSCALL_ROW(4, sys_fstatat, kAtFdcwd, a0, a1, 0)
KAPI_SYSCALL_ROW(5, sys_fstatat, a0, 0, a1, kAtEmptyPath)
KAPI_SYSCALL_ROW(6, sys_fstatat, kAtFdcwd, a0, a1, kAtSymlinkNofollow)
KAPI_SYSCALL_ROW(7, sys_poll, a0, a1, a2)
KAPI_SYSCALL_ROW(8, sys_lseek, a0, a1, a2)
KAPI_SYSCALL_ROW(9, sys_mmap, a0, a1, a2, a3, a4, a5)
KAPI_SYSCALL_ROW(10, sys_mprotect, a0, a1, a2)
KAPI_SYSCALL_ROW(11, sys_munmap, a0, a1)
KAPI_SYSCALL_ROW(12, sys_brk, a0)
KAPI_SYSCALL_ROW(13, sys_rt_sigaction, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(14, sys_rt_sigprocmask, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(15, sys_rt_sigreturn, frame)
KAPI_SYSCALL_ROW(16, sys_ioctl, a0, a1, a2)
KAPI_SYSCALL_ROW(17, sys_pread64, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(18, sys_pwrite64, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(19, sys_readv, a0, a1, a2)
KAPI_SYSCALL_ROW(20, sys_writev, a0, a1, a2)
KAPI_SYSCALL_ROW(21, sys_faccessat2, kAtFdcwd, a0, a1, 0)
KAPI_SYSCALL_ROW(22, sys_pipe2, a0, 0)
KAPI_SYSCALL_ROW(23, sys_select, a0, a1, a2, a3, a4)
KAPI_SYSCALL_OWN_WITH(24, yield_now, H::yield_now(); return int64_t{0};)
KAPI_SYSCALL_ROW(25, sys_mremap, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(26, sys_msync, a0, a1, a2)
KAPI_SYSCALL_ROW(27, sys_mincore, a0, a1, a2)
KAPI_SYSCALL_ROW(28, sys_madvise, a0, a1, a2)
KAPI_SYSCALL_ROW(29, sys_shmget, a0, a1, a2)
KAPI_SYSCALL_ROW(30, sys_shmat, a0, a1, a2)
KAPI_SYSCALL_ROW(31, sys_shmctl, a0, a1, a2)
KAPI_SYSCALL_ROW(32, sys_dup, a0)
KAPI_SYSCALL_ROW(33, sys_dup2, a0, a1)
KAPI_SYSCALL_ROW(34, sys_pause, frame)
KAPI_SYSCALL_ROW(35, sys_nanosleep, a0, a1)
KAPI_SYSCALL_ROW(36, sys_getitimer, a0, a1)
KAPI_SYSCALL_ROW(37, sys_alarm, a0)
KAPI_SYSCALL_ROW(38, sys_setitimer, a0, a1, a2)
KAPI_SYSCALL_ROW(39, sys_getpid)
KAPI_SYSCALL_ROW(40, sys_sendfile, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(41, sys_socket, a0, a1, a2)
KAPI_SYSCALL_ROW(42, sys_connect, a0, a1, a2)
KAPI_SYSCALL_ROW(43, sys_accept4, a0, a1, a2, 0)
KAPI_SYSCALL_ROW(44, sys_sendto, a0, a1, a2, a3, a4, a5)
KAPI_SYSCALL_ROW(45, sys_recvfrom, a0, a1, a2, a3, a4, a5)
KAPI_SYSCALL_ROW(46, sys_sendmsg, a0, a1, a2)
KAPI_SYSCALL_ROW(47, sys_recvmsg, a0, a1, a2)
KAPI_SYSCALL_ROW(48, sys_shutdown, a0, a1)
KAPI_SYSCALL_ROW(49, sys_bind, a0, a1, a2)
KAPI_SYSCALL_ROW(50, sys_listen, a0, a1)
KAPI_SYSCALL_ROW(51, sys_getsockname, a0, a1, a2)
KAPI_SYSCALL_ROW(52, sys_getpeername, a0, a1, a2)
KAPI_SYSCALL_ROW(53, sys_socketpair, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(54, sys_setsockopt, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(55, sys_getsockopt, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(56, sys_clone, frame, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(57, sys_clone, frame, kSigChld, 0, 0, 0, 0)
KAPI_SYSCALL_ROW(58, sys_clone, frame, kCloneVfork | kCloneVm | kSigChld, 0, 0, 0, 0)
KAPI_SYSCALL_ROW(59, sys_execve, frame, a0, a1, a2)
// The exit status is the low byte of a0 in the second byte, as wait reports it.
KAPI_SYSCALL_OWN_WITH(60, do_exit, H::do_exit(static_cast<int32_t>((a0 & 0xff) << 8), false); return int64_t{0};)
// wait4: the rusage record (a3) is written.
KAPI_SYSCALL_ROW(61, sys_waitpid, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(62, sys_kill, a0, a1)
KAPI_SYSCALL_ROW(63, sys_uname, a0)
KAPI_SYSCALL_ROW(67, sys_shmdt, a0)
KAPI_SYSCALL_ROW(68, sys_msgget, a0, a1)
KAPI_SYSCALL_ROW(69, sys_msgsnd, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(70, sys_msgrcv, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(71, sys_msgctl, a0, a1, a2)
KAPI_SYSCALL_ROW(72, sys_fcntl, a0, a1, a2)
KAPI_SYSCALL_ROW(73, sys_flock, a0, a1)
KAPI_SYSCALL_ROW(74, sys_fsync, a0)
KAPI_SYSCALL_ROW(75, sys_fdatasync, a0)
KAPI_SYSCALL_ROW(76, sys_truncate, a0, a1)
KAPI_SYSCALL_ROW(77, sys_ftruncate, a0, a1)
KAPI_SYSCALL_ROW(79, sys_getcwd, a0, a1)
KAPI_SYSCALL_ROW(80, sys_chdir, a0)
KAPI_SYSCALL_ROW(81, sys_fchdir, a0)
KAPI_SYSCALL_ROW(82, sys_renameat2, kAtFdcwd, a0, kAtFdcwd, a1, 0)
KAPI_SYSCALL_ROW(83, sys_mkdirat, kAtFdcwd, a0, a1)
KAPI_SYSCALL_ROW(84, sys_unlinkat, kAtFdcwd, a0, kAtRemoveDir)
KAPI_SYSCALL_ROW(85, sys_openat, kAtFdcwd, a0, kOCreat | kOWronly | kOTrunc, a1)
KAPI_SYSCALL_ROW(86, sys_linkat, kAtFdcwd, a0, kAtFdcwd, a1, 0)
KAPI_SYSCALL_ROW(87, sys_unlinkat, kAtFdcwd, a0, 0)
KAPI_SYSCALL_ROW(88, sys_symlinkat, a0, kAtFdcwd, a1)
KAPI_SYSCALL_ROW(89, sys_readlinkat, kAtFdcwd, a0, a1, a2)
KAPI_SYSCALL_ROW(90, sys_fchmodat, kAtFdcwd, a0, a1, 0)
KAPI_SYSCALL_ROW(91, sys_fchmodat, a0, 0, a1, kAtEmptyPath)
KAPI_SYSCALL_ROW(92, sys_fchownat, kAtFdcwd, a0, a1, a2, 0)
KAPI_SYSCALL_ROW(93, sys_fchownat, a0, 0, a1, a2, kAtEmptyPath)
KAPI_SYSCALL_ROW(94, sys_fchownat, kAtFdcwd, a0, a1, a2, kAtSymlinkNofollow)
KAPI_SYSCALL_ROW(95, sys_umask, a0)
KAPI_SYSCALL_ROW(96, sys_gettimeofday, a0, a1)
KAPI_SYSCALL_ROW(97, sys_prlimit64, 0, a0, 0, a1)
KAPI_SYSCALL_ROW(98, sys_getrusage, a0, a1)
KAPI_SYSCALL_ROW(99, sys_sysinfo, a0)
KAPI_SYSCALL_ROW(100, sys_times, a0)
KAPI_SYSCALL_ZERO(102)
KAPI_SYSCALL_ROW(103, sys_syslog, a0, a1, a2)
KAPI_SYSCALL_ZERO(104)
KAPI_SYSCALL_ROW(105, sys_setuid, a0)
KAPI_SYSCALL_ROW(106, sys_setgid, a0)
KAPI_SYSCALL_ZERO(107)
KAPI_SYSCALL_ZERO(108)
KAPI_SYSCALL_ROW(109, sys_setpgid, a0, a1)
KAPI_SYSCALL_ROW(110, sys_getppid)
KAPI_SYSCALL_ROW(111, sys_getpgid, 0)
KAPI_SYSCALL_ROW(112, sys_setsid)
KAPI_SYSCALL_ROW(113, sys_setresid, a0, a1, 0xffffffff)
KAPI_SYSCALL_ROW(114, sys_setresid, a0, a1, 0xffffffff)
KAPI_SYSCALL_ROW(115, sys_getgroups, a0, a1)
KAPI_SYSCALL_ROW(116, sys_setgroups, a0, a1)
KAPI_SYSCALL_ROW(117, sys_setresid, a0, a1, a2)
KAPI_SYSCALL_ROW(119, sys_setresid, a0, a1, a2)
KAPI_SYSCALL_ROW(121, sys_getpgid, a0)
KAPI_SYSCALL_ROW(124, sys_getsid, a0)
KAPI_SYSCALL_ROW(125, sys_capget, a0, a1)
KAPI_SYSCALL_ROW(126, validate_cap_header, a0)
KAPI_SYSCALL_ROW(127, sys_rt_sigpending, a0, a1)
KAPI_SYSCALL_ROW(128, sys_rt_sigtimedwait, frame, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(129, sys_rt_sigqueueinfo, a0, a1, a2)
KAPI_SYSCALL_ROW(130, sys_rt_sigsuspend, frame, a0, a1)
KAPI_SYSCALL_ROW(131, sys_sigaltstack, frame, a0, a1)
KAPI_SYSCALL_ROW(132, sys_utime, a0, a1)
KAPI_SYSCALL_ROW(137, sys_statfs, a0, a1)
KAPI_SYSCALL_ROW(138, sys_fstatfs, a0, a1)
KAPI_SYSCALL_ROW(140, sys_getpriority, a0, a1)
KAPI_SYSCALL_ROW(141, sys_setpriority, a0, a1, a2)
KAPI_SYSCALL_ROW(143, sys_sched_getparam, a0, a1)
KAPI_SYSCALL_ROW(144, sys_sched_setscheduler, a0, a1, a2)
KAPI_SYSCALL_ROW(145, sys_sched_getscheduler, a0)
KAPI_SYSCALL_ROW(149, sys_mlock, a0, a1)
KAPI_SYSCALL_ROW(150, sys_munlock, a0, a1)
KAPI_SYSCALL_ROW(151, sys_mlockall, a0)
KAPI_SYSCALL_ROW(152, sys_munlockall)
KAPI_SYSCALL_ROW(157, sys_prctl, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(158, sys_arch_prctl, frame, a0, a1)
KAPI_SYSCALL_ROW(160, sys_prlimit64, 0, a0, a1, 0)
KAPI_SYSCALL_ROW(161, sys_chroot, a0)
KAPI_SYSCALL_ROW(162, sys_sync)
KAPI_SYSCALL_ROW(165, sys_mount, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(166, sys_umount2, a0, a1)
KAPI_SYSCALL_OWN_WITH(186, current_tid, return static_cast<int64_t>(H::current_tid());)
KAPI_SYSCALL_ROW(188, sys_setxattr, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(189, sys_lsetxattr, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(190, sys_fsetxattr, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(191, sys_getxattr, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(192, sys_lgetxattr, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(193, sys_fgetxattr, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(194, sys_listxattr, a0, a1, a2)
KAPI_SYSCALL_ROW(195, sys_llistxattr, a0, a1, a2)
KAPI_SYSCALL_ROW(196, sys_flistxattr, a0, a1, a2)
KAPI_SYSCALL_ROW(197, sys_removexattr, a0, a1)
KAPI_SYSCALL_ROW(198, sys_lremovexattr, a0, a1)
KAPI_SYSCALL_ROW(199, sys_fremovexattr, a0, a1)
KAPI_SYSCALL_ROW(200, sys_tkill, a0, a1)
KAPI_SYSCALL_ROW(201, sys_time, a0)
KAPI_SYSCALL_ROW(202, sys_futex, a0, a1, a2, a3, a4, a5)
KAPI_SYSCALL_ROW(203, sys_sched_setaffinity, a0, a1, a2)
KAPI_SYSCALL_ROW(204, sys_sched_getaffinity, a0, a1, a2)
// epoll_create: a size that is not positive is refused, as Linux does; the size is otherwise
// only a hint.
KAPI_SYSCALL_OWN_WITH(213, sys_epoll_create1,
  if (static_cast<int32_t>(a0) <= 0) return lib::Err(kerrno::KError(kerrno::KErrorKind::InvalidInput));
  return detail::invoke(H::sys_epoll_create1, 0);)
KAPI_SYSCALL_ROW(217, sys_getdents64, a0, a1, a2)
KAPI_SYSCALL_ROW(218, sys_set_tid_address, a0)
KAPI_SYSCALL_ROW(219, sys_restart_syscall)
KAPI_SYSCALL_ROW(221, sys_fadvise64, a0, a1, a2, a3)
// timer_create, timer_settime and timer_gettime (222-224) have no row: ENOSYS, as Linux
// without POSIX timers, so a program falls back (coreutils' timeout to alarm) instead of
// waiting for a timer that was never made.
KAPI_SYSCALL_ROW(227, sys_clock_settime, a0, a1)
KAPI_SYSCALL_ROW(228, sys_clock_gettime, a0, a1)
KAPI_SYSCALL_ROW(229, sys_clock_getres, a0, a1)
KAPI_SYSCALL_ROW(230, sys_clock_nanosleep, a0, a1, a2, a3)
KAPI_SYSCALL_OWN_WITH(231, do_exit, H::do_exit(static_cast<int32_t>((a0 & 0xff) << 8), true); return int64_t{0};)
KAPI_SYSCALL_ROW(232, sys_epoll_pwait, a0, a1, a2, a3, 0, 0)
KAPI_SYSCALL_ROW(233, sys_epoll_ctl, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(234, sys_tgkill, a0, a1, a2)
KAPI_SYSCALL_ROW(235, sys_utimes, a0, a1)
KAPI_SYSCALL_ROW(239, sys_get_mempolicy, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(257, sys_openat, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(258, sys_mkdirat, a0, a1, a2)
KAPI_SYSCALL_ROW(260, sys_fchownat, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(261, sys_futimesat, a0, a1, a2)
KAPI_SYSCALL_ROW(262, sys_fstatat, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(263, sys_unlinkat, a0, a1, a2)
KAPI_SYSCALL_ROW(264, sys_renameat2, a0, a1, a2, a3, 0)
KAPI_SYSCALL_ROW(265, sys_linkat, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(266, sys_symlinkat, a0, a1, a2)
KAPI_SYSCALL_ROW(267, sys_readlinkat, a0, a1, a2, a3)
// fchmodat has three arguments: r10 is whatever the caller left there.
KAPI_SYSCALL_ROW(268, sys_fchmodat, a0, a1, a2, 0)
KAPI_SYSCALL_ROW(269, sys_faccessat2, a0, a1, a2, 0)
KAPI_SYSCALL_ROW(270, sys_pselect6, a0, a1, a2, a3, a4, a5)
KAPI_SYSCALL_ROW(271, sys_ppoll, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(273, sys_set_robust_list, a0, a1)
KAPI_SYSCALL_ROW(274, sys_get_robust_list, a0, a1, a2)
KAPI_SYSCALL_ROW(275, sys_splice, a0, a1, a2, a3, a4, a5)
KAPI_SYSCALL_ROW(280, sys_utimensat, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(281, sys_epoll_pwait, a0, a1, a2, a3, a4, a5)
KAPI_SYSCALL_ROW(283, sys_dummy_fd, member)
KAPI_SYSCALL_ROW(285, sys_fallocate, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(288, sys_accept4, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(289, sys_signalfd4, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(290, sys_eventfd2, a0, a1)
KAPI_SYSCALL_ROW(291, sys_epoll_create1, a0)
KAPI_SYSCALL_ROW(292, sys_dup3, a0, a1, a2)
KAPI_SYSCALL_ROW(293, sys_pipe2, a0, a1)
KAPI_SYSCALL_ROW(294, sys_dummy_fd, member)
KAPI_SYSCALL_ROW(295, sys_preadv, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(296, sys_pwritev, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(297, sys_rt_tgsigqueueinfo, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(298, sys_dummy_fd, member)
KAPI_SYSCALL_ROW(300, sys_dummy_fd, member)
KAPI_SYSCALL_ROW(302, sys_prlimit64, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(306, sys_syncfs, a0)
KAPI_SYSCALL_ROW(316, sys_renameat2, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(317, sys_seccomp, a0, a1, a2)
KAPI_SYSCALL_ROW(318, sys_getrandom, a0, a1, a2)
KAPI_SYSCALL_ROW(319, sys_memfd_create, a0, a1)
KAPI_SYSCALL_ROW(321, sys_dummy_fd, member)
KAPI_SYSCALL_ROW(323, sys_dummy_fd, member)
KAPI_SYSCALL_ROW(324, sys_membarrier, a0, a1)
KAPI_SYSCALL_ROW(325, sys_mlock2, a0, a1, a2)
KAPI_SYSCALL_ROW(326, sys_copy_file_range, a0, a1, a2, a3, a4, a5)
// preadv2/pwritev2: a4 is the offset's high word (unused on 64-bit); the flags are in a5.
KAPI_SYSCALL_ROW(327, sys_preadv2, a0, a1, a2, a3, a5)
KAPI_SYSCALL_ROW(328, sys_pwritev2, a0, a1, a2, a3, a5)
KAPI_SYSCALL_ROW(332, sys_statx, a0, a1, a2, a3, a4)
KAPI_SYSCALL_ROW(424, sys_pidfd_send_signal, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(425, sys_dummy_fd, member)
KAPI_SYSCALL_ROW(428, sys_dummy_fd, member)
KAPI_SYSCALL_ROW(430, sys_dummy_fd, member)
KAPI_SYSCALL_ROW(433, sys_dummy_fd, member)
KAPI_SYSCALL_ROW(434, sys_pidfd_open, a0, a1)
KAPI_SYSCALL_ROW(436, sys_close_range, a0, a1, a2)
KAPI_SYSCALL_ROW(438, sys_pidfd_getfd, a0, a1, a2)
KAPI_SYSCALL_ROW(439, sys_faccessat2, a0, a1, a2, a3)
KAPI_SYSCALL_ROW(441, sys_epoll_pwait2, a0, a1, a2, a3, a4, a5)
KAPI_SYSCALL_ROW(447, sys_dummy_fd, member)
KAPI_SYSCALL_ROW(452, sys_fchmodat, a0, a1, a2, a3)
// clang-format on

#undef KAPI_SYSCALL_ROW
#undef KAPI_SYSCALL_OWN
#undef KAPI_SYSCALL_OWN_WITH
#undef KAPI_SYSCALL_ZERO

using Thunk = Outcome (*)(UserContext&, Sysno);

template <class H, size_t... N>
constexpr auto make_table(std::index_sequence<N...>) {
  struct Table {
    Thunk rows[sizeof...(N)];
  };
  return Table{{&Row<H, N>::run...}};
}

// One entry per Linux number 0 to 452: every row exists; one without a handler answers ENOSYS.
template <class H>
inline constexpr auto TABLE = make_table<H>(std::make_index_sequence<TABLE_LEN>());

// The rows of a kind, and the rows H binds (its handlers' rows and the dispatcher's own).
template <class H, size_t... N>
constexpr linux_sysno::SysnoSet rows_where(std::index_sequence<N...>, bool want_bound,
                                           RowKind kind) {
  constexpr bool bound[] = {Row<H, N>::bound...};
  constexpr RowKind kinds[] = {Row<H, N>::kind...};
  linux_sysno::SysnoSet s;
  for (uint32_t n = 0; n < sizeof...(N); ++n) {
    lib::Option<Sysno> member = Sysno::new_(n);
    if (member && (want_bound ? bound[n] : kinds[n] == kind)) s.insert(*member);
  }
  return s;
}
template <class H>
constexpr linux_sysno::SysnoSet bound_rows() {
  return rows_where<H>(std::make_index_sequence<TABLE_LEN>(), true, RowKind::None);
}
template <class H>
constexpr linux_sysno::SysnoSet rows_of_kind(RowKind kind) {
  return rows_where<H>(std::make_index_sequence<TABLE_LEN>(), false, kind);
}

// The outcome stored in rax: a value as it is, an error as its negated Linux errno.
inline uint64_t outcome_to_rax(const Outcome& r) {
  if (r.is_ok()) return static_cast<uint64_t>(r.unwrap());
  return static_cast<uint64_t>(
      -static_cast<int64_t>(linux_sysno::Errno::from(r.unwrap_err()).value()));
}

// Dispatches the call in frame.tf.rax through H's table; TEE numbers go to
// H::handle_tee_syscall.
template <class H>
void dispatch(UserContext& frame) {
  const uint64_t number = frame.tf.rax;
  lib::Option<Sysno> decoded = Sysno::new_(number);
  if (!decoded) {
    KLOG_WARN_RATELIMITED(LOG_TARGET, "Invalid syscall number: {}", number);
    frame.tf.rax = static_cast<uint64_t>(-int64_t{38});
    return;
  }
  const Sysno member = *decoded;
  KLOG_TRACE(LOG_TARGET, "Syscall {:?}", member);
  Outcome outcome = int64_t{0};
  if (number < TABLE_LEN) {
    outcome = TABLE<H>.rows[number](frame, member);
  } else if (!member.is_tee()) {
    outcome = detail::enosys();
  } else {
    // TEE status codes arrive zero-extended, never as negative errnos.
    lib::Result<void, uint32_t> tee = H::handle_tee_syscall(member, frame);
    outcome = tee.is_ok() ? int64_t{0} : static_cast<int64_t>(uint64_t{tee.unwrap_err()});
  }
  KLOG_DEBUG(LOG_TARGET, "Syscall {:?} return {:?}", member, outcome);
  // An interrupted call leaves H's restart code, so the signal delivery that follows can
  // restart it (SA_RESTART) or turn it into EINTR. A raw EINTR is a final answer: a call
  // that must never restart (a socket wait under SO_RCVTIMEO/SO_SNDTIMEO) returns it.
  if constexpr (requires { H::interrupted_result(number); }) {
    if (outcome.is_err() && outcome.error() == kerrno::KError(kerrno::KErrorKind::Interrupted)) {
      frame.tf.rax = static_cast<uint64_t>(H::interrupted_result(number));
      return;
    }
  }
  frame.tf.rax = outcome_to_rax(outcome);
}

// A handler's argument line at debug level, formatted only when debug passes:
//   KAPI_SYSCALL_ARGS("sys_munmap", "addr: {:#x}, length: {}", addr, length);
// logs "sys_munmap <= addr: 0x1000, length: 4096".
#define KAPI_SYSCALL_ARGS(handler, fmt, ...) \
  KLOG_DEBUG(::kapi::syscall::LOG_TARGET, handler " <= " fmt __VA_OPT__(, ) __VA_ARGS__)

}  // namespace kapi::syscall
