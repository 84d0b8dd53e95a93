// Physical memory regions: the Multiboot memory-map reader, the region-list builder
// and the range helpers they use, over fake platform tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_hw_memory.h"
#include "khal/mem.h"
#include "kplat/memory.h"
#include "lib/fmt.h"
#include "x86_csv/multiboot.h"

namespace {

using kplat::memory::MemFlags;
using kplat::memory::MemoryRegion;
using kplat::memory::MemRange;
using memaddr::PhysAddr;
using memaddr::PhysAddrRange;

// Formats into a fixed buffer of 4096 bytes. A failed write marks the test as failed without
// stopping it, and whatever was written is still returned.
template <class... A>
std::string text(lib::fmt::FormatString<A...> f, const A&... a) {
  lib::ArrayString<4096> s;
  EXPECT_TRUE(lib::fmt::write(s, f, a...).is_ok());
  return std::string(s.data(), s.len());
}

std::vector<MemRange> to_vec(lib::Slice<const MemRange> s) { return {s.begin(), s.end()}; }

// ---- Region types and range helpers ----

TEST(MemFlagsTest, PrintedForm) {
  // Named bits come first, and bits without a name follow as one hex number: READ with 0x300 gives
  // "READ | 0x300", and 0x8 alone gives "0x8".
  struct Case {
    MemFlags flags;
    const char* expect;
  } cases[] = {
      {MemFlags::READ | MemFlags::WRITE | MemFlags::FREE, "READ | WRITE | FREE"},
      {MemFlags::empty(), "0x0"},
      {MemFlags::R | MemFlags::W | MemFlags::DEV | MemFlags::RSVD,
       "READ | WRITE | DEVICE | RESERVED"},  // aliases print under the full names, once
      {MemFlags::READ | MemFlags::from_bits_retain(0x300), "READ | 0x300"},
      {MemFlags::from_bits_retain(0x8), "0x8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text("{}", c.flags), c.expect);
    EXPECT_EQ(text("{:?}", c.flags), c.expect);
  }
}

// Of the four constructors only new_ram sets FREE, and it is the only one that leaves out
// RESERVED. The region list tests pick out free memory by that flag.
TEST(MemoryRegionTest, ConstructorsAndDebugForm) {
  EXPECT_EQ(MemoryRegion::new_ram(0, 1, "r").flags,
            MemFlags::READ | MemFlags::WRITE | MemFlags::FREE);
  EXPECT_EQ(MemoryRegion::new_mmio(0, 1, "m").flags,
            MemFlags::READ | MemFlags::WRITE | MemFlags::DEVICE | MemFlags::RESERVED);
  EXPECT_EQ(MemoryRegion::new_rsvd(0, 1, "v").flags,
            MemFlags::READ | MemFlags::WRITE | MemFlags::RESERVED);
  EXPECT_EQ(MemoryRegion::new_dma(0, 1, "d").flags,
            MemFlags::READ | MemFlags::WRITE | MemFlags::UNCACHED | MemFlags::RESERVED);
  // The address prints in hex behind its tag, while the size prints in decimal.
  EXPECT_EQ(text("{:?}", MemoryRegion::new_ram(0x1000, 4096, "free memory")),
            "MemoryRegion { paddr: PA:0x1000, size: 4096, flags: READ | WRITE | FREE, "
            "name: \"free memory\" }");
  // The upper-case form changes the digits only; the 0x prefix stays in lower case.
  EXPECT_EQ(text("{:?} {:x} {:X}", PhysAddr(0x1abc), memaddr::VirtAddr(0x1abc), PhysAddr(0x1abc)),
            "PA:0x1abc VA:0x1abc PA:0x1ABC");
  EXPECT_EQ(
      text("{:?}", memaddr::VirtAddrRange(memaddr::VirtAddr(0x1000), memaddr::VirtAddr(0x2000))),
      "VA:0x1000..VA:0x2000");
}

TEST(RangeHelpersTest, CheckOverlap) {
  using V = std::vector<MemRange>;
  // The ranges are given as {start, size} in ascending order of start, and a and b are compared
  // only when overlap is true. In the third row 0x2000 + 0x10 ends at 0x2010, past the next start
  // 0x2008. In the last row the first range covers both others, and the first pair is the one
  // expected.
  struct Case {
    V sorted;
    bool overlap;
    MemRange a, b;
  } cases[] = {
      {{}, false, {}, {}},
      {{{0, 0x1000}, {0x1000, 0x1000}}, false, {}, {}},  // touching only
      {{{0, 0x1000}, {0x2000, 0x10}, {0x2008, 0x10}}, true, {0x2000, 0x10}, {0x2008, 0x10}},
      {{{0, 0x3000}, {0x1000, 0x1000}, {0x1800, 0x10}}, true, {0, 0x3000}, {0x1000, 0x1000}},
  };
  for (const Case& c : cases) {
    auto r = kplat::memory::check_overlap({c.sorted.data(), c.sorted.size()});
    // An ASSERT rather than an EXPECT: it ends the test before an empty result is dereferenced
    // below.
    ASSERT_EQ(r.is_some(), c.overlap);
    if (c.overlap) {
      EXPECT_EQ(r->first, c.a);
      EXPECT_EQ(r->second, c.b);
    }
  }
}

TEST(RangeHelpersTest, SubRanges) {
  using V = std::vector<MemRange>;
  // As start..end these are 0x1000..0x2000, 0x3000..0x4000 and 0x8000..0x9000. Taking them out of
  // 0..0x10000 leaves four gaps, the third being 0x4000..0x8000, written {0x4000, 0x4000}. The
  // range 0x1800..0x3800 keeps only 0x2000..0x3000.
  const V occupied = {{0x1000, 0x1000}, {0x3000, 0x1000}, {0x8000, 0x1000}};
  struct Case {
    MemRange range;
    V expect;
  } cases[] = {
      {{0, 0x10000}, {{0, 0x1000}, {0x2000, 0x1000}, {0x4000, 0x4000}, {0x9000, 0x7000}}},
      {{0x1000, 0x1000}, {}},                  // fully covered
      {{0x1800, 0x2000}, {{0x2000, 0x1000}}},  // starts and ends inside occupied ranges
      {{0x5000, 0x1000}, {{0x5000, 0x1000}}},  // untouched
      {{0x9000, 0}, {}},                       // empty
  };
  for (const Case& c : cases) {
    V got;
    // The pieces are collected in the order of the calls, so the comparison also checks that they
    // arrive in ascending order.
    kplat::memory::sub_ranges(c.range, {occupied.data(), occupied.size()},
                              [&](MemRange r) { got.push_back(r); });
    EXPECT_EQ(got, c.expect) << std::hex << c.range.start;
  }
}

// ---- Region list ----

class RegionListTest : public ::testing::Test {
 protected:
  // The fake state outlives a single test, so all four tables are assigned anew here. Failures
  // also calls this between its cases to undo the table it changed.
  void SetUp() override {
    auto& s = fake_hw::state();
    s.rsvd.assign(std::begin(x86_csv::mem::RSVD_REGIONS), std::end(x86_csv::mem::RSVD_REGIONS));
    s.mmio.assign(std::begin(x86_csv::mem::MMIO_REGIONS), std::end(x86_csv::mem::MMIO_REGIONS));
    s.dma.assign(std::begin(x86_csv::mem::DMA_REGIONS), std::end(x86_csv::mem::DMA_REGIONS));
    // RAM ends exactly where the first mmio range starts, 0x80000000; they touch but do not
    // overlap.
    s.ram = {{0, 0x80000000}};
  }
  // A kernel loaded at 0x1500000 ending at 0x1900000.
  khal::mem::KernelImage kernel = {PhysAddr(0x1500000), PhysAddr(0x1600000), PhysAddr(0x1600000),
                                   PhysAddr(0x1700000), PhysAddr(0x1700000), PhysAddr(0x1800000),
                                   PhysAddr(0x1840000), PhysAddr(0x1900000)};

  // Gathers the sources again on each call, so a test changes the fake tables or kernel first and
  // then builds.
  lib::Result<void, khal::mem::RegionError> build() {
    return khal::mem::build_region_list(khal::mem::platform_sources(kernel), list);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const MemoryRegion& r : list) out.push_back(text("{}", khal::mem::RegionLine{r}));
    return out;
  }
  khal::mem::RegionList list;
};

// Free memory is what remains of RAM after the reserved, dma and kernel ranges:
// 0x300000..0x1500000 and 0x1900000..0x80000000. The list is in address order whichever table a
// region came from, and mmio ranges that touch stay separate.
TEST_F(RegionListTest, OneRamEntryWithTheFixedTables) {
  ASSERT_TRUE(build().is_ok());
  const std::vector<std::string> expect = {
      "  [PA:0x0, PA:0x100000) reserved (READ | WRITE | RESERVED)",
      "  [PA:0x100000, PA:0x300000) dma (READ | WRITE | UNCACHED | RESERVED)",
      "  [PA:0x300000, PA:0x1500000) free memory (READ | WRITE | FREE)",
      "  [PA:0x1500000, PA:0x1600000) .text (READ | EXECUTE | RESERVED)",
      "  [PA:0x1600000, PA:0x1700000) .rodata (READ | RESERVED)",
      "  [PA:0x1700000, PA:0x1800000) .data .tdata .tbss .percpu (READ | WRITE | RESERVED)",
      "  [PA:0x1800000, PA:0x1840000) boot stack (READ | WRITE | RESERVED)",
      "  [PA:0x1840000, PA:0x1900000) .bss (READ | WRITE | RESERVED)",
      "  [PA:0x1900000, PA:0x80000000) free memory (READ | WRITE | FREE)",
      "  [PA:0x80000000, PA:0xb0000000) mmio (READ | WRITE | DEVICE | RESERVED)",
      "  [PA:0xb0000000, PA:0xc0000000) mmio (READ | WRITE | DEVICE | RESERVED)",
      "  [PA:0xc0000000, PA:0xfe000000) mmio (READ | WRITE | DEVICE | RESERVED)",
      "  [PA:0xfe000000, PA:0xfec00000) mmio (READ | WRITE | DEVICE | RESERVED)",
      "  [PA:0xfec00000, PA:0xfec03000) mmio (READ | WRITE | DEVICE | RESERVED)",
      "  [PA:0xfee00000, PA:0xfee01000) mmio (READ | WRITE | DEVICE | RESERVED)",
      "  [PA:0x800000000, PA:0x810000000) mmio (READ | WRITE | DEVICE | RESERVED)",
  };
  EXPECT_EQ(lines(), expect);
  EXPECT_STREQ(khal::mem::kRegionListHeader, "Found physcial memory regions:");
}

TEST_F(RegionListTest, QemuTwoGigabyteMap) {
  // The first range lies wholly inside the reserved low megabyte and leaves nothing free. The
  // second ends at 0x7ffe0000; without the dma range up to 0x300000 and the kernel it leaves
  // 0x300000..0x1500000 and 0x1900000..0x7ffe0000, whose sizes are 0x1200000 and 0x7e6e0000.
  fake_hw::state().ram = {{0, 0x9fc00}, {0x100000, 0x7fee0000}};
  ASSERT_TRUE(build().is_ok());
  std::vector<MemRange> free;
  for (const MemoryRegion& r : list)
    if (r.flags.contains(MemFlags::FREE)) free.push_back(r.range());
  EXPECT_EQ(free, (std::vector<MemRange>{{0x300000, 0x1200000}, {0x1900000, 0x7e6e0000}}));
}

TEST_F(RegionListTest, EmptySectionsGiveNoRegion) {
  kernel.erodata = kernel.srodata;   // no read-only data
  // The boot stack region now starts at 0x1700000, so it takes over the addresses that held the
  // data.
  kernel.boot_stack = kernel.sdata;  // no data before the stack
  ASSERT_TRUE(build().is_ok());
  for (const MemoryRegion& r : list) {
    EXPECT_STRNE(r.name, ".rodata");
    EXPECT_STRNE(r.name, ".data .tdata .tbss .percpu");
  }
  // The 16 regions of the full list less the two empty sections. The count also expects no free
  // region in 0x1600000..0x1700000, which no section covers any more: one there would make 15.
  EXPECT_EQ(list.len(), 14u);
}

TEST_F(RegionListTest, Failures) {
  auto& s = fake_hw::state();
  // The mmio ranges are not cut out of RAM as the reserved ones are, so the free piece after the
  // kernel runs on to 0x100000000 and collides with the first mmio range.
  s.ram = {{0, 0x100000000}};  // RAM over the device ranges
  auto r = build();
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(text("{}", r.error()),
            "Physical memory region 0x1900000..0x100000000 overlaps with 0x80000000..0xb0000000");

  // Puts the fixed tables back, so that the next error comes from the one table changed below.
  SetUp();
  // Covers 0x80000..0x280000, which starts below the end of the reserved range at 0x100000.
  s.dma = {{0x80000, 0x200000}};  // DMA over the reserved low megabyte
  r = build();
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(text("{}", r.error()),
            "Reserved memory region 0x0..0x100000 overlaps with 0x80000..0x280000");

  SetUp();
  // Covers 0x1400000..0x1600000 and so the whole of .text, which starts at 0x1500000.
  s.dma = {{0x1400000, 0x200000}};  // DMA over the kernel image
  r = build();
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind, khal::mem::RegionError::Kind::ReservedOverlap);

