/*
 * Builds Multiboot information blocks from made-up firmware memory maps and checks them twice:
 * field by field at fixed offsets, and through the kernel's own reader. Both views share the
 * static g_block, which build overwrites and kernel_ram then reads, so build must run first. The
 * two extern "C" functions translate between the block's pretended physical address and its real
 * place in the test process.
 */
#include "bootloader/multiboot_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fakes.h"
#include "kplat/memory.h"
#include "x86_csv/multiboot.h"

namespace {

// The block's "physical" home for the kernel's reader.
constexpr uint32_t kPaddr = 0x7e28a000;
// Holds the result of the latest build only.
alignas(8) uint8_t g_block[bootloader::MB_INFO_BUFFER_SIZE];

}  // namespace

// Address kPaddr + 88 becomes g_block + 88, for example. An address outside the block fails the
// test but still returns valid memory, so the reader does not crash.
extern "C" size_t __HwMemory_p2v(size_t paddr) {
  if (paddr < kPaddr || paddr >= kPaddr + sizeof g_block) {
    ADD_FAILURE() << std::hex << "kernel reader read physical 0x" << paddr << " outside the block";
    return reinterpret_cast<size_t>(g_block);
  }
  return reinterpret_cast<size_t>(g_block) + (paddr - kPaddr);
}
// Inverse of the translation above for addresses in the block.
extern "C" size_t __HwMemory_v2p(size_t vaddr) {
  return vaddr - reinterpret_cast<size_t>(g_block) + kPaddr;
}

