// Shared file mappings over the page-cache test double.
#include <gtest/gtest.h>

#include "test_util.h"

namespace memspace_test {
namespace {

using memspace::CachedFile;
using memspace::FileFlags;

class FileTest : public SpaceTest {
 protected:
  void SetUp() override {
    SpaceTest::SetUp();
    space = new_shared_space();
  }
  void TearDown() override {
    space.reset();
    SpaceTest::TearDown();
  }
  lib::Arc<TestPageCache> make_cache(size_t capacity, bool in_memory = false) {
    return lib::Arc<TestPageCache>::make(capacity, in_memory);
  }
  CachedFile handle(const lib::Arc<TestPageCache>& c) {
    return CachedFile(lib::Arc<memspace::PageCacheOps>(c));
  }
  // Maps the file at va from file offset `offset`.
  kerrno::KResult<void> map_file(const lib::Arc<TestPageCache>& c, size_t va, size_t size,
                                 PagingFlags flags, uint8_t mode, uint64_t offset = 0) {
    auto b = Backend::new_file(VirtAddr(va), handle(c), mode, offset, space);
    if (b.is_err()) return lib::Err(b.unwrap_err());
    return space->lock()->map(VirtAddr(va), size, flags, false, std::move(*b));
  }

  AddrSpaceRef space;
};

constexpr uint8_t kRead = FileFlags::READ;
constexpr uint8_t kReadWrite = FileFlags::READ | FileFlags::WRITE;

TEST_F(FileTest, OpenModeLimitsTheMapping) {
  auto c = make_cache(4);
  auto r = map_file(c, 0x100000, 0x1000, RW, kRead);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), kerrno::KErrorKind::PermissionDenied);
  EXPECT_EQ(c->listener_count(), 0u);  // the refused mapping's state is gone
  ASSERT_TRUE(map_file(c, 0x100000, 0x2000, R | X, kRead).is_ok());
  auto g = space->lock();
  auto p = g->protect(VirtAddr(0x100000), 0x1000, RW);
  ASSERT_TRUE(p.is_err());
  EXPECT_EQ(p.error(), kerrno::KErrorKind::PermissionDenied);
  EXPECT_EQ(g->areas().len(), 1u);
  EXPECT_EQ(g->find_area(VirtAddr(0x100000))->flags(), R | X);
  ASSERT_TRUE(g->protect(VirtAddr(0x100000), 0x1000, R).is_ok());
  EXPECT_EQ(g->areas().len(), 2u);
}

TEST_F(FileTest, ReadFaultMapsReadOnlyAndWriteFaultMarksDirty) {
  auto c = make_cache(4);
  ASSERT_TRUE(map_file(c, 0x100000, 0x2000, RW, kReadWrite, 0x1000).is_ok());
  auto g = space->lock();
  ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100010), R));
  auto q = query(*g, 0x100000);
  ASSERT_TRUE(q.is_some());
  EXPECT_EQ(q->flags, R);
  EXPECT_EQ(q->paddr, c->page(1)->paddr());  // file page offset 0x1000 / 4096
  EXPECT_EQ(peek(*g, 0x100010), 2);
  EXPECT_FALSE(c->page(1)->dirty);

  ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100010), W));
  EXPECT_TRUE(c->page(1)->dirty);
  EXPECT_EQ(query(*g, 0x100000)->flags, RW);
  EXPECT_EQ(query(*g, 0x100000)->paddr, q->paddr);
  // A write fault on a page not yet present maps it read-only; the retried write faults
  // once more and marks it dirty.
  EXPECT_TRUE(g->handle_page_fault(VirtAddr(0x101000), W));
  EXPECT_EQ(query(*g, 0x101000)->flags, R);
  EXPECT_FALSE(c->page(2)->dirty);
  EXPECT_TRUE(g->handle_page_fault(VirtAddr(0x101000), W));
  EXPECT_EQ(query(*g, 0x101000)->flags, RW);
  EXPECT_TRUE(c->page(2)->dirty);
}

TEST_F(FileTest, InMemoryFileIsWritableAtOnce) {
  auto c = make_cache(4, /*in_memory=*/true);
  ASSERT_TRUE(map_file(c, 0x100000, 0x1000, RW, kReadWrite).is_ok());
  auto g = space->lock();
  ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100000), R));
  EXPECT_EQ(query(*g, 0x100000)->flags, RW);
  ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100000), W));
  EXPECT_FALSE(c->page(0)->dirty);
}

