// The unwinder over synthetic stacks, capture on the real stack, and the printed form of
// back traces symbolised from a fixture program's debug information.
#include "backtrace/backtrace.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "backtrace/demangle.h"
#include "elf_fixture.h"
#include "klogger/klogger.h"
#include "log_capture.h"

namespace {

// The stack the unwinder may walk, as the kernel's hook would report it.
bool g_bounds_known = false;
uintptr_t g_lo = 0, g_hi = 0;

}  // namespace

extern "C" bool __Backtrace_current_stack_bounds(uintptr_t* lo, uintptr_t* hi) {
  if (!g_bounds_known) return false;
  *lo = g_lo;
  *hi = g_hi;
  return true;
}

namespace {

using backtrace::Frame;

constexpr uintptr_t kTextStart = 0x400000, kTextEnd = 0x500000;

std::string text(const lib::String& s) { return std::string(s.data(), s.size()); }
std::string hex(uintptr_t v) {
  std::ostringstream o;
  o << "0x" << std::hex << v;
  return o.str();
}

// A heap block of exactly `bytes` (so that ASan reports any read past it), 16-aligned.
class StackBuffer {
 public:
  explicit StackBuffer(size_t bytes) : bytes_(bytes) {
    mem_ = static_cast<uintptr_t*>(std::aligned_alloc(16, bytes));
    std::fill(mem_, mem_ + bytes / sizeof(uintptr_t), 0);
  }
  ~StackBuffer() { std::free(mem_); }
  uintptr_t base() const { return reinterpret_cast<uintptr_t>(mem_); }
  uintptr_t top() const { return base() + bytes_; }
  // Writes the frame record at byte offset `at`.
  void record(size_t at, uintptr_t next, uintptr_t ip) {
    mem_[at / 8] = next;
    mem_[at / 8 + 1] = ip;
  }
  // Makes the hook report this buffer as the current stack.
  void make_current() {
    g_bounds_known = true;
    g_lo = base();
    g_hi = top();
  }

 private:
  uintptr_t* mem_;
  size_t bytes_;
};

// Configuration and symbols of this program: the kernel text stands in as a synthetic
// range; the frame-pointer range is "from some stack bottom up to the top of the address
// space", as start-up sets it; the symbols are those of the fixture program.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    klogger::set_log_level("trace");
    exe = bt_test::build_fixture("bt_fixture", "-g -O1");
    ASSERT_FALSE(exe.empty());
    ASSERT_TRUE(elf.load(exe));
    backtrace::detail::init_with_sections({kTextStart, kTextEnd}, {0x1000, UINTPTR_MAX},
                                          elf.debug_sections());
    std::string log = bt_test::take_log();
    ASSERT_NE(log.find("DWARF symbolication context initialized"), std::string::npos) << log;
  }
  std::string exe;
  bt_test::ElfFile elf;
};
Environment* g_env =
    static_cast<Environment*>(::testing::AddGlobalTestEnvironment(new Environment));

class UnwindTest : public ::testing::Test {
 protected:
  void SetUp() override { bt_test::take_log(); }
  void TearDown() override { g_bounds_known = false; }
};

TEST_F(UnwindTest, ConfigurationFromInit) {
  auto cfg = backtrace::CONFIG.get();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->max_depth, 32u);
  EXPECT_EQ(cfg->max_stack_size, 0x800000u);
  EXPECT_TRUE(cfg->validate_ip(kTextStart));
  EXPECT_FALSE(cfg->validate_ip(kTextEnd));
  EXPECT_TRUE(cfg->validate_fp(0x1000));
  EXPECT_FALSE(cfg->validate_fp(0xfff));
  // A second init changes nothing.
  backtrace::init({0, 1}, {0, 1});
  EXPECT_EQ(backtrace::CONFIG.get()->fp_range.start, 0x1000u);
}

TEST_F(UnwindTest, DeepChainIsCutAt32Frames) {
  StackBuffer st(64 * 48);
  for (size_t i = 0; i < 40; ++i)
    st.record(i * 48, i + 1 < 40 ? st.base() + (i + 1) * 48 : 0, kTextStart + i);
  st.make_current();
  auto frames = backtrace::unwind_stack(st.base());
  ASSERT_EQ(frames.size(), 32u);
  for (size_t i = 0; i < 32; ++i)
    EXPECT_EQ(frames[i], (Frame{st.base() + (i + 1) * 48, kTextStart + i}));
  EXPECT_EQ(bt_test::take_log(), "");
}