namespace bootloader {
namespace {

using efi::MemoryType;
using testing::LogRecorder;

struct Desc {
  MemoryType type;
  uint64_t start, pages;
};

// A firmware map with the given descriptor stride; the bytes past each record are junk.
std::vector<uint8_t> firmware_map(const std::vector<Desc>& ds, size_t stride) {
  // A descriptor has 40 bytes, so a stride of 48 leaves 8 bytes of junk after each. Code that
  // stepped by the descriptor size instead of the stride would read that junk.
  std::vector<uint8_t> buf(ds.size() * stride, 0xEE);
  for (size_t i = 0; i < ds.size(); ++i) {
    efi::MemoryDescriptor d{uint32_t(ds[i].type), 0, ds[i].start, 0, ds[i].pages, 0xF};
    std::memcpy(&buf[i * stride], &d, sizeof d);
  }
  return buf;
}

// Copies instead of casting because 8-byte fields can be misaligned, such as the first base
// address at offset 92.
template <class T>
T at(size_t off) {
  T v;
  std::memcpy(&v, g_block + off, sizeof v);
  return v;
}

struct Built {
  uint32_t flags, lower, upper, length, addr;
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> entries;
};

Built build(const std::vector<Desc>& ds, size_t stride = 48) {
  // The non-zero fill shows that zeros found later were written by the builder.
  std::memset(g_block, 0x5A, sizeof g_block);
  auto raw = firmware_map(ds, stride);
  MemoryMap map{raw.data(), ds.size(), stride};
  EXPECT_TRUE(build_multiboot_info(g_block, kPaddr, map).is_ok());
  // Flags, lower and upper memory in KiB, then the length and address of the memory map.
  Built b{at<uint32_t>(0),  at<uint32_t>(4),  at<uint32_t>(8),
          at<uint32_t>(44), at<uint32_t>(48), {}};
  // An entry is a 4-byte size, an 8-byte base, an 8-byte length and a 4-byte type, 24 bytes in
  // all. The size does not count itself, hence 20.
  for (size_t off = MB_MMAP_OFFSET; off < MB_MMAP_OFFSET + b.length; off += 24) {
    EXPECT_EQ(at<uint32_t>(off), 20u);
    b.entries.emplace_back(at<uint64_t>(off + 4), at<uint64_t>(off + 12), at<uint32_t>(off + 20));
  }
  return b;
}

// The RAM ranges the kernel's reader takes from the block.
std::vector<kplat::memory::MemRange> kernel_ram() {
  using memaddr::PhysAddr;
  auto scan = x86_csv::mem::read_multiboot_ram(
      PhysAddr(kPaddr), memaddr::PhysAddrRange(PhysAddr(0x1500000), PhysAddr(0x1900000)));
  EXPECT_TRUE(scan.is_ok());
  auto r = scan->ram.ranges();
  // Copied out because the ranges belong to scan, which ends with this function.
  return {r.data(), r.data() + r.len()};
}

TEST(MultibootInfo, ThreeDescriptors) {
  LogRecorder log;
  Built b = build({{MemoryType::Conventional, 0, 0x9F},
                   {MemoryType::Reserved, 0x9F000, 0x61},
                   {MemoryType::Conventional, 0x100000, (0x40000000 - 0x100000) / 4096}});
  // Bit 0 announces the lower and upper sizes, bit 6 the memory map.
  EXPECT_EQ(b.flags, 0x41u);
  // 0x9F pages are 159 * 4 = 636 KiB. Upper memory is counted from 1 MiB.
  EXPECT_EQ(b.lower, 636u);
  EXPECT_EQ(b.upper, (0x40000000u - 0x100000u) / 1024);
  EXPECT_EQ(b.length, 72u);
  EXPECT_EQ(b.addr, kPaddr + 88);
  EXPECT_EQ(b.entries, (decltype(b.entries){
                           {0, 0x9F000, 1}, {0x9F000, 0x61000, 2}, {0x100000, 0x3FF00000, 1}}));
  // Field offsets of the published layout.
  EXPECT_EQ(at<uint32_t>(88), 20u);
  EXPECT_EQ(at<uint64_t>(92), 0u);
  EXPECT_EQ(at<uint32_t>(108), 1u);
  // The second entry starts at 88 + 24 = 112, and its base follows the 4-byte size.
  EXPECT_EQ(at<uint64_t>(112 + 4), 0x9F000u);
  // Everything else in the header and past the map is zero.
  for (size_t off = 12; off < 88; ++off) {
    // Bytes 44 to 51 hold the map's length and address, so they are skipped.
    if (off < 44 || off >= 52) EXPECT_EQ(g_block[off], 0) << off;
  }
  for (size_t off = 88 + 72; off < sizeof g_block; ++off) ASSERT_EQ(g_block[off], 0) << off;
  EXPECT_TRUE(log.has("building multiboot info at 0x7e28a000, size=16384"));
  EXPECT_TRUE(log.has("mmap: type=RESERVED avail=false start=0x9f000 pages=97 len=0x61000"));
  EXPECT_TRUE(log.has("mmap: type=CONVENTIONAL avail=true start=0x0 pages=159 len=0x9f000"));
  EXPECT_EQ(kernel_ram(),
            (std::vector<kplat::memory::MemRange>{{0, 0x9F000}, {0x100000, 0x3FF00000}}));
}

TEST(MultibootInfo, TypesSizesAndStrides) {
  // A descriptor across 1 MiB; every UEFI type; an unknown type; adjacent available ones.
  const std::vector<Desc> ds = {
      {MemoryType::Conventional, 0x80000, 0x100},  // 512 KiB below, 512 KiB above
      {MemoryType::LoaderCode, 0x200000, 1},
      {MemoryType::LoaderData, 0x201000, 1},
      {MemoryType::BootServicesCode, 0x202000, 1},
      {MemoryType::BootServicesData, 0x203000, 1},
      {MemoryType::RuntimeServicesCode, 0x204000, 1},
      {MemoryType::RuntimeServicesData, 0x205000, 1},
      {MemoryType::AcpiReclaim, 0x206000, 1},
      {MemoryType::AcpiNvs, 0x207000, 1},
      {MemoryType::MemoryMappedIo, 0xFEC00000, 1},
      {MemoryType::Unusable, 0x208000, 1},
      {MemoryType::PalCode, 0x209000, 1},
      {MemoryType::Persistent, 0x20A000, 1},
      {MemoryType::Unaccepted, 0x20B000, 1},
      {MemoryType(99), 0x20C000, 1},
      {MemoryType::MemoryMappedIoPortSpace, 0xFFFC0000, 1},
  };
  // With stride 40 the records are packed; the others leave 8 and 16 junk bytes.
  for (size_t stride : {40, 48, 56}) {
    LogRecorder log;
    Built b = build(ds, stride);
    // The first descriptor is split at 1 MiB for the totals, though it stays one entry in the map.
    EXPECT_EQ(b.lower, 512u) << stride;
    // 512 KiB from the split descriptor plus four loader and boot services pages of 4 KiB.
    EXPECT_EQ(b.upper, 512u + 4 * 4) << stride;
    ASSERT_EQ(b.entries.size(), ds.size()) << stride;
    // Type 1 is available RAM, 2 is everything else. Loader and boot services memory counts as
    // available; ACPI reclaimable and unknown types do not.
    const uint32_t want[] = {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
    for (size_t i = 0; i < ds.size(); ++i) {
      EXPECT_EQ(std::get<0>(b.entries[i]), ds[i].start) << stride;
      EXPECT_EQ(std::get<2>(b.entries[i]), want[i]) << i << " stride " << stride;
    }
    EXPECT_TRUE(log.has("mmap: type=MemoryType(99) avail=false start=0x20c000 pages=1 len=0x1000"));
    EXPECT_TRUE(
        log.has("mmap: type=BOOT_SERVICES_DATA avail=true start=0x203000 pages=1 "
                "len=0x1000"));
    // Touching ranges stay separate here because the map fits without joining.
    EXPECT_EQ(kernel_ram(), (std::vector<kplat::memory::MemRange>{{0x80000, 0x100000},
                                                                  {0x200000, 0x1000},
                                                                  {0x201000, 0x1000},
                                                                  {0x202000, 0x1000},
                                                                  {0x203000, 0x1000}}));
  }
}

TEST(MultibootInfo, NothingAvailable) {
  Built b = build({{MemoryType::Reserved, 0, 16}, {MemoryType::AcpiNvs, 0x100000, 16}});
  EXPECT_EQ(b.lower, 0u);
  EXPECT_EQ(b.upper, 0u);
  for (auto& e : b.entries) EXPECT_EQ(std::get<2>(e), 2u);
  // The kernel falls back to its built-in range.
  EXPECT_EQ(kernel_ram(), (std::vector<kplat::memory::MemRange>{{0, 0x40000000}}));
}

// Up to 679 descriptors give one entry each; beyond that touching descriptors of one entry
// type are joined, and a map that still does not fit is an error that writes nothing past
// the buffer. The kernel reads the same RAM either way.
TEST(MultibootInfo, Capacity) {
  // Every third page is reserved, and the two before it are available but of different firmware
  // types, so joining has to go by entry type. A step of 0x2000 leaves a one-page gap.
  auto map_of = [](size_t n, bool touching) {
    std::vector<Desc> ds;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t start = 0x100000 + i * (touching ? 0x1000 : 0x2000);
      ds.push_back({i % 3 == 2 ? MemoryType::AcpiNvs
                               : (i % 2 ? MemoryType::BootServicesData : MemoryType::Conventional),
                    start, 1});
    }
    return ds;
  };
  Built b679 = build(map_of(679, true));
  // Exactly full: 88 + 679 * 24 = 16384 bytes.
  EXPECT_EQ(b679.entries.size(), 679u);

  Built b680 = build(map_of(680, true));
  // Each group of three joins into two entries, so 680 descriptors need only 453.
  EXPECT_LT(b680.entries.size(), 679u);
  EXPECT_EQ(b680.lower, 0u);
  uint64_t avail = 0;
  for (auto& [base, len, type] : b680.entries) avail += type == 1 ? len : 0;
  // Joining must not change the amount of available memory.
  EXPECT_EQ(avail / 1024, b680.upper);

  Built b1000 = build(map_of(1000, true));
  // 333 groups and one more page make 667 entries, which still fit.
  EXPECT_LT(b1000.entries.size(), 679u);

  // 1000 descriptors with gaps between them cannot be joined.
  std::memset(g_block, 0x5A, sizeof g_block);
  auto raw = firmware_map(map_of(1000, false), 48);
  // The 64 extra bytes after the block's size reveal any write past its end.
  std::vector<uint8_t> guarded(sizeof g_block + 64, 0x77);
  auto r = build_multiboot_info(guarded.data(), kPaddr, MemoryMap{raw.data(), 1000, 48});
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), efi::OUT_OF_RESOURCES);
  for (size_t i = sizeof g_block; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0x77);
}

}  // namespace
}  // namespace bootloader