TEST_F(FileTest, ParentAndChildShareTheCache) {
  auto c = make_cache(4);
  ASSERT_TRUE(map_file(c, 0x100000, 0x1000, RW, kReadWrite).is_ok());
  AddrSpaceRef child;
  {
    auto g = space->lock();
    ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100000), W));
    child = g->try_clone().unwrap();
    EXPECT_EQ(c->listener_count(), 2u);
    // No page is copied: the child faults it in from the same cache.
    EXPECT_TRUE(query(*child->lock(), 0x100000).is_none());
  }
  {
    auto cg = child->lock();
    ASSERT_TRUE(cg->handle_page_fault(VirtAddr(0x100000), W));
    poke(*cg, 0x100004, 0x77);
  }
  EXPECT_EQ(peek(*space->lock(), 0x100004), 0x77);
  poke(*space->lock(), 0x100008, 0x66);
  EXPECT_EQ(peek(*child->lock(), 0x100008), 0x66);
  // Both mappings reach the file's one cache (the identity of its futex keys).
  auto identity = [](AddrSpace& sp) {
    return sp.find_area(VirtAddr(0x100000))->backend().as_file()->inner()->cache.ops()->identity();
  };
  EXPECT_EQ(identity(*space->lock()), identity(*child->lock()));
  child.reset();
  EXPECT_EQ(c->listener_count(), 1u);
}

TEST_F(FileTest, EvictionUnmapsWhenTheSpaceIsFree) {
  auto c = make_cache(4);
  ASSERT_TRUE(map_file(c, 0x100000, 0x2000, RW, kReadWrite, 0x1000).is_ok());
  ASSERT_TRUE(space->lock()->populate_area(VirtAddr(0x100000), 0x2000, R).is_ok());
  c->load_page(0);  // before the mapping's first page
  EXPECT_TRUE(c->evict(0));
  EXPECT_TRUE(query(*space->lock(), 0x100000).is_some());

  EXPECT_TRUE(c->evict(1));
  EXPECT_TRUE(query(*space->lock(), 0x100000).is_none());
  EXPECT_TRUE(query(*space->lock(), 0x101000).is_some());
  // It comes back on the next fault.
  EXPECT_TRUE(space->lock()->handle_page_fault(VirtAddr(0x100000), R));
  EXPECT_EQ(peek(*space->lock(), 0x100000), 2);
}

// While another task holds the space's lock, a mapped page cannot be examined, so it is
// not evicted and its frame stays.
TEST_F(FileTest, EvictionWaitsWhileTheSpaceIsLocked) {
  auto c = make_cache(4);
  ASSERT_TRUE(map_file(c, 0x100000, 0x1000, RW, kReadWrite).is_ok());
  auto g = space->lock();
  ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100000), R));
  const PhysAddr frame = query(*g, 0x100000)->paddr;
  EXPECT_FALSE(c->evict(0));
  EXPECT_TRUE(c->cached(0));
  EXPECT_EQ(query(*g, 0x100000)->paddr, frame);
  EXPECT_EQ(peek(*g, 0x100000), 1);  // not the poison of a freed page
}

// The populating task holds its own space's lock: a full cache cannot evict the pages
// that task maps; it keeps them and grows instead.
TEST_F(FileTest, OwnFaultsDoNotEvictOwnPages) {
  auto c = make_cache(1);
  ASSERT_TRUE(map_file(c, 0x100000, 0x3000, RW, kReadWrite).is_ok());
  auto g = space->lock();
  ASSERT_TRUE(g->populate_area(VirtAddr(0x100000), 0x3000, R).is_ok());
  EXPECT_EQ(c->len(), 3u);
  EXPECT_EQ(c->evictions, 0u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(peek(*g, 0x100000 + i * 0x1000), i + 1);
}

// A page of the file that the populating mapping can never map (before its first page)
// is evicted for the fault; the post-population step runs and changes nothing mapped.
TEST_F(FileTest, EvictionDuringOwnFault) {
  auto c = make_cache(1);
  c->load_page(0);
  ASSERT_TRUE(map_file(c, 0x100000, 0x1000, RW, kReadWrite, 0x1000).is_ok());
  auto g = space->lock();
  ASSERT_TRUE(g->handle_page_fault(VirtAddr(0x100000), R));
  EXPECT_EQ(c->evictions, 1u);
  EXPECT_FALSE(c->cached(0));
  EXPECT_EQ(peek(*g, 0x100000), 2);
}

// Faults and a populate that evict pages record them without allocating: each allocation
// of a fault that evicts fails in turn (NoMemory or resolved, never a stop), and a populate
// that evicts more pages than one pass records goes on until its range is mapped.
TEST_F(FileTest, EvictionsDuringFaultsAllocateNothing) {
  constexpr uint32_t kPages = 2 * memspace::PostPopulate::kMaxEvicted + 3;
  auto c = make_cache(kPages);
  for (uint32_t n = 0; n < kPages; ++n) c->load_page(n);  // before the mapping: evictable
  ASSERT_TRUE(
      map_file(c, 0x100000, (kPages + 1) * 0x1000, RW, kReadWrite, kPages * 0x1000).is_ok());
  auto g = space->lock();
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 50);
    lib::testing::alloc_fail_after = n;
    const AddrSpace::Fault f = g->resolve_fault(VirtAddr(0x100000), R, &space);
    lib::testing::alloc_fail_after = -1;
    if (f == AddrSpace::Fault::Resolved) break;
    EXPECT_EQ(f, AddrSpace::Fault::NoMemory) << n;
    EXPECT_TRUE(query(*g, 0x100000).is_none()) << n;
  }
  EXPECT_EQ(c->evictions, 1u);
  ASSERT_TRUE(g->populate_area(VirtAddr(0x101000), kPages * 0x1000, R).is_ok());
  EXPECT_EQ(c->evictions, size_t(kPages));
  for (uint32_t i = 0; i <= kPages; ++i)
    EXPECT_EQ(peek(*g, 0x100000 + i * 0x1000), int(kPages + i + 1)) << i;
}