  SetUp();
  s.ram.clear();
  // A stride of 0x2000 with a size of 0x1000 leaves a gap after each range, so no two touch. All
  // lie between the kernel and the mmio ranges, the last ending at 0x4103000, so each needs a
  // region of its own.
  for (size_t i = 0; i < 130; ++i) s.ram.push_back({0x4000000 + i * 0x2000, 0x1000});
  r = build();
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(text("{}", r.error()), "too many memory regions");
}

// ---- Multiboot memory map ----

class MultibootTest : public ::testing::Test {
 protected:
  // Physical addresses inside the fake memory: the Multiboot information structure and the first
  // entry of its memory map.
  static constexpr size_t kInfo = 0x100, kMap = 0x1000;
  void SetUp() override {
    // Bytes that no poke has set read as 0xEE, not 0, so a field read from the wrong place does
    // not pass for an empty one.
    fake_hw::state().phys.assign(0x4000, 0xEE);
    used_ = 0;
    // Bit 6 of the Multiboot flags says that the map's length, at offset 44, and its address, at
    // offset 48, are valid.
    fake_hw::poke<uint32_t>(kInfo + 0, 1u << 6);
    fake_hw::poke<uint32_t>(kInfo + 48, kMap);
    set_length(0);
  }
  // Appends one entry; `size` is the entry's own size field (20 in practice).
  void entry(uint64_t base, uint64_t len, uint32_t type, uint32_t size = 20) {
    // An entry has its size at offset 0, base at 4, length at 12 and type at 20. Type 1 is
    // available RAM.
    fake_hw::poke<uint32_t>(kMap + used_, size);
    fake_hw::poke<uint64_t>(kMap + used_ + 4, base);
    fake_hw::poke<uint64_t>(kMap + used_ + 12, len);
    fake_hw::poke<uint32_t>(kMap + used_ + 20, type);
    // The size field does not count its own 4 bytes: size 20 takes 24 bytes and size 28 takes 32.
    // The entries must stay within the 0x3000 bytes from kMap to the end of the fake memory.
    used_ += size + 4;
    set_length(used_);
  }
  // The length is in bytes, not in entries.
  void set_length(uint32_t n) { fake_hw::poke<uint32_t>(kInfo + 44, n); }

