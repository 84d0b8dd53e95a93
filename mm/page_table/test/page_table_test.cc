#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <vector>

#include "fake_frames.h"
#include "lib/fmt.h"
#include "page_table/defs.h"
#include "page_table/table64.h"
#include "page_table/x86_64.h"

namespace page_table {

// Readable gtest failure messages.
void PrintTo(PtError e, std::ostream* os) { *os << pt_error_name(e); }
void PrintTo(PageSize s, std::ostream* os) { *os << std::hex << "0x" << bytes(s); }

namespace {

using testing::FrameArena;
using testing::RecordingMetaData;
using testing::TestTable;

constexpr PagingFlags R = PagingFlags::READ;
constexpr PagingFlags W = PagingFlags::WRITE;
constexpr PagingFlags X = PagingFlags::EXECUTE;
constexpr PagingFlags U = PagingFlags::USER;
constexpr uint64_t kCbit47 = 1ull << 47;
constexpr size_t k4K = 0x1000, k2M = 0x200000, k1G = 0x40000000;

VirtAddr va(size_t v) { return VirtAddr(v); }
PhysAddr pa(size_t v) { return PhysAddr(v); }

TEST(PagingFlagsTest, BitsNamesAndSizes) {
  PagingFlags rw = R | W;
  EXPECT_EQ(rw.bits(), 0x3u);
  EXPECT_TRUE(rw.contains(R) && rw.contains(W));
  EXPECT_FALSE(rw.contains(X));
  EXPECT_EQ((rw - W), R);
  EXPECT_EQ(PagingFlags::from_name("SHARED"), lib::Some(PagingFlags::SHARED));
  EXPECT_TRUE(PagingFlags::from_name("shared").is_none());
  EXPECT_EQ(PagingFlags::from_bits_retain(0x101).bits(), 0x101u);

  struct Named {
    PagingFlags flags;
    const char* text;
  } printed[] = {
      {R | W, "READ | WRITE"},
      {PagingFlags::empty(), "0x0"},
      {X | PagingFlags::SHARED | PagingFlags::from_bits_retain(0x300), "EXECUTE | SHARED | 0x300"},
  };
  for (const Named& p : printed) {
    lib::ArrayString<64> s;
    ASSERT_TRUE(lib::fmt::write(s, "{:?}", p.flags).is_ok());
    EXPECT_EQ(s, lib::StrView(p.text));
  }
  lib::ArrayString<64> s;
  ASSERT_TRUE(lib::fmt::write(s, "{:?}", PtError::MappedToHugePage).is_ok());
  EXPECT_EQ(s, lib::StrView("MappedToHugePage"));

  EXPECT_TRUE(is_aligned(PageSize::Size4K, 0x2000));
  EXPECT_FALSE(is_aligned(PageSize::Size4K, 0x2001));
  EXPECT_TRUE(is_huge(PageSize::Size2M));
  EXPECT_FALSE(is_huge(PageSize::Size4K));
  EXPECT_EQ(memaddr::floor_align(0x3fffff, PageSize::Size2M), 0x200000u);

  using Narrow = PhysWidth<36>;
  EXPECT_TRUE(Narrow::paddr_is_valid(pa(0)));
  EXPECT_TRUE(Narrow::paddr_is_valid(pa(0xFFFFFFFFF)));
  EXPECT_FALSE(Narrow::paddr_is_valid(pa(0x1000000000)));
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override { init_sev_cbit(47); }
};

TEST_F(EntryTest, EncodingsWithCbit47) {
  struct Case {
    uint64_t frame;
    PagingFlags flags;
    bool huge;
    uint64_t bits;
  } cases[] = {
      {0x200000, R | W, false, 0x8000800000200003},
      {0x200000, R | W | PagingFlags::SHARED, false, 0x8000000000200003},
      {0x200000, R | X | U, false, 0x800000200005},
      {0x200000, R | W, true, 0x8000800000200083},
      {0x200000, R | PagingFlags::DEVICE, false, 0x8000800000200019},
      {0x200000, R | PagingFlags::UNCACHED, false, 0x8000800000200019},
      {0x200000, PagingFlags::empty(), false, 0x800000200000},  // non-present, C-bit kept
      {0x200000, PagingFlags::empty(), true, 0x800000200080},
      {0x200fff, R, false, 0x8000800000200001},  // low bits of the address dropped
      // A user page without access: not present to the processor, frame and a software
      // bit (9) kept.
      {0x200000, U, false, 0x800000200204},
      {0x200000, U, true, 0x800000200284},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    X64PageEntry e = X64PageEntry::new_page(pa(c.frame), c.flags, c.huge);
    EXPECT_EQ(e.bits(), c.bits);
    EXPECT_EQ(e.paddr(), pa(c.frame & ~0xfffull));
  }
  EXPECT_EQ(X64PageEntry::new_table(pa(0x300000)).bits(), 0x800000300007u);
  EXPECT_EQ(X64PageEntry::new_table(pa(0x300000)).paddr(), pa(0x300000));
}

TEST_F(EntryTest, FlagsReadBackAndRewrites) {
  auto dev = X64PageEntry::new_page(pa(0x5000), R | W | PagingFlags::DEVICE, false);
  EXPECT_EQ(dev.flags(), R | W | PagingFlags::UNCACHED);  // DEVICE is not reported
  auto shared = X64PageEntry::new_page(pa(0x5000), R | PagingFlags::SHARED, false);
  EXPECT_EQ(shared.flags(), R);  // nor is SHARED
  EXPECT_EQ(X64PageEntry::new_page(pa(0x5000), R | X | U, false).flags(), R | X | U);
  EXPECT_TRUE(X64PageEntry::new_page(pa(0x5000), {}, false).flags().is_empty());

  // set_flags keeps the frame, recomputes the C-bit and drops accessed/dirty bits.
  auto e = X64PageEntry::from_bits(0x8000800000200063);  // R|W with accessed and dirty
  e.set_flags(R | PagingFlags::SHARED, false);
  EXPECT_EQ(e.bits(), 0x8000000000200001u);
  e.set_flags(R | W, true);
  EXPECT_EQ(e.bits(), 0x8000800000200083u);

  // set_flags_from(new_page(PhysAddr(), flags, huge)) is set_flags(flags, huge) for any
  // entry: global, accessed, dirty, C-bit or not, with or without access.
  const uint64_t entries[] = {0x8000800000200063, 0x0000800000200167, 0x8000000000201001,
                              0x0000800000400087, 0x8000800000005204};
  const PagingFlags flag_sets[] = {
      R, R | W, R | X | U, R | PagingFlags::SHARED, U, {}, R | W | PagingFlags::DEVICE};
  for (uint64_t bits : entries) {
    for (PagingFlags f : flag_sets) {
      for (bool huge : {false, true}) {
        SCOPED_TRACE(bits);
        auto want = X64PageEntry::from_bits(bits), got = X64PageEntry::from_bits(bits);
        want.set_flags(f, huge);
        got.set_flags_from(X64PageEntry::new_page(PhysAddr(), f, huge));
        EXPECT_EQ(got.bits(), want.bits());
      }
    }
  }

  // A user page without access maps its frame and reads back as USER alone; access given
  // again makes it present with the same frame.
  auto none = X64PageEntry::new_page(pa(0x5000), U, false);
  EXPECT_TRUE(none.is_present());
  EXPECT_EQ(none.bits() & X64PageEntry::kPresent, 0u);
  EXPECT_EQ(none.flags(), U);
  none.set_flags(R | U, false);
  EXPECT_EQ(none.flags(), R | U);
  EXPECT_EQ(none.paddr(), pa(0x5000));

  // set_paddr keeps the current C-bit and every flag bit.
  auto s = X64PageEntry::new_page(pa(0x200000), R | W | PagingFlags::SHARED, false);
  s.set_paddr(pa(0x7000));
  EXPECT_EQ(s.bits(), 0x8000000000007003u);
  auto p = X64PageEntry::new_page(pa(0x200000), R | W, false);
  p.set_paddr(pa(0x7000));
  EXPECT_EQ(p.bits(), 0x8000800000007003u);
}

TEST_F(EntryTest, InitCbitIgnoresOutOfRangeBits) {
  init_sev_cbit(0);
  EXPECT_EQ(get_sev_cbit_mask(), kCbit47);
  init_sev_cbit(64);
  EXPECT_EQ(get_sev_cbit_mask(), kCbit47);
  init_sev_cbit(51);
  EXPECT_EQ(get_sev_cbit_mask(), 1ull << 51);
  init_sev_cbit(47);
}

// Tables over the heap-backed frame arena; each test must leave no frame behind.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_sev_cbit(47);
    FrameArena::reset();
    RecordingMetaData::reset();
  }
  void TearDown() override { EXPECT_EQ(FrameArena::live(), 0) << "page-table frames leaked"; }

