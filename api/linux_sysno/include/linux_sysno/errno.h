// Linux error numbers: the values a failed system call hands back (negated) to user programs,
// with their symbolic names and descriptions.
//
//   Errno e = Errno::ENOENT;          // holds 2
//   e.name()                          // "ENOENT"
//   e.description()                   // "No such file or directory"
//
// Host code that spells the constants must include "linux_sysno/errno_macros_undef.h" after
// its other includes: the C library defines the same names as macros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/str.h"

// Keeps the host C library's E* macros out of this header (restored at its end).
#include "linux_sysno/errno_macros_save.h"

// Every error number with a name: number, name, description. 1 to 133 are the numbers of the
// user-visible Linux error set (41 and 58 unused); 512 to 531 are kernel-internal (restart
// requests and NFS codes, 520 unused) and never reach user programs.
// clang-format off
#define LINUX_SYSNO_ERRNO_TABLE(X) \
  X(1, EPERM, "Operation not permitted") \
  X(2, ENOENT, "No such file or directory") \
  X(3, ESRCH, "No such process") \
  X(4, EINTR, "Interrupted system call") \
  X(5, EIO, "I/O error") \
  X(6, ENXIO, "No such device or address") \
  X(7, E2BIG, "Argument list too long") \
  X(8, ENOEXEC, "Exec format error") \
  X(9, EBADF, "Bad file number") \
  X(10, ECHILD, "No child processes") \
  X(11, EAGAIN, "Try again") \
  X(12, ENOMEM, "Out of memory") \
  X(13, EACCES, "Permission denied") \
  X(14, EFAULT, "Bad address") \
  X(15, ENOTBLK, "Block device required") \
  X(16, EBUSY, "Device or resource busy") \
  X(17, EEXIST, "File exists") \
  X(18, EXDEV, "Cross-device link") \
  X(19, ENODEV, "No such device") \
  X(20, ENOTDIR, "Not a directory") \
  X(21, EISDIR, "Is a directory") \
  X(22, EINVAL, "Invalid argument") \
  X(23, ENFILE, "File table overflow") \
  X(24, EMFILE, "Too many open files") \
  X(25, ENOTTY, "Not a typewriter") \
  X(26, ETXTBSY, "Text file busy") \
  X(27, EFBIG, "File too large") \
  X(28, ENOSPC, "No space left on device") \
  X(29, ESPIPE, "Illegal seek") \
  X(30, EROFS, "Read-only file system") \
  X(31, EMLINK, "Too many links") \
  X(32, EPIPE, "Broken pipe") \
  X(33, EDOM, "Math argument out of domain of func") \
  X(34, ERANGE, "Math result not representable") \
  X(35, EDEADLK, "Resource deadlock would occur") \
  X(36, ENAMETOOLONG, "File name too long") \
  X(37, ENOLCK, "No record locks available") \
  X(38, ENOSYS, "Invalid system call number") \
  X(39, ENOTEMPTY, "Directory not empty") \
  X(40, ELOOP, "Too many symbolic links encountered") \
  X(42, ENOMSG, "No message of desired type") \
  X(43, EIDRM, "Identifier removed") \
  X(44, ECHRNG, "Channel number out of range") \
  X(45, EL2NSYNC, "Level 2 not synchronized") \
  X(46, EL3HLT, "Level 3 halted") \
  X(47, EL3RST, "Level 3 reset") \
  X(48, ELNRNG, "Link number out of range") \
  X(49, EUNATCH, "Protocol driver not attached") \
  X(50, ENOCSI, "No CSI structure available") \
  X(51, EL2HLT, "Level 2 halted") \
  X(52, EBADE, "Invalid exchange") \
  X(53, EBADR, "Invalid request descriptor") \
  X(54, EXFULL, "Exchange full") \
  X(55, ENOANO, "No anode") \
  X(56, EBADRQC, "Invalid request code") \
  X(57, EBADSLT, "Invalid slot") \
  X(59, EBFONT, "Bad font file format") \
  X(60, ENOSTR, "Device not a stream") \
  X(61, ENODATA, "No data available") \
  X(62, ETIME, "Timer expired") \
  X(63, ENOSR, "Out of streams resources") \
  X(64, ENONET, "Machine is not on the network") \
  X(65, ENOPKG, "Package not installed") \
  X(66, EREMOTE, "Object is remote") \
  X(67, ENOLINK, "Link has been severed") \
  X(68, EADV, "Advertise error") \
  X(69, ESRMNT, "Srmount error") \
  X(70, ECOMM, "Communication error on send") \
  X(71, EPROTO, "Protocol error") \
  X(72, EMULTIHOP, "Multihop attempted") \
  X(73, EDOTDOT, "RFS specific error") \
  X(74, EBADMSG, "Not a data message") \
  X(75, EOVERFLOW, "Value too large for defined data type") \
  X(76, ENOTUNIQ, "Name not unique on network") \
  X(77, EBADFD, "File descriptor in bad state") \
  X(78, EREMCHG, "Remote address changed") \
  X(79, ELIBACC, "Can not access a needed shared library") \
  X(80, ELIBBAD, "Accessing a corrupted shared library") \
  X(81, ELIBSCN, ".lib section in a.out corrupted") \
  X(82, ELIBMAX, "Attempting to link in too many shared libraries") \
  X(83, ELIBEXEC, "Cannot exec a shared library directly") \
  X(84, EILSEQ, "Illegal byte sequence") \
  X(85, ERESTART, "Interrupted system call should be restarted") \
  X(86, ESTRPIPE, "Streams pipe error") \
  X(87, EUSERS, "Too many users") \
  X(88, ENOTSOCK, "Socket operation on non-socket") \
  X(89, EDESTADDRREQ, "Destination address required") \
  X(90, EMSGSIZE, "Message too long") \
  X(91, EPROTOTYPE, "Protocol wrong type for socket") \
  X(92, ENOPROTOOPT, "Protocol not available") \
  X(93, EPROTONOSUPPORT, "Protocol not supported") \
  X(94, ESOCKTNOSUPPORT, "Socket type not supported") \
  X(95, EOPNOTSUPP, "Operation not supported on transport endpoint") \
  X(96, EPFNOSUPPORT, "Protocol family not supported") \
  X(97, EAFNOSUPPORT, "Address family not supported by protocol") \
  X(98, EADDRINUSE, "Address already in use") \
  X(99, EADDRNOTAVAIL, "Cannot assign requested address") \
  X(100, ENETDOWN, "Network is down") \
  X(101, ENETUNREACH, "Network is unreachable") \
  X(102, ENETRESET, "Network dropped connection because of reset") \
  X(103, ECONNABORTED, "Software caused connection abort") \
  X(104, ECONNRESET, "Connection reset by peer") \
  X(105, ENOBUFS, "No buffer space available") \
  X(106, EISCONN, "Transport endpoint is already connected") \
  X(107, ENOTCONN, "Transport endpoint is not connected") \
  X(108, ESHUTDOWN, "Cannot send after transport endpoint shutdown") \
  X(109, ETOOMANYREFS, "Too many references: cannot splice") \
  X(110, ETIMEDOUT, "Connection timed out") \
  X(111, ECONNREFUSED, "Connection refused") \
  X(112, EHOSTDOWN, "Host is down") \
  X(113, EHOSTUNREACH, "No route to host") \
  X(114, EALREADY, "Operation already in progress") \
  X(115, EINPROGRESS, "Operation now in progress") \
  X(116, ESTALE, "Stale file handle") \
  X(117, EUCLEAN, "Structure needs cleaning") \
  X(118, ENOTNAM, "Not a XENIX named type file") \
  X(119, ENAVAIL, "No XENIX semaphores available") \
  X(120, EISNAM, "Is a named type file") \
  X(121, EREMOTEIO, "Remote I/O error") \
  X(122, EDQUOT, "Quota exceeded") \
  X(123, ENOMEDIUM, "No medium found") \
  X(124, EMEDIUMTYPE, "Wrong medium type") \
  X(125, ECANCELED, "Operation Canceled") \
  X(126, ENOKEY, "Required key not available") \
  X(127, EKEYEXPIRED, "Key has expired") \
  X(128, EKEYREVOKED, "Key has been revoked") \
  X(129, EKEYREJECTED, "Key was rejected by service") \
  X(130, EOWNERDEAD, "Owner died") \
  X(131, ENOTRECOVERABLE, "State not recoverable") \
  X(132, ERFKILL, "Operation not possible due to RF-kill") \
  X(133, EHWPOISON, "Memory page has hardware error") \
  X(512, ERESTARTSYS, "Restart the system call") \
  X(513, ERESTARTNOINTR, "Restart the system call, even after a signal handler") \
  X(514, ERESTARTNOHAND, "restart if no handler..") \
  X(515, ENOIOCTLCMD, "No ioctl command") \
  X(516, ERESTART_RESTARTBLOCK, "restart by calling sys_restart_syscall") \
  X(517, EPROBE_DEFER, "Driver requests probe retry") \
  X(518, EOPENSTALE, "open found a stale dentry") \
  X(519, ENOPARAM, "Parameter not supported") \
  X(521, EBADHANDLE, "Illegal NFS file handle") \
  X(522, ENOTSYNC, "Update synchronization mismatch") \
  X(523, EBADCOOKIE, "Cookie is stale") \
  X(524, ENOTSUPP, "Operation is not supported") \
  X(525, ETOOSMALL, "Buffer or request is too small") \
  X(526, ESERVERFAULT, "An untranslatable error occurred") \
  X(527, EBADTYPE, "Type not supported by server") \
  X(528, EJUKEBOX, "Request initiated, but will not complete before timeout") \
  X(529, EIOCBQUEUED, "iocb queued, will get completion event") \
  X(530, ERECALLCONFLICT, "conflict with recalled state") \
  X(531, ENOGRACE, "NFS file lock reclaim refused")