  // The default range matches the kernel image of RegionListTest. It is the range that must be
  // kept when some have to be left out.
  lib::Result<x86_csv::mem::RamScan, x86_csv::mem::MultibootError> read(
      PhysAddrRange kernel = PhysAddrRange(PhysAddr(0x1500000), PhysAddr(0x1900000))) {
    return x86_csv::mem::read_multiboot_ram(PhysAddr(kInfo), kernel);
  }
  static std::string report(const x86_csv::mem::RamScan& s) {
    return text("{}", x86_csv::mem::RamReport{s});
  }
  // Bytes of map written so far, which is also the offset of the next entry.
  size_t used_ = 0;
};

TEST_F(MultibootTest, KeepsAvailableEntriesInMapOrder) {
  entry(0, 0x9fc00, 1);
  entry(0x9fc00, 0x400, 2);
  entry(0xf0000, 0x10000, 2);
  entry(0x100000, 0x7fee0000, 1, 28);  // a longer entry: the next starts size + 4 later
  entry(0x7ffe0000, 0x20000, 2);
  entry(0xfffc0000, 0x40000, 2);
  entry(0x100000000, 0x40000000, 1);
  entry(0x50000, 0x1000, 1);  // out of order in the map: kept in map order
  auto scan = read().unwrap();
  EXPECT_EQ(
      to_vec(scan.ram.ranges()),
      (std::vector<MemRange>{
          {0, 0x9fc00}, {0x100000, 0x7fee0000}, {0x100000000, 0x40000000}, {0x50000, 0x1000}}));
  EXPECT_FALSE(scan.fallback || scan.overflowed);
  EXPECT_EQ(report(scan), "multiboot memory regions: 4\n");
}