  static std::vector<PageSize> sizes_of(TestTable& t, size_t start, size_t len) {
    std::vector<PageSize> out;
    for (size_t v = start; v < start + len;) {
      auto q = t.query(va(v));
      if (q.is_err()) {
        v += k4K;
        continue;
      }
      out.push_back(q->size);
      v += bytes(q->size);
    }
    return out;
  }
};

TEST_F(TableTest, MapQueryAndEntryBits) {
  auto t = TestTable::try_new().unwrap();
  EXPECT_EQ(FrameArena::live(), 1);
  {
    auto m = t.modify();
    ASSERT_TRUE(m.map(va(0xffff800000123000), pa(0x200000), PageSize::Size4K, R | W).is_ok());
  }
  EXPECT_EQ(FrameArena::live(), 4);  // root + three new tables
  auto q = t.query(va(0xffff800000123abc));
  ASSERT_TRUE(q.is_ok());
  EXPECT_EQ(q->paddr, pa(0x200abc));
  EXPECT_EQ(q->flags, R | W);
  EXPECT_EQ(q->size, PageSize::Size4K);
  // Kernel-half leaves are global (0x100).
  EXPECT_EQ(t.get_entry(va(0xffff800000123000))->entry->bits(), 0x8000800000200103u);
  // The root entry is a table entry carrying the C-bit.
  auto* root = FrameArena::p2v(t.root_paddr()).ptr_of<X64PageEntry>();
  EXPECT_EQ(root[256].bits() & 0xfff, 0x7u);
  EXPECT_EQ(root[256].bits() & kCbit47, kCbit47);
  EXPECT_EQ(t.query(va(0x1000)).unwrap_err(), PtError::NotMapped);
}

