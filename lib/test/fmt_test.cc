/*
 * Checks lib::format and its write targets by comparing their output with known text. Integers go
 * through run-time format strings and are compared with snprintf output for the same width and
 * flags, and with a small binary converter. Other tests compare literal format strings with fixed
 * text, using small structs whose fmt_debug and fmt_display hooks drive the struct, tuple, map and
 * set builders. Error paths cover malformed run-time strings, a failing hook, full fixed buffers
 * and a failed allocation. The allocation test changes a global failure counter and must put it
 * back to -1.
 */
#include "lib/fmt.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>

#include "lib/range.h"

namespace {

using lib::String;
using lib::StrView;
namespace fmt = lib::fmt;

std::string str(const String& s) { return std::string(s.data(), s.size()); }

// Formats with a format string built at run time.
template <class... Args>
std::string rt(const std::string& f, const Args&... args) {
  String s = lib::format(fmt::runtime(StrView(f.data(), f.size())), args...);
  return str(s);
}

template <class T>
std::string c_fmt(const char* spec, T v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, spec, v);
  return buf;
}

// Builds the digits from the lowest bit up, inserting each at the front: 5 gives "1", "01", "101".
// The loop body runs before the test so that zero yields "0" and not an empty string.
std::string binary(uint64_t v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  } while (v);
  return s;
}

// Integers of every width against printf: widths, alignment, sign, zero padding, radix.
template <class T>
void check_against_printf(std::mt19937_64& rng) {
  using U = std::make_unsigned_t<T>;
  // The limits and the values near zero come up on a fixed cycle, so they are hit 300 times each
  // whatever the generator returns. For unsigned types the minimum is 0, which also exercises zero
  // in the radix forms.
  for (int i = 0; i < 1500; ++i) {
    T v;
    switch (i % 5) {
      case 0:
        v = std::numeric_limits<T>::min();
        break;
      case 1:
        v = std::numeric_limits<T>::max();
        break;
      case 2:
        // Gives -10 to 9 for signed types and 0 to 19 for unsigned ones, so sign changes and one-
        // or two-digit values are common.
        v = static_cast<T>(rng() % 20) - (std::is_signed_v<T> ? 10 : 0);
        break;
      default:
        v = static_cast<T>(rng());
        break;
    }
    auto sv = static_cast<long long>(v);
    // The cast to U comes first so that a negative value keeps its own width: int8_t -1 becomes
    // 0xff, whereas widening it directly would give sixteen f digits.
    auto uv = static_cast<unsigned long long>(static_cast<U>(v));
    int w = static_cast<int>(rng() % 24);
    std::string W = std::to_string(w);
    SCOPED_TRACE(std::to_string(sv) + " width " + W);
    if constexpr (std::is_signed_v<T>) {
      ASSERT_EQ(rt("{}", v), c_fmt("%lld", sv));
      ASSERT_EQ(rt("{:" + W + "}", v), c_fmt(("%" + W + "lld").c_str(), sv));
      ASSERT_EQ(rt("{:<" + W + "}", v), c_fmt(("%-" + W + "lld").c_str(), sv));
      ASSERT_EQ(rt("{:0" + W + "}", v), c_fmt(("%0" + W + "lld").c_str(), sv));
      ASSERT_EQ(rt("{:+" + W + "}", v), c_fmt(("%+" + W + "lld").c_str(), sv));
      ASSERT_EQ(rt("{:+0" + W + "}", v), c_fmt(("%+0" + W + "lld").c_str(), sv));
      // Debug form of an integer has to honour the width exactly as the plain form does.
      ASSERT_EQ(rt("{:" + W + "?}", v), c_fmt(("%" + W + "lld").c_str(), sv));
    } else {
      ASSERT_EQ(rt("{}", v), c_fmt("%llu", uv));
      ASSERT_EQ(rt("{:" + W + "}", v), c_fmt(("%" + W + "llu").c_str(), uv));
      ASSERT_EQ(rt("{:<" + W + "}", v), c_fmt(("%-" + W + "llu").c_str(), uv));
      ASSERT_EQ(rt("{:0" + W + "}", v), c_fmt(("%0" + W + "llu").c_str(), uv));
    }
    // Radix forms print the two's-complement bits of the type's width.
    ASSERT_EQ(rt("{:x}", v), c_fmt("%llx", uv));
    ASSERT_EQ(rt("{:X}", v), c_fmt("%llX", uv));
    ASSERT_EQ(rt("{:x?}", v), c_fmt("%llx", uv));
    ASSERT_EQ(rt("{:" + W + "x}", v), c_fmt(("%" + W + "llx").c_str(), uv));
    ASSERT_EQ(rt("{:0" + W + "x}", v), c_fmt(("%0" + W + "llx").c_str(), uv));
    ASSERT_EQ(rt("{:<" + W + "X}", v), c_fmt(("%-" + W + "llX").c_str(), uv));
    ASSERT_EQ(rt("{:o}", v), c_fmt("%llo", uv));
    ASSERT_EQ(rt("{:0" + W + "o}", v), c_fmt(("%0" + W + "llo").c_str(), uv));
    if (uv != 0) {  // printf drops the 0x prefix of zero; Rust keeps it
      ASSERT_EQ(rt("{:#x}", v), c_fmt("%#llx", uv));
      ASSERT_EQ(rt("{:#0" + W + "x}", v), c_fmt(("%#0" + W + "llx").c_str(), uv));
      // Rust keeps the prefix lowercase with upper-case digits: 0xFF, where printf has 0XFF.
      ASSERT_EQ(rt("{:#" + W + "X}", v),
                c_fmt(("%" + W + "s").c_str(), ("0x" + c_fmt("%llX", uv)).c_str()));
    }
    std::string b = binary(uv);
    ASSERT_EQ(rt("{:b}", v), b);
    ASSERT_EQ(rt("{:#b}", v), "0b" + b);
    // The width is compared as an int before subtracting, because w - b.size() is unsigned and
    // would wrap to a huge count when there are more digits than columns.
    ASSERT_EQ(rt("{:>" + W + "b}", v), std::string(w > (int)b.size() ? w - b.size() : 0, ' ') + b);
  }
}

