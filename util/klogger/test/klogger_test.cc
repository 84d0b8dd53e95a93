/*
 * Runs the logger against stub adapter hooks, which take processor, task and time from globals and
 * collect the output both as one text and call by call. The logger's level, registration and line
 * state are process-wide, so the fixture registers once per suite and resets level, clock and
 * collected text before each test. Tests then log directly or through the macros and compare the
 * exact bytes, colour codes included.
 */
#include "klogger/klogger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
std::string g_out;
std::vector<std::string> g_pieces;  // the adapter's calls, one string each
bool g_has_cpu = true, g_has_task = false;
uint64_t g_task = 0, g_secs = 0;
uint32_t g_nanos = 0;
}  // namespace

extern "C" {
// Fills in the id even when returning false, so the logger has to go by the return value.
bool __LoggerAdapter_cpu_id(size_t* id) {
  *id = 0;
  return g_has_cpu;
}
bool __LoggerAdapter_task_id(uint64_t* id) {
  *id = g_task;
  return g_has_task;
}
void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos) {
  *secs = g_secs;
  *nanos = g_nanos;
}
void __LoggerAdapter_write_str(const char* s, size_t len) {
  // The text shows what the console would read; the pieces show where one write ended and the next
  // began.
  g_out.append(s, len);
  g_pieces.emplace_back(s, len);
}
// Left empty, since the tests run on a single thread with nothing to preempt.
void __KernelGuardIf_disable_preempt() {}
void __KernelGuardIf_enable_preempt() {}
}