TEST_F(MultibootTest, EmptyMapFallsBackToOneGigabyte) {
  // Covers a map of length zero and a map whose one entry is not available RAM; both count as
  // empty.
  for (bool with_reserved_entry : {false, true}) {
    // Starts each pass with an empty map and used_ back at 0.
    SetUp();
    if (with_reserved_entry) entry(0, 0x9fc00, 2);
    auto scan = read().unwrap();
    EXPECT_TRUE(scan.fallback);
    EXPECT_EQ(to_vec(scan.ram.ranges()), (std::vector<MemRange>{{0, 0x40000000}}));
    EXPECT_EQ(report(scan),
              "multiboot memory map empty, fallback to config: base=0x0, size=0x40000000\n");
  }
}

TEST_F(MultibootTest, NoMemoryMapIsAnError) {
  // The map itself is valid, so the cleared flag bit alone must cause the error.
  fake_hw::poke<uint32_t>(kInfo + 0, 0x3);  // flags without bit 6
  entry(0, 0x9fc00, 1);
  EXPECT_TRUE(read().is_err());
}

TEST_F(MultibootTest, MoreRangesThanFitAreMergedWhenTheyTouch) {
  // 20 ranges in 10 touching pairs: merging alone makes room, nothing is lost.
  std::vector<MemRange> expect;
  // For i = 0 the pair is 0x10000000..0x10100000 and 0x10100000..0x10200000, which merges to
  // {0x10000000, 0x200000}. The 20 entries exceed the 16 places; the 10 merged ranges fit.
  for (uint64_t i = 0; i < 10; ++i) {
    uint64_t base = 0x10000000 * (i + 1);
    entry(base, 0x100000, 1);
    entry(base + 0x100000, 0x100000, 1);
    expect.push_back({base, 0x200000});
  }
  auto scan = read().unwrap();
  // Set as soon as the entries do not fit, even when merging then saves them all; the report line
  // depends on whether anything was dropped.
  EXPECT_TRUE(scan.overflowed);
  EXPECT_EQ(scan.dropped, 0u);
  EXPECT_EQ(to_vec(scan.ram.ranges()), expect);
  EXPECT_EQ(report(scan), "multiboot memory regions: 10\n");  // nothing lost: no line
}

