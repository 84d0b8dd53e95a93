/*
 * Checks the boot loader's encryption-mask probe and its early page tables on the host. A scripted
 * processor supplies the CPUID leaves and the SEV status, and a log recorder captures the printed
 * lines. The table test lets build_page_tables write into the page_table library's host frames,
 * then reads the result both entry by entry and through the kernel's own walker. The frame arena
 * and the walker's encryption mask are global, so each pass sets up both before it builds
 * anything.
 */
#include "bootloader/paging.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "../../../mm/page_table/test/fake_frames.h"
#include "fakes.h"

namespace bootloader {
namespace {

using testing::FakePages;
using testing::LogRecorder;

class FakeCpu final : public Cpu {
 public:
  std::map<uint32_t, CpuidLeaf> leaves;
  uint64_t sev_status = 0;
  // Counted so that a test can also prove the MSR stayed untouched when CPUID ruled SEV out.
  int msr_reads = 0;
  CpuidLeaf cpuid(uint32_t leaf) override {
    auto it = leaves.find(leaf);
    // An unlisted leaf reads as zeros, so a bare FakeCpu reports a highest extended leaf of 0.
    return it == leaves.end() ? CpuidLeaf{} : it->second;
  }
  uint64_t rdmsr(uint32_t msr) override {
    EXPECT_EQ(msr, MSR_SEV_STATUS);
    ++msr_reads;
    return sev_status;
  }
};

TEST(EncryptionMask, Table) {
  // The position is the low six bits of ebx: 0x1F0 | 51 is 0x1F3, and 0x1F3 & 0x3F is 51 again. In
  // the "no leaf" row the leaf is filled in but lies above the reported maximum, so it must be
  // ignored. Position 0 must give mask 0, not bit 0, even with SEV active.
  struct Case {
    const char* name;
    uint32_t max_leaf, eax, ebx;
    uint64_t status;
    uint64_t mask;
    bool reads_msr;
  } cases[] = {
      {"active, bit 47", 0x8000001F, 0x2, 47, 1, 1ull << 47, true},
      {"active, bit 51, other ebx bits", 0x80000020, 0xF, 0x1F0 | 51, 0x7, 1ull << 51, true},
      {"supported, not active", 0x8000001F, 0x2, 47, 0, 0, true},
      {"not supported", 0x8000001F, 0x1, 47, 1, 0, false},
      {"no leaf", 0x8000000A, 0x2, 47, 1, 0, false},
      {"position 0", 0x8000001F, 0x2, 0, 1, 0, true},
  };
  for (const Case& c : cases) {
    FakeCpu cpu;
    cpu.leaves[0x80000000] = {c.max_leaf, 0, 0, 0};
    cpu.leaves[0x8000001F] = {c.eax, c.ebx, 0, 0};
    cpu.sev_status = c.status;
    LogRecorder log;
    EXPECT_EQ(encryption_mask(cpu), c.mask) << c.name;
    EXPECT_EQ(cpu.msr_reads > 0, c.reads_msr) << c.name;
    // The mask line comes last on every path, also when the probe stops early with mask 0.
    EXPECT_EQ(log.messages().back(),
              c.mask ? "sev cbit mask = 0x" +
                           std::string(c.mask == 1ull << 47 ? "800000000000" : "8000000000000")
                     : "sev cbit mask = 0x0")
        << c.name;
  }
  FakeCpu bit47;
  bit47.leaves[0x80000000] = {0x8000001F, 0, 0, 0};
  bit47.leaves[0x8000001F] = {0x2, 47, 0, 0};
  bit47.sev_status = 1;
  LogRecorder log;
  (void)encryption_mask(bit47);
  // The whole list is compared, so an extra, missing or reordered line fails; ebx=0x2f is position
  // 47.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "cpuid max extended leaf = 0x8000001f",
                                "cpuid 0x8000_001f: eax=0x2 ebx=0x2f",
                                "sev cbit position = 47",
                                "sev status = 0x1",
                                "sev cbit mask = 0x800000000000",
                            }));
}

TEST(Paging, OneGigabytePages) {
  FakeCpu cpu;
  EXPECT_FALSE(has_1g_pages(cpu));
  cpu.leaves[0x80000000] = {0x80000008, 0, 0, 0};
  EXPECT_FALSE(has_1g_pages(cpu));
  // Bit 26 of edx announces 1 GiB pages; before this the leaf was in range but read as zeros.
  cpu.leaves[0x80000001] = {0, 0, 0, 1u << 26};
  EXPECT_TRUE(has_1g_pages(cpu));
}

