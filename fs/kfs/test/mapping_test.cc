// The file-mapping scenarios of the address-space tests, run against the real page cache:
// shared mappings through mapping handles, private mappings through the cache's file source.
#include <gtest/gtest.h>

#include "../../../mm/memspace/test/test_util.h"
#include "../../fs-ng-vfs/test/fixture.h"
#include "kfs/page_cache.h"

namespace memspace_test {
namespace {

using fs_ng_vfs::Location;
using kfs::CachedFile;
using memspace::FileFlags;
using vfs_test::MemFile;
using vfs_test::Tree;

constexpr uint8_t kReadWrite = FileFlags::READ | FileFlags::WRITE;

class MappingTest : public SpaceTest {
 protected:
  void SetUp() override {
    SpaceTest::SetUp();
    space = new_shared_space();
  }
  // Tears down from user to owner: the space's mappings hold the cache, and the cache writes back
  // to a node of the tree, so the space goes first and the tree last.
  void TearDown() override {
    space.reset();
    file.reset();
    tree.reset();
    SpaceTest::TearDown();
  }
  // A file of `pages` pages, page n filled with n + 1, and its cache.
  CachedFile& make_file(size_t pages) {
    // The bytes go straight to the node before the cache is opened, so the cache starts empty and
    // each page a test finds in it was loaded by that test. The fill wraps at 256 pages; with the
    // sizes used here page 65 holds 66.
    tree.emplace();
    loc.emplace(tree->touch(tree->root, "f"));
    std::vector<uint8_t> data(pages * 4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 4096 + 1);
    (void)node().write_at(lib::Bytes(data.data(), data.size()), 0).unwrap();
    file.emplace(CachedFile::get_or_create(*loc).unwrap());
    return *file;
  }
  MemFile& node() { return *loc->entry().downcast<MemFile>().unwrap(); }
  // Maps file bytes from `offset` on at `va`, shared and writable. It needs make_file first, while
  // `file` is still set, and takes the space's lock itself, so call it before holding a guard.
  kerrno::KResult<void> map_file(size_t va, size_t size, uint64_t offset = 0) {
    auto b = Backend::new_file(VirtAddr(va), file->mapping_handle(), kReadWrite, offset, space);
    if (b.is_err()) return lib::Err(b.unwrap_err());
    return space->lock()->map(VirtAddr(va), size, RW, false, std::move(*b));
  }
  // Only looks the page up: a page that is not cached gives address 0 and is not loaded.
  PhysAddr frame_of(uint32_t n) {
    PhysAddr pa;
    auto get = [&](memspace::PageCache* p) { pa = p ? p->paddr() : PhysAddr(0); };
    (void)file->with_page(n, get).unwrap();
    return pa;
  }

  AddrSpaceRef space;
  lib::Option<Tree> tree;
  lib::Option<Location> loc;
  lib::Option<CachedFile> file;
};

TEST_F(MappingTest, FaultsMapCacheFramesAndWritesReachTheFile) {
  CachedFile& f = make_file(3);
  // With offset 0x1000 the mapping starts at file page 1: address 0x100010 is file byte 0x1010,
  // which make_file filled with 2.
  ASSERT_TRUE(map_file(0x100000, 0x2000, 0x1000).is_ok());
  {
    auto g = space->lock();
    ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100010), R));
    EXPECT_EQ(query(*g, 0x100000)->paddr, frame_of(1));
    EXPECT_EQ(peek(*g, 0x100010), 2);
    // The write fault comes before the poke because it is what marks the cache page dirty; sync
    // would otherwise have nothing to write back.
    ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100010), W));
    poke(*g, 0x100010, 0x55);
  }
  // Sync writes the page back; the mapping keeps it (its space is free, so it lets it go
  // and faults it in again).
  ASSERT_TRUE(f.sync(false).is_ok());
  EXPECT_EQ(node().content()[0x1010], 0x55);
  EXPECT_TRUE(space->lock()->handle_page_fault(VirtAddr(0x100010), R));
  EXPECT_EQ(peek(*space->lock(), 0x100010), 0x55);
}

TEST_F(MappingTest, ALockedSpaceKeepsItsPagesThroughSync) {
  CachedFile& f = make_file(1);
  ASSERT_TRUE(map_file(0x100000, 0x1000).is_ok());
  // This guard is held to the end of the test, so the sync cannot unmap the page and has to leave
  // it in the cache on the same frame.
  auto g = space->lock();
  ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100000), R));
  const PhysAddr frame = query(*g, 0x100000)->paddr;
  ASSERT_TRUE(f.sync(false).is_ok());
  EXPECT_TRUE(f.shared().is_cached(0));
  EXPECT_EQ(query(*g, 0x100000)->paddr, frame);
  EXPECT_EQ(peek(*g, 0x100000), 1);  // not the poison of a freed page
}

// The cache normally evicts at its 65th page. Here populate_area holds the space's lock, so its
// own pages cannot be given up and the cache grows to 66.
TEST_F(MappingTest, OwnFaultsGrowTheCacheInsteadOfEvictingOwnPages) {
  CachedFile& f = make_file(66);
  ASSERT_TRUE(map_file(0x100000, 66 * 0x1000).is_ok());
  auto g = space->lock();
  ASSERT_TRUE(g->populate_area(VirtAddr(0x100000), 66 * 0x1000, R).is_ok());
  EXPECT_EQ(f.shared().cached_pages(), 66u);
  for (size_t i = 0; i < 66; ++i) EXPECT_EQ(peek(*g, 0x100000 + i * 0x1000), uint8_t(i + 1));
}

TEST_F(MappingTest, ForkSharesAndTheLastMappingSyncs) {
  make_file(1);
  ASSERT_TRUE(map_file(0x100000, 0x1000).is_ok());
  file.reset();  // only the mapping holds the cache now
  AddrSpaceRef child;
  {
    auto g = space->lock();
    ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100000), W));
    ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100000), W));
    poke(*g, 0x100004, 0x77);
    child = g->try_clone().unwrap();
  }
  EXPECT_TRUE(child->lock()->handle_page_fault(VirtAddr(0x100000), R));
  EXPECT_EQ(peek(*child->lock(), 0x100004), 0x77);
  EXPECT_EQ(node().syncs, 0u);
  // The child's mapping still holds the cache, so no sync happens yet; dropping the child releases
  // the last holder and syncs exactly once.
  space.reset();
  EXPECT_EQ(node().syncs, 0u);
  child.reset();
  EXPECT_EQ(node().syncs, 1u);
  EXPECT_EQ(node().content()[4], 0x77);
}

TEST_F(MappingTest, PrivateMappingsReadThroughTheCache) {
  CachedFile& f = make_file(2);
  AddrSpace s = new_space();
  // Offset 0x1000 makes the private mapping start at file page 1, hence the 2 read below and page
  // 1 in the cache.
  memspace::CowFile cow{f.file_source(), 0x1000, lib::None};
  ASSERT_TRUE(s.map(VirtAddr(0x200000), 0x1000, RW, false,
                    Backend::new_cow(VirtAddr(0x200000), page_table::PageSize::Size4K, cow))
                  .is_ok());
  ASSERT_TRUE(s.populate_area(VirtAddr(0x200000), 0x1000, R).is_ok());
  EXPECT_EQ(peek(s, 0x200000), 2);
  EXPECT_TRUE(f.shared().is_cached(1));
}

}  // namespace
}  // namespace memspace_test