TEST_F(FileTest, UnmapNeverFaultedPagesAndDropTheListener) {
  auto c = make_cache(4);
  ASSERT_TRUE(map_file(c, 0x100000, 0x3000, RW, kReadWrite).is_ok());
  {
    auto g = space->lock();
    ASSERT_TRUE(g->populate_area(VirtAddr(0x101000), 0x1000, R).is_ok());
    ASSERT_TRUE(g->populate_area(VirtAddr(0x101000), 0x1000, RW).is_ok());
    EXPECT_TRUE(c->page(1)->dirty);
    ASSERT_TRUE(g->unmap(VirtAddr(0x100000), 0x1000).is_ok());  // never faulted
    ASSERT_TRUE(g->unmap(VirtAddr(0x101000), 0x1000).is_ok());
    EXPECT_TRUE(query(*g, 0x101000).is_none());
    EXPECT_TRUE(c->cached(1));  // the cache keeps its page
    EXPECT_EQ(c->listener_count(), 1u);
    const size_t releases = c->handle_releases;
    ASSERT_TRUE(g->unmap(VirtAddr(0x102000), 0x1000).is_ok());
    EXPECT_EQ(c->listener_count(), 0u);
    EXPECT_EQ(c->handle_releases, releases + 1);  // dirty pages are written back then
  }
  EXPECT_TRUE(c->evict(1));
  EXPECT_EQ(c->writebacks, 1u);
}

TEST_F(FileTest, CacheErrorsArePassedOn) {
  auto c = make_cache(4);
  ASSERT_TRUE(map_file(c, 0x100000, 0x1000, RW, kReadWrite).is_ok());
  c->fail_loads = true;
  auto r = space->lock()->populate_area(VirtAddr(0x100000), 0x1000, R);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), kerrno::KErrorKind::Io);
  // A fault there is a bus error, not a bad access.
  EXPECT_EQ(space->lock()->resolve_fault(VirtAddr(0x100000), R, &space), AddrSpace::Fault::Io);
}

// A private mapping over a source with a page cache: a read maps the cache's own frame
// read-only (uncounted), fork shares it, a write copies it, and the cache's eviction removes
// the entries that still show its frame (refused while the space is locked).
class CacheSource final : public memspace::FileSource {
 public:
  explicit CacheSource(lib::Arc<TestPageCache> c) : c_(std::move(c)) {}
  kerrno::KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t pos) override {
    std::memset(buf.data(), int(pos / 4096 + 1), buf.size());  // the cache's pattern
    return buf.size();
  }
  lib::Option<CachedFile> page_cache() override {
    return CachedFile(lib::Arc<memspace::PageCacheOps>(c_));
  }

 private:
  lib::Arc<TestPageCache> c_;
};

