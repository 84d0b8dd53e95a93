// The wait-status words the exit and stop paths record, read with the C library's macros.
// clang-format off
#include "kapi/task.h"
#include <gtest/gtest.h>
#include <sys/wait.h>
// clang-format on

namespace {

TEST(WaitStatus, WordsReadAsLinuxDoes) {
  const int exit7 = 7 << 8;
  EXPECT_TRUE(WIFEXITED(exit7));
  EXPECT_EQ(WEXITSTATUS(exit7), 7);
  const int killed = 9;
  EXPECT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), 9);
  EXPECT_FALSE(WCOREDUMP(killed));
  const int dumped = 11 | 0x80;
  EXPECT_TRUE(WIFSIGNALED(dumped));
  EXPECT_EQ(WTERMSIG(dumped), 11);
  EXPECT_TRUE(WCOREDUMP(dumped));
  const int stopped = 19 << 8 | 0x7f;
  EXPECT_TRUE(WIFSTOPPED(stopped));
  EXPECT_EQ(WSTOPSIG(stopped), 19);
  EXPECT_TRUE(WIFCONTINUED(0xffff));

  EXPECT_EQ(kapi::task::task_exit_code(exit7), 7);
  EXPECT_EQ(kapi::task::task_exit_code(0), 0);
  EXPECT_EQ(kapi::task::task_exit_code(killed), 137);
  EXPECT_EQ(kapi::task::task_exit_code(dumped), 139);
  EXPECT_EQ(kapi::task::task_exit_code(5 | 0x80), 133);
}

}  // namespace
