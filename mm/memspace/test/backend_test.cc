// Linear, shared and copy-on-write back ends, through address spaces.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "test_util.h"

namespace memspace_test {
namespace {

using memspace::CowFile;
using memspace::frame_ref_count;
using memspace::SharedPages;

// ---- Linear ----

class LinearTest : public SpaceTest {};

TEST_F(LinearTest, MapsEveryPageAtTheOffset) {
  AddrSpace s = new_space();
  ASSERT_TRUE(s.map_linear(VirtAddr(0x400000), PhysAddr(0x123000), 0x3000, RW).is_ok());
  for (size_t i = 0; i < 3; ++i) {
    auto q = query(s, 0x400000 + i * 0x1000 + 0x10);
    ASSERT_TRUE(q.is_some());
    EXPECT_EQ(q->paddr.raw(), 0x123010 + i * 0x1000);
    EXPECT_EQ(q->size, PageSize::Size4K);
    EXPECT_EQ(q->flags, RW);
  }
  EXPECT_TRUE(query(s, 0x403000).is_none());
  auto area = s.find_area(VirtAddr(0x401000));
  ASSERT_TRUE(area.is_some());
  EXPECT_EQ(area->backend().as_linear()->offset, int64_t(0x400000 - 0x123000));
  EXPECT_TRUE(area->backend().as_cow().is_none());
  // Faults in linear areas are never resolved.
  EXPECT_FALSE(s.handle_page_fault(VirtAddr(0x400000), R));
  EXPECT_NE(log_text().find("No pages populated for 0x400000"), std::string::npos);
}

TEST_F(LinearTest, RefusesMisalignedAndOutOfRangeRequests) {
  AddrSpace s = new_space();
  struct Case {
    size_t va, pa, size;
    kerrno::KErrorKind want;
  };
  const Case cases[] = {
      {0x400000, 0x123800, 0x1000, kerrno::KErrorKind::InvalidInput},
      {0x400800, 0x123000, 0x1000, kerrno::KErrorKind::InvalidInput},
      {0x400000, 0x123000, 0x800, kerrno::KErrorKind::InvalidInput},
      {0x1000, 0x123000, 0x1000, kerrno::KErrorKind::NoMemory},
      {kUserBase + kUserSize - 0x1000, 0x123000, 0x2000, kerrno::KErrorKind::NoMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.va << " " << c.pa << " " << c.size);
    auto r = s.map_linear(VirtAddr(c.va), PhysAddr(c.pa), c.size, RW);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_TRUE(s.areas().is_empty());
}

// A page already mapped makes the whole area fail, and the pages mapped before it are
// removed again.
TEST_F(LinearTest, FailedMapLeavesNothingBehind) {
  AddrSpace s = new_space();
  {
    auto t = s.page_table_mut().modify();
    ASSERT_TRUE(t.map(VirtAddr(0x402000), PhysAddr(0x5000), PageSize::Size4K, R).is_ok());
  }
  Backend b = Backend::new_linear(0x400000);
  EXPECT_FALSE(b.map(VirtAddr(0x400000), 0x4000, RW, s.page_table_mut()));
  EXPECT_NE(log_text().find("Failed to map area: Invalid input parameter"), std::string::npos)
      << log_text();
  EXPECT_TRUE(query(s, 0x400000).is_none());
  EXPECT_TRUE(query(s, 0x401000).is_none());
  EXPECT_EQ(query(s, 0x402000)->paddr.raw(), 0x5000u);
  auto t = s.page_table_mut().modify();
  ASSERT_TRUE(t.unmap(VirtAddr(0x402000)).is_ok());
}

// ---- Shared ----

class SharedTest : public SpaceTest {};

// Frames come at their first use, zeroed, once each; all go with the object.
TEST_F(SharedTest, FramesComeOnFirstUseAndGoBack) {
  {
    auto pages = SharedPages::create(0x3000, PageSize::Size4K);
    ASSERT_TRUE(pages.is_ok());
    EXPECT_EQ(pages->len(), 3u);
    EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_);
    EXPECT_TRUE(pages->present(1).is_none());
    const PhysAddr f = pages->frame(1).unwrap();
    EXPECT_EQ(pages->frame(1).unwrap(), f);
    EXPECT_EQ(*pages->present(1), f);
    EXPECT_EQ(pages->resident(), 1u);
    EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_ + 0x1000);
    for (size_t b = 0; b < 4096; b += 512) EXPECT_EQ(bytes_at(f)[b], 0);
    EXPECT_EQ(pages->frame(3).error(), kerrno::KErrorKind::InvalidInput);
  }
  EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_);
  EXPECT_DEATH((void)SharedPages::create(0x3800, PageSize::Size4K), "unaligned");
  // A huge object costs only its index until it is used: 1 GiB, one page of index.
  auto big = SharedPages::create(size_t{1} << 30, PageSize::Size4K);
  ASSERT_TRUE(big.is_ok());
  EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_);
}

