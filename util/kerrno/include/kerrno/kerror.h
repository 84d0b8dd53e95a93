// The kernel's error value. Every fallible kernel operation returns a KResult<T>; the
// system-call layer turns its error into the negated Linux error number user programs see.
//
//   KResult<File*> open(...) {
//     if (!found) return lib::Err(KErrorKind::NotFound);
//     ...
//   }
//   Errno e = Errno::from(err);   // what the system-call layer hands back
//
// A KError holds one of the named kinds (1 to 43) or, negated, a raw Linux error number
// for which no kind was wanted. A kind and the raw number of its errno compare unequal
// until canonicalized.
#pragma once

#include <cstdint>

#include "lib/alloc.h"
#include "lib/fmt.h"
#include "lib/result.h"
#include "linux_sysno/errno.h"

// Keeps the host C library's E* macros out of this header (restored at its end).
#include "linux_sysno/errno_macros_save.h"

namespace kerrno {

using linux_sysno::Errno;

// Named kinds, in alphabetical order from 1; there is no kind 0. The table below gives each
// kind's Linux error number and message. X(number, kind, errno, message)
// clang-format off
#define KERRNO_KIND_TABLE(X) \
  X( 1, AddrInUse,             EADDRINUSE,   "Address in use") \
  X( 2, AlreadyConnected,      EISCONN,      "Already connected") \
  X( 3, AlreadyExists,         EEXIST,       "Entity already exists") \
  X( 4, ArgumentListTooLong,   E2BIG,        "Argument list too long") \
  X( 5, BadAddress,            EFAULT,       "Bad address") \
  X( 6, BadFileDescriptor,     EBADF,        "Bad file descriptor") \
  X( 7, BadState,              EFAULT,       "Bad internal state") \
  X( 8, BrokenPipe,            EPIPE,        "Broken pipe") \
  X( 9, ConnectionRefused,     ECONNREFUSED, "Connection refused") \
  X(10, ConnectionReset,       ECONNRESET,   "Connection reset") \
  X(11, CrossesDevices,        EXDEV,        "Cross-device link or rename") \
  X(12, DirectoryNotEmpty,     ENOTEMPTY,    "Directory not empty") \
  X(13, FilesystemLoop,        ELOOP,        "Filesystem loop or indirection limit") \
  X(14, IllegalBytes,          EILSEQ,       "Illegal byte sequence") \
  X(15, InProgress,            EINPROGRESS,  "Operation in progress") \
  X(16, Interrupted,           EINTR,        "Operation interrupted") \
  X(17, InvalidData,           EINVAL,       "Invalid data") \
  X(18, InvalidExecutable,     ENOEXEC,      "Invalid executable format") \
  X(19, InvalidInput,          EINVAL,       "Invalid input parameter") \
  X(20, Io,                    EIO,          "I/O error") \
  X(21, IsADirectory,          EISDIR,       "Is a directory") \
  X(22, NameTooLong,           ENAMETOOLONG, "Filename too long") \
  X(23, NoMemory,              ENOMEM,       "Out of memory") \
  X(24, NoSuchDevice,          ENODEV,       "No such device") \
  X(25, NoSuchProcess,         ESRCH,        "No such process") \
  X(26, NotADirectory,         ENOTDIR,      "Not a directory") \
  X(27, NotASocket,            ENOTSOCK,     "Not a socket") \
  X(28, NotATty,               ENOTTY,       "Inappropriate ioctl for device") \
  X(29, NotConnected,          ENOTCONN,     "Not connected") \
  X(30, NotFound,              ENOENT,       "Entity not found") \
  X(31, OperationNotPermitted, EPERM,        "Operation not permitted") \
  X(32, OperationNotSupported, EOPNOTSUPP,   "Operation not supported") \
  X(33, OutOfRange,            ERANGE,       "Result out of range") \
  X(34, PermissionDenied,      EACCES,       "Permission denied") \
  X(35, ReadOnlyFilesystem,    EROFS,        "Read-only filesystem") \
  X(36, ResourceBusy,          EBUSY,        "Resource busy") \
  X(37, StorageFull,           ENOSPC,       "No storage space") \
  X(38, TimedOut,              ETIMEDOUT,    "Timed out") \
  X(39, TooManyOpenFiles,      EMFILE,       "Too many open files") \
  X(40, UnexpectedEof,         EIO,          "Unexpected end of file") \
  X(41, Unsupported,           ENOSYS,       "Operation not supported") \
  X(42, WouldBlock,            EAGAIN,       "Operation would block") \
  X(43, WriteZero,             EIO,          "Write zero")
// clang-format on

enum class KErrorKind : int32_t {
#define KERRNO_KIND_ENUMERATOR(number, kind, errno_name, message) kind = number,
  KERRNO_KIND_TABLE(KERRNO_KIND_ENUMERATOR)
#undef KERRNO_KIND_ENUMERATOR
};

inline constexpr int32_t kKindCount = 43;

namespace detail {

struct KindRow {
  int32_t number;
  const char* name;
  const char* message;
  int32_t errno_number;
};

// Indexed by kind number minus one.
inline constexpr KindRow kKindRows[] = {
#define KERRNO_KIND_ROW(number, kind, errno_name, message) \
  {number, #kind, message, Errno::errno_name.value()},
    KERRNO_KIND_TABLE(KERRNO_KIND_ROW)
#undef KERRNO_KIND_ROW
};
static_assert(sizeof(kKindRows) / sizeof(kKindRows[0]) == kKindCount);

constexpr bool kind_rows_numbered_in_order() {
  for (int32_t i = 0; i < kKindCount; ++i)
    if (kKindRows[i].number != i + 1) return false;
  return true;
}
static_assert(kind_rows_numbered_in_order());

constexpr bool is_kind_number(int32_t n) { return n >= 1 && n <= kKindCount; }

// The row of a kind; a value outside 1..43 can only come from a bad cast.
constexpr const KindRow& kind_row(KErrorKind kind) {
  int32_t n = static_cast<int32_t>(kind);
  if (!is_kind_number(n)) LIB_PANIC("KErrorKind out of range");
  return kKindRows[n - 1];
}

// Errno to kind over the numbers 1 to 115 (0: no kind). Shared errnos go to one canonical
// kind: EIO to Io, EFAULT to BadAddress, EINVAL to InvalidInput.
inline constexpr int32_t kMaxMappedErrno = 115;

struct ErrnoToKind {
  int32_t kind[kMaxMappedErrno + 1] = {};
};

constexpr ErrnoToKind make_errno_to_kind() {
  ErrnoToKind t;
  for (int32_t k = 1; k <= kKindCount; ++k) {
    auto kind = static_cast<KErrorKind>(k);
    if (kind == KErrorKind::BadState || kind == KErrorKind::InvalidData ||
        kind == KErrorKind::UnexpectedEof || kind == KErrorKind::WriteZero)
      continue;
    t.kind[kKindRows[k - 1].errno_number] = k;
  }
  return t;
}
inline constexpr ErrnoToKind kErrnoToKind = make_errno_to_kind();

// The canonical kind of an error number, 0 when it has none.
constexpr int32_t canonical_kind_number(int32_t errno_number) {
  if (errno_number < 1 || errno_number > kMaxMappedErrno) return 0;
  return kErrnoToKind.kind[errno_number];
}

}  // namespace detail

// The kind's message ("Read-only filesystem"); also its display form.
constexpr const char* as_str(KErrorKind kind) { return detail::kind_row(kind).message; }
// The kind's name ("ReadOnlyFilesystem"); also its debug form.
constexpr const char* name(KErrorKind kind) { return detail::kind_row(kind).name; }

// Display ({}) and debug ({:?}) forms of a kind: its message and its name.
lib::fmt::Result fmt_display(KErrorKind kind, lib::fmt::Formatter& f);
lib::fmt::Result fmt_debug(KErrorKind kind, lib::fmt::Formatter& f);
// The kind's number, 1 to 43.
constexpr int32_t code(KErrorKind kind) { return detail::kind_row(kind).number; }
// The kind's Linux error number.
constexpr Errno to_errno(KErrorKind kind) { return Errno(detail::kind_row(kind).errno_number); }

// The kind numbered n (1 to 43); any other number comes back as the error.
inline lib::Result<KErrorKind, int32_t> try_kind_from_i32(int32_t n) {
  if (!detail::is_kind_number(n)) return lib::Err(n);
  return static_cast<KErrorKind>(n);
}

// The canonical kind of a Linux error number; one without a kind comes back as the error.
inline lib::Result<KErrorKind, Errno> try_kind_from_errno(Errno e) {
  int32_t k = detail::canonical_kind_number(e.value());
  if (k == 0) return lib::Err(e);
  return static_cast<KErrorKind>(k);
}

// The decoded view of a KError: a kind, or a raw Linux error number (positive).
struct KErrorData {
  enum class Tag : uint8_t { Kind, LinuxError };
  Tag tag;
  KErrorKind kind;    // valid when tag == Kind
  Errno linux_error;  // valid when tag == LinuxError