TEST_F(TableTest, MapConflicts) {
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  ASSERT_TRUE(m.map(va(0x1000), pa(0x5000), PageSize::Size4K, R).is_ok());
  EXPECT_EQ(m.map(va(0x1000), pa(0x9000), PageSize::Size4K, R | W).unwrap_err(),
            PtError::AlreadyMapped);
  EXPECT_EQ(m.query(va(0x1000))->paddr, pa(0x5000));  // first mapping kept

  ASSERT_TRUE(m.map(va(0x40000000), pa(0x80000000), PageSize::Size2M, R).is_ok());
  EXPECT_EQ(m.map(va(0x40001000), pa(0x1000), PageSize::Size4K, R).unwrap_err(),
            PtError::MappedToHugePage);
  // A 2 MiB page where a level-1 table already hangs.
  EXPECT_EQ(m.map(va(0), pa(0), PageSize::Size2M, R).unwrap_err(), PtError::AlreadyMapped);
  // A 1 GiB page over the level-2 table of the first GiB.
  EXPECT_EQ(m.map(va(0), pa(0), PageSize::Size1G, R).unwrap_err(), PtError::AlreadyMapped);
  // The physical address is aligned down to the page size.
  ASSERT_TRUE(m.map(va(0x80000000), pa(0x40123456), PageSize::Size1G, R).is_ok());
  EXPECT_EQ(m.query(va(0x80000010))->paddr, pa(0x40000010));
}

// Maps through a cursor give the same entries as plain maps: pages in order across span and
// table boundaries (the cursor's table changes), a gap, a 2 MiB page, a taken slot.
TEST_F(TableTest, MapAtMatchesMap) {
  auto plain = TestTable::try_new().unwrap();
  auto cursor = TestTable::try_new().unwrap();
  const uint64_t pages[] = {0x1000,   0x2000,     0x1ff000,     0x200000,
                            0x3ff000, 0x40000000, 0x7fffffe000, 0x8000000000};
  {
    auto a = plain.modify();
    auto b = cursor.modify();
    TestTable::Mut::LeafCursor at;
    for (uint64_t v : pages) {
      ASSERT_TRUE(a.map(va(v), pa(v + 0x100000), PageSize::Size4K, R | W).is_ok());
      ASSERT_TRUE(b.map_at(at, va(v), pa(v + 0x100000), PageSize::Size4K, R | W).is_ok());
    }
    ASSERT_TRUE(b.map_at(at, va(0x600000), pa(0x800000), PageSize::Size2M, R).is_ok());
    ASSERT_TRUE(a.map(va(0x600000), pa(0x800000), PageSize::Size2M, R).is_ok());
    EXPECT_EQ(b.map_at(at, va(0x8000000000), pa(0x9000), PageSize::Size4K, R).unwrap_err(),
              PtError::AlreadyMapped);
    EXPECT_EQ(b.map_at(at, va(0x601000), pa(0x9000), PageSize::Size4K, R).unwrap_err(),
              PtError::MappedToHugePage);
  }
  for (uint64_t v : pages) {
    auto q = cursor.query(va(v));
    ASSERT_TRUE(q.is_ok()) << std::hex << v;
    EXPECT_EQ(q->paddr, pa(v + 0x100000));
    EXPECT_EQ(q->flags, R | W);
    EXPECT_EQ(cursor.get_entry(va(v))->entry->bits(), plain.get_entry(va(v))->entry->bits());
  }
  EXPECT_EQ(cursor.query(va(0x3000)).unwrap_err(), PtError::NotMapped);
  EXPECT_EQ(cursor.query(va(0x600000))->size, PageSize::Size2M);
}

// A huge page takes the place of a lower table whose pages were all unmapped; that table's
// frame is freed. A table that still maps something stays.
TEST_F(TableTest, HugePageReplacesAnEmptiedTable) {
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  ASSERT_TRUE(m.map(va(0x200000), pa(0x5000), PageSize::Size4K, R).is_ok());
  ASSERT_TRUE(m.map(va(0x400000), pa(0x6000), PageSize::Size4K, R).is_ok());
  const long with_tables = FrameArena::live();
  ASSERT_TRUE(m.unmap(va(0x200000)).is_ok());
  ASSERT_TRUE(m.map(va(0x200000), pa(0x800000), PageSize::Size2M, R | W).is_ok());
  EXPECT_EQ(FrameArena::live(), with_tables - 1);
  EXPECT_EQ(m.query(va(0x3fffff))->paddr, pa(0x9fffff));
  EXPECT_EQ(m.query(va(0x200000))->size, PageSize::Size2M);
  EXPECT_EQ(m.map(va(0x400000), pa(0x800000), PageSize::Size2M, R).unwrap_err(),
            PtError::AlreadyMapped);
  EXPECT_EQ(m.query(va(0x400000))->paddr, pa(0x6000));
}

