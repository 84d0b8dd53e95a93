// The host's <cerrno> macros (EIO, EPIPE, ...) serve as the reference numbers here; the
// kernel headers must compile with them defined.
#include "kerrno/kerror.h"

#include <cerrno>
#include <climits>
#include <set>
#include <string>

#include "gtest/gtest.h"

// Failure messages show values in their debug form.
template <class T>
void print_debug(const T& v, std::ostream* os) {
  // Goes through the library's own formatter, so a failing comparison prints the same text that
  // the debug-form tests below check.
  lib::String s = lib::format("{:?}", v);
  os->write(s.as_str().data(), static_cast<std::streamsize>(s.as_str().size()));
}

namespace linux_sysno {
// Sits in the namespace of Errno because googletest finds PrintTo by argument-dependent lookup.
void PrintTo(const Errno& e, std::ostream* os) { print_debug(e, os); }
}  // namespace linux_sysno

namespace kerrno {
// Prints the bare name, without the "KErrorKind::" prefix that a KError holding the same kind
// gets.
void PrintTo(KErrorKind k, std::ostream* os) { *os << name(k); }
void PrintTo(const KError& e, std::ostream* os) { print_debug(e, os); }

namespace {

// Copies by length, so the view needs no terminating zero and the result does not depend on the
// buffer it came from.
std::string str(lib::StrView s) { return std::string(s.data(), s.size()); }

// Formats into a fixed buffer on the stack and copies the text out before the buffer goes away.
template <class... Args>
std::string to_text(lib::fmt::FormatString<Args...> f, const Args&... args) {
  lib::ArrayString<160> out;
  // Has to be EXPECT: googletest's ASSERT macros return without a value and so do not compile in a
  // function that returns a string.
  EXPECT_TRUE(lib::fmt::write(out, f, args...).is_ok());
  return str(out.as_str());
}

// One row of the table below. The row's position counts too: row i must hold the kind numbered i +
// 1, so rows cannot be reordered or inserted freely.
struct KindCase {
  KErrorKind kind;
  const char* name;
  // Positive, as in <cerrno>; a raw error carries the same number negated in KError::code().
  int32_t errno_number;
  const char* message;
};

// Kinds in number order (1 to 43) with their Linux error numbers and messages.
const KindCase kKinds[] = {
    {KErrorKind::AddrInUse, "AddrInUse", EADDRINUSE, "Address in use"},
    {KErrorKind::AlreadyConnected, "AlreadyConnected", EISCONN, "Already connected"},
    {KErrorKind::AlreadyExists, "AlreadyExists", EEXIST, "Entity already exists"},
    {KErrorKind::ArgumentListTooLong, "ArgumentListTooLong", E2BIG, "Argument list too long"},
    {KErrorKind::BadAddress, "BadAddress", EFAULT, "Bad address"},
    {KErrorKind::BadFileDescriptor, "BadFileDescriptor", EBADF, "Bad file descriptor"},
    {KErrorKind::BadState, "BadState", EFAULT, "Bad internal state"},
    {KErrorKind::BrokenPipe, "BrokenPipe", EPIPE, "Broken pipe"},
    {KErrorKind::ConnectionRefused, "ConnectionRefused", ECONNREFUSED, "Connection refused"},
    {KErrorKind::ConnectionReset, "ConnectionReset", ECONNRESET, "Connection reset"},
    {KErrorKind::CrossesDevices, "CrossesDevices", EXDEV, "Cross-device link or rename"},
    {KErrorKind::DirectoryNotEmpty, "DirectoryNotEmpty", ENOTEMPTY, "Directory not empty"},
    {KErrorKind::FilesystemLoop, "FilesystemLoop", ELOOP, "Filesystem loop or indirection limit"},
    {KErrorKind::IllegalBytes, "IllegalBytes", EILSEQ, "Illegal byte sequence"},
    {KErrorKind::InProgress, "InProgress", EINPROGRESS, "Operation in progress"},
    {KErrorKind::Interrupted, "Interrupted", EINTR, "Operation interrupted"},
    {KErrorKind::InvalidData, "InvalidData", EINVAL, "Invalid data"},
    {KErrorKind::InvalidExecutable, "InvalidExecutable", ENOEXEC, "Invalid executable format"},
    {KErrorKind::InvalidInput, "InvalidInput", EINVAL, "Invalid input parameter"},
    {KErrorKind::Io, "Io", EIO, "I/O error"},
    {KErrorKind::IsADirectory, "IsADirectory", EISDIR, "Is a directory"},
    {KErrorKind::NameTooLong, "NameTooLong", ENAMETOOLONG, "Filename too long"},
    {KErrorKind::NoMemory, "NoMemory", ENOMEM, "Out of memory"},
    {KErrorKind::NoSuchDevice, "NoSuchDevice", ENODEV, "No such device"},
    {KErrorKind::NoSuchProcess, "NoSuchProcess", ESRCH, "No such process"},
    {KErrorKind::NotADirectory, "NotADirectory", ENOTDIR, "Not a directory"},
    {KErrorKind::NotASocket, "NotASocket", ENOTSOCK, "Not a socket"},
    {KErrorKind::NotATty, "NotATty", ENOTTY, "Inappropriate ioctl for device"},
    {KErrorKind::NotConnected, "NotConnected", ENOTCONN, "Not connected"},
    {KErrorKind::NotFound, "NotFound", ENOENT, "Entity not found"},
    {KErrorKind::OperationNotPermitted, "OperationNotPermitted", EPERM, "Operation not permitted"},
    {KErrorKind::OperationNotSupported, "OperationNotSupported", EOPNOTSUPP,
     "Operation not supported"},
    {KErrorKind::OutOfRange, "OutOfRange", ERANGE, "Result out of range"},
    {KErrorKind::PermissionDenied, "PermissionDenied", EACCES, "Permission denied"},
    {KErrorKind::ReadOnlyFilesystem, "ReadOnlyFilesystem", EROFS, "Read-only filesystem"},
    {KErrorKind::ResourceBusy, "ResourceBusy", EBUSY, "Resource busy"},
    {KErrorKind::StorageFull, "StorageFull", ENOSPC, "No storage space"},
    {KErrorKind::TimedOut, "TimedOut", ETIMEDOUT, "Timed out"},
    {KErrorKind::TooManyOpenFiles, "TooManyOpenFiles", EMFILE, "Too many open files"},
    {KErrorKind::UnexpectedEof, "UnexpectedEof", EIO, "Unexpected end of file"},
    {KErrorKind::Unsupported, "Unsupported", ENOSYS, "Operation not supported"},
    {KErrorKind::WouldBlock, "WouldBlock", EAGAIN, "Operation would block"},
    {KErrorKind::WriteZero, "WriteZero", EIO, "Write zero"},
};

// The kinds that share an errno with a canonical kind and so never come back from one.
bool is_non_canonical(KErrorKind k) {
  // BadState shares EFAULT with BadAddress, InvalidData shares EINVAL with InvalidInput, and
  // UnexpectedEof and WriteZero share EIO with Io. A further kind that reuses an errno has to be
  // listed here, or the round trip in FromErrnoGivesTheCanonicalKind fails for it.
  return k == KErrorKind::BadState || k == KErrorKind::InvalidData ||
         k == KErrorKind::UnexpectedEof || k == KErrorKind::WriteZero;
}

TEST(KErrorKind, TableOfNumbersNamesMessagesAndErrnos) {
  // A row left out at the end would otherwise go unnoticed, since the loop visits only what the
  // table holds.
  ASSERT_EQ(std::size(kKinds), 43u);
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    const KindCase& c = kKinds[i];
    SCOPED_TRACE(c.name);
    // The first row must give 1; NotFound, at index 29, must give 30.
    EXPECT_EQ(code(c.kind), static_cast<int32_t>(i + 1));
    EXPECT_STREQ(name(c.kind), c.name);
    EXPECT_STREQ(as_str(c.kind), c.message);
    EXPECT_EQ(to_errno(c.kind), Errno(c.errno_number));
    EXPECT_EQ(Errno::from(c.kind), Errno(c.errno_number));

    // The implicit conversion is under test as well. The checks from here on repeat those above
    // through KError, where the display text stays the same and the debug text gains its prefix.
    KError e = c.kind;
    EXPECT_EQ(e.code(), code(c.kind));
    EXPECT_EQ(e.to_errno(), Errno(c.errno_number));
    EXPECT_EQ(to_text("{}", c.kind), c.message);
    EXPECT_EQ(to_text("{:?}", c.kind), c.name);
    EXPECT_EQ(to_text("{}", e), c.message);
    EXPECT_EQ(to_text("{:?}", e), std::string("KErrorKind::") + c.name);
  }
}

TEST(KErrorKind, FromI32AcceptsOnlyKindNumbers) {
  for (const KindCase& c : kKinds) EXPECT_EQ(try_kind_from_i32(code(c.kind)).unwrap(), c.kind);
  // 0 and 44 lie directly outside the valid range 1 to 43. -30 is the negated number of NotFound,
  // which must not be taken for the kind.
  for (int32_t n : {0, 44, -1, -30, 1000, INT32_MIN, INT32_MAX}) {
    auto r = try_kind_from_i32(n);
    ASSERT_TRUE(r.is_err()) << n;
    // The error value is the rejected number itself, so a caller can still report it.
    EXPECT_EQ(r.unwrap_err(), n);
  }
}

TEST(KErrorKind, FromErrnoGivesTheCanonicalKind) {
  // Round trip through the errno for every kind but the four that share one.
  for (const KindCase& c : kKinds) {
    // Each errno in the table has some kind, so this must succeed even for the four that come back
    // as another one: BadState gives EFAULT, which gives BadAddress.
    auto back = try_kind_from_errno(to_errno(c.kind));
    ASSERT_TRUE(back.is_ok()) << c.name;
    if (!is_non_canonical(c.kind)) EXPECT_EQ(back.unwrap(), c.kind) << c.name;
  }
  // The three shared errnos, each with the kind that wins.
  EXPECT_EQ(try_kind_from_errno(Errno(EIO)).unwrap(), KErrorKind::Io);
  EXPECT_EQ(try_kind_from_errno(Errno(EFAULT)).unwrap(), KErrorKind::BadAddress);
  EXPECT_EQ(try_kind_from_errno(Errno(EINVAL)).unwrap(), KErrorKind::InvalidInput);

  // Exactly the errnos of the table have a kind; every other number comes back unchanged.
  std::set<int32_t> with_kind;
  // The set merges the shared numbers, so 43 rows leave 39 errnos.
  for (const KindCase& c : kKinds) with_kind.insert(c.errno_number);
  // The range takes in negative numbers, zero and numbers beyond 4095, so a lookup that indexes
  // without a bounds check would show up here.
  for (int32_t n = -200; n <= 5000; ++n) {
    auto r = try_kind_from_errno(Errno(n));
    EXPECT_EQ(r.is_ok(), with_kind.count(n) == 1) << n;
    // The reverse trip is exact even for shared errnos: EIO gives Io, and Io gives EIO again.
    if (r.is_ok())
      EXPECT_EQ(to_errno(r.unwrap()), Errno(n)) << n;
    else
      EXPECT_EQ(r.unwrap_err(), Errno(n)) << n;
  }
  // The extremes of the type, far outside the loop's range; negating INT32_MIN would overflow.
  EXPECT_TRUE(try_kind_from_errno(Errno(INT32_MIN)).is_err());
  EXPECT_TRUE(try_kind_from_errno(Errno(INT32_MAX)).is_err());
}

// EXPECT_DEATH runs each statement in a child process and matches the panic text on its standard
// error, so the test itself survives.
TEST(KErrorKindDeathTest, OutOfRangeValuesPanicInsteadOfReadingPastTheTable) {
  EXPECT_DEATH(as_str(static_cast<KErrorKind>(0)), "KErrorKind out of range");
  EXPECT_DEATH(to_errno(static_cast<KErrorKind>(44)), "KErrorKind out of range");
  // The constructor has to check too: negative codes stand for raw Linux errors, so a stored -3
  // would read back as error number 3 instead of a bad kind.
  EXPECT_DEATH(KError(static_cast<KErrorKind>(-3)), "KErrorKind out of range");
}

TEST(KError, RawLinuxErrorsAreKeptUnmapped) {
  // The sign of the code tells the two forms apart: a raw ENOENT is -2, while the kind NotFound is
  // 30. They compare unequal although both give ENOENT as their errno.
  KError raw = KError::new_linux(Errno(ENOENT));
  EXPECT_EQ(raw.code(), -ENOENT);
  EXPECT_EQ(KError(Errno(ENOENT)), raw);
  EXPECT_NE(raw, KErrorKind::NotFound);
  // data() undoes the encoding and yields the positive errno or the kind that went in.
  EXPECT_EQ(raw.data(), KErrorData::of_linux_error(Errno(ENOENT)));
  EXPECT_EQ(KError(KErrorKind::NotFound).data(), KErrorData::of_kind(KErrorKind::NotFound));

  // No mapping on the way out either: the number itself.
  EXPECT_EQ(KError(Errno(EOPNOTSUPP)).to_errno(), Errno(EOPNOTSUPP));
  // 4096 is kept as given, although try_from_i32 refuses -4096 in the next test.
  EXPECT_EQ(Errno::from(KError(Errno(4096))), Errno(4096));
  // For a kind the errno does come from the mapping: Unsupported gives ENOSYS.
  EXPECT_EQ(Errno::from(KError(KErrorKind::Unsupported)), Errno(ENOSYS));

  // Zero and negative numbers are not error numbers; storing them raw would read back as
  // no error or as a kind, so they become BadState.
  for (int32_t n : {0, -1, -30, INT32_MIN}) EXPECT_EQ(KError(Errno(n)), KErrorKind::BadState) << n;

  // A default-constructed error is still an error, with no separate empty state.
  EXPECT_EQ(KError(), KErrorKind::BadState);
}

// Takes the number form that code() returns: 1 to 43 for a kind, a negated errno for a raw error.
// Zero is refused, and so are the negative numbers listed as false, such as -41, whose errno the
// display test prints without a name.
TEST(KError, TryFromI32) {
  struct Case {
    int32_t n;
    bool ok;
    // Null in the refused rows, where it is not read.
    const char* debug;  // of the accepted value
  };
  const Case cases[] = {
      {1, true, "KErrorKind::AddrInUse"},
      {30, true, "KErrorKind::NotFound"},
      {43, true, "KErrorKind::WriteZero"},
      {-2, true, "LinuxError::ENOENT"},  // raw, not NotFound
      {-133, true, "LinuxError::EHWPOISON"},
      {-512, true, "LinuxError::ERESTARTSYS"},
      {-531, true, "LinuxError::ENOGRACE"},
      {0, false, nullptr},
      {44, false, nullptr},
      {INT32_MAX, false, nullptr},
      {-41, false, nullptr},
      {-58, false, nullptr},
      {-134, false, nullptr},
      {-520, false, nullptr},
      {-4096, false, nullptr},
      {-123456, false, nullptr},
      {INT32_MIN, false, nullptr},
  };
  for (const Case& c : cases) {
    auto r = KError::try_from_i32(c.n);
    // ASSERT, because the branches below unwrap the side that the row promises.
    ASSERT_EQ(r.is_ok(), c.ok) << c.n;
    if (c.ok) {
      // The accepted value keeps number and sign, so -2 stays a raw ENOENT and does not turn into
      // 30.
      EXPECT_EQ(r.unwrap().code(), c.n);
      EXPECT_EQ(to_text("{:?}", r.unwrap()), c.debug);
    } else {
      EXPECT_EQ(r.unwrap_err(), c.n);
    }
  }
}

// canonicalize() replaces a raw error by its kind where one exists and otherwise returns the error
// as it was. to_kind() makes the same choice but reports a missing kind as an error.
TEST(KError, CanonicalizeAndToKind) {
  struct Case {
    KError in;
    KError canonical;
  };
  const Case cases[] = {
      {KError(Errno(EIO)), KErrorKind::Io},
      {KError(Errno(EFAULT)), KErrorKind::BadAddress},
      {KError(Errno(EINVAL)), KErrorKind::InvalidInput},
      {KError(Errno(ENOSYS)), KErrorKind::Unsupported},
      {KError(Errno(EOPNOTSUPP)), KErrorKind::OperationNotSupported},
      {KError(Errno(EAGAIN)), KErrorKind::WouldBlock},
      {KError(Errno(ENXIO)), KError(Errno(ENXIO))},  // no kind: unchanged
      {KError(Errno(116)), KError(Errno(116))},
      {KError(Errno(512)), KError(Errno(512))},
      {KError(Errno(4096)), KError(Errno(4096))},
      {KErrorKind::WriteZero, KErrorKind::WriteZero},  // kinds: unchanged
      {KErrorKind::BadState, KErrorKind::BadState},
  };
  for (const Case& c : cases) {
    // Built from the input, so that a failure names the row.
    std::string what = to_text("{:?}", c.in);
    EXPECT_EQ(c.in.canonicalize(), c.canonical) << what;
    auto kind = c.in.to_kind();
    // A positive code means that a kind was found. Raw EIO (-5) becomes Io (20) and takes this
    // branch; raw ENXIO stays at -6 and takes the other.
    if (c.canonical.code() > 0) {
      EXPECT_EQ(kind.unwrap(), c.canonical) << what;
    } else {
      // Without a kind, the error side carries the positive errno, 6 for ENXIO.
      EXPECT_EQ(kind.unwrap_err(), c.in.to_errno()) << what;
    }
  }
}

// Display has three forms for raw errors: negated number with name and message for a known one,
// the negated number alone for 41, and a hexadecimal "Invalid errno" from 4096 in these rows
// (0x1000). Debug falls back to the positive decimal number when there is no name.
TEST(KError, DisplayAndDebugForms) {
  struct Case {
    KError e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {KErrorKind::ReadOnlyFilesystem, "Read-only filesystem", "KErrorKind::ReadOnlyFilesystem"},
      {KError(Errno(EPIPE)), "-32 EPIPE (Broken pipe)", "LinuxError::EPIPE"},
      {KError(Errno(41)), "-41", "LinuxError::Errno(41)"},
      {KError(Errno(4096)), "Invalid errno 0x1000", "LinuxError::Errno(4096)"},
      {KError(Errno(INT32_MAX)), "Invalid errno 0x7fffffff", "LinuxError::Errno(2147483647)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_text("{}", c.e), c.display);
    EXPECT_EQ(to_text("{:?}", c.e), c.debug);
  }
}

// Both returns rely on conversion: a bare kind becomes the error and a plain int becomes the
// value.
KResult<int> find(bool present) {
  if (!present) return lib::Err(KErrorKind::NotFound);
  return 7;
}
KResult<void> use(bool present) {
  // TRY leaves use() with the error of find(), across two results with different value types.
  int v = TRY(find(present));
  // Not reached, as find(true) yields 7; it makes the compiler check that an Errno converts into
  // the error type as well.
  if (v != 7) return lib::Err(Errno(EIO));
  return lib::Ok();
}

TEST(KResult, KindsAndErrnosConvertIntoErrors) {
  EXPECT_EQ(find(false).unwrap_err(), KErrorKind::NotFound);
  EXPECT_EQ(use(false).unwrap_err(), KErrorKind::NotFound);
  EXPECT_TRUE(use(true).is_ok());
  EXPECT_EQ(to_text("{:?}", find(false)), "Err(KErrorKind::NotFound)");
  // "Timed out" has nine characters and gets one space in front at width 10; "Io" gets ten behind
  // it at width 12.
  EXPECT_EQ(to_text("{:>10}|{:<12?}|", KErrorKind::TimedOut, KErrorKind::Io),
            " Timed out|Io          |");
}

}  // namespace
}  // namespace kerrno
