// Back traces before `init` and with a kernel image that carries no debug information.
// A program of its own: the configuration can be set only once per process.
#include <gtest/gtest.h>

#include <string>

#include "backtrace/backtrace.h"
#include "klogger/klogger.h"
#include "log_capture.h"

namespace {

std::string text(const lib::String& s) { return std::string(s.data(), s.size()); }

TEST(BacktraceBeforeInit, CaptureIsEmptyAndPrintsWithoutSymbols) {
  klogger::set_log_level("trace");
  bt_test::take_log();
  auto bt = backtrace::Backtrace::capture();
  EXPECT_TRUE(bt.frames().empty());
  EXPECT_NE(bt_test::take_log().find("Backtrace not initialized. Call backtrace::init() first."),
            std::string::npos);
  EXPECT_EQ(text(lib::format("{}", bt)), "Backtrace:\nBacktracing is not initialized.");
  EXPECT_TRUE(backtrace::unwind_stack(0x1000).is_empty());

  // The trap frame itself is always there.
  auto trap = backtrace::Backtrace::capture_trap(0x2000, 0x1234, 0);
  ASSERT_EQ(trap.frames().size(), 1u);
  EXPECT_EQ(trap.frames()[0], (backtrace::Frame{0x2000, 0x1235}));

  // Without debug sections the set-up fails with the reader's message; unwinding works
  // and printing says that symbols are missing.
  alignas(16) static uintptr_t stack[8] = {};
  auto base = reinterpret_cast<uintptr_t>(stack);
  stack[0] = base + 32;  // frame at base -> frame at base + 32 -> end
  stack[1] = 0x401000;
  bt_test::take_log();
  backtrace::detail::init_with_sections({0x400000, 0x500000}, {base, base + sizeof stack}, {});
  std::string log = bt_test::take_log();
  EXPECT_NE(log.find("Failed to initialize DWARF symbolication context: no compilation units in "
                     ".debug_info"),
            std::string::npos)
      << log;
  auto frames = backtrace::unwind_stack(base);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (backtrace::Frame{base + 32, 0x401000}));
  EXPECT_EQ(text(lib::format("{}", backtrace::Backtrace(std::move(frames)))),
            "Backtrace:\nBacktracing is not initialized.");
}

}  // namespace