TEST(Fmt, IntegersMatchPrintf) {
  // One generator with a fixed seed runs through all the calls below, so a failure repeats;
  // reordering or adding a type changes the values the later types see.
  std::mt19937_64 rng(2024);
  check_against_printf<int8_t>(rng);
  check_against_printf<uint8_t>(rng);
  check_against_printf<int16_t>(rng);
  check_against_printf<uint16_t>(rng);
  check_against_printf<int32_t>(rng);
  check_against_printf<uint32_t>(rng);
  check_against_printf<int64_t>(rng);
  check_against_printf<uint64_t>(rng);
  // With a 64-bit long, int64_t can be either long or long long, so these two lines reach the
  // integer type that the fixed-width names leave out.
  check_against_printf<long>(rng);
  check_against_printf<unsigned long long>(rng);
}

struct Inner {
  int a;
  fmt::Result fmt_debug(fmt::Formatter& f) const {
    return f.debug_struct("Inner").field("a", a).finish();
  }
};

struct Outer {
  StrView name;
  lib::Vec<int> list;
  Inner inner;
  lib::Option<Inner> none;
  fmt::Result fmt_debug(fmt::Formatter& f) const {
    return f.debug_struct("Outer")
        .field("name", name)
        .field("list", list)
        .field("inner", inner)
        .field("none", none)
        .finish();
  }
};

namespace ns {
// Hooks found by argument-dependent lookup, and a Display hook taking the hex forms.
struct Addr {
  uint64_t v;
};
// Serves both {} and the hex forms. The nested write_fmt uses the spec in its own string, while
// write_int takes the caller's, so 255 gives "Addr(0xff)" for {} and "00ff" for {:04x}.
fmt::Result fmt_display(const Addr& a, fmt::Formatter& f) {
  if (f.spec().kind == fmt::Kind::Display) return f.write_fmt("Addr({:#x})", a.v);
  return f.write_int(a.v);
}
fmt::Result fmt_debug(const Addr& a, fmt::Formatter& f) {
  return f.debug_tuple("Addr").field(a.v).finish();
}
struct Unit {
  fmt::Result fmt_debug(fmt::Formatter& f) const { return f.debug_struct("Unit").finish(); }
};
struct Partial {
  int a;
  fmt::Result fmt_debug(fmt::Formatter& f) const {
    return f.debug_struct("Partial").field("a", a).finish_non_exhaustive();
  }
};
// Returns an error without writing anything, so a test can tell which text came before the failing
// argument.
struct Failing {
  fmt::Result fmt_display(fmt::Formatter&) const { return lib::Err(fmt::Error{}); }
};
}  // namespace ns