TEST_F(TableTest, EmptyFlagsLeaveAnEntryThatIsNotFree) {
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  ASSERT_TRUE(m.map(va(0x3000), pa(0x7000), PageSize::Size4K, R | W).is_ok());
  EXPECT_EQ(m.protect(va(0x3000), {}).unwrap(), PageSize::Size4K);
  EXPECT_FALSE(m.get_entry_mut(va(0x3000))->entry->is_present());
  EXPECT_EQ(m.query(va(0x3000)).unwrap_err(), PtError::NotMapped);
  EXPECT_EQ(m.protect(va(0x3000), R).unwrap_err(), PtError::NotMapped);
  EXPECT_EQ(m.map(va(0x3000), pa(0x8000), PageSize::Size4K, R).unwrap_err(),
            PtError::AlreadyMapped);
  EXPECT_EQ(m.unmap(va(0x3000)).unwrap_err(), PtError::NotMapped);
  EXPECT_TRUE(m.get_entry_mut(va(0x3000))->entry->is_unused());  // cleared all the same
  EXPECT_TRUE(m.map(va(0x3000), pa(0x8000), PageSize::Size4K, R).is_ok());
  EXPECT_EQ(m.unmap(va(0x5000)).unwrap_err(), PtError::NotMapped);
  EXPECT_EQ(m.unmap(va(0x7fff00000000)).unwrap_err(), PtError::NotMapped);  // no tables

  auto gone = m.unmap(va(0x3000)).unwrap();
  EXPECT_EQ(gone.paddr, pa(0x8000));
  EXPECT_EQ(gone.flags, R);
  EXPECT_EQ(gone.size, PageSize::Size4K);
}

TEST_F(TableTest, RemapRewritesAddressAndFlags) {
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  ASSERT_TRUE(m.map(va(0x200000), pa(0x400000), PageSize::Size2M, R).is_ok());
  EXPECT_EQ(m.remap(va(0x200000), pa(0x800000), R | W).unwrap(), PageSize::Size2M);
  auto q = m.query(va(0x200010)).unwrap();
  EXPECT_EQ(q.paddr, pa(0x800010));
  EXPECT_EQ(q.flags, R | W);
  EXPECT_TRUE(m.get_entry_mut(va(0x200000))->entry->is_huge());
}

TEST_F(TableTest, MapRegionAlignmentAndPageChoice) {
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  auto same = [](VirtAddr v) { return PhysAddr(v.raw()); };
  EXPECT_EQ(m.map_region(va(0x1800), same, k4K, R, true).unwrap_err(), PtError::NotAligned);
  EXPECT_EQ(m.map_region(va(0x1000), same, 0x1800, R, true).unwrap_err(), PtError::NotAligned);
  EXPECT_EQ(FrameArena::allocated(), 1u);  // nothing created
  EXPECT_TRUE(m.map_region(va(0x1000), same, 0, R, true).is_ok());

  using S = PageSize;
  struct Case {
    size_t vstart;
    int64_t pdelta;  // physical = virtual + pdelta
    size_t size;
    bool allow_huge;
    std::vector<PageSize> expect;
  } cases[] = {
      {0x1000000, 0, 2 * k2M, true, {S::Size2M, S::Size2M}},
      {0x3000000, 0, 2 * k2M, false, std::vector<PageSize>(1024, S::Size4K)},
      {0x6000000 - k4K, 0, k2M + 2 * k4K, true, {S::Size4K, S::Size2M, S::Size4K}},
      {0x8000000, 0x1000, k2M, true, std::vector<PageSize>(512, S::Size4K)},  // pa unaligned
      {k1G * 4, -int64_t(k1G), k1G + k2M, true, {S::Size1G, S::Size2M}},
      {k1G * 8, int64_t(k2M), k1G, true, std::vector<PageSize>(512, S::Size2M)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vstart);
    auto get = [&](VirtAddr v) { return PhysAddr(v.raw() + c.pdelta); };
    ASSERT_TRUE(m.map_region(va(c.vstart), get, c.size, R | W, c.allow_huge).is_ok());
    EXPECT_EQ(sizes_of(t, c.vstart, c.size), c.expect);
    EXPECT_EQ(m.query(va(c.vstart + c.size - 8))->paddr, pa(c.vstart + c.size - 8 + c.pdelta));
    ASSERT_TRUE(m.unmap_region(va(c.vstart), c.size).is_ok());
  }
}

TEST_F(TableTest, MapRegionStopsAtFirstErrorKeepingEarlierPages) {
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  ASSERT_TRUE(m.map(va(0x3000), pa(0x3000), PageSize::Size4K, R).is_ok());
  auto same = [](VirtAddr v) { return PhysAddr(v.raw()); };
  EXPECT_EQ(m.map_region(va(0x1000), same, 0x4000, R, false).unwrap_err(), PtError::AlreadyMapped);
  EXPECT_TRUE(m.query(va(0x1000)).is_ok());
  EXPECT_TRUE(m.query(va(0x2000)).is_ok());
  EXPECT_TRUE(m.query(va(0x4000)).is_err());
}