TEST_F(SharedTest, NoMemoryKeepsNothing) {
  auto pages = SharedPages::create(0x3000, PageSize::Size4K).unwrap();
  {
    HeapExhaust full;
    EXPECT_EQ(pages.frame(0).error(), kerrno::KErrorKind::NoMemory);
  }
  EXPECT_EQ(pages.resident(), 0u);
  EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_);
  // An index that cannot be had: NoMemory, not a panic.
  auto huge = SharedPages::create(size_t{1} << 62, PageSize::Size4K);
  ASSERT_TRUE(huge.is_err());
  EXPECT_EQ(huge.error(), kerrno::KErrorKind::NoMemory);
}

TEST_F(SharedTest, TwoSpacesSeeEachOthersWrites) {
  auto pages = lib::Arc<SharedPages>::make(SharedPages::create(0x2000, PageSize::Size4K).unwrap());
  {
    AddrSpace a = new_space();
    {
      AddrSpace b = new_space();
      ASSERT_TRUE(a.map(VirtAddr(0x100000), 0x2000, RWU, false,
                        Backend::new_shared(VirtAddr(0x100000), pages))
                      .is_ok());
      ASSERT_TRUE(b.map(VirtAddr(0x300000), 0x2000, RWU, false,
                        Backend::new_shared(VirtAddr(0x300000), pages))
                      .is_ok());
      EXPECT_TRUE(query(a, 0x101000).is_none());
      ASSERT_TRUE(a.handle_page_fault(VirtAddr(0x101005), W));
      poke(a, 0x101005, 0x5a);
      EXPECT_TRUE(query(b, 0x301000).is_none());
      ASSERT_TRUE(b.handle_page_fault(VirtAddr(0x301000), R));
      EXPECT_EQ(peek(b, 0x301005), 0x5a);
      EXPECT_EQ(pages->resident(), 1u);
      EXPECT_FALSE(b.handle_page_fault(VirtAddr(0x302000), R));  // past the area
    }
    // b is gone; the frames stay for a.
    EXPECT_EQ(peek(a, 0x101005), 0x5a);
    ASSERT_TRUE(a.unmap(VirtAddr(0x100000), 0x2000).is_ok());
    EXPECT_EQ(pages.strong_count(), 1u);
    EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_ + 0x1000);
  }
  pages.reset();
  EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_);
}

// After a partial unmap each part still maps frame (vaddr - start) / page size.
TEST_F(SharedTest, SplitAreaKeepsItsFrames) {
  auto pages = lib::Arc<SharedPages>::make(SharedPages::create(0x4000, PageSize::Size4K).unwrap());
  AddrSpace s = new_space();
  ASSERT_TRUE(
      s.map(VirtAddr(0x100000), 0x4000, RW, true, Backend::new_shared(VirtAddr(0x100000), pages))
          .is_ok());
  EXPECT_EQ(pages->resident(), 4u);
  ASSERT_TRUE(s.unmap(VirtAddr(0x101000), 0x1000).is_ok());
  EXPECT_TRUE(query(s, 0x101000).is_none());
  EXPECT_EQ(query(s, 0x100000)->paddr, *pages->present(0));
  EXPECT_EQ(query(s, 0x102000)->paddr, *pages->present(2));
  EXPECT_EQ(query(s, 0x103000)->paddr, *pages->present(3));
  // Unmapping and mapping the upper part again finds the same frames.
  ASSERT_TRUE(s.unmap(VirtAddr(0x102000), 0x2000).is_ok());
  ASSERT_TRUE(
      s.map(VirtAddr(0x103000), 0x1000, RW, false, Backend::new_shared(VirtAddr(0x100000), pages))
          .is_ok());
  ASSERT_TRUE(s.handle_page_fault(VirtAddr(0x103000), R));
  EXPECT_EQ(query(s, 0x103000)->paddr, *pages->present(3));
  ASSERT_TRUE(s.protect(VirtAddr(0x100000), 0x4000, R).is_ok());
  EXPECT_EQ(query(s, 0x100000)->flags, R);
  EXPECT_EQ(query(s, 0x103000)->flags, R);
  EXPECT_EQ(s.areas().len(), 2u);
}

