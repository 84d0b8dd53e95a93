// The host C library's <errno.h> is included first on purpose: errno.h must compile with the
// E* macros defined and must leave them as they were.
#include "linux_sysno/errno.h"

#include <string.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <regex>
#include <string>

#include "gtest/gtest.h"

// Must stay between the two includes: after errno_macros_undef.h the macros are gone, which is
// what lets the code below write Errno::ENOENT without the preprocessor replacing the name.
static_assert(ENOENT == 2 && EPIPE == 32, "errno.h must restore the host's macros");

#include "linux_sysno/errno_macros_undef.h"

// Failure messages show values in their debug form.
template <class T>
void print_debug(const T& v, std::ostream* os) {
  lib::String s = lib::format("{:?}", v);
  os->write(s.as_str().data(), static_cast<std::streamsize>(s.as_str().size()));
}

namespace linux_sysno {
// Googletest finds this overload through the argument's namespace, so it has to stand in
// linux_sysno and outside the unnamed namespace.
void PrintTo(const Errno& e, std::ostream* os) { print_debug(e, os); }

namespace {

std::string str(lib::StrView s) { return std::string(s.data(), s.size()); }
// The marker makes a missing text fail a comparison readably instead of dereferencing an empty
// option.
std::string str(lib::Option<lib::StrView> s) { return s ? str(*s) : "<none>"; }

// Formats into a fixed buffer of 160 bytes, so a text that doesn't fit is reported by the failed
// write.
template <class... Args>
std::string to_text(lib::fmt::FormatString<Args...> f, const Args&... args) {
  lib::ArrayString<160> out;
  EXPECT_TRUE(lib::fmt::write(out, f, args...).is_ok());
  return str(out.as_str());
}

// Written out by hand as a second source to hold the table against. 41 and 58 are gaps in the
// first range, 520 in the second.
bool has_row(int32_t n) {
  return (n >= 1 && n <= 133 && n != 41 && n != 58) || (n >= 512 && n <= 531 && n != 520);
}

TEST(Errno, RowsExistExactlyForTheLinuxNumbers) {
  int count = 0;
  // The scan starts below zero and runs past 4096, so negative numbers, both gaps between the
  // ranges and the numbers above them must all come back without a row.
  for (int32_t n = -600; n <= 5000; ++n) {
    Errno e(n);
    bool named = e.name_and_description().is_some();
    EXPECT_EQ(named, has_row(n)) << n;
    EXPECT_EQ(e.name().is_some(), named) << n;
    EXPECT_EQ(e.description().is_some(), named) << n;
    count += named;
  }
  // 133 - 2 rows in the low range and 20 - 1 in the high one give 131 + 19 = 150.
  EXPECT_EQ(count, 150);
  for (int32_t n : {INT32_MIN, INT32_MAX, 1 << 20})
    EXPECT_TRUE(Errno(n).name_and_description().is_none()) << n;
}

// glibc names every user-visible number the way the table does (it has no names for the
// kernel-internal 512 to 531); its aliases EWOULDBLOCK, EDEADLOCK and ENOTSUP are not the
// names it reports for 11, 35 and 95.
TEST(Errno, NamesMatchTheHostCLibrary) {
  for (int32_t n = 1; n <= 133; ++n) {
    // A glibc extension that returns null for a number it has no name for. In that case the table
    // must have no row either.
    const char* host = strerrorname_np(n);
    if (host == nullptr) {
      EXPECT_FALSE(has_row(n)) << n;
      continue;
    }
    EXPECT_EQ(str(Errno(n).name()), host) << n;
  }
}

// The descriptions are the comments of the kernel's generic error headers, as installed with
// the Linux user-space API headers.
TEST(Errno, DescriptionsMatchTheLinuxHeaders) {
  // Captures the name, the number and the comment text without its outer spaces. Aliases defined
  // as another name instead of a number don't match and are passed over.
  std::regex define(R"(^#define\s+(E[A-Z0-9_]+)\s+([0-9]+)\s*/\*\s*(.*?)\s*\*/)");
  int seen = 0;
  for (const char* path :
       {"/usr/include/asm-generic/errno-base.h", "/usr/include/asm-generic/errno.h"}) {
    std::ifstream in(path);
    if (!in) GTEST_SKIP() << path << " is not installed";
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, define)) continue;
      int32_t n = std::stoi(m[2]);
      Errno e(n);
      EXPECT_EQ(str(e.name()), m[1].str()) << n;
      EXPECT_EQ(str(e.description()), m[3].str()) << n;
      ++seen;
    }
  }
  // Equals the row count of 1 to 133 without 41 and 58. Without it, a header whose lines no longer
  // matched the pattern would pass with nothing compared.
  EXPECT_EQ(seen, 131);
}