  static constexpr KErrorData of_kind(KErrorKind k) { return {Tag::Kind, k, Errno()}; }
  static constexpr KErrorData of_linux_error(Errno e) { return {Tag::LinuxError, KErrorKind{}, e}; }
  constexpr bool is_kind() const { return tag == Tag::Kind; }
  constexpr bool is_linux_error() const { return tag == Tag::LinuxError; }
  friend constexpr bool operator==(const KErrorData& a, const KErrorData& b) {
    if (a.tag != b.tag) return false;
    return a.is_kind() ? a.kind == b.kind : a.linux_error == b.linux_error;
  }
};

class KError {
 public:
  // BadState ("Bad internal state"): only for storage that must exist before an error does
  // (the error slot of a Result<void, KError> holding success); never a meaningful error.
  constexpr KError() : code_(static_cast<int32_t>(KErrorKind::BadState)) {}

  constexpr KError(KErrorKind kind) : code_(kerrno::code(kind)) {}

  // A failed allocation of the containers is NoMemory, so TRY passes one on as ENOMEM.
  constexpr KError(lib::AllocError) : KError(KErrorKind::NoMemory) {}

  // A raw Linux error number, not mapped to a kind. Error numbers are positive; a zero or
  // negative one cannot be stored raw (it would read as a kind or as no error) and becomes
  // BadState, so that the caller still sees a failure.
  constexpr KError(Errno e)
      : code_(e.value() > 0 ? -e.value() : kerrno::code(KErrorKind::BadState)) {}
  static constexpr KError new_linux(Errno e) { return KError(e); }