TEST_F(TableTest, NoMemoryWhenFramesRunOut) {
  FrameArena::set_budget(0);
  EXPECT_EQ(TestTable::try_new().unwrap_err(), PtError::NoMemory);
  FrameArena::set_budget(2);  // root + one table: the level-2 table cannot be made
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  EXPECT_EQ(m.map(va(0x1000), pa(0x1000), PageSize::Size4K, R).unwrap_err(), PtError::NoMemory);
  EXPECT_EQ(FrameArena::live(), 2);  // the level-3 table made on the way stays
  EXPECT_EQ(m.query(va(0x1000)).unwrap_err(), PtError::NotMapped);
}

TEST_F(TableTest, TlbFlushBatching) {
  auto t = TestTable::try_new().unwrap();
  {
    auto m = t.modify();
    for (size_t i = 0; i < 16; ++i)
      ASSERT_TRUE(m.map(va(0x10000 + i * k4K), pa(i * k4K), PageSize::Size4K, R).is_ok());
    EXPECT_TRUE(RecordingMetaData::singles.empty());  // nothing until finished
  }
  ASSERT_EQ(RecordingMetaData::singles.size(), 16u);
  EXPECT_EQ(RecordingMetaData::singles[15], va(0x1f000));
  EXPECT_EQ(RecordingMetaData::full, 0);

  RecordingMetaData::reset();
  {
    auto m = t.modify();
    ASSERT_TRUE(m.protect_region(va(0x10000), 16 * k4K, R | W).is_ok());
    ASSERT_TRUE(m.protect(va(0x10000), R).is_ok());  // the 17th
    EXPECT_EQ(m.pending_flush().kind(), ToFlush::Kind::Full);
    m.finish();
    EXPECT_EQ(m.pending_flush().kind(), ToFlush::Kind::None);
    ASSERT_TRUE(m.protect(va(0x11000), R).is_ok());
  }
  EXPECT_EQ(RecordingMetaData::full, 1);
  ASSERT_EQ(RecordingMetaData::singles.size(), 1u);  // after finish, a fresh batch
  EXPECT_EQ(RecordingMetaData::singles[0], va(0x11000));

  RecordingMetaData::reset();
  {
    auto m = t.modify();
    EXPECT_EQ(m.unmap(va(0x90000)).unwrap_err(), PtError::NotMapped);
  }
  EXPECT_TRUE(RecordingMetaData::singles.empty());  // failures record nothing
  EXPECT_EQ(RecordingMetaData::full, 0);
}

// A table that is not loaded needs no invalidation for user-half changes; kernel-half
// changes are flushed anyway (every space shares those tables), a full flush of them
// including the global entries.
TEST_F(TableTest, FlushesOfATableThatIsNotLoaded) {
  auto t = TestTable::try_new().unwrap();
  RecordingMetaData::loaded = 0xfff000;  // some other table
  {
    auto m = t.modify();
    for (size_t i = 0; i < 20; ++i)
      ASSERT_TRUE(m.map(va(0x10000 + i * k4K), pa(i * k4K), PageSize::Size4K, R).is_ok());
  }
  EXPECT_TRUE(RecordingMetaData::singles.empty());
  EXPECT_EQ(RecordingMetaData::full, 0);
  {
    auto m = t.modify();
    ASSERT_TRUE(m.map(va(0xffff800000001000), pa(0x1000), PageSize::Size4K, R).is_ok());
  }
  ASSERT_EQ(RecordingMetaData::singles.size(), 1u);
  {
    auto m = t.modify();
    for (size_t i = 0; i < 20; ++i)
      ASSERT_TRUE(
          m.map(va(0xffff800000100000 + i * k4K), pa(i * k4K), PageSize::Size4K, R).is_ok());
  }
  EXPECT_EQ(RecordingMetaData::global, 1);
  EXPECT_EQ(RecordingMetaData::full, 0);
  RecordingMetaData::loaded = t.root_paddr().raw();
  {
    auto m = t.modify();
    ASSERT_TRUE(m.protect_region(va(0x10000), 20 * k4K, R | W).is_ok());
  }
  EXPECT_EQ(RecordingMetaData::full, 1);
  EXPECT_EQ(RecordingMetaData::global, 1);
  auto m = t.modify();
  ASSERT_TRUE(m.unmap_region(va(0x10000), 20 * k4K).is_ok());
  ASSERT_TRUE(m.unmap_region(va(0xffff800000001000), k4K).is_ok());
  ASSERT_TRUE(m.unmap_region(va(0xffff800000100000), 20 * k4K).is_ok());
}

// A walk that cleared user leaves of a table not loaded when it began records nothing; a
// table loaded by its end (a kernel task keeps whatever tables it finds) gets one full
// flush through flush_all, so no cleared page stays reachable.
TEST_F(TableTest, AWalkOverATableLoadedMeanwhileEndsInAFullFlush) {
  auto t = TestTable::try_new().unwrap();
  RecordingMetaData::loaded = 0xfff000;  // some other table
  {
    auto m = t.modify();
    for (size_t i = 0; i < 4; ++i)
      ASSERT_TRUE(m.map(va(0x10000 + i * k4K), pa(i * k4K), PageSize::Size4K, R).is_ok());
  }
  for (bool loaded_meanwhile : {false, true}) {
    RecordingMetaData::reset();
    RecordingMetaData::loaded = 0xfff000;
    auto m = t.modify();
    EXPECT_FALSE(m.loaded());
    m.walk_leaves(va(0x10000), va(0x10000 + 4 * k4K), [](VirtAddr, auto& e, PageSize) {
      e.clear();
      return true;
    });
    if (loaded_meanwhile) RecordingMetaData::loaded = t.root_paddr().raw();
    if (!m.loaded()) continue;
    m.flush_all();
    m.finish();
    EXPECT_TRUE(RecordingMetaData::singles.empty());
    EXPECT_EQ(RecordingMetaData::full, 1);
  }
  EXPECT_EQ(RecordingMetaData::full, 1);
}

