/*
 * Checks the line of text that formatting a TaskStat gives: pid, name in parentheses, state, then
 * 49 numbers, split by single spaces and ended by a newline. The text helper turns a record into a
 * std::string for comparison. The last test covers set_comm, which cuts long names before they
 * reach the record.
 */
#include "kcore/task_stat.h"

#include <gtest/gtest.h>

#include <string>

using kcore::task::TaskStat;

namespace {

std::string text(const TaskStat& s) {
  lib::String out = lib::format("{}", s);
  return std::string(out.as_str().data(), out.as_str().size());
}

TEST(TaskStatTest, Goldens) {
  TaskStat zero;
  const std::string z = text(zero);
  EXPECT_EQ(z.rfind("0 () 0 0 ", 0), 0u) << z;
  EXPECT_EQ(z.back(), '\n');
  EXPECT_EQ(z.substr(z.size() - 3), " 0\n");
  // There is one field more than there are spaces; this holds only because the empty name contains
  // no space.
  int fields = 1;
  for (char c : z) fields += c == ' ';
  EXPECT_EQ(fields, 52);

  TaskStat s;
  s.pid = 7;
  s.set_comm("init");
  s.state = 'R';
  s.exit_signal = 17;
  s.num_threads = 3;
  s.exit_code = 0x100;
  const std::string t = text(s);
  EXPECT_EQ(t.rfind("7 (init) R 0 0 0 0 0 0 ", 0), 0u) << t;
  EXPECT_NE(t.find(" 3 0 0 0 0 0 "), std::string::npos) << t;
  // The exit code is the last field and is printed in decimal, so 0x100 appears as 256.
  EXPECT_EQ(t.substr(t.size() - 5), " 256\n");
  EXPECT_NE(t.find(" 17 0 0 0 "), std::string::npos);
}

// Every field set, the widest and negative values among them, in its place.
TEST(TaskStatTest, EveryFieldInItsPlace) {
  TaskStat s;
  s.pid = 4294967295u;
  // The name is printed as it is, so its own space and parenthesis end up in the line; a parser
  // has to look for the last closing parenthesis.
  s.set_comm("a b) c");
  s.state = 'S';
  s.ppid = 2, s.pgrp = 3, s.session = 4, s.tty_nr = 5, s.tpgid = 6, s.flags = 7;
  s.minflt = 8, s.cminflt = 9, s.majflt = 10, s.cmajflt = 11;
  s.utime = 12, s.stime = 13, s.cutime = 14, s.cstime = UINT64_MAX;
  s.priority = 16, s.nice = 17, s.num_threads = 18, s.itrealvalue = 19;
  s.starttime = 20, s.vsize = 21;
  s.rss = INT64_MIN;
  s.rsslim = 23, s.start_code = 24, s.end_code = 25, s.start_stack = 26, s.kstk_esp = 27;
  s.kstk_eip = 28;
  s.signal = 29, s.blocked = 30, s.sigignore = 31, s.sigcatch = 32;
  s.wchan = 33, s.nswap = 34, s.cnswap = 35;
  s.exit_signal = 255;
  s.processor = 37, s.rt_priority = 38, s.policy = 39;
  s.delayacct_blkio_ticks = 40, s.guest_time = 41, s.cguest_time = 42;
  s.start_data = 43, s.end_data = 44, s.start_brk = 45, s.arg_start = 46, s.arg_end = 47;
  s.env_start = 48, s.env_end = 1000000000000;
  s.exit_code = -2147483647 - 1;
  EXPECT_EQ(text(s),
            "4294967295 (a b) c) S 2 3 4 5 6 7 8 9 10 11 12 13 14 18446744073709551615 16 17 18 "
            "19 20 21 -9223372036854775808 23 24 25 26 27 28 29 30 31 32 33 34 35 255 37 38 39 "
            "40 41 42 43 44 45 46 47 48 1000000000000 -2147483648\n");
}

TEST(TaskStatTest, CommIsCutAtACharacterBoundary) {
  TaskStat s;
  s.set_comm("abcdefghijklmnopqrstuvwxyz");
  EXPECT_STREQ(s.comm, "abcdefghijklmno");
  // "é" is two bytes: the 15th byte would split the seventh one.
  s.set_comm("abéééééééé");
  EXPECT_STREQ(s.comm, "abéééééé");
  EXPECT_EQ(std::string(s.comm).size(), 14u);
  // A shorter name set over a longer one must leave none of the old bytes showing.
  s.set_comm("short");
  EXPECT_STREQ(s.comm, "short");
}

}  // namespace