TEST_F(MultibootTest, MoreRangesThanFitKeepTheLargestAndTheKernelRange) {
  // 20 separate ranges; range i has size (i + 1) pages. The kernel lives in the
  // smallest one, which must stay; the next four smallest are left out.
  std::vector<MemRange> all;
  for (uint64_t i = 0; i < 20; ++i) all.push_back({0x1000000 * (i + 1), 0x1000 * (i + 1)});
  // The kernel's range becomes the eighth entry, so it cannot be kept merely for coming first.
  std::swap(all[0], all[7]);  // map order differs from address and size order
  for (const MemRange& r : all) entry(r.start, r.size, 1);
  PhysAddrRange kernel(PhysAddr(0x1000000), PhysAddr(0x1000800));  // in the smallest range
  auto scan = read(kernel).unwrap();
  // The kernel's range and the 15 largest make 16. They are expected in address order, not in the
  // map order that a scan without overflow keeps.
  std::vector<MemRange> expect = {{0x1000000, 0x1000}};
  for (uint64_t i = 5; i < 20; ++i) expect.push_back({0x1000000 * (i + 1), 0x1000 * (i + 1)});
  EXPECT_EQ(to_vec(scan.ram.ranges()), expect);
  EXPECT_EQ(scan.dropped, 4u);
  // The ranges left out are those of 2, 3, 4 and 5 pages: 14 pages, or 0xe000 bytes.
  EXPECT_EQ(scan.dropped_bytes, 0x1000u * (2 + 3 + 4 + 5));
  EXPECT_EQ(report(scan),
            "multiboot memory map: 20 available ranges do not fit in 16: touching ranges merged, "
            "4 smallest left out (0xe000 bytes)\n"
            "multiboot memory regions: 16\n");
}

}  // namespace