// A fault that finds no memory for the frame fails with NoMemory (the out-of-memory path's
// cue) and leaves no entry.
TEST_F(SharedTest, FaultWithoutMemory) {
  auto pages = lib::Arc<SharedPages>::make(SharedPages::create(0x4000, PageSize::Size4K).unwrap());
  AddrSpace s = new_space();
  ASSERT_TRUE(
      s.map(VirtAddr(0x100000), 0x4000, RW, false, Backend::new_shared(VirtAddr(0x100000), pages))
          .is_ok());
  ASSERT_TRUE(s.handle_page_fault(VirtAddr(0x100000), R));  // the tables exist now
  {
    HeapExhaust full;
    EXPECT_EQ(s.resolve_fault(VirtAddr(0x101000), W), AddrSpace::Fault::NoMemory);
  }
  EXPECT_TRUE(query(s, 0x101000).is_none());
  EXPECT_EQ(s.resident_pages(), 1u);
  EXPECT_EQ(pages->resident(), 1u);
}

// ---- Copy-on-write ----

class CowTest : public SpaceTest {};

TEST_F(CowTest, FirstReadMapsAZeroPage) {
  AddrSpace s = new_space();
  ASSERT_TRUE(s.map(VirtAddr(0x100000), 0x2000, RWU, false, cow()).is_ok());
  EXPECT_TRUE(query(s, 0x100000).is_none());
  ASSERT_TRUE(s.handle_page_fault(VirtAddr(0x100123), R));
  auto q = query(s, 0x100000);
  ASSERT_TRUE(q.is_some());
  EXPECT_EQ(q->flags, RWU);
  EXPECT_EQ(*frame_ref_count(q->paddr), 1);
  for (size_t b = 0; b < 4096; b += 256) EXPECT_EQ(bytes_at(q->paddr)[b], 0);
  // Already present and usable: resolved again, nothing new.
  EXPECT_TRUE(s.handle_page_fault(VirtAddr(0x100000), R));
  EXPECT_EQ(query(s, 0x100000)->paddr, q->paddr);
  EXPECT_TRUE(query(s, 0x101000).is_none());
}

TEST_F(CowTest, UnresolvedFaults) {
  AddrSpace s = new_space();
  ASSERT_TRUE(s.map(VirtAddr(0x100000), 0x1000, R | PagingFlags::USER, false, cow()).is_ok());
  EXPECT_FALSE(s.handle_page_fault(VirtAddr(0x100000), W));  // the area forbids it
  EXPECT_FALSE(s.handle_page_fault(VirtAddr(0x200000), R));  // no area
  EXPECT_FALSE(s.handle_page_fault(VirtAddr(0x1000), R));    // outside the space
  EXPECT_TRUE(query(s, 0x100000).is_none());
  EXPECT_EQ(log_text().find("populate"), std::string::npos);
  // Execute on a present page whose entry lacks it, in an area that allows it.
  ASSERT_TRUE(s.map(VirtAddr(0x200000), 0x1000, R | X, false, cow()).is_ok());
  ASSERT_TRUE(s.handle_page_fault(VirtAddr(0x200000), R));
  {
    auto t = s.page_table_mut().modify();
    ASSERT_TRUE(t.protect(VirtAddr(0x200000), R).is_ok());
  }
  EXPECT_FALSE(s.handle_page_fault(VirtAddr(0x200000), X));
  EXPECT_NE(log_text().find("No pages populated for 0x200000 (READ | EXECUTE)"), std::string::npos);
}

