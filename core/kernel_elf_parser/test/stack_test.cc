// The initial stack image (golden images) and the "#!" line table.
#include "kernel_elf_parser/stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kernel_elf_parser;

// The stack top, just past the image's last byte, so sp is T minus the image size. T is a multiple
// of 16, so sp is aligned exactly when that size is.
constexpr uint64_t T = 0x7fff00000000;

lib::Vec<lib::String> strs(std::initializer_list<const char*> l) {
  lib::Vec<lib::String> v;
  for (const char* s : l) v.push(lib::String::from(s));
  return v;
}

// Copies by length into standard types, so a mismatch compares, and prints, as plain vectors.
std::vector<std::string> std_strs(const lib::Vec<lib::String>& v) {
  std::vector<std::string> out;
  for (const lib::String& s : v) out.emplace_back(s.data(), s.size());
  return out;
}

// An expected image: zeros with words and bytes placed at offsets from sp.
struct Golden {
  std::vector<uint8_t> b;
  explicit Golden(size_t n) : b(n, 0) {}
  // Stores 8 bytes in the machine's own byte order; `off + 8` must not pass the end of `b`, as
  // nothing checks it.
  Golden& word(size_t off, uint64_t v) {
    std::memcpy(&b[off], &v, 8);
    return *this;
  }
  // Leaves out the terminating zero, which the zero-filled buffer already supplies.
  Golden& text(size_t off, const char* s) {
    std::memcpy(&b[off], s, std::strlen(s));
    return *this;
  }
};

// Distinct nonzero bytes, so a shifted or reversed copy can't match the zero filling.
const uint8_t kRandom[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const AuxEntry kAux[] = {{AuxType::Phdr, 0x400040}, {AuxType::Pagesz, 4096}};

// Builds with the fixed top and random bytes; byte 0 of the result is the one at sp, so an address
// A is found at index A - sp.
std::vector<uint8_t> image(const lib::Vec<lib::String>& args, const lib::Vec<lib::String>& envs,
                           lib::Slice<const AuxEntry> aux = lib::Slice<const AuxEntry>(kAux, 2)) {
  auto img = app_stack_region(args.as_slice(), envs.as_slice(), aux, T, kRandom).unwrap();
  return std::vector<uint8_t>(img.begin(), img.end());
}

TEST(AppStackRegion, OneArgumentNoEnvironment) {
  // sp = T - 0x80 (odd count: no parity word); "prog" at T - 0x15, random at T - 0x10.
  Golden g(0x80);
  // Offsets count up from sp while the string addresses count down from T: T - 0x15 is offset 0x80
  // - 0x15 = 0x6b, where "prog" is placed below.
  g.word(0x00, 1)
      .word(0x08, T - 0x15)
      .word(0x10, 0)
      .word(0x18, 0)
      .word(0x20, 31)
      .word(0x28, T - 0x15)  // AT_EXECFN: the first argument string
      .word(0x30, 25)
      .word(0x38, T - 0x10)  // AT_RANDOM: the 16 bytes below the top
      .word(0x40, 3)
      .word(0x48, 0x400040)
      .word(0x50, 6)
      .word(0x58, 4096)
      .text(0x6b, "prog");
  std::memcpy(&g.b[0x70], kRandom, 16);
  EXPECT_EQ(image(strs({"prog"}), strs({})), g.b);
}

TEST(AppStackRegion, OneArgumentOneEnvironmentStringAddsTheParityWord) {
  // sp = T - 0xa0; "A=1" at T - 0x14, "prog" below it at T - 0x19.
  Golden g(0xa0);
  // The environment pointer adds one word, so the auxiliary pairs begin at 0x28, not 0x20 as with
  // no environment.
  g.word(0x00, 1)
      .word(0x08, T - 0x19)
      .word(0x10, 0)
      .word(0x18, T - 0x14)
      .word(0x20, 0)
      .word(0x28, 31)
      .word(0x30, T - 0x19)
      .word(0x38, 25)
      .word(0x40, T - 0x10)
      .word(0x48, 3)
      .word(0x50, 0x400040)
      .word(0x58, 6)
      .word(0x60, 4096)
      .text(0xa0 - 0x19, "prog")
      .text(0xa0 - 0x14, "A=1");
  std::memcpy(&g.b[0x90], kRandom, 16);
  EXPECT_EQ(image(strs({"prog"}), strs({"A=1"})), g.b);
}

TEST(AppStackRegion, AlignmentAndAuxiliaryChoicesOverManyShapes) {
  for (size_t na = 0; na < 5; ++na) {
    for (size_t ne = 0; ne < 5; ++ne) {
      // Lengths 0, 5, 10 and 15, so the strings' total size falls differently against the 16-byte
      // boundary.
      for (size_t len = 0; len < 18; len += 5) {
        lib::Vec<lib::String> args, envs;
        for (size_t i = 0; i < na; ++i)
          args.push(lib::String::from(std::string(len + i, 'a').c_str()));
        for (size_t i = 0; i < ne; ++i)
          envs.push(lib::String::from(std::string(len + 2 * i, 'e').c_str()));
        auto img = image(args, envs);
        const uint64_t sp = T - img.size();
        EXPECT_EQ(sp % 16, 0u);
        // Ample for the highest index read: with 4 arguments and 4 environment strings, `a` is 11,
        // then 13 after AT_EXECFN, and the last check reads w[19].
        uint64_t w[64];
        std::memcpy(w, img.data(), std::min<size_t>(img.size(), sizeof(w)));
        EXPECT_EQ(w[0], na);
        // The auxiliary vector starts after argv and envp; AT_EXECFN only with arguments.
        size_t a = 1 + na + 1 + ne + 1;
        if (na > 0) {
          EXPECT_EQ(w[a], 31u);
          EXPECT_EQ(w[a + 1], w[1]);
          // Turns the address in argv[0] into an index into the image, to read the string it
          // points at.
          const uint64_t s = w[1] - sp;
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[s])), std::string(len, 'a'));
          a += 2;
        }
        EXPECT_EQ(w[a], 25u);
        EXPECT_EQ(w[a + 1], T - 16);
        // Two words each for AT_RANDOM and the two kAux entries lie between `a` and the
        // terminator.
        EXPECT_EQ(w[a + 6], 0u);  // AT_NULL
      }
    }
  }
  // Entries the loader supplied are not added again.
  const AuxEntry own[] = {{AuxType::ExecFn, 0x1234}, {AuxType::Random, 0x5678}};
  auto img = image(strs({"x"}), strs({}), lib::Slice<const AuxEntry>(own, 2));
  uint64_t w[8];
  // With one argument and no environment, the count, one pointer and two null words fill w[0] to
  // w[3], so the supplied entries start at w[4].
  std::memcpy(w, img.data(), sizeof(w));
  EXPECT_EQ(w[4], 31u);
  EXPECT_EQ(w[5], 0x1234u);
  EXPECT_EQ(w[6], 25u);
  EXPECT_EQ(w[7], 0x5678u);
  EXPECT_EQ((T - img.size()) % 16, 0u);
}

