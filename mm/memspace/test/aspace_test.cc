// Address spaces: range checks, faults, access checks, writes, clones and protect.
#include <gtest/gtest.h>

#include "test_util.h"

namespace memspace_test {
namespace {

using kerrno::KErrorKind;

// Adds nothing to SpaceTest; the separate name only gives these tests their own suite. Two views
// of a space are checked here: the list of areas (areas(), find_area()) and the page table entries
// (query()). They differ on purpose: map() with false as its fourth argument records an area but
// leaves its pages to the first fault or to populate_area(), while true fills them at once.
class AspaceTest : public SpaceTest {};

TEST_F(AspaceTest, MapRangeChecks) {
  AddrSpace s = new_space();
  struct Case {
    size_t start, size;
    KErrorKind want;
  };
  // The space runs from 0x10000 to 0x80000000. The first two cases are half inside it, with one
  // page on each side of a bound, so checking only the start or only the end would let one of them
  // through. The last two are in range and break alignment once by start and once by size.
  const Case cases[] = {
      {kUserBase - 0x1000, 0x2000, KErrorKind::NoMemory},
      {kUserBase + kUserSize - 0x1000, 0x2000, KErrorKind::NoMemory},
      {kUserBase + kUserSize, 0x1000, KErrorKind::NoMemory},
      {0x100800, 0x1000, KErrorKind::InvalidInput},
      {0x100000, 0x1800, KErrorKind::InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start << " " << c.size);
    auto r = s.map(VirtAddr(c.start), c.size, RW, false, cow());
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_NE(log_text().find("[KErrorKind::NoMemory] address out of range"), std::string::npos);
  EXPECT_NE(log_text().find("[KErrorKind::InvalidInput] address is not aligned"),
            std::string::npos);
  ASSERT_TRUE(s.map(VirtAddr(0x100000), 0x2000, RW, false, cow()).is_ok());
  // Covers 0x101000 to 0x103000, so it shares just the page at 0x101000 with the area above. The
  // refused request must neither add an area nor change the flags of the one it hit.
  auto r = s.map(VirtAddr(0x101000), 0x2000, R, false, cow());
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), KErrorKind::AlreadyExists);
  EXPECT_EQ(s.areas().len(), 1u);
  EXPECT_EQ(s.find_area(VirtAddr(0x101000))->flags(), RW);
}

TEST_F(AspaceTest, CanAccessRange) {
  AddrSpace s = new_space();
  EXPECT_FALSE(s.can_access_range(VirtAddr(0x100000), 0x1000, R));  // no areas at all
  // None of these areas is populated, so the true results below come from the areas and their
  // flags and need no page to be present.
  ASSERT_TRUE(s.map(VirtAddr(0x100000), 0x1000, RW, false, cow()).is_ok());
  ASSERT_TRUE(s.map(VirtAddr(0x101000), 0x1000, RW, false, cow()).is_ok());
  ASSERT_TRUE(s.map(VirtAddr(0x103000), 0x1000, R, false, cow()).is_ok());
  struct Case {
    size_t start, size;
    PagingFlags access;
    bool want;
  };
  // The areas leave a hole at 0x102000 to 0x103000. In the last case 0x100000 + SIZE_MAX wraps to
  // 0xfffff, an end below the start, which a plain comparison of ends could take for a short
  // range.
  const Case cases[] = {
      {0x100000, 0x2000, RW, true},    // two touching areas
      {0x100800, 0x1000, W, true},     // across their border
      {0x100000, 0x3000, R, false},    // into the hole
      {0x102000, 0x1000, R, false},    // the hole itself
      {0x103000, 0x1000, W, false},    // the area lacks the access
      {0x103000, 0x1000, R, true},     //
      {0xff000, 0x2000, R, false},     // starts before the first area
      {0x100000, SIZE_MAX, R, false},  // overflowing end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start << " " << c.size);
    EXPECT_EQ(s.can_access_range(VirtAddr(c.start), c.size, c.access), c.want);
  }
}

TEST_F(AspaceTest, WriteAcrossPages) {
  AddrSpace s = new_space();
  ASSERT_TRUE(s.map(VirtAddr(0x100000), 0x2000, R, true, cow()).is_ok());  // read-only: ignored
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  // Three bytes go to the end of the first page (0xffd to 0xfff) and three to the start of the
  // second, whose frame need not be adjacent.
  ASSERT_TRUE(s.write(VirtAddr(0x100ffd), lib::Slice<const uint8_t>(data, 6)).is_ok());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(peek(s, 0x100ffd + i), data[i]);
  // Two bytes fit before 0x102000, where no area exists, so data[1], which is 2, lands at 0x101fff
  // before the write fails.
  auto r = s.write(VirtAddr(0x101ffe), lib::Slice<const uint8_t>(data, 6));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), KErrorKind::BadAddress);
  EXPECT_EQ(peek(s, 0x101fff), 2);  // bytes before the unmapped page stay copied
  // Runs four bytes past the end of the space, which gives InvalidInput, unlike an unmapped
  // address inside it.
  auto o = s.write(VirtAddr(kUserBase + kUserSize - 2), lib::Slice<const uint8_t>(data, 6));
  ASSERT_TRUE(o.is_err());
  EXPECT_EQ(o.error(), KErrorKind::InvalidInput);
}