// Counts through a fork, a write in the child, then a write in the parent.
TEST_F(CowTest, ForkSharesAndCopiesOnWrite) {
  AddrSpace parent = new_space();
  ASSERT_TRUE(parent.map(VirtAddr(0x100000), 0x1000, RWU, false, cow()).is_ok());
  ASSERT_TRUE(parent.handle_page_fault(VirtAddr(0x100000), W));
  poke(parent, 0x100010, 7);
  const PhysAddr frame = query(parent, 0x100000)->paddr;

  auto child_ref = parent.try_clone();
  ASSERT_TRUE(child_ref.is_ok());
  {
    auto child = (*child_ref)->lock();
    EXPECT_EQ(*frame_ref_count(frame), 2);
    EXPECT_EQ(query(parent, 0x100000)->flags, RWU - W);
    EXPECT_EQ(query(*child, 0x100000)->flags, RWU - W);
    EXPECT_EQ(query(*child, 0x100000)->paddr, frame);

    ASSERT_TRUE(child->handle_page_fault(VirtAddr(0x100010), W));
    const PhysAddr copy = query(*child, 0x100000)->paddr;
    EXPECT_NE(copy, frame);
    EXPECT_EQ(peek(*child, 0x100010), 7);
    EXPECT_EQ(query(*child, 0x100000)->flags, RWU);
    EXPECT_EQ(*frame_ref_count(copy), 1);
    EXPECT_EQ(*frame_ref_count(frame), 1);

    poke(*child, 0x100010, 9);
    EXPECT_EQ(peek(parent, 0x100010), 7);
  }
  // The parent's next write only restores write access.
  ASSERT_TRUE(parent.handle_page_fault(VirtAddr(0x100000), W));
  EXPECT_EQ(query(parent, 0x100000)->paddr, frame);
  EXPECT_EQ(query(parent, 0x100000)->flags, RWU);
  EXPECT_EQ(frames_ + 2, memspace::frame_table_len());
  child_ref->reset();
  EXPECT_EQ(frames_ + 1, memspace::frame_table_len());
}

// Fork and unmap of a large lazy area with a few resident pages scattered over it, against
// the page-by-page view: the child maps exactly the parent's resident pages to the same
// frames, read-only, every count is 2, and unmapping gives every reference back.
TEST_F(CowTest, ForkAndUnmapOfASparseAreaMatchPageByPage) {
  constexpr size_t kBase = 0x40000000, kPages = 0x40000;  // 1 GiB
  std::mt19937_64 rng(7);
  for (int round = 0; round < 4; ++round) {
    AddrSpace parent = AddrSpace::new_empty(VirtAddr(kUserBase), 0x7fffffff0000).unwrap();
    ASSERT_TRUE(parent.map(VirtAddr(kBase), kPages * 4096, RWU, false, cow()).is_ok());
    std::map<size_t, PhysAddr> resident;
    for (int i = 0; i < 40; ++i) {
      const size_t va = kBase + (rng() % kPages) * 4096;
      ASSERT_TRUE(parent.handle_page_fault(VirtAddr(va), W));
      resident[va] = query(parent, va)->paddr;
    }
    auto child_ref = parent.try_clone();
    ASSERT_TRUE(child_ref.is_ok());
    {
      auto child = (*child_ref)->lock();
      for (auto [va, frame] : resident) {
        ASSERT_EQ(query(*child, va)->paddr, frame);
        EXPECT_EQ(query(*child, va)->flags, RWU - W);
        EXPECT_EQ(query(parent, va)->flags, RWU - W);
        EXPECT_EQ(*frame_ref_count(frame), 2);
      }
      // Pages next to resident ones stay unmapped in the child.
      for (auto [va, frame] : resident) {
        if (!resident.count(va + 4096) && va + 4096 < kBase + kPages * 4096)
          EXPECT_TRUE(query(*child, va + 4096).is_none());
      }
      EXPECT_EQ(memspace::frame_table_len(), frames_ + resident.size());
      ASSERT_TRUE(child->unmap(VirtAddr(kBase), kPages * 4096).is_ok());
    }
    for (auto [va, frame] : resident) EXPECT_EQ(*frame_ref_count(frame), 1);
    child_ref->reset();
    ASSERT_TRUE(parent.unmap(VirtAddr(kBase), kPages * 4096).is_ok());
    EXPECT_EQ(memspace::frame_table_len(), frames_);
  }
}