// The range walks against the page-by-page form over random sparse spaces: the same
// leaves with the same frames and sizes, in order, and nothing else.
TEST_F(TableTest, WalkLeavesMatchesPageByPageLookups) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 20; ++round) {
    FrameArena::reset();
    auto t = TestTable::try_new().unwrap();
    std::map<size_t, std::pair<size_t, PageSize>> model;  // va -> (pa, size)
    {
      auto m = t.modify();
      // Mappings spread over 4 GiB: clusters of 4 KiB pages and some 2 MiB pages.
      for (int i = 0; i < 60; ++i) {
        const bool huge = rng() % 5 == 0;
        const size_t step = huge ? k2M : k4K;
        const size_t v = (rng() % (4 * k1G / step)) * step;
        const size_t p = (rng() % 1024) * step;
        const PageSize ps = huge ? PageSize::Size2M : PageSize::Size4K;
        if (m.map(va(v), pa(p), ps, R | W).is_ok()) model[v] = {p, ps};
      }
    }
    auto m = t.modify();
    for (int q = 0; q < 10; ++q) {
      size_t a = (rng() % (4 * k1G / k4K)) * k4K, b = (rng() % (4 * k1G / k4K)) * k4K;
      if (a > b) std::swap(a, b);
      if (q == 0) a = 0, b = 4 * k1G;
      std::vector<std::tuple<size_t, size_t, PageSize>> walked, expected;
      m.walk_leaves(va(a), va(b), [&](VirtAddr v, X64PageEntry& e, PageSize ps) {
        walked.emplace_back(v.raw(), e.paddr().raw(), ps);
        return true;
      });
      for (auto& [v, pp] : model) {
        const size_t end = v + bytes(pp.second);
        if (end > a && v < b) expected.emplace_back(v, pp.first, pp.second);
      }
      ASSERT_EQ(walked, expected) << "round " << round << " range " << a << ".." << b;
    }
    // Stopping early: the walk ends at the first leaf refused.
    size_t seen = 0;
    EXPECT_FALSE(m.walk_leaves(va(0), va(4 * k1G),
                               [&](VirtAddr, X64PageEntry&, PageSize) { return ++seen < 3; }));
    EXPECT_EQ(seen, model.size() < 3 ? model.size() : 3u);
  }
  FrameArena::reset();
}

