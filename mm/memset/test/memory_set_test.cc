// MemorySet over a back end that records every call and refuses on request.
#include "memset/memory_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using memaddr::VirtAddr;
using memaddr::VirtAddrRange;
using mmset::MemoryArea;
using mmset::MemorySet;
using mmset::MemorySetError;
using page_table::PagingFlags;

const PagingFlags R = PagingFlags::READ;
const PagingFlags RW = PagingFlags::READ | PagingFlags::WRITE;
const PagingFlags RX = PagingFlags::READ | PagingFlags::EXECUTE;

// One logged back-end call, with its range kept as half-open start and end rather than start and
// size. An unmap carries no flags and is logged with 0.
struct Call {
  char op;  // 'm'ap, 'u'nmap, 'p'rotect
  size_t start, end;
  uint64_t flags;
  // Whole logs are compared as vectors, so an extra call, a missing one or a different order fails
  // the test.
  bool operator==(const Call&) const = default;
};

// Used by gtest to print a mismatch. The hex setting sticks to the stream, so the end and the
// flags come out in hex as well.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.op << "[" << std::hex << c.start << "," << c.end << ") " << c.flags;
}

// Shared by all back ends of a test: the call log and what to refuse.
struct Recorder {
  // Holds the calls in the order they arrive, whichever area's back end made them. Refused calls
  // are in it too, since the back end logs before it decides.
  std::vector<Call> calls;
  bool refuse_map = false;
  bool refuse_unmap = false;
  bool refuse_protect = false;          // protect itself (after the check)
  // The check itself is not logged, so a call that stops at a refused check leaves the log empty.
  bool refuse_check = false;            // check_protect
  // The default SIZE_MAX equals no start used in these tests, so no piece is singled out until a
  // test sets an address.
  size_t refuse_protect_at = SIZE_MAX;  // protect of the piece starting there fails
};

struct FakeTable {};

// Holds only a plain pointer to the recorder, so each copy logs to the same place and obeys the
// same switches. The recorder must outlive them all.
class RecBackend {
 public:
  using PageTable = FakeTable;
  explicit RecBackend(Recorder* r, size_t page = 0x1000) : r_(r), page_(page) {}
  bool map(VirtAddr s, size_t n, PagingFlags f, FakeTable&) {
    // Logged before the answer is given, so a test also sees attempts that were refused.
    r_->calls.push_back({'m', s.raw(), s.raw() + n, f.bits()});
    return !r_->refuse_map;
  }
  bool unmap(VirtAddr s, size_t n, FakeTable&) {
    r_->calls.push_back({'u', s.raw(), s.raw() + n, 0});
    return !r_->refuse_unmap;
  }
  bool protect(VirtAddr s, size_t n, PagingFlags f, FakeTable&) {
    r_->calls.push_back({'p', s.raw(), s.raw() + n, f.bits()});
    // Refuses either every piece or just the one beginning at the chosen address, which lets one
    // piece of a longer protect fail while the others succeed.
    return !r_->refuse_protect && s.raw() != r_->refuse_protect_at;
  }
  bool check_protect(VirtAddr, size_t, PagingFlags) const { return !r_->refuse_check; }
  size_t page_bytes() const { return page_; }

 private:
  Recorder* r_;
  size_t page_;
};

using Set = MemorySet<RecBackend>;
using Area = MemoryArea<RecBackend>;

// An area reduced to plain numbers, so that the contents of a set can be compared with a literal
// list. The back end is left out; its work is checked through the call log.
struct Shape {
  size_t start, end;
  uint64_t flags;
  bool operator==(const Shape&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << "[" << std::hex << s.start << "," << s.end << ") " << s.flags;
}

class MemorySetTest : public ::testing::Test {
 protected:
  // Each area gets a back end of its own, but all of them point at the fixture's one recorder. The
  // page size is chosen per area, and it decides where that area may be cut.
  Area area(size_t start, size_t size, PagingFlags f = RW, size_t page = 0x1000) {
    return Area(VirtAddr(start), size, f, RecBackend(&rec, page));
  }
  void add(size_t start, size_t size, PagingFlags f = RW, size_t page = 0x1000) {
    // A fatal gtest assertion returns only from this helper, so after a failure here the calling
    // test still runs on.
    ASSERT_TRUE(set.map(area(start, size, f, page), pt, false).is_ok());
  }
  std::vector<Shape> shape() const {
    std::vector<Shape> out;
    // Keeps the order in which the set is walked; the expected lists are written by ascending
    // address and so check that order too.
    for (const Area& a : set) out.push_back({a.start().raw(), a.end().raw(), a.flags().bits()});
    return out;
  }
  std::vector<Call> take_calls() {
    // Copies and then empties the log, so the next look sees only later calls. Tests also call
    // this and drop the result, to forget the map calls of their set-up.
    auto c = rec.calls;
    rec.calls.clear();
    return c;
  }