// A fork that runs out of frames for the new space's tables part of the way through its
// pages fails with NoMemory and gives back every reference it took: the parent's pages keep
// their frames, contents and count 1, and no frame stays counted. The free pages left range
// from none to enough, so the failure falls before, inside and after the spans' tables.
TEST_F(CowTest, ForkWithoutMemoryForTablesGivesEveryReferenceBack) {
  constexpr size_t kBase = 0x40000000, kSpans = 8, kSpan = 0x200000;
  AddrSpace parent = AddrSpace::new_empty(VirtAddr(kUserBase), 0x7fffffff0000).unwrap();
  ASSERT_TRUE(parent.map(VirtAddr(kBase), kSpans * kSpan, RWU, false, cow()).is_ok());
  std::map<size_t, PhysAddr> resident;
  for (size_t s = 0; s < kSpans; ++s) {
    for (size_t page : {0, 1, 300}) {
      const size_t va = kBase + s * kSpan + page * 4096;
      ASSERT_TRUE(parent.handle_page_fault(VirtAddr(va), W));
      poke(parent, va + 8, uint8_t(s * 3 + page));
      resident[va] = query(parent, va)->paddr;
    }
  }
  bool failed = false, made = false;
  for (size_t leave = 0; leave < 24; ++leave) {
    kerrno::KResult<AddrSpaceRef> child = lib::Err(kerrno::KErrorKind::InvalidInput);
    {
      HeapExhaust full(leave);
      child = parent.try_clone();
    }
    if (child.is_ok()) {
      made = true;
      for (auto [va, frame] : resident) {
        ASSERT_EQ(query(*(*child)->lock(), va)->paddr, frame);
        EXPECT_EQ(*frame_ref_count(frame), 2);
      }
    } else {
      failed = true;
      EXPECT_EQ(child.unwrap_err(), kerrno::KErrorKind::NoMemory);
    }
    child = lib::Err(kerrno::KErrorKind::InvalidInput);  // the child space goes
    for (auto [va, frame] : resident) {
      ASSERT_EQ(query(parent, va)->paddr, frame);
      EXPECT_EQ(*frame_ref_count(frame), 1) << "leave " << leave;
      EXPECT_EQ(peek(parent, va + 8), uint8_t((va - kBase) / kSpan * 3 + (va % kSpan) / 4096));
    }
    EXPECT_EQ(memspace::frame_table_len(), frames_ + resident.size()) << "leave " << leave;
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(made);
  ASSERT_TRUE(parent.unmap(VirtAddr(kBase), kSpans * kSpan).is_ok());
  EXPECT_EQ(memspace::frame_table_len(), frames_);
}

TEST_F(CowTest, UnmapFreesTheLastMapping) {
  AddrSpace s = new_space();
  ASSERT_TRUE(s.map(VirtAddr(0x100000), 0x4000, RW, true, cow()).is_ok());
  EXPECT_EQ(memspace::frame_table_len(), frames_ + 4);
  EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_ + 0x4000);
  const PhysAddr second = query(s, 0x101000)->paddr;
  ASSERT_TRUE(s.unmap(VirtAddr(0x101000), 0x1000).is_ok());
  EXPECT_TRUE(frame_ref_count(second).is_none());
  EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_ + 0x3000);
  // Never touched: succeeds and frees nothing.
  ASSERT_TRUE(s.map(VirtAddr(0x200000), 0x4000, RW, false, cow()).is_ok());
  ASSERT_TRUE(s.unmap(VirtAddr(0x200000), 0x4000).is_ok());
  EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_ + 0x3000);
}

// Private file mappings: the part of a page before the mapping's start and beyond the
// file end position stay zero; short reads are continued.
TEST_F(CowTest, PrivateFileMapping) {
  std::vector<uint8_t> data(0x3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 0x100 + 1);
  auto src = lib::Arc<VecSource>::make(data);
  src->max_step = 0x300;
  AddrSpace s = new_space();
  // The mapping starts 0x200 into its first page, at file position 0x1000, and file data
  // ends 0x100 bytes into the second page's part (position 0x1000 + 0xe00 + 0x100).
  CowFile file{src, 0x1000, uint64_t(0x1000 + 0xe00 + 0x100)};
  ASSERT_TRUE(s.map(VirtAddr(0x100000), 0x2000, RW, false,
                    Backend::new_cow(VirtAddr(0x100200), PageSize::Size4K, file))
                  .is_ok());
  ASSERT_TRUE(s.populate_area(VirtAddr(0x100000), 0x2000, R).is_ok());
  EXPECT_EQ(peek(s, 0x1001ff), 0);
  EXPECT_EQ(peek(s, 0x100200), data[0x1000]);
  EXPECT_EQ(peek(s, 0x100fff), data[0x1000 + 0xdff]);
  EXPECT_EQ(peek(s, 0x101000), data[0x1000 + 0xe00]);
  EXPECT_EQ(peek(s, 0x1010ff), data[0x1000 + 0xeff]);
  EXPECT_EQ(peek(s, 0x101100), 0);
  EXPECT_EQ(peek(s, 0x101fff), 0);
}