TEST_F(FileTest, PrivateReadsMapTheCachedPage) {
  auto c = make_cache(16);
  auto src = lib::Arc<CacheSource>::make(c);
  ASSERT_TRUE(space->lock()
                  ->map(VirtAddr(0x100000), 0x3000, RW, false,
                        Backend::new_cow(VirtAddr(0x100000), PageSize::Size4K,
                                         memspace::CowFile{src, 0, lib::None}))
                  .is_ok());
  ASSERT_EQ(space->lock()->resolve_fault(VirtAddr(0x100000), R, &space),
            AddrSpace::Fault::Resolved);
  for (size_t p = 0; p < 3; ++p) {  // the fault and the pages around it
    auto q = query(*space->lock(), 0x100000 + p * 0x1000);
    ASSERT_TRUE(q.is_some()) << p;
    EXPECT_EQ(q->paddr, c->page(uint32_t(p))->paddr()) << p;
    EXPECT_FALSE(q->flags.contains(PagingFlags::WRITE)) << p;
    EXPECT_TRUE(memspace::frame_ref_count(q->paddr).is_none()) << p;
  }
  EXPECT_EQ(c->listener_count(), 1u);
  AddrSpaceRef child = space->lock()->try_clone().unwrap();
  EXPECT_EQ(c->listener_count(), 2u);
  EXPECT_EQ(query(*child->lock(), 0x101000)->paddr, c->page(1)->paddr());

  // A write gets a private copy; the cache's page keeps its bytes.
  ASSERT_EQ(space->lock()->resolve_fault(VirtAddr(0x100000), RW, &space),
            AddrSpace::Fault::Resolved);
  auto written = query(*space->lock(), 0x100000);
  EXPECT_NE(written->paddr, c->page(0)->paddr());
  EXPECT_EQ(peek(*space->lock(), 0x100000), 1);
  poke(*space->lock(), 0x100000, 9);
  EXPECT_EQ(*c->page(0)->addr.as_ptr(), 1);

  // Eviction: the child's entry of page 0 goes, the parent's private copy stays.
  ASSERT_TRUE(c->evict(0));
  EXPECT_FALSE(query(*child->lock(), 0x100000).is_some());
  EXPECT_EQ(peek(*space->lock(), 0x100000), 9);
  {
    auto held = child->lock();
    EXPECT_FALSE(c->evict(1));  // the child's entries cannot be examined now
  }
  ASSERT_TRUE(c->evict(1));
  EXPECT_FALSE(query(*space->lock(), 0x101000).is_some());
  EXPECT_FALSE(query(*child->lock(), 0x101000).is_some());
  // Faulted in again from the cache.
  ASSERT_EQ(child->lock()->resolve_fault(VirtAddr(0x101000), R, &child),
            AddrSpace::Fault::Resolved);
  EXPECT_EQ(query(*child->lock(), 0x101000)->paddr, c->page(1)->paddr());
  child.reset();
  ASSERT_TRUE(space->lock()->unmap(VirtAddr(0x100000), 0x3000).is_ok());
  EXPECT_EQ(c->listener_count(), 0u);
}

// The pages around a read fault of a program segment: cached whole pages map the cache's
// frames, uncached ones are loaded into the cache and mapped, the page the file data ends
// in is a private copy with a zero tail, a page already written keeps its copy, and nothing
// past the data is touched.
TEST_F(FileTest, FaultAroundMapsCachedPagesAndFillsTheRest) {
  auto c = make_cache(32);
  for (uint32_t n : {1u, 2u, 4u}) c->load_page(n);
  auto src = lib::Arc<CacheSource>::make(c);
  ASSERT_TRUE(space->lock()
                  ->map(VirtAddr(0x100000), 0x8000, RW, false,
                        Backend::new_cow(VirtAddr(0x100000), PageSize::Size4K,
                                         memspace::CowFile{src, 0, uint64_t(0x5800)}))
                  .is_ok());
  ASSERT_EQ(space->lock()->resolve_fault(VirtAddr(0x102000), RW, &space),
            AddrSpace::Fault::Resolved);
  const auto written = query(*space->lock(), 0x102000)->paddr;
  ASSERT_EQ(space->lock()->resolve_fault(VirtAddr(0x101000), R, &space),
            AddrSpace::Fault::Resolved);
  for (uint32_t p : {0u, 1u, 3u, 4u}) {
    auto q = query(*space->lock(), 0x100000 + p * 0x1000);
    ASSERT_TRUE(q.is_some()) << p;
    ASSERT_TRUE(c->cached(p)) << p;
    EXPECT_EQ(q->paddr, c->page(p)->paddr()) << p;
    EXPECT_FALSE(q->flags.contains(PagingFlags::WRITE)) << p;
    EXPECT_TRUE(memspace::frame_ref_count(q->paddr).is_none()) << p;
  }
  EXPECT_EQ(query(*space->lock(), 0x102000)->paddr, written);
  auto tail = query(*space->lock(), 0x105000);
  ASSERT_TRUE(tail.is_some());
  EXPECT_EQ(memspace::frame_ref_count(tail->paddr), lib::Option<uint16_t>(1));
  EXPECT_EQ(peek(*space->lock(), 0x1057ff), 6);
  EXPECT_EQ(peek(*space->lock(), 0x105800), 0);
  EXPECT_FALSE(query(*space->lock(), 0x106000).is_some());
  EXPECT_FALSE(query(*space->lock(), 0x107000).is_some());
  ASSERT_TRUE(space->lock()->unmap(VirtAddr(0x100000), 0x8000).is_ok());
  EXPECT_EQ(c->listener_count(), 0u);
}

}  // namespace
}  // namespace memspace_test