// std::map iterates in key order, which keeps the expected text fixed.
struct Pairs {
  std::map<int, StrView> m;
  fmt::Result fmt_debug(fmt::Formatter& f) const { return f.debug_map().entries(m).finish(); }
};
struct Set {
  lib::Vec<int> v;
  fmt::Result fmt_debug(fmt::Formatter& f) const { return f.debug_set().entries(v).finish(); }
};

// Variadic because the format arguments contain commas; the expected text comes first.
#define EXPECT_FMT(expected, ...) EXPECT_EQ(str(lib::format(__VA_ARGS__)), expected)

TEST(Fmt, RustForms) {
  lib::Vec<int> v{10, 255};
  lib::Vec<int> empty;
  lib::Option<int> some = 5;
  lib::Option<StrView> none;
  lib::Result<int, StrView> ok = 1;
  lib::Result<int, StrView> err = lib::Err(StrView("bad"));
  lib::Result<void, int> ok_void = lib::Ok();
  int arr[3] = {1, 2, 3};
  // The address is only printed, never read through.
  auto* ptr = reinterpret_cast<const int*>(uintptr_t{0x1000});
  Pairs pairs{{{1, "a"}, {2, "b"}}};
  Set set{{1, 2}};

  EXPECT_FMT("{}", "{{}}");
  // An explicit index does not advance the automatic counter: {1} is b, the first {} is still
  // argument 0, {0} is a, and the second {} is argument 1.
  EXPECT_FMT("b a a b", "{1} {} {0} {}", "a", "b");
  // The length is given because the text holds a NUL, at which a plain C string would end. It is
  // 15 bytes: eleven one-byte characters, then two characters of two bytes each. A single quote
  // stays unescaped inside a string.
  EXPECT_FMT("\"a\\\"b'\\\\\\t\\r\\n\\0\\u{1b}\\u{7f}\\u{85}é\"", "{:?}",
             StrView("a\"b'\\\t\r\n\0\x1b\x7f\u0085é", 15));
  // Bytes that do not form UTF-8 are shown as \x escapes; the final c3 is a lead byte with nothing
  // after it.
  EXPECT_FMT("\"a\\xff\\xc3\"", "{:?}", StrView("a\xff\xc3"));
  EXPECT_FMT("'a' '\\'' '\"' '\\n' 'é'", "{:?} {:?} {:?} {:?} {:?}", 'a', '\'', '"', '\n', U'é');
  EXPECT_FMT("a é", "{} {}", 'a', U'é');
  EXPECT_FMT("[10, 255] [a, ff] [A, FF] []", "{:?} {:x?} {:X?} {:?}", v, v, v, empty);
  // The width goes to each element, not to the list as a whole.
  EXPECT_FMT("[   10,   255]", "{:5?}", v);
  EXPECT_FMT("[1, 2, 3]", "{:?}", arr);
  EXPECT_FMT("Some(5) None Ok(1) Err(\"bad\") Ok(())", "{:?} {:?} {:?} {:?} {:?}", some, none, ok,
             err, ok_void);
  // A one-element tuple keeps a trailing comma, which sets it apart from a plain parenthesised
  // value.
  EXPECT_FMT("(1, \"x\") (1,) (1, 'c', true)", "{:?} {:?} {:?}", std::pair<int, StrView>(1, "x"),
             std::tuple<int>(1), std::tuple<int, char, bool>(1, 'c', true));
  EXPECT_FMT("{1: \"a\", 2: \"b\"} {1, 2}", "{:?} {:?}", pairs, set);
  // The # form pads to 18 columns: the 0x prefix and 16 hex digits.
  EXPECT_FMT("0x1000 0x1000 0x0000000000001000 0x0", "{:p} {:?} {:#p} {:p}", ptr, ptr, ptr,
             nullptr);
  EXPECT_FMT("Addr(0xff) Addr(255) 00ff Addr(ff) Unit Partial { a: 1, .. }",
             "{} {:?} {:04x} {:x?} {:?} {:?}", ns::Addr{255}, ns::Addr{255}, ns::Addr{255},
             ns::Addr{255}, ns::Unit{}, ns::Partial{1});
  // Width, fill, alignment, sign, precision.
  EXPECT_FMT("  true|x    |  mid  |***ab****|ééxéé|   é", "{:>6}|{:<5}|{:^7}|{:*^9}|{:é^5}|{:>4}",
             true, 'x', "mid", "ab", "x", "é");
  // Precision cuts text by characters before the width is applied: "hél" is three characters in
  // four bytes, and "abc" is cut to "ab" and then padded to 6.
  EXPECT_FMT("hél|    ab|abc", "{:.3}|{:>6.2}|{:.5}", "héllo", "abc", "abc");
  // Zero padding wins over an alignment, so {:<05} gives 00005. The sign counts towards the width:
  // -42 in 6 columns has three zeros.
  EXPECT_FMT("+5 +0005 00005   +5    -00042 0007", "{:+} {:+05} {:<05} {:^+7} {:06} {:04?}", 5, 5,
             5, 5, -42, 7);
  // The prefix is part of the width: 10 columns for 5 in binary are 0b and eight digits. Negative
  // values show the bits of their own type, so -1 has eight f digits as an int and two as an
  // int8_t.
  EXPECT_FMT("0b101 0o10 0b00000101 0xFF ffffffff ff", "{:#b} {:#o} {:#010b} {:#X} {:x} {:x}", 5, 8,
             5, 255, -1, int8_t{-1});
  EXPECT_FMT("18446744073709551615 -9223372036854775808", "{} {}", UINT64_MAX, INT64_MIN);
  EXPECT_FMT("65 -1 a", "{} {} {}", uint8_t{65}, int8_t{-1}, 'a');
  // Texts the kernel writes.
  EXPECT_FMT("\x1b[93m[ 12.003456 0:1 kernel/src/main.rs:42] \x1b[33mhello\x1b[m\n\x1b[m",
             "\x1b[{}m[{:>3}.{:06} {}:{} {}:{}] \x1b[{}m{}\x1b[m\n\x1b[m", 93, 12, 3456, 0, 1,
             "kernel/src/main.rs", 42, 33, "hello");
  EXPECT_FMT("panicked at a.cc:3:7:", "panicked at {}:{}:{}:", "a.cc", 3, 7);
  EXPECT_FMT("fp=0x00ffff8000001234, ip=0x0000000000000000", "fp={:#018x}, ip={:#018x}",
             uint64_t{0xffff8000001234}, uint64_t{0});
  EXPECT_FMT("   3: sym", "{:>4}: {}", 3, "sym");
  // A range passes the spec on to both ends but stays on one line even with the # flag.
  EXPECT_FMT("Region 0x1000..0x3000 overlaps with 0x2000..0x4000",
             "Region {:#x?} overlaps with {:#x?}", lib::Range<uint64_t>{0x1000, 0x3000},
             lib::Range<uint64_t>{0x2000, 0x4000});
  uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0xab};
  EXPECT_FMT("Got MAC=[52, 54, 00, 12, 34, ab] [52, 54, 00, 12, 34, AB]", "Got MAC={:02x?} {:02X?}",
             mac, mac);
}