// A read fault of a private file mapping fills the file pages around it (up to eight on
// either side, never past the file's data); a write fault fills only its own page.
TEST_F(CowTest, ReadFaultsFillTheFilePagesAround) {
  std::vector<uint8_t> data(0x20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i >> 12);
  auto src = lib::Arc<VecSource>::make(data);
  AddrSpace s = new_space();
  // 32 pages; the file's data covers pages 0-9 (from file page 2 on).
  ASSERT_TRUE(s.map(VirtAddr(0x100000), 0x20000, RW, false,
                    Backend::new_cow(VirtAddr(0x100000), PageSize::Size4K,
                                     CowFile{src, 0x2000, uint64_t(0xc000)}))
                  .is_ok());
  ASSERT_TRUE(s.handle_page_fault(VirtAddr(0x104010), R));
  for (size_t p = 0; p < 10; ++p) {
    EXPECT_TRUE(query(s, 0x100000 + p * 0x1000).is_some()) << p;
    EXPECT_EQ(peek(s, 0x100000 + p * 0x1000), uint8_t(p + 2)) << p;
  }
  EXPECT_FALSE(query(s, 0x10a000).is_some());
  ASSERT_TRUE(s.handle_page_fault(VirtAddr(0x118000), RW));
  EXPECT_TRUE(query(s, 0x118000).is_some());
  EXPECT_FALSE(query(s, 0x117000).is_some());
  EXPECT_FALSE(query(s, 0x119000).is_some());
  // Pages a fault already filled stay (a written page keeps its private copy).
  ASSERT_TRUE(s.handle_page_fault(VirtAddr(0x10f000), R));
  EXPECT_EQ(peek(s, 0x10f000), 0);
  EXPECT_TRUE(query(s, 0x118000).is_some());
}

// A read or map failure after the frame entered the frame table gives it back.
TEST_F(CowTest, FailedPopulateReleasesTheFrame) {
  auto src = lib::Arc<VecSource>::make(std::vector<uint8_t>(0x1000, 1));
  src->fail = true;
  AddrSpace s = new_space();
  ASSERT_TRUE(
      s.map(VirtAddr(0x100000), 0x1000, RW, false,
            Backend::new_cow(VirtAddr(0x100000), PageSize::Size4K, CowFile{src, 0, lib::None}))
          .is_ok());
  auto r = s.populate_area(VirtAddr(0x100000), 0x1000, R);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), kerrno::KErrorKind::Io);
  EXPECT_FALSE(s.handle_page_fault(VirtAddr(0x100000), R));
  EXPECT_NE(log_text().find("Failed to populate pages for 0x100000"), std::string::npos);
  EXPECT_EQ(memspace::frame_table_len(), frames_);
  EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_);

  // Map failure: the frame can be had, the page tables for a new range cannot.
  ASSERT_TRUE(s.map(VirtAddr(0x40000000), 0x1000, RW, false, cow()).is_ok());
  {
    HeapExhaust full(1);
    auto m = s.populate_area(VirtAddr(0x40000000), 0x1000, R);
    ASSERT_TRUE(m.is_err());
    EXPECT_EQ(m.error(), kerrno::KErrorKind::NoMemory);
  }
  EXPECT_EQ(memspace::frame_table_len(), frames_);
  EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_);
}

