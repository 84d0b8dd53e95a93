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
  EXPECT_EQ(t.substr(t.size() - 5), " 256\n");
  EXPECT_NE(t.find(" 17 0 0 0 "), std::string::npos);
}

TEST(TaskStatTest, CommIsCutAtACharacterBoundary) {
  TaskStat s;
  s.set_comm("abcdefghijklmnopqrstuvwxyz");
  EXPECT_STREQ(s.comm, "abcdefghijklmno");
  // "é" is two bytes: the 15th byte would split the seventh one.
  s.set_comm("abéééééééé");
  EXPECT_STREQ(s.comm, "abéééééé");
  EXPECT_EQ(std::string(s.comm).size(), 14u);
  s.set_comm("short");
  EXPECT_STREQ(s.comm, "short");
}

}  // namespace