TEST(Fmt, PrettyDebug) {
  Outer o{"x", {1, 2}, {3}, lib::None};
  EXPECT_FMT("Outer { name: \"x\", list: [1, 2], inner: Inner { a: 3 }, none: None }", "{:?}", o);
  EXPECT_FMT(
      "Outer {\n"
      "    name: \"x\",\n"
      "    list: [\n"
      "        1,\n"
      "        2,\n"
      "    ],\n"
      "    inner: Inner {\n"
      "        a: 3,\n"
      "    },\n"
      "    none: None,\n"
      "}",
      "{:#?}", o);
  lib::Vec<int> v{10};
  lib::Vec<int> empty;
  lib::Option<lib::Vec<int>> some(lib::Vec<int>{1});
  // An empty list stays on one line in the pretty form, and # combined with x? also puts the 0x
  // prefix on each element.
  EXPECT_FMT("[\n    0xa,\n] []", "{:#x?} {:#?}", v, empty);
  EXPECT_FMT("Some(\n    [\n        1,\n    ],\n)", "{:#?}", some);
  EXPECT_FMT("(\n    1,\n    \"a\",\n)", "{:#?}", std::pair<int, StrView>(1, "a"));
  Pairs pairs{{{1, "a\nb"}, {2, "c"}}};
  // The newline inside the value is escaped, so it cannot break the indented layout.
  EXPECT_FMT("{\n    1: \"a\\nb\",\n    2: \"c\",\n}", "{:#?}", pairs);
  lib::Vec<Pairs> nested;
  nested.push(Pairs{{{7, "z"}}});
  EXPECT_FMT("[\n    {\n        7: \"z\",\n    },\n]", "{:#?}", nested);
  EXPECT_FMT("Partial {\n    a: 1,\n    ..\n}", "{:#?}", ns::Partial{1});
}