TEST_F(CowTest, HugePages) {
  AddrSpace s = new_space();
  ASSERT_TRUE(s.map(VirtAddr(0x400000), 0x400000, RW, false,
                    Backend::new_cow(VirtAddr(0x400000), PageSize::Size2M, lib::None))
                  .is_ok());
  ASSERT_TRUE(s.handle_page_fault(VirtAddr(0x5ff000), W));
  auto q = query(s, 0x400000);
  ASSERT_TRUE(q.is_some());
  EXPECT_EQ(q->size, PageSize::Size2M);
  EXPECT_EQ(query(s, 0x5ff000)->paddr, q->paddr + 0x1ff000);
  EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_ + 0x200000);
  // Cuts inside a large page are refused before anything changes.
  auto u = s.unmap(VirtAddr(0x401000), 0x1000);
  ASSERT_TRUE(u.is_err());
  EXPECT_EQ(u.error(), kerrno::KErrorKind::InvalidInput);
  auto p = s.protect(VirtAddr(0x400000), 0x1000, R);
  ASSERT_TRUE(p.is_err());
  EXPECT_EQ(p.error(), kerrno::KErrorKind::InvalidInput);
  auto pop = s.populate_area(VirtAddr(0x400000), 0x1000, R);
  ASSERT_TRUE(pop.is_err());
  EXPECT_EQ(pop.error(), kerrno::KErrorKind::InvalidInput);
  EXPECT_EQ(s.areas().len(), 1u);
  ASSERT_TRUE(s.unmap(VirtAddr(0x400000), 0x200000).is_ok());
  EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_);
}

// Without a free 2 MiB run, a fault in an area of large pages maps the 4 KiB page it needs
// (only that one); the slot keeps small pages after memory comes back, the next slot gets
// its large page, and a fork and an unmap handle both sizes. No 4 KiB frame either: the
// out-of-memory cue.
TEST_F(CowTest, HugePageSlotFallsBackToSmallPages) {
  AddrSpace s = new_space();
  ASSERT_TRUE(s.map(VirtAddr(0x400000), 0x400000, RWU, false,
                    Backend::new_cow(VirtAddr(0x400000), PageSize::Size2M, lib::None))
                  .is_ok());
  {
    // Fewer free pages than one large page takes, beyond the kernel's reserve.
    HeapExhaust full(kalloc::user_reserve_pages(kalloc::global_allocator().total_pages()) + 8);
    ASSERT_EQ(s.resolve_fault(VirtAddr(0x401234), W), AddrSpace::Fault::Resolved);
    ASSERT_EQ(s.resolve_fault(VirtAddr(0x5ff000), R), AddrSpace::Fault::Resolved);
  }
  {
    HeapExhaust full;
    EXPECT_EQ(s.resolve_fault(VirtAddr(0x403000), R), AddrSpace::Fault::NoMemory);
  }
  EXPECT_EQ(query(s, 0x401000)->size, PageSize::Size4K);
  EXPECT_EQ(query(s, 0x5ff000)->size, PageSize::Size4K);
  EXPECT_TRUE(query(s, 0x400000).is_none());
  EXPECT_TRUE(query(s, 0x403000).is_none());
  EXPECT_EQ(s.resident_pages(), 2u);
  poke(s, 0x401234, 5);
  ASSERT_TRUE(s.handle_page_fault(VirtAddr(0x402000), W));
  EXPECT_EQ(query(s, 0x402000)->size, PageSize::Size4K);
  ASSERT_TRUE(s.handle_page_fault(VirtAddr(0x6ff000), W));
  EXPECT_EQ(query(s, 0x600000)->size, PageSize::Size2M);
  EXPECT_EQ(s.resident_pages(), 3u + 512u);
  {
    AddrSpaceRef child = s.try_clone().unwrap();
    auto c = child->lock();
    EXPECT_EQ(*frame_ref_count(query(s, 0x401000)->paddr), 2);
    ASSERT_TRUE(c->handle_page_fault(VirtAddr(0x401234), W));
    EXPECT_NE(query(*c, 0x401000)->paddr, query(s, 0x401000)->paddr);
    EXPECT_EQ(query(*c, 0x401000)->size, PageSize::Size4K);
    poke(*c, 0x401234, 6);
    EXPECT_EQ(peek(s, 0x401234), 5);
    EXPECT_EQ(peek(*c, 0x401234), 6);
    EXPECT_EQ(*frame_ref_count(query(s, 0x600000)->paddr), 2);
  }
  ASSERT_TRUE(s.unmap(VirtAddr(0x400000), 0x400000).is_ok());
  EXPECT_EQ(s.resident_pages(), 0u);
}