TEST_F(AspaceTest, PopulateStopsAtAHole) {
  AddrSpace s = new_space();
  ASSERT_TRUE(s.map(VirtAddr(0x100000), 0x2000, RW, false, cow()).is_ok());
  ASSERT_TRUE(s.map(VirtAddr(0x103000), 0x1000, RW, false, cow()).is_ok());
  // The hole is the page at 0x102000. Pages are filled in address order and are not taken back on
  // failure: the two before the hole stay, and the one at 0x103000 is never reached.
  auto r = s.populate_area(VirtAddr(0x100000), 0x4000, R);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), KErrorKind::NoMemory);
  EXPECT_TRUE(query(s, 0x100000).is_some());
  EXPECT_TRUE(query(s, 0x101000).is_some());
  EXPECT_TRUE(query(s, 0x103000).is_none());
}

// The kernel's protect fix: with a file mapping in the range that refuses the flags,
// nothing changes in any area.
TEST_F(AspaceTest, ProtectRefusalChangesNothing) {
  auto cache = lib::Arc<TestPageCache>::make(4);
  AddrSpaceRef shared = new_shared_space();
  auto g = shared->lock();
  ASSERT_TRUE(g->map(VirtAddr(0x100000), 0x2000, R, true, cow()).is_ok());
  auto fb = Backend::new_file(VirtAddr(0x102000),
                              memspace::CachedFile(lib::Arc<memspace::PageCacheOps>(cache)),
                              memspace::FileFlags::READ, 0, shared);
  ASSERT_TRUE(g->map(VirtAddr(0x102000), 0x2000, R, false, std::move(*fb)).is_ok());
  // Takes the second page of the private area and the first page of the file area. The private
  // area comes first and could accept RW, so the refusal by the READ-only file has to be found
  // before it is touched.
  auto r = g->protect(VirtAddr(0x101000), 0x2000, RW);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), KErrorKind::PermissionDenied);
  // Still two areas: neither was split at the edges of the range, 0x101000 and 0x103000.
  EXPECT_EQ(g->areas().len(), 2u);
  EXPECT_EQ(g->find_area(VirtAddr(0x101000))->flags(), R);
  EXPECT_EQ(query(*g, 0x101000)->flags, R);
  EXPECT_EQ(g->find_area(VirtAddr(0x102000))->flags(), R);
}

TEST_F(AspaceTest, CloneIsIsolatedAndSharedStaysShared) {
  auto pages = lib::Arc<memspace::SharedPages>::make(
      memspace::SharedPages::create(0x1000, PageSize::Size4K).unwrap());
  AddrSpace parent = new_space();
  ASSERT_TRUE(parent.map(VirtAddr(0x100000), 0x1000, RW, true, cow()).is_ok());
  ASSERT_TRUE(parent
                  .map(VirtAddr(0x200000), 0x1000, RW, false,
                       Backend::new_shared(VirtAddr(0x200000), pages))
                  .is_ok());
  poke(parent, 0x100000, 1);
  auto child = parent.try_clone().unwrap();
  auto c = child->lock();
  EXPECT_EQ(c->areas().len(), 2u);
  // Private: each writer gets its own copy.
  ASSERT_TRUE(c->handle_page_fault(VirtAddr(0x100000), W));
  poke(*c, 0x100000, 2);
  // The child already has its own copy, so the parent is the only one left on the original frame
  // and its fault just restores write access.
  ASSERT_TRUE(parent.handle_page_fault(VirtAddr(0x100000), W));
  poke(parent, 0x100000, 3);
  EXPECT_EQ(peek(*c, 0x100000), 2);
  EXPECT_EQ(peek(parent, 0x100000), 3);
  // Shared: the same frame in both, whichever faults first.
  ASSERT_TRUE(c->handle_page_fault(VirtAddr(0x200000), W));
  // The area was not populated, so this frame exists only since the child's fault, which also
  // recorded it in the shared object.
  EXPECT_EQ(query(*c, 0x200000)->paddr, *pages->present(0));
  poke(*c, 0x200000, 9);
  ASSERT_TRUE(parent.handle_page_fault(VirtAddr(0x200000), R));
  EXPECT_EQ(peek(parent, 0x200000), 9);
}

// Borrowed root entries are never freed by the borrower.
TEST_F(AspaceTest, CopyMappingsFrom) {
  auto kernel = AddrSpace::new_empty(VirtAddr(0xffff800000000000), 0x7ffffffff000).unwrap();
  ASSERT_TRUE(
      kernel.map_linear(VirtAddr(0xffff800000100000), PhysAddr(0x100000), 0x2000, RW).is_ok());
  {
    // The range ends below the kernel's addresses, so the lookup that follows can succeed only
    // through the root entries copied from the kernel's table.
    auto user = AddrSpace::new_empty(VirtAddr(0), 0xffffffffffff).unwrap();
    ASSERT_TRUE(user.copy_mappings_from(kernel).is_ok());
    EXPECT_EQ(query(user, 0xffff800000101000)->paddr.raw(), 0x101000u);
  }
  // The user space has been destroyed at the end of the block; had it freed the tables below the
  // borrowed entries, this lookup would fail.
  EXPECT_EQ(query(kernel, 0xffff800000101000)->paddr.raw(), 0x101000u);
}

TEST_F(AspaceTest, DebugForm) {
  AddrSpace s = new_space();
  ASSERT_TRUE(s.map(VirtAddr(0x100000), 0x1000, R, false, cow()).is_ok());
  // The root's address differs from run to run, so it is formatted here in the same way;
  // everything else is fixed text.
  const std::string want = "AddrSpace { va_range: VA:0x10000..VA:0x80000000, page_table_root: " +
                           debug(s.page_table_root()) +
                           ", areas: [MemoryArea { va_range: VA:0x100000..VA:0x101000, flags: "
                           "READ }] }";
  EXPECT_EQ(debug(s), want);
}

}  // namespace
}  // namespace memspace_test
