// Self-tests of the kernel error type, run inside the kernel.
#include "kerrno/kerror.h"
#include "lib/fmt.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kerrno::tests"

using kerrno::KError;
using kerrno::KErrorKind;
using linux_sysno::Errno;
using unittest::TestResult;

namespace {
// Formats into a buffer of fixed size. The result of the write is dropped, so a failure can show
// only in the text the caller compares.
template <class... A>
lib::ArrayString<128> text(lib::fmt::FormatString<A...> f, const A&... a) {
  lib::ArrayString<128> s;
  (void)lib::fmt::write(s, f, a...);
  return s;
}
}  // namespace

UNITTEST(test_kerrorkind_as_str_and_code) {
  UT_ASSERT_EQ(lib::StrView(kerrno::as_str(KErrorKind::ReadOnlyFilesystem)),
               lib::StrView("Read-only filesystem"));
  UT_ASSERT_EQ(kerrno::code(KErrorKind::AddrInUse), 1);
  UT_ASSERT_EQ(kerrno::code(KErrorKind::WriteZero), 43);
  return TestResult::Ok;
}

UNITTEST(test_kerrorkind_try_from_rejects_invalid_values) {
  // 0 and 44 lie just outside the valid range of 1 to 43. A refused number comes back unchanged as
  // the error.
  const int32_t bad[] = {0, 44, -1, -5, 1000};
  for (int32_t n : bad) UT_ASSERT_EQ(kerrno::try_kind_from_i32(n).unwrap_err(), n);
  UT_ASSERT(kerrno::try_kind_from_i32(30).unwrap() == KErrorKind::NotFound);
  return TestResult::Ok;
}

UNITTEST(test_kerror_linux_and_kernel_conversions) {
  // The raw number 2 is stored as -2 and stays raw; to_kind looks it up and finds NotFound without
  // changing the stored value.
  const KError raw = KError::new_linux(Errno(2));
  UT_ASSERT_EQ(raw.code(), -2);
  UT_ASSERT(raw.data().is_linux_error());
  UT_ASSERT(raw.to_kind().unwrap() == KErrorKind::NotFound);
  UT_ASSERT_EQ(KError(KErrorKind::Unsupported).to_errno().value(), 38);
  UT_ASSERT_EQ(KError::new_linux(Errno(95)).to_errno().value(), 95);
  return TestResult::Ok;
}

UNITTEST(test_kerror_try_from_i32_and_formatting) {
  UT_ASSERT_EQ(KError::try_from_i32(-2).unwrap().code(), -2);
  // No error number 123456 has a name, so the input comes back with its sign kept.
  UT_ASSERT_EQ(KError::try_from_i32(-123456).unwrap_err(), -123456);
  UT_ASSERT_EQ(text("{}", KError(KErrorKind::ReadOnlyFilesystem)).as_str(),
               lib::StrView("Read-only filesystem"));
  // 32 is also the number of the kind OperationNotSupported. The message of EPIPE shows that the
  // negated value is read as an error number, not as a kind.
  UT_ASSERT(text("{}", KError::new_linux(Errno(32))).as_str().contains("Broken pipe"));
  return TestResult::Ok;
}

UNITTEST(test_kerrorkind_to_linuxerror_mapping_table) {
  struct Row {
    KErrorKind kind;
    int32_t errno_number;
  };
  // The first five rows have error numbers shared between kinds, such as 5 for Io, UnexpectedEof
  // and WriteZero. OperationNotSupported and Unsupported have the same message but different
  // numbers, 95 and 38.
  const Row rows[] = {{KErrorKind::Io, 5},           {KErrorKind::UnexpectedEof, 5},
                      {KErrorKind::WriteZero, 5},    {KErrorKind::BadState, 14},
                      {KErrorKind::InvalidData, 22}, {KErrorKind::OperationNotSupported, 95},
                      {KErrorKind::Unsupported, 38}, {KErrorKind::WouldBlock, 11}};
  for (const Row& r : rows) UT_ASSERT_EQ(kerrno::to_errno(r.kind).value(), r.errno_number);
  return TestResult::Ok;
}

UNITTEST(test_linuxerror_to_kerrorkind_mapping_and_error_cases) {
  // The way back from a shared number gives one canonical kind: 5 is Io, 14 is BadAddress and 22
  // is InvalidInput.
  UT_ASSERT(kerrno::try_kind_from_errno(Errno(5)).unwrap() == KErrorKind::Io);
  UT_ASSERT(kerrno::try_kind_from_errno(Errno(14)).unwrap() == KErrorKind::BadAddress);
  UT_ASSERT(kerrno::try_kind_from_errno(Errno(22)).unwrap() == KErrorKind::InvalidInput);
  // 41 is within the table's range but has no kind, so its entry is 0 and the number is returned
  // as the error.
  UT_ASSERT_EQ(kerrno::try_kind_from_errno(Errno(41)).unwrap_err().value(), 41);
  for (int32_t k = 1; k <= 43; k++) {
    const auto kind = kerrno::try_kind_from_i32(k).unwrap();
    // These four do not survive the round trip: WriteZero, for example, becomes 5, which leads
    // back to Io.
    if (kind == KErrorKind::BadState || kind == KErrorKind::InvalidData ||
        kind == KErrorKind::UnexpectedEof || kind == KErrorKind::WriteZero)
      continue;
    UT_ASSERT(kerrno::try_kind_from_errno(kerrno::to_errno(kind)).unwrap() == kind);
  }
  return TestResult::Ok;
}

UNITTEST(test_kerror_debug_display_and_canonicalize) {
  UT_ASSERT_EQ(text("{:?}", KError(KErrorKind::ReadOnlyFilesystem)).as_str(),
               lib::StrView("KErrorKind::ReadOnlyFilesystem"));
  UT_ASSERT(text("{:?}", KError::new_linux(Errno(32))).as_str().contains("LinuxError"));
  UT_ASSERT(KError::new_linux(Errno(5)).canonicalize() == KError(KErrorKind::Io));
  // With no kind to turn into, the raw value stays as it was, -41.
  UT_ASSERT_EQ(KError::new_linux(Errno(41)).canonicalize().code(), -41);
  UT_ASSERT(KError(KErrorKind::NotFound).canonicalize() == KError(KErrorKind::NotFound));
  return TestResult::Ok;
}

UNITTEST(test_kerror_constants_and_try_from_i32_invalid_linux) {
  // Zero is neither a kind nor an error number, 44 is one past the last kind, and the negative
  // ones have no named error number behind them.
  const int32_t refused[] = {0, 44, -41, -520, -123456};
  for (int32_t n : refused) UT_ASSERT_EQ(KError::try_from_i32(n).unwrap_err(), n);
  UT_ASSERT_EQ(KError::try_from_i32(43).unwrap().code(), 43);
  return TestResult::Ok;
}