// A frame mapped as often as the sharing limit allows (set to 254 here) is not shared once
// more: the fork gives the new space a private copy of that page (same bytes, the area's
// full access, count 1) and shares the others; the parent's entry and the count stay.
TEST_F(CowTest, ReferenceLimitGivesThePrivateCopy) {
  memspace::set_frame_ref_limit(254);
  struct Restore {
    ~Restore() { memspace::set_frame_ref_limit(memspace::MAX_FRAME_REFS); }
  } restore;
  AddrSpace parent = new_space();
  ASSERT_TRUE(parent.map(VirtAddr(0x100000), 0x2000, RWU, true, cow()).is_ok());
  poke(parent, 0x100010, 7);
  const PhysAddr first = query(parent, 0x100000)->paddr;
  const PhysAddr second = query(parent, 0x101000)->paddr;
  // 253 clones; between the last two the second page is replaced, so only the first
  // page reaches the limit.
  std::vector<AddrSpaceRef> children;
  for (int i = 0; i < 252; ++i) children.push_back(parent.try_clone().unwrap());
  ASSERT_TRUE(parent.unmap(VirtAddr(0x101000), 0x1000).is_ok());
  ASSERT_TRUE(parent.map(VirtAddr(0x101000), 0x1000, RWU, true, cow()).is_ok());
  const PhysAddr fresh = query(parent, 0x101000)->paddr;
  children.push_back(parent.try_clone().unwrap());
  EXPECT_EQ(*frame_ref_count(first), 254);
  EXPECT_EQ(*frame_ref_count(second), 252);
  EXPECT_EQ(*frame_ref_count(fresh), 2);

  for (int round = 0; round < 2; ++round) {
    children.push_back(parent.try_clone().unwrap());
    auto child = children.back()->lock();
    const auto own = query(*child, 0x100000);
    ASSERT_TRUE(own.is_some());
    EXPECT_NE(own->paddr, first);
    EXPECT_EQ(own->flags, RWU);
    EXPECT_EQ(*frame_ref_count(own->paddr), 1);
    EXPECT_EQ(peek(*child, 0x100010), 7);
    poke(*child, 0x100010, 9);
    EXPECT_EQ(peek(parent, 0x100010), 7);
    EXPECT_EQ(query(*child, 0x101000)->paddr, fresh);
  }
  EXPECT_EQ(*frame_ref_count(first), 254);
  EXPECT_EQ(*frame_ref_count(fresh), 4);
  EXPECT_EQ(query(parent, 0x100000)->paddr, first);
  children.clear();
  EXPECT_EQ(*frame_ref_count(first), 1);
  EXPECT_TRUE(frame_ref_count(second).is_none());
  EXPECT_EQ(*frame_ref_count(fresh), 1);
  EXPECT_EQ(frames_ + 2, memspace::frame_table_len());
}

// Without a lowered limit, hundreds of forks share one frame (no child gets a copy past
// 254 sharers, which a byte-wide count forced), and the count falls back as they go.
TEST_F(CowTest, HundredsOfForksShareOneFrame) {
  AddrSpace parent = new_space();
  ASSERT_TRUE(parent.map(VirtAddr(0x100000), 0x1000, RWU, true, cow()).is_ok());
  poke(parent, 0x100010, 5);
  const PhysAddr frame = query(parent, 0x100000)->paddr;
  std::vector<AddrSpaceRef> children;
  for (int i = 0; i < 400; ++i) children.push_back(parent.try_clone().unwrap());
  EXPECT_EQ(*frame_ref_count(frame), 401);
  EXPECT_EQ(frames_ + 1, memspace::frame_table_len());
  for (auto& c : children) EXPECT_EQ(query(*c->lock(), 0x100000)->paddr, frame);
  // A child's write fault takes it a copy; the others keep sharing.
  {
    auto child = children[7]->lock();
    ASSERT_TRUE(child->handle_page_fault(VirtAddr(0x100010), W));
    EXPECT_NE(query(*child, 0x100000)->paddr, frame);
    poke(*child, 0x100010, 6);
  }
  EXPECT_EQ(*frame_ref_count(frame), 400);
  EXPECT_EQ(peek(parent, 0x100010), 5);
  children.clear();
  EXPECT_EQ(*frame_ref_count(frame), 1);
  EXPECT_EQ(frames_ + 1, memspace::frame_table_len());
}

}  // namespace
}  // namespace memspace_test