TEST(AppStackRegion, ArgumentSizeLimit) {
  // Each string counts its bytes, its zero byte and its pointer.
  const size_t fits = kMaxArgBytes - 1 - 8;
  lib::Vec<lib::String> args;
  args.push(lib::String::from(std::string(fits, 'x').c_str()));
  EXPECT_TRUE(check_arg_size(args.as_slice(), lib::Slice<const lib::String>()).is_ok());
  auto envs = strs({""});
  EXPECT_EQ(check_arg_size(args.as_slice(), envs.as_slice()).unwrap_err(),
            KError(linux_sysno::Errno(7)));
  EXPECT_EQ(KError(linux_sysno::Errno(7)).to_errno().value(), 7);
}

struct ShebangCase {
  const char* what;
  std::string head;
  // For a good line: the interpreter, its optional argument, the script path in place of the
  // caller's first argument, then the caller's other arguments.
  std::vector<std::string> want;  // empty: an error
  KError err;
};

TEST(Shebang, InterpreterLineTable) {
  const auto args = strs({"prog", "a"});
  // 301 bytes; of the 256 examined, "#!" takes 2, which leaves 254 of the path.
  const std::string long_path = "/" + std::string(300, 'p');
  const ShebangCase cases[] = {
      {"plain", "#!/bin/sh\necho hi\n", {"/bin/sh", "/s", "a"}, {}},
      {"one optional argument keeps inner spaces",
       "#!/bin/busybox sh -e\n",
       {"/bin/busybox", "sh -e", "/s", "a"},
       {}},
      {"white space around", "#!  /bin/sh \t -x  \r\n", {"/bin/sh", "-x", "/s", "a"}, {}},
      {"Unicode white space trimmed", "#!\u00a0/bin/sh\u3000\n", {"/bin/sh", "/s", "a"}, {}},
      {"no line feed: to the end", "#!/bin/sh", {"/bin/sh", "/s", "a"}, {}},
      {"cut at byte 256", "#!" + long_path + "\n", {long_path.substr(0, 254), "/s", "a"}, {}},
      {"not UTF-8: bytes", "#!/bin/\xff -\xfe \n", {"/bin/\xff", "-\xfe", "/s", "a"}, {}},
      {"a character cut at byte 256",
       "#!/" + std::string(252, 'p') + "\u00e9\u00e9",
       {"/" + std::string(252, 'p') + "\xc3", "/s", "a"},
       {}},
      {"1-byte file", "#", {}, KErrorKind::InvalidExecutable},
      {"empty file", "", {}, KErrorKind::InvalidExecutable},
      {"no #!",
       "\x7f"
       "ELF",
       {},
       KErrorKind::InvalidExecutable},
      {"empty interpreter", "#!  \nx", {}, KErrorKind::InvalidExecutable},
  };
  for (const ShebangCase& c : cases) {
    auto r = shebang_args(
        lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(c.head.data()), c.head.size()),
        "/s", args.as_slice());
    if (c.want.empty()) {
      EXPECT_TRUE(r.is_err()) << c.what;
      // The guard keeps unwrap_err from running on a success that the line above has already
      // reported.
      if (r.is_err()) EXPECT_EQ(r.unwrap_err(), c.err) << c.what;
    } else {
      // ASSERT leaves the test at once, so `*r` is never read from an error; the later rows are
      // then skipped.
      ASSERT_TRUE(r.is_ok()) << c.what;
      EXPECT_EQ(std_strs(*r), c.want) << c.what;
    }
  }
}

}  // namespace