  // The stored number: the kind's number, or the negated Linux error number.
  constexpr int32_t code() const { return code_; }

  constexpr KErrorData data() const {
    if (code_ > 0) return KErrorData::of_kind(static_cast<KErrorKind>(code_));
    return KErrorData::of_linux_error(Errno(-code_));
  }

  // 1 to 43 as kinds, and the negation of any Linux error number that has a name; any other
  // number comes back as the error.
  static lib::Result<KError, int32_t> try_from_i32(int32_t n) {
    if (detail::is_kind_number(n)) return KError(static_cast<KErrorKind>(n));
    // -n of INT32_MIN does not fit; its negation has no name anyway.
    if (n < 0 && n != INT32_MIN && Errno(-n).name().is_some()) return KError(Errno(-n));
    return lib::Err(n);
  }

  // A raw number whose errno has a canonical kind becomes that kind; anything else is
  // returned as it is.
  constexpr KError canonicalize() const {
    if (code_ > 0) return *this;
    int32_t k = detail::canonical_kind_number(-code_);
    return k ? KError(static_cast<KErrorKind>(k)) : *this;
  }

  // The kind: stored, or the canonical kind of the raw number; a raw number without a kind
  // comes back as the error.
  lib::Result<KErrorKind, Errno> to_kind() const {
    if (code_ > 0) return static_cast<KErrorKind>(code_);
    return try_kind_from_errno(Errno(-code_));
  }

  // The Linux error number the system-call layer reports: the kind's errno, or the raw
  // number unchanged.
  constexpr Errno to_errno() const {
    if (code_ > 0) return kerrno::to_errno(static_cast<KErrorKind>(code_));
    return Errno(-code_);
  }

  // Display form ({}): the kind's message ("Read-only filesystem"), or the Errno display
  // form of a raw number ("-32 EPIPE (Broken pipe)").
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  // Debug form ({:?}): "KErrorKind::ReadOnlyFilesystem", or "LinuxError::" and the Errno
  // debug form ("LinuxError::EPIPE", "LinuxError::Errno(4096)").
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

  friend constexpr bool operator==(const KError&, const KError&) = default;

 private:
  int32_t code_;
};

constexpr Errno to_errno(KError e) { return e.to_errno(); }

template <class T>
using KResult = lib::Result<T, KError>;

}  // namespace kerrno

#undef KERRNO_KIND_TABLE

#include "linux_sysno/errno_macros_restore.h"