// Allocation and writes for the tables go to page_table's host frames, so that the
// kernel's own page-table walk can read them back.
class FrameBackedPages final : public PageAllocator, public PhysMemory {
 public:
  explicit FrameBackedPages(uint64_t root) : root_(root) {}
  efi::Result<uint64_t> allocate_at(uint64_t, uint64_t) override {
    return lib::Err(efi::UNSUPPORTED);
  }
  efi::Result<uint64_t> allocate_any(uint64_t pages) override {
    EXPECT_EQ(pages, 1u);
    // The first call hands out the frame that the walker already uses as its root, then clears
    // root_ so that later calls take fresh frames. This relies on build_page_tables allocating the
    // PML4 first, which the pml4 check in the test confirms.
    if (root_) return std::exchange(root_, 0);  // the walker's root comes first
    return page_table::testing::FrameArena::alloc_frame()->raw();
  }
  efi::Result<uint64_t> allocate_below(uint64_t, uint64_t) override {
    return lib::Err(efi::UNSUPPORTED);
  }
  void fill(uint64_t, uint8_t, size_t) override { ADD_FAILURE(); }
  void copy(uint64_t paddr, const void* src, size_t len) override {
    // A write must end exactly where its frame ends, such as 4096 bytes at offset 0; otherwise the
    // function returns before copying.
    ASSERT_EQ(paddr % 4096 + len, 4096u);
    std::memcpy(page_table::testing::FrameArena::p2v(memaddr::PhysAddr(paddr)).as_mut_ptr(), src,
                len);
  }

 private:
  uint64_t root_;
};

TEST(Paging, TablesWalkedByTheKernelsPageTable) {
  using page_table::testing::FrameArena;
  using page_table::testing::TestTable;
  for (uint64_t mask : {0ull, 1ull << 47}) {
    // The reset comes before try_new, because the table's root lives in this arena.
    FrameArena::reset();
    page_table::init_sev_cbit(mask ? 47 : 0);
    // init_sev_cbit takes a bit position, so the pass without encryption stores its zero mask
    // directly.
    if (!mask) page_table::SEV_CBIT_MASK.store(0);
    auto table = TestTable::try_new();
    ASSERT_TRUE(table.is_ok());
    FrameBackedPages pages(table->root_paddr().raw());
    LogRecorder log;
    auto t = build_page_tables(pages, pages, mask);
    ASSERT_TRUE(t.is_ok());
    EXPECT_EQ(t->pml4, table->root_paddr().raw());
    EXPECT_EQ(t->cr3, t->pml4 | mask);

    const auto* pml4 = FrameArena::p2v(memaddr::PhysAddr(t->pml4)).ptr_of<uint64_t>();
    const auto* low = FrameArena::p2v(memaddr::PhysAddr(t->pdpt_low)).ptr_of<uint64_t>();
    const auto* high = FrameArena::p2v(memaddr::PhysAddr(t->pdpt_high)).ptr_of<uint64_t>();
    for (size_t i = 0; i < 512; ++i) {
      // Slot 256 is where 0xffff800000000000 begins, since each slot spans 512 GiB. The 3 sets
      // present and writable.
      const uint64_t want = i == 0     ? t->pdpt_low | mask | 3
                            : i == 256 ? t->pdpt_high | mask | 3
                                       : 0;
      EXPECT_EQ(pml4[i], want) << i;
      // 0x83 adds the page-size bit to present and writable, making a 1 GiB leaf: with mask 0,
      // entry 5 is 0x140000083.
      EXPECT_EQ(low[i], (i << 30) | mask | 0x83) << i;
      EXPECT_EQ(high[i], (i << 30) | mask | 0x83) << i;
    }

    // The probes cover both halves, including offsets inside a page. The last is the final mapped
    // byte of the upper half, physical 0x7fffffffff.
    struct Probe {
      uint64_t va, pa;
    } probes[] = {
        {0xffff800001500000, 0x1500000},
        {0x1500000, 0x1500000},
        {0, 0},
        {511ull << 30 | 0x123456, 511ull << 30 | 0x123456},
        {0xffff800000000000 + (511ull << 30) + 0x3fffffff, (511ull << 30) + 0x3fffffff},
    };
    for (const Probe& p : probes) {
      auto m = table->query(memaddr::VirtAddr(p.va));
      ASSERT_TRUE(m.is_ok()) << std::hex << p.va;
      // The walker must return the plain address, without the encryption bit, in the masked pass
      // too.
      EXPECT_EQ(m->paddr.raw(), p.pa) << std::hex << p.va;
      EXPECT_EQ(m->size, page_table::PageSize::Size1G);
    }
    // Nothing beyond 512 GiB in either half.
    EXPECT_TRUE(table->query(memaddr::VirtAddr(512ull << 30)).is_err());
    EXPECT_TRUE(table->query(memaddr::VirtAddr(0xffff800000000000 + (512ull << 30))).is_err());
    EXPECT_TRUE(log.has("page tables: pml4=0x" +
                        [&] {
                          char b[32];
                          snprintf(b, sizeof b, "%llx", (unsigned long long)t->pml4);
                          return std::string(b);
                        }() +
                        ", cbit_mask=" + (mask ? "0x800000000000" : "0x0")));
  }
  // Leaves the global mask clear for tests that run later in this process.
  page_table::SEV_CBIT_MASK.store(0);
}

TEST(Paging, AllocationFailure) {
  FakePages pages;
  pages.fail_all = efi::OUT_OF_RESOURCES;
  LogRecorder log;
  auto t = build_page_tables(pages, pages, 0);
  ASSERT_TRUE(t.is_err());
  // The allocator's own error must reach the caller unchanged.
  EXPECT_EQ(t.error(), efi::OUT_OF_RESOURCES);
  EXPECT_TRUE(log.has("build_page_tables failed: OUT_OF_RESOURCES"));
}

}  // namespace
}  // namespace bootloader