// clang-format on

namespace linux_sysno {

// The two texts of a table row.
struct ErrnoText {
  lib::StrView name;
  lib::StrView description;
};

class Errno {
 public:
  // Zero: no error number (has no name). Exists so that results with no value can hold one.
  constexpr Errno() = default;
  constexpr explicit Errno(int32_t number) : number_(number) {}

  // The positive error number (2 for ENOENT).
  constexpr int32_t value() const { return number_; }

  // Both texts of the table row, or none for a number without one (negative numbers and
  // numbers of 4096 and more included).
  constexpr lib::Option<ErrnoText> name_and_description() const;
  constexpr lib::Option<lib::StrView> name() const;
  constexpr lib::Option<lib::StrView> description() const;

  // Display form ({}): "-2 ENOENT (No such file or directory)" for a number with a row;
  // the negated number ("-41") for one without a row below 4096; "Invalid errno 0x1000"
  // from 4096 up.
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  // Debug form ({:?}): the name ("ENOENT"), or "Errno(41)" for a number without a row.
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

  // The Linux error number of another error type (KError, KErrorKind): `to_errno` of that
  // type, found by argument-dependent lookup.
  template <class E>
  static constexpr Errno from(const E& e) {
    return to_errno(e);
  }

  // A raw system-call result: -4095 to -1 are the negated error numbers, anything else is a
  // value (an address from mmap may look negative).
  static lib::Result<uint64_t, Errno> from_ret(int64_t ret) {
    if (ret < 0 && ret >= -4095) return lib::Err(Errno(static_cast<int32_t>(-ret)));
    return static_cast<uint64_t>(ret);
  }