TEST(Errno, KernelInternalRowsAndFixedTexts) {
  struct Case {
    int32_t n;
    const char* name;
    const char* description;
  };
  // A null description means the exact wording isn't pinned. The loop then asks only that the text
  // is not empty.
  const Case cases[] = {
      {9, "EBADF", "Bad file number"},
      {11, "EAGAIN", "Try again"},
      {25, "ENOTTY", "Not a typewriter"},
      {38, "ENOSYS", "Invalid system call number"},
      {116, "ESTALE", "Stale file handle"},
      {512, "ERESTARTSYS", nullptr},
      {513, "ERESTARTNOINTR", nullptr},
      {514, "ERESTARTNOHAND", "restart if no handler.."},
      {515, "ENOIOCTLCMD", nullptr},
      {516, "ERESTART_RESTARTBLOCK", "restart by calling sys_restart_syscall"},
      {517, "EPROBE_DEFER", nullptr},
      {518, "EOPENSTALE", nullptr},
      {519, "ENOPARAM", nullptr},
      {521, "EBADHANDLE", "Illegal NFS file handle"},
      {522, "ENOTSYNC", nullptr},
      {523, "EBADCOOKIE", nullptr},
      {524, "ENOTSUPP", nullptr},
      {525, "ETOOSMALL", nullptr},
      {526, "ESERVERFAULT", nullptr},
      {527, "EBADTYPE", nullptr},
      {528, "EJUKEBOX", "Request initiated, but will not complete before timeout"},
      {529, "EIOCBQUEUED", nullptr},
      {530, "ERECALLCONFLICT", nullptr},
      {531, "ENOGRACE", nullptr},
  };
  for (const Case& c : cases) {
    lib::Option<ErrnoText> row = Errno(c.n).name_and_description();
    // ASSERT ends the test here, since the lines below dereference the row.
    ASSERT_TRUE(row.is_some()) << c.n;
    EXPECT_EQ(str(row->name), c.name) << c.n;
    if (c.description)
      EXPECT_EQ(str(row->description), c.description) << c.n;
    else
      EXPECT_FALSE(row->description.empty()) << c.n;
  }
}

TEST(Errno, ConstantsHoldTheirNumbers) {
  EXPECT_EQ(Errno::EPERM.value(), 1);
  EXPECT_EQ(Errno::ENOENT.value(), 2);
  EXPECT_EQ(Errno::EPIPE.value(), 32);
  EXPECT_EQ(Errno::EHWPOISON.value(), 133);
  EXPECT_EQ(Errno::ERESTARTSYS.value(), 512);
  EXPECT_EQ(Errno::ENOGRACE.value(), 531);
  EXPECT_EQ(Errno::ENOENT, Errno(2));
  EXPECT_NE(Errno::ENOENT, Errno::ESRCH);
  // A default-made value holds 0, which has no row.
  EXPECT_EQ(Errno().value(), 0);
}

TEST(Errno, DisplayAndDebugForms) {
  struct Case {
    int32_t n;
    const char* display;
    const char* debug;
  };
  // The cases cover each branch of the display form: a row, no row below 4096 (41 gives "-41") and
  // no row from 4096 up, in hex. Negative input prints positive, and INT32_MIN prints 2147483648,
  // which only works because the negation is done in 64 bits.
  const Case cases[] = {
      {2, "-2 ENOENT (No such file or directory)", "ENOENT"},
      {32, "-32 EPIPE (Broken pipe)", "EPIPE"},
      {133, "-133 EHWPOISON (Memory page has hardware error)", "EHWPOISON"},
      {528, "-528 EJUKEBOX (Request initiated, but will not complete before timeout)", "EJUKEBOX"},
      {41, "-41", "Errno(41)"},
      {520, "-520", "Errno(520)"},
      {0, "0", "Errno(0)"},
      {-5, "5", "Errno(-5)"},
      {4095, "-4095", "Errno(4095)"},
      {4096, "Invalid errno 0x1000", "Errno(4096)"},
      {123456, "Invalid errno 0x1e240", "Errno(123456)"},
      {INT32_MAX, "Invalid errno 0x7fffffff", "Errno(2147483647)"},
      {INT32_MIN, "2147483648", "Errno(-2147483648)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_text("{}", Errno(c.n)), c.display) << c.n;
    EXPECT_EQ(to_text("{:?}", Errno(c.n)), c.debug) << c.n;
  }
}

}  // namespace
}  // namespace linux_sysno