// Chains that end early keep the frames found before the anomaly.
TEST_F(UnwindTest, AnomaliesEndTheWalk) {
  struct Case {
    const char* what;
    // Records as (offset, next offset or absolute value, ip); next < 0 means "absolute".
    std::vector<std::tuple<size_t, long, uintptr_t>> records;
    size_t frames;        // expected frame count
    std::string warning;  // expected log text ("" for none); %A/%B/%C are offsets
  };
  const Case cases[] = {
      {"cycle", {{0, 64, 1}, {64, 0, 2}}, 1, "Detected frame pointer cycle at %64"},
      {"not increasing",
       {{0, 128, 1}, {128, 64, 2}},
       1,
       "Frame pointer not increasing: %128 -> %64"},
      {"null next", {{0, 64, 1}, {64, -1, 2}}, 1, ""},
      {"null ip", {{0, 64, 1}, {64, 128, 0}}, 1, ""},
      {"misaligned next", {{0, 72, 1}, {72, 128, 2}}, 1, ""},
      // The mended fault: a pointer past the top of the current stack is never read
      // (with a range up to 2^64 - 1 this would read outside the buffer).
      {"leaves the stack", {{0, 64, 1}, {64, 256, 2}}, 2, ""},
  };
  for (const auto& c : cases) {
    StackBuffer st(256);
    auto at = [&](long off) {
      return off < 0 ? uintptr_t{0} : st.base() + static_cast<uintptr_t>(off);
    };
    for (auto [off, next, ip] : c.records) st.record(off, at(next), ip ? kTextStart + ip : 0);
    st.make_current();
    bt_test::take_log();
    auto frames = backtrace::unwind_stack(st.base());
    EXPECT_EQ(frames.size(), c.frames) << c.what;
    std::string want = c.warning;
    for (long off : {128L, 64L}) {
      std::string key = "%" + std::to_string(off);
      for (size_t p; (p = want.find(key)) != std::string::npos;)
        want.replace(p, key.size(), hex(at(off)));
    }
    std::string log = bt_test::take_log();
    if (want.empty())
      EXPECT_EQ(log, "") << c.what;
    else
      EXPECT_NE(log.find(want), std::string::npos) << c.what << ": " << log;
  }
}

TEST_F(UnwindTest, FramesEightMiBApartGiveAnEmptyTrace) {
  constexpr size_t kGap = 0x800000;
  StackBuffer st(kGap + 256);
  st.record(0, st.base() + 64, kTextStart);
  st.record(64, st.base() + 64 + kGap, kTextStart + 1);
  st.record(64 + kGap, 0, kTextStart + 2);
  st.make_current();
  auto frames = backtrace::unwind_stack(st.base());
  EXPECT_TRUE(frames.is_empty());
  std::string want = "Stack unwinding failed: Stack too large: 0x800000 bytes between " +
                     hex(st.base() + 64) + " and " + hex(st.base() + 64 + kGap);
  EXPECT_NE(bt_test::take_log().find(want), std::string::npos);

  // Just under the limit is an ordinary frame.
  st.record(64, st.base() + 64 + kGap - 16, kTextStart + 1);
  st.record(64 + kGap - 16, 0, kTextStart + 2);
  EXPECT_EQ(backtrace::unwind_stack(st.base()).size(), 2u);
}

TEST_F(UnwindTest, StartOutsideTheStackIsAnError) {
  StackBuffer st(256);
  st.make_current();
  EXPECT_TRUE(backtrace::unwind_stack(st.top()).is_empty());
  std::string want = "Stack unwinding failed: Frame pointer " + hex(st.top()) + " out of range [" +
                     hex(st.base()) + ", " + hex(st.top()) + ")";
  EXPECT_NE(bt_test::take_log().find(want), std::string::npos);
  // Below the configured range when the stack is not known.
  g_bounds_known = false;
  EXPECT_TRUE(backtrace::unwind_stack(0x800).is_empty());
  EXPECT_NE(
      bt_test::take_log().find("Frame pointer 0x800 out of range [0x1000, 0xffffffffffffffff)"),
      std::string::npos);
}