  friend constexpr bool operator==(const Errno&, const Errno&) = default;

  // Associated constants, one per table row: Errno::EPERM ... Errno::ENOGRACE.
#define LINUX_SYSNO_DECLARE_ERRNO(number, name, description) static const Errno name;
  LINUX_SYSNO_ERRNO_TABLE(LINUX_SYSNO_DECLARE_ERRNO)
#undef LINUX_SYSNO_DECLARE_ERRNO

 private:
  int32_t number_ = 0;
};

#define LINUX_SYSNO_DEFINE_ERRNO(number, name, description) \
  inline constexpr Errno Errno::name{number};
LINUX_SYSNO_ERRNO_TABLE(LINUX_SYSNO_DEFINE_ERRNO)
#undef LINUX_SYSNO_DEFINE_ERRNO

namespace detail {

struct ErrnoRow {
  int32_t number;
  const char* name;
  const char* description;
};

inline constexpr ErrnoRow kErrnoRows[] = {
#define LINUX_SYSNO_ERRNO_ROW(number, name, description) {number, #name, description},
    LINUX_SYSNO_ERRNO_TABLE(LINUX_SYSNO_ERRNO_ROW)
#undef LINUX_SYSNO_ERRNO_ROW
};
inline constexpr size_t kErrnoRowCount = sizeof(kErrnoRows) / sizeof(kErrnoRows[0]);

// Row index of a number: the table is in number order with three holes (41, 58, 520) and
// one gap (134 to 511), so the index follows from the number directly.
constexpr lib::Option<size_t> errno_row_index(int32_t n) {
  if (n >= 1 && n <= 40) return static_cast<size_t>(n - 1);
  if (n >= 42 && n <= 57) return static_cast<size_t>(n - 2);
  if (n >= 59 && n <= 133) return static_cast<size_t>(n - 3);
  if (n >= 512 && n <= 519) return static_cast<size_t>(n - 512 + 131);
  if (n >= 521 && n <= 531) return static_cast<size_t>(n - 521 + 139);
  return lib::None;
}

constexpr bool errno_row_index_matches_table() {
  for (size_t i = 0; i < kErrnoRowCount; ++i) {
    lib::Option<size_t> at = errno_row_index(kErrnoRows[i].number);
    if (!at || *at != i) return false;
  }
  return true;
}
static_assert(kErrnoRowCount == 150);
static_assert(errno_row_index_matches_table());

}  // namespace detail

constexpr lib::Option<ErrnoText> Errno::name_and_description() const {
  lib::Option<size_t> at = detail::errno_row_index(number_);
  if (!at) return lib::None;
  const detail::ErrnoRow& row = detail::kErrnoRows[*at];
  return ErrnoText{row.name, row.description};
}

constexpr lib::Option<lib::StrView> Errno::name() const {
  return name_and_description().map([](const ErrnoText& t) { return t.name; });
}

constexpr lib::Option<lib::StrView> Errno::description() const {
  return name_and_description().map([](const ErrnoText& t) { return t.description; });
}

}  // namespace linux_sysno

#undef LINUX_SYSNO_ERRNO_TABLE

#include "linux_sysno/errno_macros_restore.h"
