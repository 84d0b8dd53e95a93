// The range algebra of advisory locks: conflicts between owners, splitting, merging and
// releasing one owner's ranges.
#include "kapi/file/locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kapi::file::locks::LockList;
using kapi::file::locks::RDLCK;
using kapi::file::locks::Record;
using kapi::file::locks::TO_END;
using kapi::file::locks::UNLCK;
using kapi::file::locks::WRLCK;

// The range is inclusive at both ends: 0 to 99 covers 100 bytes, and a record with start equal to
// last covers one byte. Passing false for posix gives an OFD owner, which the cases treat as
// distinct from a POSIX owner of the same number.
Record rec(uintptr_t owner, int16_t type, uint64_t start, uint64_t last, bool posix = true) {
  Record r;
  r.owner = owner;
  r.type = type;
  r.start = start;
  r.last = last;
  r.posix = posix;
  return r;
}

// "owner:type:start-last" per record, sorted.
std::string show(const LockList& l) {
  // Each record becomes one string followed by a space, so a non-empty expectation ends in a space
  // and an empty list shows as the empty string.
  std::vector<std::string> v;
  for (const Record& r : l.records()) {
    std::string last = r.last == TO_END ? "end" : std::to_string(r.last);
    v.push_back(std::to_string(r.owner) + (r.posix ? "" : "o") + ":" +
                (r.type == RDLCK ? "r" : "w") + ":" + std::to_string(r.start) + "-" + last);
  }
  // Sorting frees the expectations from the list's own record order. The order is that of text,
  // not of numbers: reads come before writes of one owner, and a start of 10 would come before a
  // start of 5.
  std::sort(v.begin(), v.end());
  std::string out;
  for (auto& s : v) out += s + " ";
  return out;
}

TEST(LockList, SplitMergeAndRelease) {
  struct Case {
    const char* what;
    std::vector<Record> steps;
    std::string want;
  } cases[] = {
      {"a read inside a write splits it",
       {rec(1, WRLCK, 0, 99), rec(1, RDLCK, 40, 59)},
       "1:r:40-59 1:w:0-39 1:w:60-99 "},
      {"an unlock in the middle leaves both ends",
       {rec(1, WRLCK, 0, 99), rec(1, UNLCK, 40, 59)},
       "1:w:0-39 1:w:60-99 "},
      {"the same type over the gap merges all three",
       {rec(1, WRLCK, 0, 39), rec(1, WRLCK, 60, 99), rec(1, WRLCK, 40, 59)},
       "1:w:0-99 "},
      {"adjacent ranges of one type merge, of two types stay apart",
       {rec(1, RDLCK, 0, 9), rec(1, RDLCK, 10, 19), rec(1, WRLCK, 20, 29)},
       "1:r:0-19 1:w:20-29 "},
      {"a lock to the end swallows what follows",
       {rec(1, RDLCK, 5, 9), rec(1, WRLCK, 50, 60), rec(1, WRLCK, 0, TO_END)},
       "1:w:0-end "},
      {"unlocking to the end from the middle",
       {rec(1, WRLCK, 0, TO_END), rec(1, UNLCK, 10, TO_END)},
       "1:w:0-9 "},
      {"owners never touch each other's ranges",
       {rec(1, RDLCK, 0, 9), rec(2, RDLCK, 5, 14), rec(2, UNLCK, 0, TO_END)},
       "1:r:0-9 "},
      {"OFD and POSIX owners with one number are two owners",
       {rec(7, WRLCK, 0, 9), rec(7, WRLCK, 20, 29, false), rec(7, UNLCK, 0, TO_END)},
       "7o:w:20-29 "},
  };
  for (const Case& c : cases) {
    LockList l;
    // A refused step ends the whole test, since the later steps and the comparison would then work
    // on a wrong list. A mismatch in the comparison below only marks its case, and the next one
    // still runs.
    for (const Record& r : c.steps) ASSERT_TRUE(l.apply(r).is_ok()) << c.what;
    EXPECT_EQ(show(l), c.want) << c.what;
  }
}

TEST(LockList, Conflicts) {
  LockList l;
  ASSERT_TRUE(l.apply(rec(1, WRLCK, 0, 9)).is_ok());
  ASSERT_TRUE(l.apply(rec(1, RDLCK, 20, 29)).is_ok());
  // Another owner: a write conflicts with both, a read only with the write lock.
  auto c = l.first_conflict(rec(2, RDLCK, 5, 25));
  // The option must hold a record before the next line dereferences it, so this check is fatal.
  ASSERT_TRUE(c.is_some());
  // The request 5-25 overlaps both records, but two reads are compatible, so the one reported must
  // be the write lock starting at 0.
  EXPECT_EQ(c->start, 0u);
  // Byte 10 is the first one past the write lock's inclusive end at 9, so only the read lock is
  // touched.
  EXPECT_TRUE(l.first_conflict(rec(2, RDLCK, 10, 29)).is_none());
  EXPECT_TRUE(l.first_conflict(rec(2, WRLCK, 25, 25)).is_some());
  // 10-19 fills the gap between the two locks exactly; an off-by-one at either end would report a
  // conflict here.
  EXPECT_TRUE(l.first_conflict(rec(2, WRLCK, 10, 19)).is_none());
  // The owner never conflicts with itself; an OFD owner of the same number does.
  EXPECT_TRUE(l.first_conflict(rec(1, WRLCK, 0, TO_END)).is_none());
  EXPECT_TRUE(l.first_conflict(rec(1, WRLCK, 0, 0, false)).is_some());
  // The result is the number of records removed, here the write and the read lock of owner 1.
  EXPECT_EQ(l.remove_if([](const Record& r) { return r.owner == 1; }), 2u);
  EXPECT_EQ(l.size(), 0u);
}

}  // namespace