TEST(Fmt, NestedArgumentsAndHookErrors) {
  // The erased arguments refer to the values: they are used within the statement.
  EXPECT_FMT("at file:9!", "at {}!", fmt::format_args("{}:{}", "file", 9));
  // A named variable is needed because inner is used in a later statement; a temporary passed to
  // format_args would be gone by then.
  int line = 10;
  auto inner = fmt::format_args("{}:{}", "file", line);
  EXPECT_FMT("at file:10!", "at {}!", inner);
  String s;
  fmt::StringSink sink(s);
  // Literal text is written as the string is processed, so "a" reaches the sink before the hook
  // fails and "b" is never written.
  EXPECT_TRUE(fmt::write(sink, "a{}b", ns::Failing{}).is_err());
  EXPECT_EQ(str(s), "a");                 // text up to the failing hook
  EXPECT_FMT("x", fmt::runtime("x"), 1);  // unused arguments are fine at run time
}

TEST(Fmt, RuntimeFormatStringsReportErrors) {
  // Each string is wrong for a single text argument: too few arguments, an index out of range, a
  // lone brace, a precision without digits, a width that overflows, a form that text does not
  // support or an unknown one.
  struct Case {
    const char* f;
  } bad[] = {{"{} {}"}, {"{2}"}, {"{:x}"}, {"}"}, {"{"}, {"{:.}"}, {"{:99999999999999999999999}"},
             {"{:p}"},  {"{:q}"}};
  for (auto& c : bad) {
    String s;
    fmt::StringSink sink(s);
    EXPECT_TRUE(fmt::write(sink, fmt::runtime(c.f), "str").is_err()) << c.f;
  }
}

TEST(Fmt, FixedBuffersTruncateAtCharacterBoundaries) {
  lib::ArrayString<8> a;
  EXPECT_TRUE(fmt::write(a, "{}", 1234567).is_ok());
  EXPECT_EQ(a.as_str(), "1234567");
  EXPECT_TRUE(fmt::write(a, "{}", "éé").is_err());  // 7 + 2 bytes: the é does not fit
  EXPECT_EQ(a.as_str(), "1234567");
  EXPECT_TRUE(a.truncated());
  // Starts again from an empty buffer; the next write keeps the first 8 of its 10 bytes.
  a.clear();
  (void)fmt::write(a, "{}", "abcdefghij");
  EXPECT_EQ(a.as_str(), "abcdefgh");
  // All five bytes hold text, since no room is set aside for a terminator.
  char buf[5];
  fmt::BufSink b(buf, sizeof buf);
  EXPECT_TRUE(fmt::write(b, "{:x}", 0xabcdef).is_err());
  EXPECT_EQ(b.as_str(), "abcde");
  lib::ArrayString<16> name = lib::ArrayString<16>::from("init");
  EXPECT_FMT("init \"init\"", "{} {:?}", name, name);
}

TEST(Fmt, AllocationFailure) {
  // Zero makes the next allocation fail and -1 turns the failures off. The reset comes before the
  // check so that nothing later inherits the failure.
  lib::testing::alloc_fail_after = 0;
  auto r = lib::try_format("{}", 12345);
  lib::testing::alloc_fail_after = -1;
  EXPECT_TRUE(r.is_err());
  // The statement runs in a child process, so the counter it sets does not reach the tests that
  // follow.
  EXPECT_DEATH(([] {
                 lib::testing::alloc_fail_after = 0;
                 (void)lib::format("{}", 1);
               }()),
               "memory allocation failed");
}

}  // namespace