  // Declared before the set because members are destroyed in reverse order: the areas' back ends
  // point here and must be gone first.
  Recorder rec;
  FakeTable pt;
  Set set;
};

TEST_F(MemorySetTest, NewSetIsEmpty) {
  EXPECT_EQ(set.len(), 0u);
  EXPECT_TRUE(set.is_empty());
  EXPECT_TRUE(set.find(VirtAddr(0x1000)).is_none());
}

TEST_F(MemorySetTest, MapFindAndOverlaps) {
  add(0x1000, 0x1000);
  EXPECT_EQ(take_calls(), (std::vector<Call>{{'m', 0x1000, 0x2000, RW.bits()}}));
  EXPECT_EQ(set.len(), 1u);
  ASSERT_TRUE(set.find(VirtAddr(0x1000)).is_some());
  // 0x1fff is the last byte of [0x1000, 0x2000) and still finds the area; the bytes on either side
  // of the area, 0x2000 and 0xfff, do not.
  EXPECT_EQ(set.find(VirtAddr(0x1fff))->start().raw(), 0x1000u);
  EXPECT_TRUE(set.find(VirtAddr(0x2000)).is_none());
  EXPECT_TRUE(set.find(VirtAddr(0xfff)).is_none());

  add(0x2000, 0x1000);
  EXPECT_TRUE(set.overlaps(VirtAddrRange(VirtAddr(0x2800), VirtAddr(0x2900))));
  // The end 0x1001 is exclusive, so the range takes in just the first byte of the area, 0x1000.
  // With the end at 0x1000, as in the last check, it takes in none.
  EXPECT_TRUE(set.overlaps(VirtAddrRange(VirtAddr(0x0), VirtAddr(0x1001))));
  EXPECT_FALSE(set.overlaps(VirtAddrRange(VirtAddr(0x3000), VirtAddr(0x4000))));
  EXPECT_FALSE(set.overlaps(VirtAddrRange(VirtAddr(0x0), VirtAddr(0x1000))));
  // Touching areas stay separate.
  EXPECT_EQ(set.len(), 2u);
}

TEST_F(MemorySetTest, FromStartsAtTheContainingArea) {
  add(0x1000, 0x1000);
  add(0x3000, 0x2000);
  add(0x8000, 0x1000);
  // (address, start of the first area visited, or 0 for none)
  const std::pair<size_t, size_t> cases[] = {{0x0, 0x1000},    {0x1000, 0x1000}, {0x1fff, 0x1000},
                                             {0x2000, 0x1000}, {0x3000, 0x3000}, {0x4fff, 0x3000},
                                             {0x7000, 0x3000}, {0x8000, 0x8000}, {0x9000, 0x8000}};
  // An address in a hole gives the nearest area below it: 0x2000 gives the one at 0x1000, and
  // 0x9000, past the last area, gives 0x8000. Only 0x0, with nothing below, gives the first area
  // above. The area returned therefore need not contain the address.
  for (auto [addr, first] : cases) {
    auto it = set.from(VirtAddr(addr));
    ASSERT_TRUE(it != set.end()) << addr;
    EXPECT_EQ((*it).start().raw(), first) << addr;
  }
  Set empty;
  EXPECT_TRUE(empty.from(VirtAddr(0x1000)) == empty.end());
}

TEST_F(MemorySetTest, MapFailures) {
  EXPECT_EQ(set.map(area(0x1000, 0), pt, false).unwrap_err(), MemorySetError::InvalidParam);
  add(0x1000, 0x1000);
  take_calls();
  // [0x1800, 0x2800) shares its first half with the area at 0x1000. Without replacement this must
  // fail before any back end is called, hence the empty log.
  EXPECT_EQ(set.map(area(0x1800, 0x1000), pt, false).unwrap_err(), MemorySetError::AlreadyExists);
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(shape(), (std::vector<Shape>{{0x1000, 0x2000, RW.bits()}}));

  // Now the range is free but the back end refuses it; the set must not keep an area for a mapping
  // that was never made.
  rec.refuse_map = true;
  EXPECT_EQ(set.map(area(0x5000, 0x1000), pt, false).unwrap_err(), MemorySetError::BadState);
  EXPECT_EQ(set.len(), 1u);
}

TEST_F(MemorySetTest, MapWithReplacementUnmapsTheOverlapFirst) {
  // A back end with 2 KiB pages, so the cut at 0x1800 is a page boundary.
  add(0x1000, 0x1000, RW, 0x800);
  take_calls();
  ASSERT_TRUE(set.map(area(0x1800, 0x1000, R, 0x800), pt, true).is_ok());
  // The order matters: unmapping after the map would tear down part of the new mapping. The old
  // area is cut to [0x1000, 0x1800) rather than removed, and the flags value 1 is that of READ.
  EXPECT_EQ(take_calls(), (std::vector<Call>{{'u', 0x1800, 0x2000, 0}, {'m', 0x1800, 0x2800, 1}}));
  EXPECT_EQ(shape(), (std::vector<Shape>{{0x1000, 0x1800, RW.bits()}, {0x1800, 0x2800, 1}}));
}

// Every way an unmapped range can meet the areas: the resulting areas and exactly
// what the back ends were asked to unmap.
TEST_F(MemorySetTest, UnmapCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> areas;  // start, size
    size_t start, size;
    std::vector<Shape> after;
    std::vector<Call> calls;
  };
  const uint64_t f = RW.bits();
  // The call lists fix the order as well. For 0x2000 to 0x5000 across three areas, the wholly
  // covered area at 0x3000 is unmapped first, then the upper part of the area below it, then the
  // lower part of the one above. Ranges are clipped to the areas, and a hole yields no call.
  const std::vector<Case> cases = {
      {"middle of one area",
       {{0x1000, 0x3000}},
       0x2000,
       0x1000,
       {{0x1000, 0x2000, f}, {0x3000, 0x4000, f}},
       {{'u', 0x2000, 0x3000, 0}}},
      {"lower part",
       {{0x1000, 0x3000}},
       0x0,
       0x2000,
       {{0x2000, 0x4000, f}},
       {{'u', 0x1000, 0x2000, 0}}},
      {"upper part",
       {{0x1000, 0x3000}},
       0x3000,
       0x5000,
       {{0x1000, 0x3000, f}},
       {{'u', 0x3000, 0x4000, 0}}},
      {"exactly one area",
       {{0x1000, 0x1000}, {0x2000, 0x1000}},
       0x1000,
       0x1000,
       {{0x2000, 0x3000, f}},
       {{'u', 0x1000, 0x2000, 0}}},
      {"three small areas",
       {{0x1000, 0x1000}, {0x3000, 0x1000}, {0x5000, 0x1000}},
       0x0,
       0x10000,
       {},
       {{'u', 0x1000, 0x2000, 0}, {'u', 0x3000, 0x4000, 0}, {'u', 0x5000, 0x6000, 0}}},
      {"across three areas",
       {{0x1000, 0x2000}, {0x3000, 0x1000}, {0x4000, 0x2000}},
       0x2000,
       0x3000,
       {{0x1000, 0x2000, f}, {0x5000, 0x6000, f}},
       {{'u', 0x3000, 0x4000, 0}, {'u', 0x2000, 0x3000, 0}, {'u', 0x4000, 0x5000, 0}}},
      {"a hole only",
       {{0x1000, 0x1000}, {0x5000, 0x1000}},
       0x2000,
       0x3000,
       {{0x1000, 0x2000, f}, {0x5000, 0x6000, f}},
       {}},
      {"size 0", {{0x1000, 0x3000}}, 0x2000, 0, {{0x1000, 0x4000, f}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with a fresh set; the log is emptied after the areas are added, so only the
    // calls of the unmap under test are compared.
    set = Set();
    for (auto [s, n] : c.areas) add(s, n);
    take_calls();
    ASSERT_TRUE(set.unmap(VirtAddr(c.start), c.size, pt).is_ok());
    EXPECT_EQ(shape(), c.after);
    EXPECT_EQ(take_calls(), c.calls);
    // Keys still equal starts: every area is found through its first byte.
    for (const Shape& s : c.after) EXPECT_EQ(set.find(VirtAddr(s.start))->start().raw(), s.start);
  }
}

TEST_F(MemorySetTest, UnmapOverflowingRange) {
  add(0x1000, 0x1000);
  // 0x1000 + SIZE_MAX wraps round to 0xfff, an end below the start. The range must be refused
  // rather than treated as empty, which would report success.
  EXPECT_EQ(set.unmap(VirtAddr(0x1000), SIZE_MAX, pt).unwrap_err(), MemorySetError::InvalidParam);
  EXPECT_EQ(set.len(), 1u);
}

TEST_F(MemorySetTest, RefusedShrinkKeepsTheArea) {
  add(0x1000, 0x3000);
  // Stays on for all three calls, so each one starts from the area that the failed call before it
  // had to leave whole.
  rec.refuse_unmap = true;
  // Strictly inside: the upper part is joined back.
  EXPECT_EQ(set.unmap(VirtAddr(0x2000), 0x1000, pt).unwrap_err(), MemorySetError::BadState);
  EXPECT_EQ(shape(), (std::vector<Shape>{{0x1000, 0x4000, RW.bits()}}));
  // Lower end: the area is put back unchanged.
  EXPECT_EQ(set.unmap(VirtAddr(0x0), 0x2000, pt).unwrap_err(), MemorySetError::BadState);
  EXPECT_EQ(shape(), (std::vector<Shape>{{0x1000, 0x4000, RW.bits()}}));
  // Upper end.
  EXPECT_EQ(set.unmap(VirtAddr(0x3000), 0x2000, pt).unwrap_err(), MemorySetError::BadState);
  EXPECT_EQ(shape(), (std::vector<Shape>{{0x1000, 0x4000, RW.bits()}}));
}

TEST_F(MemorySetTest, RefusedWholeUnmapIsFatal) {
  add(0x1000, 0x1000);
  rec.refuse_unmap = true;
  // Removing a whole area has no soft failure, unlike a shrink: the process dies. gtest runs the
  // statement in a child process, so the set in this test is not touched.
  EXPECT_DEATH((void)set.unmap(VirtAddr(0x1000), 0x1000, pt), "BadState");
}

// Every way a protected range can meet the areas; only the covered pieces change.
TEST_F(MemorySetTest, ProtectCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, size_t>> areas;
    size_t start, size;
    std::vector<Shape> after;
    std::vector<Call> calls;
  };
  // o stands for the old flags and n for the new ones in the table below.
  const uint64_t o = RW.bits(), n = R.bits();
  // A range inside an area makes three pieces of it, one at either end makes two. In the last case
  // the hole from 0x4000 to 0x5000 is skipped without an error, and neighbours that end up with
  // equal flags are not merged.
  const std::vector<Case> cases = {
      {"inside one area",
       {{0x1000, 0x3000}},
       0x2000,
       0x1000,
       {{0x1000, 0x2000, o}, {0x2000, 0x3000, n}, {0x3000, 0x4000, o}},
       {{'p', 0x2000, 0x3000, n}}},
      {"whole area",
       {{0x1000, 0x1000}},
       0x0,
       0x3000,
       {{0x1000, 0x2000, n}},
       {{'p', 0x1000, 0x2000, n}}},
      {"upper part",
       {{0x1000, 0x3000}},
       0x2000,
       0x5000,
       {{0x1000, 0x2000, o}, {0x2000, 0x4000, n}},
       {{'p', 0x2000, 0x4000, n}}},
      {"lower part",
       {{0x1000, 0x3000}},
       0x0,
       0x2000,
       {{0x1000, 0x2000, n}, {0x2000, 0x4000, o}},
       {{'p', 0x1000, 0x2000, n}}},
      {"across areas",
       {{0x1000, 0x2000}, {0x3000, 0x1000}, {0x5000, 0x2000}},
       0x2000,
       0x4000,
       {{0x1000, 0x2000, o},
        {0x2000, 0x3000, n},
        {0x3000, 0x4000, n},
        {0x5000, 0x6000, n},
        {0x6000, 0x7000, o}},
       {{'p', 0x2000, 0x3000, n}, {'p', 0x3000, 0x4000, n}, {'p', 0x5000, 0x6000, n}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set = Set();
    for (auto [s, sz] : c.areas) add(s, sz);
    take_calls();
    // The update function ignores the old flags here, so every covered piece ends up with R
    // whatever it had.
    ASSERT_TRUE(set.protect(
                       VirtAddr(c.start), c.size, [](PagingFlags) { return R; }, pt)
                    .is_ok());
    EXPECT_EQ(shape(), c.after);
    EXPECT_EQ(take_calls(), c.calls);
  }
}

TEST_F(MemorySetTest, ProtectRefusedByABackEndChangesNothing) {
  add(0x1000, 0x3000);
  add(0x4000, 0x1000);
  take_calls();
  // The range 0x2000 to 0x5000 begins inside the first area and would need a cut there. With the
  // check refused, that area must still be whole afterwards and no protect may have been issued.
  rec.refuse_check = true;
  auto r = set.protect(
      VirtAddr(0x2000), 0x3000, [](PagingFlags) { return RX; }, pt);
  EXPECT_EQ(r.unwrap_err(), MemorySetError::BadState);
  EXPECT_EQ(shape(),
            (std::vector<Shape>{{0x1000, 0x4000, RW.bits()}, {0x4000, 0x5000, RW.bits()}}));
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(MemorySetTest, ProtectFailureIsReportedAndKeepsThatPiece) {
  add(0x1000, 0x1000);
  add(0x2000, 0x1000);
  // Only the first of the two areas is refused. The second still gets R although the call returns
  // BadState, so an error at this stage does not mean that nothing changed, unlike one from the
  // check.
  rec.refuse_protect_at = 0x1000;
  auto r = set.protect(
      VirtAddr(0x1000), 0x2000, [](PagingFlags) { return R; }, pt);
  EXPECT_EQ(r.unwrap_err(), MemorySetError::BadState);
  EXPECT_EQ(shape(), (std::vector<Shape>{{0x1000, 0x2000, RW.bits()}, {0x2000, 0x3000, R.bits()}}));
}

TEST_F(MemorySetTest, ProtectUsesTheUpdateFunctionPerArea) {
  add(0x1000, 0x1000, R);
  add(0x2000, 0x1000, RW);
  // The function receives each area's own flags, so adding EXECUTE turns R into R with EXECUTE and
  // RW into RW with EXECUTE, not both into one value.
  ASSERT_TRUE(
      set.protect(
             VirtAddr(0x1000), 0x2000, [](PagingFlags f) { return f | PagingFlags::EXECUTE; }, pt)
          .is_ok());
  EXPECT_EQ(shape(), (std::vector<Shape>{{0x1000, 0x2000, (R | PagingFlags::EXECUTE).bits()},
                                         {0x2000, 0x3000, (RW | PagingFlags::EXECUTE).bits()}}));
}

// Cuts inside an area of 2 MiB pages must fall on 2 MiB boundaries.
TEST_F(MemorySetTest, CutsInsideLargePagesAreRefused) {
  // Two large pages, [0x200000, 0x600000), which leaves 0x400000 as the only address inside where
  // the area can be cut.
  add(0x200000, 0x400000, RW, 0x200000);
  take_calls();
  EXPECT_EQ(set.unmap(VirtAddr(0x201000), 0x1000, pt).unwrap_err(), MemorySetError::InvalidParam);
  // The start is on a boundary, but the end, 0x201000, would cut the first large page, so both
  // ends of the range have to be checked.
  EXPECT_EQ(set.protect(
                   VirtAddr(0x200000), 0x1000, [](PagingFlags) { return R; }, pt)
                .unwrap_err(),
            MemorySetError::InvalidParam);
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(set.len(), 1u);
  // 0x400000 is a page boundary, so the upper page can go and the lower one stays.
  ASSERT_TRUE(set.unmap(VirtAddr(0x400000), 0x200000, pt).is_ok());
  EXPECT_EQ(shape(), (std::vector<Shape>{{0x200000, 0x400000, RW.bits()}}));
}

TEST_F(MemorySetTest, Clear) {
  add(0x1000, 0x1000);
  add(0x3000, 0x1000);
  take_calls();
  rec.refuse_unmap = true;
  // A refused clear keeps both areas, so the set still describes what may be mapped and the call
  // can be repeated.
  EXPECT_EQ(set.clear(pt).unwrap_err(), MemorySetError::BadState);
  EXPECT_EQ(set.len(), 2u);
  rec.refuse_unmap = false;
  // Drops the refused attempts, which were logged too, so that the last check sees only the second
  // clear.
  take_calls();
  ASSERT_TRUE(set.clear(pt).is_ok());
  EXPECT_TRUE(set.is_empty());
  EXPECT_EQ(take_calls(), (std::vector<Call>{{'u', 0x1000, 0x2000, 0}, {'u', 0x3000, 0x4000, 0}}));
}

TEST_F(MemorySetTest, FindFreeArea) {
  add(0x1000, 0x1000);
  add(0x5000, 0x1000);
  // The hint 0 in the first cases lies below this range, so those searches begin at its start,
  // 0x1000.
  const VirtAddrRange limit(VirtAddr(0x1000), VirtAddr(0x10000));
  struct Case {
    size_t hint, size, align;
    std::optional<size_t> want;
  };
  // The gap from 0x2000 to 0x5000 holds 0x3000 bytes, so a size of 0x4000 moves on to 0x6000. With
  // hint 0x3000 and alignment 0x4000, the candidate 0x4000 would run into the area at 0x5000; the
  // next aligned address after that area is 0x8000. At 0xf000 a size of 0x1000 ends exactly at the
  // limit and fits, while 0x2000 does not.
  const std::vector<Case> cases = {
      {0, 0x1000, 0x1000, 0x2000},       {0, 0x3000, 0x1000, 0x2000},
      {0, 0x4000, 0x1000, 0x6000},       {0, 0x20000, 0x1000, std::nullopt},
      {0, 0x3000, 0x2000, std::nullopt},  // size not a multiple of align
      {0x5800, 0x1000, 0x1000, 0x6000},   // hint inside an area
      {0x3000, 0x2000, 0x1000, 0x3000},  {0x3000, 0x4000, 0x4000, 0x8000},
      {0xf000, 0x1000, 0x1000, 0xf000},  {0xf000, 0x2000, 0x1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.hint << " " << c.size << " " << c.align);
    auto got = set.find_free_area(VirtAddr(c.hint), c.size, limit, c.align);
    if (c.want) {
      ASSERT_TRUE(got.is_some());
      EXPECT_EQ(got->raw(), *c.want);
    } else {
      EXPECT_TRUE(got.is_none());
    }
  }
  // Near the top of the address space the search does not wrap around.
  const VirtAddrRange top(VirtAddr(0), VirtAddr(SIZE_MAX));
  // The hint is the start of the last 4 KiB page. Adding 0x2000 to it wraps to 0x1000, which would
  // look like an end below the limit if the sum were not checked.
  EXPECT_TRUE(set.find_free_area(VirtAddr(SIZE_MAX - 0xfff), 0x2000, top, 0x1000).is_none());
}

TEST_F(MemorySetTest, AreaSplitAndShrink) {
  Area a = area(0x1000, 0x3000);
  // A split must leave bytes on both sides. At the start or the end of the area one piece would be
  // empty, so none is returned and the area keeps its size.
  EXPECT_TRUE(a.split(VirtAddr(0x1000)).is_none());
  EXPECT_TRUE(a.split(VirtAddr(0x4000)).is_none());
  EXPECT_EQ(a.end().raw(), 0x4000u);
  auto upper = a.split(VirtAddr(0x2000));
  ASSERT_TRUE(upper.is_some());
  EXPECT_EQ(upper->start().raw(), 0x2000u);
  EXPECT_EQ(upper->end().raw(), 0x4000u);
  EXPECT_EQ(a.end().raw(), 0x2000u);
  // Splitting only changes the records; the mapping stays as it is and the back end is not called.
  EXPECT_TRUE(rec.calls.empty());

  Area b = area(0x1000, 0x3000);
  // The new size must lie strictly between 0 and the old size, and breaking this ends the process
  // instead of returning an error. The parentheses are escaped because the expected message is a
  // regular expression.
  EXPECT_DEATH((void)b.shrink_left(0, pt), "new_size > 0 && new_size < self.size\\(\\)");
  EXPECT_DEATH((void)b.shrink_right(0x3000, pt), "new_size > 0 && new_size < self.size\\(\\)");
}

TEST_F(MemorySetTest, DebugForms) {
  add(0x1000, 0x1000, R);
  lib::fmt::ArrayString<256> s;
  (void)lib::fmt::write(s, "{:?}", set);
  EXPECT_EQ(std::string(s.as_str().data(), s.as_str().size()),
            "[MemoryArea { va_range: VA:0x1000..VA:0x2000, flags: READ }]");
  lib::fmt::ArrayString<64> e;
  (void)lib::fmt::write(e, "{:?}", MemorySetError::AlreadyExists);
  EXPECT_EQ(std::string(e.as_str().data(), e.as_str().size()), "AlreadyExists");
}

}  // namespace

namespace {

// Each call of a set that needs a new record (a new area, an unmap or a protect cutting an
// area in two), with that allocation failing: NoMemory, the areas as they were and no back
// end called; then the call succeeds.
TEST_F(MemorySetTest, NewRecordsFailSoft) {
  struct Case {
    const char* name;
    // Held as a function so that the loop below can run the same call again for each failure
    // point, on a freshly built set.
    std::function<mmset::MsResult<void>()> op;
    std::vector<Shape> after;
  };
  const uint64_t rw = RW.bits(), r = R.bits();
  const Case cases[] = {
      {"map",
       [this] { return set.map(area(0x10000, 0x1000), pt, false); },
       {{0x1000, 0x5000, rw}, {0x10000, 0x11000, rw}}},
      {"unmap inside",
       [this] { return set.unmap(VirtAddr(0x2000), 0x1000, pt); },
       {{0x1000, 0x2000, rw}, {0x3000, 0x5000, rw}}},
      {"protect inside",
       [this] {
         return set.protect(
             VirtAddr(0x2000), 0x1000, [](PagingFlags) { return R; }, pt);
       },
       {{0x1000, 0x2000, rw}, {0x2000, 0x3000, r}, {0x3000, 0x5000, rw}}},
      {"protect the lower end",
       [this] {
         return set.protect(
             VirtAddr(0x1000), 0x1000, [](PagingFlags) { return R; }, pt);
       },
       {{0x1000, 0x2000, r}, {0x2000, 0x5000, rw}}},
  };
  for (const Case& c : cases) {
    // Raises the failure point by one each time until the call gets through, so each allocation it
    // makes fails once. The bound of 10 keeps a call that never succeeds from looping for ever.
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 10) << c.name;
      // The set is rebuilt before the failure is armed, so that the set-up's own allocations
      // cannot be the ones that fail.
      ASSERT_TRUE(set.clear(pt).is_ok());
      add(0x1000, 0x4000);
      (void)take_calls();
      lib::testing::alloc_fail_after = n;
      auto res = c.op();
      // Switched off before the result is examined, so neither the checks nor the next round's
      // set-up runs with it armed.
      lib::testing::alloc_fail_after = -1;
      if (res.is_ok()) {
        EXPECT_EQ(shape(), c.after) << c.name;
        // Success at n = 0 would mean that the call had met no failing allocation, and the
        // NoMemory path would have gone untested.
        EXPECT_GT(n, 0) << c.name;
        break;
      }
      EXPECT_EQ(res.unwrap_err(), MemorySetError::NoMemory) << c.name << " " << n;
      EXPECT_EQ(shape(), (std::vector<Shape>{{0x1000, 0x5000, rw}})) << c.name << " " << n;
      // The records have to be obtained before the back end is asked for anything; otherwise a
      // failure could leave the page table changed with no area to match.
      EXPECT_TRUE(take_calls().empty()) << c.name << " " << n;
    }
  }
}

}  // namespace