TEST_F(TableTest, WalkSlotsVisitsEverySlotAndCreatesTables) {
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  ASSERT_TRUE(m.map(va(0x3ff000), pa(0x5000), PageSize::Size4K, R).is_ok());
  std::vector<size_t> slots;
  size_t used = 0;
  auto r =
      m.walk_slots(va(0x3fd000), va(0x402000), PageSize::Size4K, [&](VirtAddr v, X64PageEntry& e) {
        slots.push_back(v.raw());
        if (!e.is_unused()) ++used;
        return true;
      });
  ASSERT_TRUE(r.is_ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(slots, (std::vector<size_t>{0x3fd000, 0x3fe000, 0x3ff000, 0x400000, 0x401000}));
  EXPECT_EQ(used, 1u);
  // The leaf table of 0x400000 was created on the way.
  EXPECT_TRUE(t.get_entry(va(0x400000)).is_ok());
  // A 2 MiB page where 4 KiB slots are wanted; a table budget that runs out.
  ASSERT_TRUE(m.map(va(0x800000), pa(0x200000), PageSize::Size2M, R).is_ok());
  auto huge = m.walk_slots(va(0x800000), va(0x801000), PageSize::Size4K,
                           [](VirtAddr, X64PageEntry&) { return true; });
  EXPECT_EQ(huge.unwrap_err(), PtError::MappedToHugePage);
  EXPECT_EQ(m.walk_slots(va(0x800), va(0x1000), PageSize::Size4K,
                         [](VirtAddr, X64PageEntry&) { return true; })
                .unwrap_err(),
            PtError::NotAligned);
  FrameArena::set_budget(0);
  auto none = m.walk_slots(va(k1G * 7), va(k1G * 7 + k4K), PageSize::Size4K,
                           [](VirtAddr, X64PageEntry&) { return true; });
  EXPECT_EQ(none.unwrap_err(), PtError::NoMemory);
}

TEST_F(TableTest, ProtectRegionSkipsHoles) {
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  for (size_t page : {0, 2, 4})
    ASSERT_TRUE(m.map(va(0x100000 + page * k4K), pa(page * k4K), PageSize::Size4K, R).is_ok());
  ASSERT_TRUE(m.map(va(0x200000), pa(0x600000), PageSize::Size2M, R).is_ok());
  // Pages 0..5, then a hole up to the 2 MiB page, then the 2 MiB page, then a region
  // with no tables at all.
  ASSERT_TRUE(m.protect_region(va(0x100000), 0x100000 + k2M + 0x10000, R | W).is_ok());
  for (size_t page : {0, 2, 4}) EXPECT_EQ(m.query(va(0x100000 + page * k4K))->flags, R | W);
  EXPECT_EQ(m.query(va(0x200000))->flags, R | W);
  EXPECT_EQ(m.query(va(0x101000)).unwrap_err(), PtError::NotMapped);
  EXPECT_EQ(m.protect_region(va(0x100000), 0x1800, R).unwrap_err(), PtError::NotAligned);
}

// protect_region_with derives each page's flags from its own; a page set to USER alone keeps
// its frame through the round trip.
TEST_F(TableTest, ProtectRegionWithKeepsFramesOfPagesWithoutAccess) {
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  ASSERT_TRUE(m.map(va(0x10000), pa(0x7000), PageSize::Size4K, R | W | U).is_ok());
  ASSERT_TRUE(m.map(va(0x11000), pa(0x8000), PageSize::Size4K, R | U).is_ok());
  ASSERT_TRUE(m.protect_region(va(0x10000), 2 * k4K, U).is_ok());
  EXPECT_EQ(m.query(va(0x10000))->flags, U);
  EXPECT_EQ(m.query(va(0x10000))->paddr, pa(0x7000));
  ASSERT_TRUE(m.protect_region(va(0x10000), 2 * k4K, R | U).is_ok());
  ASSERT_TRUE(m.protect_region(va(0x10000), k4K, R | W | U).is_ok());
  // Write access only where a page had it: the first keeps it, the second does not gain it.
  const auto keep_write_off = [](PagingFlags old) { return old.contains(W) ? R | W | U : R | U; };
  ASSERT_TRUE(m.protect_region_with(va(0x10000), 2 * k4K, keep_write_off).is_ok());
  EXPECT_EQ(m.query(va(0x10000))->flags, R | W | U);
  EXPECT_EQ(m.query(va(0x11000))->flags, R | U);
  EXPECT_EQ(m.query(va(0x11000))->paddr, pa(0x8000));
}

// Region operations that would cut a large page refuse before changing anything.
TEST_F(TableTest, RegionOperationsRefuseToCutLargePages) {
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  ASSERT_TRUE(m.map(va(0x1ff000), pa(0x1000), PageSize::Size4K, R).is_ok());
  ASSERT_TRUE(m.map(va(0x200000), pa(0x400000), PageSize::Size2M, R).is_ok());
  ASSERT_TRUE(m.map(va(0x40000000), pa(0x40000000), PageSize::Size1G, R).is_ok());
  m.finish();
  RecordingMetaData::reset();

  struct Case {
    size_t start, size;
  } cuts[] = {
      {0x200000, k4K},                // ends inside the 2 MiB page
      {0x201000, k2M - k4K},          // starts inside it
      {0x1ff000, k4K + k2M - k4K},    // a 4 KiB page first, then ends inside
      {0x40000000, k2M},              // inside the 1 GiB page
      {0x40000000 + k2M, k1G - k2M},  // starts inside the 1 GiB page
  };
  for (const Case& c : cuts) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(m.unmap_region(va(c.start), c.size).unwrap_err(), PtError::MappedToHugePage);
    EXPECT_EQ(m.protect_region(va(c.start), c.size, R | W).unwrap_err(), PtError::MappedToHugePage);
  }
  EXPECT_EQ(m.unmap_region(va(0x200000), 0x1800).unwrap_err(), PtError::NotAligned);
  EXPECT_EQ(m.pending_flush().kind(), ToFlush::Kind::None);
  EXPECT_EQ(m.query(va(0x1ff000))->flags, R);
  EXPECT_EQ(m.query(va(0x200000))->flags, R);
  EXPECT_EQ(m.query(va(0x40000000))->flags, R);

  // Whole pages are fine.
  ASSERT_TRUE(m.protect_region(va(0x1ff000), k4K + k2M, R | W).is_ok());
  EXPECT_EQ(m.query(va(0x3fffff))->flags, R | W);
  ASSERT_TRUE(m.unmap_region(va(0x1ff000), k4K + k2M).is_ok());
  EXPECT_EQ(m.query(va(0x200000)).unwrap_err(), PtError::NotMapped);
  ASSERT_TRUE(m.unmap_region(va(0x40000000), k1G).is_ok());
}

TEST_F(TableTest, UnmapRegionStopsAtTheFirstHole) {
  auto t = TestTable::try_new().unwrap();
  auto m = t.modify();
  ASSERT_TRUE(m.map(va(0x1000), pa(0x1000), PageSize::Size4K, R).is_ok());
  ASSERT_TRUE(m.map(va(0x3000), pa(0x3000), PageSize::Size4K, R).is_ok());
  EXPECT_EQ(m.unmap_region(va(0x1000), 0x3000).unwrap_err(), PtError::NotMapped);
  EXPECT_TRUE(m.query(va(0x1000)).is_err());
  EXPECT_TRUE(m.query(va(0x3000)).is_ok());  // beyond the hole: untouched
}

