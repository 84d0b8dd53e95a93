#include "kcore/oom.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kcore::oom::Candidate;
using kcore::oom::Choice;

Choice pick(std::vector<Candidate> c) {
  return kcore::oom::choose_victim(lib::Slice<const Candidate>(c.data(), c.size()));
}

TEST(OomVictim, Choice) {
  struct Case {
    const char* what;
    std::vector<Candidate> cands;
    Choice::Kind kind;
    uint32_t pid;
  };
  const Case cases[] = {
      {"nothing at all", {}, Choice::Kind::None, 0},
      {"nothing resident", {{1, 0, true}, {5, 0, false}}, Choice::Kind::None, 0},
      // The biggest, not the caller or the first in the list.
      {"most resident",
       {{1, 900, true}, {5, 10, false}, {6, 300, false}, {7, 20, false}},
       Choice::Kind::Kill,
       6},
      // The first process, however big, only when every other holds nothing.
      {"first spared", {{1, 100000, true}, {9, 1, false}}, Choice::Kind::Kill, 9},
      {"first last", {{1, 100, true}, {9, 0, false}}, Choice::Kind::Kill, 1},
      {"tie: lower pid", {{12, 50, false}, {11, 50, false}}, Choice::Kind::Kill, 11},
      // Kernel memory held through descriptors counts with the resident pages.
      {"holder of kernel memory",
       {{1, 900, true}, {10, 400, false, 0}, {11, 30, false, 5000}},
       Choice::Kind::Kill,
       11},
      {"resident and held added",
       {{10, 300, false, 300}, {11, 500, false}},
       Choice::Kind::Kill,
       10},
      {"first spared however much it holds",
       {{1, 0, true, 9000}, {9, 0, false, 1}},
       Choice::Kind::Kill,
       9},
      {"held alone", {{1, 0, true, 0}, {9, 0, false, 7}}, Choice::Kind::Kill, 9},
  };
  for (const Case& c : cases) {
    const Choice ch = pick(c.cands);
    EXPECT_EQ(ch.kind, c.kind) << c.what;
    if (c.kind == Choice::Kind::Kill) EXPECT_EQ(ch.pid, c.pid) << c.what;
  }
}

}  // namespace