namespace {

// Builds the expected record: header in colour 37, message in the level's colour, then a reset
// before the line feed.
std::string line(const std::string& header, uint32_t color, const std::string& msg) {
  return "\x1b[37m[" + header + "] \x1b[" + std::to_string(color) + "m" + msg + "\x1b[m\n";
}

class KloggerTest : public ::testing::Test {
 protected:
  // Once for the whole suite, because a second init_klogger() panics.
  static void SetUpTestSuite() { klogger::init_klogger(); }
  void SetUp() override {
    g_out.clear();
    g_has_cpu = true;
    g_has_task = false;
    g_secs = 1;
    // Half a second, so the default time stamp reads "  1.500000".
    g_nanos = 500000000;
    klogger::set_log_level("warn");
  }
};

TEST_F(KloggerTest, HeaderForms) {
  klogger::log(klogger::Level::Warn, "kalloc", 244, "expand {}", 7);
  EXPECT_EQ(g_out, line("  1.500000 0 kalloc:244", 33, "expand 7"));

  g_out.clear();
  g_has_task = true;
  g_task = 7;
  g_secs = 123;
  // 42000 ns are 42 microseconds, zero-padded to "000042".
  g_nanos = 42000;
  klogger::log(klogger::Level::Error, "t", 0, "x");
  EXPECT_EQ(g_out, line("123.000042 0:7 t:0", 31, "x"));

  g_out.clear();
  // g_has_task is still true here: without a processor the header leaves out the task as well.
  g_has_cpu = false;
  g_secs = 12345;
  g_nanos = 0;
  // An info record appears although the level is warn, since log() does not filter; only the
  // macros do.
  klogger::log(klogger::Level::Info, "t", 3, "y");
  EXPECT_EQ(g_out, line("12345.000000 t:3", 32, "y"));
}

TEST_F(KloggerTest, LevelFilter) {
  struct Case {
    const char* name;
    klogger::Level max;
  } cases[] = {{"warn", klogger::Level::Warn},   {"Trace", klogger::Level::Trace},
               {"TRACE", klogger::Level::Trace}, {"info", klogger::Level::Info},
               {"verbose", klogger::Level::Off}, {"off", klogger::Level::Off},
               {"ERROR", klogger::Level::Error}, {"debug", klogger::Level::Debug}};
  for (const auto& c : cases) {
    klogger::set_log_level(c.name);
    EXPECT_EQ(klogger::max_level(), c.max) << c.name;
  }
  klogger::set_log_level("warn");
  KLOG_INFO("t", "hidden");
  KLOG_DEBUG("t", "hidden");
  EXPECT_EQ(g_out, "");
  KLOG_WARN("t", "shown");
  KLOG_ERROR("t", "shown");
  EXPECT_NE(g_out.find("shown"), std::string::npos);
}

TEST_F(KloggerTest, PrintFmtIgnoresTheLevel) {
  // Panic text has to come out even with logging off.
  klogger::set_log_level("off");
  ASSERT_TRUE(klogger::print_fmt("panicked at {}:{}:{}:\n{}\n", "a.cc", 10, 5, "boom").is_ok());
  EXPECT_EQ(g_out, "panicked at a.cc:10:5:\nboom\n");
}

TEST_F(KloggerTest, LevelColours) {
  EXPECT_EQ(klogger::get_level_color(klogger::Level::Error), 31u);
  EXPECT_EQ(klogger::get_level_color(klogger::Level::Warn), 33u);
  EXPECT_EQ(klogger::get_level_color(klogger::Level::Info), 32u);
  EXPECT_EQ(klogger::get_level_color(klogger::Level::Debug), 36u);
  EXPECT_EQ(klogger::get_level_color(klogger::Level::Trace), 90u);
}

// A user-triggerable line: ten per five seconds per call site, then one line that counts
// what was dropped before the next one that goes out.
void bad_request(int n) { KLOG_WARN_RATELIMITED("memspace", "bad request {}", n); }

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(KloggerTest, RateLimitedLines) {
  g_secs = 100;
  // All calls share the one call site in bad_request, hence one static limiter whose state lasts
  // through the test.
  for (int i = 0; i < 25; ++i) bad_request(i);
  EXPECT_EQ(count(g_out, "bad request"), 10u);
  EXPECT_NE(g_out.find("bad request 9"), std::string::npos);
  EXPECT_EQ(g_out.find("bad request 10"), std::string::npos);
  g_out.clear();
  g_secs = 104;  // still the same window
  bad_request(25);
  EXPECT_EQ(g_out, "");
  g_secs = 105;
  bad_request(26);
  // 15 of the 25 calls at second 100 were dropped, and one more at 104.
  EXPECT_NE(g_out.find("16 similar lines suppressed"), std::string::npos);
  EXPECT_NE(g_out.find("bad request 26"), std::string::npos);
  g_out.clear();
  bad_request(27);
  EXPECT_EQ(count(g_out, "bad request 27"), 1u);
  // Reporting the count cleared it, so the second record of the new window has no such line.
  EXPECT_EQ(g_out.find("suppressed"), std::string::npos);
  // Filtered out by level: neither printed nor counted.
  klogger::set_log_level("error");
  // The macro checks the level before it asks the limiter. The one match left is "bad request 27"
  // from before.
  bad_request(28);
  EXPECT_EQ(count(g_out, "bad request"), 1u);
}

// Program output goes out a line per piece (a long line in pieces of OUTPUT_PIECE bytes),
// and a record after an unfinished line starts on a line of its own.
TEST_F(KloggerTest, OutputLinesStayWhole) {
  const std::string rec = line("  1.500000 0 t:1", 33, "r");
  auto out = [](const std::string& s) {
    klogger::write_output(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // 266 characters, ten more than fit in one piece.
  const std::string long_line(klogger::OUTPUT_PIECE + 10, 'x');
  struct Case {
    std::vector<std::string> writes;  // program output, then one record
    std::vector<std::string> pieces;  // the adapter's calls for the output
    std::string console;
  } cases[] = {
      {{"one\ntwo\nthree"}, {"one\n", "two\n", "three"}, "one\ntwo\nthree\n" + rec},
      {{"ok\n"}, {"ok\n"}, "ok\n" + rec},
      {{"~ # "}, {"~ # "}, "~ # \n" + rec},
      {{"part", "ial\n"}, {"part", "ial\n"}, "partial\n" + rec},
      {{long_line + "\n"},
       {long_line.substr(0, klogger::OUTPUT_PIECE), long_line.substr(klogger::OUTPUT_PIECE) + "\n"},
       long_line + "\n" + rec},
      {{""}, {}, rec},
  };
  // Each case ends with a record and thus at a line start, which the next case relies on: clearing
  // the strings does not reset the logger's line state.
  for (const Case& c : cases) {
    g_out.clear();
    g_pieces.clear();
    for (const std::string& w : c.writes) out(w);
    // Compared before the record is logged, as that adds pieces of its own.
    EXPECT_EQ(g_pieces, c.pieces) << c.console;
    klogger::log(klogger::Level::Warn, "t", 1, "r");
    EXPECT_EQ(g_out, c.console);
  }
  // Unfiltered output tracks the line as well.
  g_out.clear();
  (void)klogger::print_fmt("banner ");
  // The banner left its line open, so the record brings the line feed itself.
  klogger::log(klogger::Level::Warn, "t", 1, "r");
  EXPECT_EQ(g_out, "banner \n" + rec);
}

}  // namespace
