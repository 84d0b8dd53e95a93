// The DWARF reader against llvm-symbolizer-14 on a fixture built by the host compiler in
// several debug-format variants, and against corrupted debug data.
#include "backtrace/dwarf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "backtrace/demangle.h"
#include "elf_fixture.h"

namespace {

using backtrace::dwarf::Context;

// Writes the frames of one address the way llvm-symbolizer does, two lines each: the name, then
// file:line:column. The tests compare the result with the tool's text character by character, so
// the placeholders and the final newline matter as much as the names.
std::string frames_text(const Context& ctx, uint64_t addr) {
  std::string out;
  for (const auto& f : ctx.lookup(addr)) {
    std::string name(f.name.data(), f.name.size());
    if (name.empty()) {
      name = "??";
    } else if (backtrace::dwarf::is_cplusplus(f.language)) {
      // If the demangler refuses the name, the raw one stays in place.
      if (auto d = backtrace::demangle_cpp(f.name)) name.assign(d->view().data(), d->view().size());
    }
    out += name + "\n";
    if (f.location) {
      const auto& l = *f.location;
      out += l.file ? std::string(l.file->data(), l.file->size()) : "??";
      out += ":" + std::to_string(l.line) + ":" + std::to_string(l.column) + "\n";
    } else {
      out += "??:0:0\n";
    }
  }
  // An address without any frame still gets one placeholder pair, because the tool answers every
  // address it is given.
  if (out.empty()) out = "??\n??:0:0\n";
  return out;
}

// `tag` becomes both the name of the executable and the suffix of the test's name, so it may hold
// only letters, digits and underscores, as GoogleTest demands. `flags` goes into a shell command
// as it stands.
struct Variant {
  const char* tag;
  const char* flags;
};

class SymbolizeTest : public ::testing::TestWithParam<Variant> {};

// Every byte address of every fixture function: function names (demangled), files,
// lines and columns of all inlined frames must equal llvm-symbolizer's.
TEST_P(SymbolizeTest, MatchesLlvmSymbolizer) {
  const Variant& v = GetParam();
  std::string exe = bt_test::build_fixture(v.tag, v.flags);
  ASSERT_FALSE(exe.empty());
  bt_test::ElfFile elf;
  // The sections handed to `ctx` are views into `elf.data`, so `elf` is declared first and
  // outlives the context.
  ASSERT_TRUE(elf.load(exe));
  auto ctx = Context::create(elf.debug_sections());
  ASSERT_TRUE(ctx.is_ok());

  std::vector<uint64_t> addrs;
  for (const auto& fn : elf.functions) {
    // Keeps the functions of namespace `fx`, const members included, and `main`; start-up code
    // linked in from the C library is left out.
    if (fn.name.rfind("_ZN2fx", 0) != 0 && fn.name.rfind("_ZNK2fx", 0) != 0 && fn.name != "main")
      continue;
    // The end is exclusive, and addresses in the middle of an instruction are included on purpose:
    // they must resolve to the same row as its first byte.
    for (uint64_t a = fn.addr; a < fn.addr + fn.size; ++a) addrs.push_back(a);
  }
  ASSERT_GT(addrs.size(), 200u);

  std::ostringstream input;
  for (uint64_t a : addrs) input << "0x" << std::hex << a << "\n";
  std::string in_path = exe + ".addrs";
  {
    // Leaving the scope flushes the file before the tool reads it.
    std::ofstream f(in_path);
    f << input.str();
  }
  std::string want_all = bt_test::run("llvm-symbolizer-14 --obj=" + exe + " < " + in_path);
  ASSERT_FALSE(want_all.empty());

  // llvm-symbolizer separates addresses by an empty line.
  std::vector<std::string> want;
  size_t pos = 0;
  // For "f\na.c:1:2\n\ng..." the blank line is found at 9, so the piece is the first nine
  // characters. The newline lost there is added back to match `frames_text`, and the next piece
  // starts at 11.
  while (pos < want_all.size()) {
    size_t end = want_all.find("\n\n", pos);
    if (end == std::string::npos) end = want_all.size();
    want.push_back(want_all.substr(pos, end - pos) + "\n");
    pos = end + 2;
  }
  // There must be one answer for each address, or `want[i]` would belong to another address than
  // `addrs[i]`.
  ASSERT_EQ(want.size(), addrs.size());

  size_t mismatches = 0, inlined = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    std::string got = frames_text(*ctx, addrs[i]);
    // A frame takes two lines, so more than two newlines mean that at least one inlined call was
    // expanded.
    if (std::count(got.begin(), got.end(), '\n') > 2) ++inlined;
    if (got != want[i] && ++mismatches <= 5) {
      ADD_FAILURE() << std::hex << "address 0x" << addrs[i] << "\nwant:\n"
                    << want[i] << "got:\n"
                    << got;
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << addrs.size() << " addresses";
  EXPECT_GT(inlined, 10u) << "the fixture should exercise inlined frames";
}

// The variants change which sections carry the data: range lists are in .debug_ranges for DWARF 4
// and in .debug_rnglists for DWARF 5, and separate function sections give a unit several address
// ranges. clang writes .debug_aranges only when asked, so that variant covers lookups with the
// table present and the others without it.
INSTANTIATE_TEST_SUITE_P(
    Variants, SymbolizeTest,
    ::testing::Values(Variant{"dwarf5_O1", "-g -O1"}, Variant{"dwarf4_O1", "-gdwarf-4 -O1"},
                      Variant{"dwarf5_O2_sections", "-g -O2 -ffunction-sections"},
                      Variant{"dwarf4_O2_sections", "-gdwarf-4 -O2 -ffunction-sections"},
                      Variant{"dwarf5_aranges", "-gdwarf-5 -gdwarf-aranges -O1"},
                      Variant{"dwarf5_O0", "-g -O0"}),
    [](const auto& info) { return std::string(info.param.tag); });

// Declared here because a test below uses it ahead of its definition.
std::string text(const lib::String& s);

// This program's own code (the support library and this component, built like the
// kernel's host tests with -O1 and sanitizers): many units, templates, inlining.
TEST(DwarfContext, SymbolizesThisProgramLikeLlvmSymbolizer) {
  // The symbolizer is a child process, so /proc/self would lead it to its own executable.
  std::string exe = "/proc/" + std::to_string(getpid()) + "/exe";
  bt_test::ElfFile elf;
  ASSERT_TRUE(elf.load(exe));
  auto ctx = Context::create(elf.debug_sections());
  ASSERT_TRUE(ctx.is_ok());
  EXPECT_GT(ctx->unit_count(), 3u);
  std::vector<uint64_t> addrs;
  // Steps of 97 bytes always include a function's first byte; one of 200 bytes is probed at
  // offsets 0, 97 and 194.
  for (const auto& fn : elf.functions) {
    if (fn.name.rfind("_ZN9backtrace", 0) != 0 && fn.name.rfind("_ZN3lib", 0) != 0 &&
        fn.name.rfind("_ZNK3lib", 0) != 0)
      continue;
    // A sample: each lookup walks a whole unit, and this program's units are large.
    for (uint64_t a = fn.addr; a < fn.addr + fn.size; a += 97) addrs.push_back(a);
  }
  ASSERT_GT(addrs.size(), 500u);
  // The process id in the name keeps test programs running at the same time from overwriting each
  // other's input.
  std::string in_path = "/tmp/bt_self_" + std::to_string(getpid()) + ".addrs";
  {
    std::ofstream f(in_path);
    for (uint64_t a : addrs) f << "0x" << std::hex << a << "\n";
  }
  std::string want_all = bt_test::run("llvm-symbolizer-14 --obj=" + exe + " < " + in_path);
  std::remove(in_path.c_str());
  std::vector<std::string> want;
  for (size_t pos = 0; pos < want_all.size();) {
    size_t end = want_all.find("\n\n", pos);
    if (end == std::string::npos) end = want_all.size();
    want.push_back(want_all.substr(pos, end - pos) + "\n");
    pos = end + 2;
  }
  ASSERT_EQ(want.size(), addrs.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    std::string got = frames_text(*ctx, addrs[i]);
    if (got != want[i] && ++mismatches <= 5)
      ADD_FAILURE() << std::hex << "address 0x" << addrs[i] << "\nwant:\n"
                    << want[i] << "got:\n"
                    << got;
  }
  EXPECT_EQ(mismatches, 0u) << "of " << addrs.size() << " addresses";
}

TEST(DwarfContext, EmptySectionsAreAnError) {
  backtrace::dwarf::Sections s{};
  auto r = Context::create(s);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(text(lib::format("{}", r.error())), "no compilation units in .debug_info");
}

std::string text(const lib::String& s) { return std::string(s.data(), s.size()); }

TEST(DwarfContext, BrokenFirstUnitIsAnError) {
  // The bytes are little-endian and start with a 4-byte length that does not count itself. The
  // first case claims 0x40 bytes but has two. The second and fourth claim 7 and have exactly 7, so
  // they get past the length check and fail on the version and the abbreviation offset.
  struct Case {
    std::vector<uint8_t> info;
    const char* error;
  } cases[] = {
      {{0x40, 0, 0, 0, 5, 0}, "malformed unit header at .debug_info offset 0x0"},  // short
      {{0x07, 0, 0, 0, 9, 0, 1, 8, 0, 0, 0}, "unsupported DWARF version in unit at offset 0x0"},
      {{0xf0, 0xff, 0xff, 0xff, 5, 0}, "malformed unit header at .debug_info offset 0x0"},
      // Version 4 unit whose abbreviation offset lies past .debug_abbrev.
      {{0x07, 0, 0, 0, 4, 0, 0x10, 0, 0, 0, 8},
       "malformed abbreviations at .debug_abbrev offset 0x10"},
  };
  for (const auto& c : cases) {
    // Every section but `info` stays empty, so any abbreviation offset is out of range.
    backtrace::dwarf::Sections s{};
    s.info = lib::Bytes(c.info.data(), c.info.size());
    auto r = Context::create(s);
    ASSERT_TRUE(r.is_err()) << c.error;
    EXPECT_EQ(text(lib::format("{}", r.error())), c.error);
  }
}

TEST(DwarfContext, AddressOutsideEveryUnitGivesNoFrames) {
  std::string exe = bt_test::build_fixture("plain", "-g -O1");
  ASSERT_FALSE(exe.empty());
  bt_test::ElfFile elf;
  ASSERT_TRUE(elf.load(exe));
  auto ctx = Context::create(elf.debug_sections());
  ASSERT_TRUE(ctx.is_ok());
  EXPECT_TRUE(ctx->lookup(0).is_empty());
  // The highest address is the edge case for range checks, since adding one to it wraps to zero.
  EXPECT_TRUE(ctx->lookup(~uint64_t{0}).is_empty());
}

// Corrupted debug data: random byte changes and truncations of every section must
// never crash (ASan/UBSan watch the reads); results may be anything.
TEST(DwarfContext, CorruptedSectionsDoNotCrash) {
  std::string exe = bt_test::build_fixture("fuzz", "-g -O1");
  ASSERT_FALSE(exe.empty());
  bt_test::ElfFile elf;
  ASSERT_TRUE(elf.load(exe));
  // These views into `elf.data` stay untouched; each round damages copies of them.
  const auto clean = elf.debug_sections();
  std::vector<uint64_t> probes;
  for (const auto& fn : elf.functions)
    for (uint64_t a = fn.addr; a < fn.addr + fn.size; a += 7) probes.push_back(a);

  std::mt19937_64 rng(12345);
  // Pointers to members let one loop treat all ten sections alike.
  lib::Bytes backtrace::dwarf::Sections::*fields[] = {
      &backtrace::dwarf::Sections::abbrev,   &backtrace::dwarf::Sections::addr,
      &backtrace::dwarf::Sections::info,     &backtrace::dwarf::Sections::line,
      &backtrace::dwarf::Sections::line_str, &backtrace::dwarf::Sections::rnglists,
      &backtrace::dwarf::Sections::str,      &backtrace::dwarf::Sections::str_offsets,
      &backtrace::dwarf::Sections::aranges,  &backtrace::dwarf::Sections::ranges};
  size_t built = 0;
  for (int iter = 0; iter < 400; ++iter) {
    // Each section gets its own exactly-sized heap copy so that ASan sees overruns.
    std::vector<std::vector<uint8_t>> copies;
    backtrace::dwarf::Sections s = clean;
    for (auto field : fields) {
      lib::Bytes b = clean.*field;
      copies.emplace_back(b.data(), b.data() + b.size());
      auto& c = copies.back();
      // Mode 0 leaves the section intact, so about a quarter of them stay valid and some rounds
      // get past `create` into the lookups.
      int mode = static_cast<int>(rng() % 4);
      if (mode == 1 && !c.empty()) {
        // One to eight bytes are changed. The XOR value is 1 to 255, never 0, so each step really
        // alters its byte.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 8); ++k)
          c[rng() % c.size()] ^= uint8_t(1 + rng() % 255);
      } else if (mode == 2 && !c.empty()) {
        // The new size is at most one less than the old, so something is always cut off, possibly
        // everything.
        c.resize(rng() % c.size());
      } else if (mode == 3 && !c.empty()) {
        c[rng() % c.size()] = 0xff;
      }
      // `resize` keeps the old capacity, and a read past the new end would still land in memory
      // the vector owns.
      c.shrink_to_fit();
      // The view is taken only now because shrinking may move the buffer. Later growth of `copies`
      // moves the inner vectors but not their heap buffers, so earlier views stay valid.
      s.*field = lib::Bytes(c.data(), c.size());
    }
    auto ctx = Context::create(s);
    // Refusing damaged data is a proper outcome; the count of contexts built makes sure the
    // lookups were exercised too.
    if (ctx.is_err()) continue;
    ++built;
    for (size_t k = 0; k < 20; ++k) {
      uint64_t a = probes[rng() % probes.size()];
      auto frames = ctx->lookup(a);
      for (const auto& f : frames) {
        if (f.location && f.location->file) (void)f.location->file->size();
      }
    }
  }
  EXPECT_GT(built, 10u);
}

}  // namespace