// Empty entries are skipped eight at a time: pages whose index at every level sits at either
// end of such a group, or at a table's ends, are all walked and all their tables freed, also
// next to a root word that is only partly borrowed.
TEST_F(TableTest, SparseTablesAreWalkedAndFreedWhole) {
  constexpr size_t kKernelBase = 0xffff800000000000;
  struct Index {
    size_t p4, p3, p2, p1;
  };
  const std::vector<std::vector<Index>> cases = {
      {{0, 0, 0, 0}},
      {{0, 0, 0, 7}, {0, 0, 0, 8}, {0, 0, 7, 511}, {0, 8, 0, 0}, {7, 511, 504, 15}},
      {{1, 2, 3, 4}, {63, 64, 65, 503}, {64, 7, 8, 9}, {255, 511, 511, 511}},
      {{300, 0, 0, 0}, {301, 7, 8, 255}, {320, 1, 1, 1}},
  };
  auto kernel = TestTable::try_new().unwrap();
  ASSERT_TRUE(kernel.modify().map(va(kKernelBase), pa(0x1000), PageSize::Size4K, R).is_ok());
  const long kernel_frames = FrameArena::live();
  for (const auto& pages : cases) {
    std::vector<size_t> want;
    for (const Index& x : pages) {
      size_t v = x.p4 << 39 | x.p3 << 30 | x.p2 << 21 | x.p1 << 12;
      if (x.p4 >= 256) v |= 0xffff000000000000;
      want.push_back(v);
    }
    SCOPED_TRACE(::testing::Message() << "first page " << std::hex << want[0]);
    {
      auto t = TestTable::try_new().unwrap();
      auto m = t.modify();
      // Root entries 256 to 299 are the kernel's; the rest of that word is this table's.
      m.copy_from(kernel, va(kKernelBase), size_t(44) << 39);
      for (size_t v : want) ASSERT_TRUE(m.map(va(v), pa(0x9000), PageSize::Size4K, R).is_ok());
      std::vector<size_t> walked;
      m.walk_leaves(va(0), va(0x800000000000), [&](VirtAddr v, X64PageEntry&, PageSize) {
        walked.push_back(v.raw());
        return true;
      });
      m.walk_leaves(va(0xffff960000000000), va(0xfffffffffffff000),
                    [&](VirtAddr v, X64PageEntry&, PageSize) {
                      walked.push_back(v.raw());
                      return true;
                    });
      EXPECT_EQ(walked, want);
    }
    EXPECT_EQ(FrameArena::live(), kernel_frames);
  }
}

// A process table borrowing the kernel half; each table frees only what it owns.
TEST_F(TableTest, CopyFromSharesRootEntriesAndDropFreesOnlyOwnFrames) {
  constexpr size_t kKernelBase = 0xffff800000000000;
  auto kernel = TestTable::try_new().unwrap();
  {
    auto m = kernel.modify();
    ASSERT_TRUE(m.map(va(kKernelBase + 0x1000), pa(0x1000), PageSize::Size4K, R | W).is_ok());
    ASSERT_TRUE(m.map(va(0xffffff8000000000), pa(0x2000), PageSize::Size4K, R).is_ok());
  }
  const long kernel_frames = FrameArena::live();  // root + 3 + 3
  EXPECT_EQ(kernel_frames, 7);
  {
    auto user = TestTable::try_new().unwrap();
    {
      auto m = user.modify();
      ASSERT_TRUE(m.map(va(0x400000), pa(0x9000), PageSize::Size4K, R | U).is_ok());
      // An own subtree at root index 256, replaced (and freed) by the copy.
      ASSERT_TRUE(m.map(va(kKernelBase + 0x5000), pa(0x9000), PageSize::Size4K, R).is_ok());
      EXPECT_EQ(FrameArena::live(), kernel_frames + 7);
      m.copy_from(kernel, va(kKernelBase), 0x7ffffffff000);
      EXPECT_EQ(FrameArena::live(), kernel_frames + 4);
      EXPECT_EQ(m.pending_flush().kind(), ToFlush::Kind::Addresses);  // the two maps only
      m.copy_from(kernel, va(kKernelBase), 0x7ffffffff000);           // again: no double free
      m.copy_from(kernel, va(0), 0);                                  // size 0: nothing
    }
    EXPECT_TRUE(user.is_borrowed(256) && user.is_borrowed(511));
    EXPECT_FALSE(user.is_borrowed(255) || user.is_borrowed(0));
    EXPECT_EQ(user.query(va(kKernelBase + 0x1000))->paddr, pa(0x1000));
    EXPECT_EQ(user.query(va(0xffffff8000000000))->paddr, pa(0x2000));
    EXPECT_EQ(user.query(va(kKernelBase + 0x5000)).unwrap_err(), PtError::NotMapped);
    EXPECT_EQ(user.query(va(0x400000))->flags, R | U);
  }
  EXPECT_EQ(FrameArena::live(), kernel_frames);  // the user table freed its own 4
  EXPECT_EQ(kernel.query(va(kKernelBase + 0x1000))->paddr, pa(0x1000));  // still intact

  // Moving a table hands over ownership: frames are freed once.
  TestTable moved = std::move(kernel);
  EXPECT_EQ(moved.query(va(kKernelBase + 0x1000))->paddr, pa(0x1000));
}

}  // namespace
}  // namespace page_table