TEST_F(UnwindTest, CaptureTrap) {
  StackBuffer st(256);
  st.record(0, st.base() + 64, 0x7000);  // return address outside the kernel text
  st.record(64, 0, kTextStart + 5);
  st.make_current();

  auto bt = backtrace::Backtrace::capture_trap(st.base(), kTextStart + 0x10, 0x4321);
  ASSERT_EQ(bt.frames().size(), 2u);
  EXPECT_EQ(bt.frames()[0], (Frame{st.base(), kTextStart + 0x11}));
  EXPECT_EQ(bt.frames()[1], (Frame{st.base() + 64, 0x4321}));  // replaced by ra

  st.record(0, st.base() + 64, kTextStart + 7);
  bt = backtrace::Backtrace::capture_trap(st.base(), kTextStart + 0x10, 0x4321);
  ASSERT_EQ(bt.frames().size(), 2u);
  EXPECT_EQ(bt.frames()[1], (Frame{st.base() + 64, kTextStart + 7}));

  // A trapped frame pointer outside the stack still gives the trap frame.
  bt = backtrace::Backtrace::capture_trap(st.top() + 64, 0x1234, 0);
  ASSERT_EQ(bt.frames().size(), 1u);
  EXPECT_EQ(bt.frames()[0], (Frame{st.top() + 64, 0x1235}));
}

// --- capture on the real stack

uintptr_t g_return_into_caller = 0;

[[gnu::noinline]] backtrace::Backtrace capture_here() {
  g_return_into_caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  auto bt = backtrace::Backtrace::capture();
  asm volatile("" ::: "memory");  // keep the call from becoming a tail call
  return bt;
}

[[gnu::noinline]] backtrace::Backtrace call_capture() {
  auto bt = capture_here();
  asm volatile("" ::: "memory");
  return bt;
}

TEST_F(UnwindTest, CaptureWalksTheRealStack) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* addr;
  size_t size;
  ASSERT_EQ(pthread_attr_getstack(&attr, &addr, &size), 0);
  pthread_attr_destroy(&attr);
  g_bounds_known = true;
  g_lo = reinterpret_cast<uintptr_t>(addr);
  g_hi = g_lo + size;

  auto bt = call_capture();
  ASSERT_GE(bt.frames().size(), 2u);
  // Frame 0 returns into capture_here, frame 1 into call_capture.
  EXPECT_EQ(bt.frames()[1].ip, g_return_into_caller);
  for (size_t i = 1; i < bt.frames().size(); ++i)
    EXPECT_GT(bt.frames()[i].fp, bt.frames()[i - 1].fp);
  EXPECT_LE(bt.frames().size(), 32u);
}

// --- printing

// llvm-symbolizer's frames for an address: (function, "file:line:column") pairs.
std::vector<std::pair<std::string, std::string>> reference_frames(uint64_t addr) {
  std::string out = bt_test::run("llvm-symbolizer-14 --obj=" + g_env->exe + " " + hex(addr));
  std::vector<std::pair<std::string, std::string>> r;
  std::istringstream in(out);
  std::string fn, loc;
  while (std::getline(in, fn) && !fn.empty() && std::getline(in, loc)) r.emplace_back(fn, loc);
  return r;
}

std::string hex16(uintptr_t v) {
  std::ostringstream o;
  o << std::hex << std::setw(16) << std::setfill('0') << v;
  return o.str();
}

uint64_t symbol(const std::string& name) {
  for (const auto& f : g_env->elf.functions)
    if (f.name == name) return f.addr;
  return 0;
}

TEST(FmtFrames, LayoutMatchesSymbolizedFrames) {
  // Return addresses inside fx::outer, where middle() and inner() are inlined, and one
  // in main.
  uint64_t outer = symbol("_ZN2fx5outerEi");
  ASSERT_NE(outer, 0u);
  std::vector<Frame> frames;
  std::string want = "Backtrace:\n";
  size_t index = 0;
  for (uint64_t off = 1; off < 24; off += 1) {
    auto ref = reference_frames(outer + off - 1);
    if (ref.size() < 3) continue;
    Frame f{0x7ff000 + 16 * frames.size(), outer + off};
    frames.push_back(f);
    for (const auto& [fn, loc] : ref) {
      char head[16];
      snprintf(head, sizeof head, "%4zu: ", index++);
      // "file:line:column" from llvm-symbolizer, with 0 for unknown; the back trace
      // leaves unknown parts out.
      size_t c2 = loc.rfind(':'), c1 = loc.rfind(':', c2 - 1);
      std::string file = loc.substr(0, c1), line = loc.substr(c1 + 1, c2 - c1 - 1),
                  column = loc.substr(c2 + 1);
      std::string where = file == "??" ? "??" : file;
      if (file != "??" && line != "0") {
        where += ":" + line;
        if (column != "0") where += ":" + column;
      }
      want += head + fn + "\n            at " + where + " with fp=0x" + hex16(f.fp) + ", ip=0x" +
              hex16(f.ip) + "\n";
    }
    if (frames.size() == 2) break;
  }
  ASSERT_EQ(frames.size(), 2u);
  // A frame with no symbols produces no item; numbering continues with the next one.
  frames.insert(frames.begin() + 1, Frame{0x7ff800, 0x10});
  frames.insert(frames.begin() + 1, Frame{0x7ff900, 0});

  backtrace::Backtrace bt(
      lib::Vec<Frame>::from_slice(lib::Slice<const Frame>(frames.data(), frames.size())));
  EXPECT_EQ(text(lib::format("{}", bt)), want);
}

TEST(FmtFrames, IndexWidths) {
  uint64_t leaf = symbol("_ZN2fx4leafEi");
  ASSERT_NE(leaf, 0u);
  lib::Vec<Frame> frames;
  for (int i = 0; i < 101; ++i) frames.push(Frame{0x7ff000, leaf + 2});
  lib::String out = lib::format("{}", backtrace::Backtrace(std::move(frames)));
  std::string s = text(out);
  EXPECT_NE(s.find("\n   9: fx::leaf(int)\n"), std::string::npos);
  EXPECT_NE(s.find("\n  10: fx::leaf(int)\n"), std::string::npos);
  EXPECT_NE(s.find("\n  99: fx::leaf(int)\n"), std::string::npos);
  EXPECT_NE(s.find("\n 100: fx::leaf(int)\n"), std::string::npos);
  EXPECT_EQ(s.rfind("   0: fx::leaf(int)\n", 11), 11u);
}

TEST(FmtFrames, FailingSinkEndsTheOutput) {
  uint64_t leaf = symbol("_ZN2fx4leafEi");
  lib::Vec<Frame> frames;
  for (int i = 0; i < 4; ++i) frames.push(Frame{0x7ff000, leaf + 2});
  backtrace::Backtrace bt(std::move(frames));
  lib::fmt::ArrayString<40> small;
  EXPECT_TRUE(lib::fmt::write(small, "{}", bt).is_err());
}

TEST(BacktraceError, DisplayForms) {
  using K = backtrace::BacktraceError::Kind;
  backtrace::BacktraceError invalid{K::InvalidFramePointer};
  invalid.fp = 0x1234;
  invalid.reason = backtrace::InvalidReason::Misaligned;
  backtrace::BacktraceError range{K::OutOfRange};
  range.fp = 0x10;
  range.range = {0x1000, 0x2000};
  backtrace::BacktraceError large{K::StackTooLarge};
  large.fp = 0x900000;
  large.prev_fp = 0x100000;
  large.size = 0x800000;
  struct Case {
    backtrace::BacktraceError e;
    const char* text;
  } cases[] = {
      {{K::NotInitialized}, "Backtrace not initialized. Call backtrace::init() first."},
      {invalid, "Invalid frame pointer 0x1234: Misaligned"},
      {range, "Frame pointer 0x10 out of range [0x1000, 0x2000)"},
      {large, "Stack too large: 0x800000 bytes between 0x100000 and 0x900000"},
      {{K::UnsupportedArchitecture}, "Backtrace not supported on this architecture"},
      {{K::DwarfUnavailable}, "DWARF symbolication not available"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(lib::format("{}", c.e)), c.text);
  const char* reasons[] = {"Null", "Misaligned", "InvalidMemory", "Cycle"};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(text(lib::format("{:?}", backtrace::InvalidReason(i))), reasons[i]);
  EXPECT_EQ(text(lib::format("{}", Frame{0x10, 0xffffffff81000000})),
            "fp=0x0000000000000010, ip=0xffffffff81000000");
}

}  // namespace
