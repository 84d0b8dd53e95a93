// x86-64 page-table entries with the memory-encryption bit (C-bit), and the x86-64
// architecture description.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/option.h"
#include "lib/stage_profile.h"
#include "page_table/defs.h"

namespace page_table {

// The C-bit as a mask, 0 until start-up sets it. Every entry operation reads it at the
// time of the call: private memory is mapped with it, host-shared memory without.
extern constinit std::atomic<uint64_t> SEV_CBIT_MASK;

// Sets the mask to 1 << bit for bit in 1..63; any other value leaves it unchanged.
void init_sev_cbit(unsigned bit);

inline uint64_t get_sev_cbit_mask() { return SEV_CBIT_MASK.load(std::memory_order_relaxed); }

class X64PageEntry {
 public:
  static constexpr uint64_t kPresent = 1ull << 0;
  static constexpr uint64_t kWritable = 1ull << 1;
  static constexpr uint64_t kUser = 1ull << 2;
  static constexpr uint64_t kWriteThrough = 1ull << 3;
  static constexpr uint64_t kNoCache = 1ull << 4;
  static constexpr uint64_t kHugePage = 1ull << 7;
  static constexpr uint64_t kGlobal = 1ull << 8;
  // Software bit of a leaf whose user page allows no access (PROT_NONE): the frame stays
  // in the entry but the page is not present to the processor, so every access faults.
  static constexpr uint64_t kNoAccess = 1ull << 9;
  static constexpr uint64_t kNoExecute = 1ull << 63;
  static constexpr uint64_t kAddrMask = 0x000f'ffff'ffff'f000ull;  // bits 12..51

  constexpr X64PageEntry() noexcept = default;
  static constexpr X64PageEntry from_bits(uint64_t bits) { return X64PageEntry(bits); }

  // Hardware bits for a leaf with `flags` (0 for the empty set, which leaves the
  // entry non-present; USER without READ, WRITE or EXECUTE is a user page without access);
  // PS is added separately.
  static constexpr uint64_t hw_flags(PagingFlags f) {
    if (f.is_empty()) return 0;
    if (f.contains(PagingFlags::USER) &&
        !f.intersects(PagingFlags::READ | PagingFlags::WRITE | PagingFlags::EXECUTE))
      return kNoAccess | kUser;
    uint64_t b = kPresent;
    if (f.contains(PagingFlags::WRITE)) b |= kWritable;
    if (f.contains(PagingFlags::USER)) b |= kUser;
    if (f.contains(PagingFlags::DEVICE) || f.contains(PagingFlags::UNCACHED))
      b |= kWriteThrough | kNoCache;
    if (!f.contains(PagingFlags::EXECUTE)) b |= kNoExecute;
    return b;
  }
  // The way back: what a present entry's hardware bits permit.
  static constexpr PagingFlags from_hw_flags(uint64_t b) {
    if (!(b & kPresent)) return (b & kNoAccess) ? PagingFlags::USER : PagingFlags::empty();
    PagingFlags f = PagingFlags::READ;
    if (b & kWritable) f |= PagingFlags::WRITE;
    if (!(b & kNoExecute)) f |= PagingFlags::EXECUTE;
    if (b & kUser) f |= PagingFlags::USER;
    if (b & kNoCache) f |= PagingFlags::UNCACHED;
    return f;
  }

  static X64PageEntry new_page(PhysAddr pa, PagingFlags flags, bool is_huge) {
    uint64_t b = address_bits(pa, flags) | hw_flags(flags);
    if (is_huge) b |= kHugePage;
    return X64PageEntry(b);
  }
  static X64PageEntry new_table(PhysAddr pa) {
    return X64PageEntry(((pa.raw() | get_sev_cbit_mask()) & kAddrMask) | kPresent | kWritable |
                        kUser);
  }

  PhysAddr paddr() const { return PhysAddr(bits_ & kAddrMask & ~get_sev_cbit_mask()); }
  PagingFlags flags() const { return from_hw_flags(bits_); }
  // Keeps the frame address and the global bit, sets the C-bit unless SHARED and replaces
  // every other bit by what new_page would produce.
  void set_flags(PagingFlags flags, bool is_huge) {
    const uint64_t global = bits_ & kGlobal;
    *this = new_page(paddr(), flags, is_huge);
    bits_ |= global;
  }
  // set_flags(flags, is_huge) for many entries: proto is new_page(PhysAddr(), flags,
  // is_huge), made once; the frame address and the global bit stay, the rest comes from it.
  void set_flags_from(X64PageEntry proto) {
    const uint64_t frame = kAddrMask & ~get_sev_cbit_mask();
    bits_ = (bits_ & (frame | kGlobal)) | (proto.bits_ & ~frame);
  }
  // A leaf kept in the TLB across address-space switches (the kernel half).
  constexpr void set_global() { bits_ |= kGlobal; }
  constexpr bool is_global() const { return bits_ & kGlobal; }
  // Replaces the frame address, keeping the current C-bit and every flag bit.
  void set_paddr(PhysAddr pa) {
    uint64_t field = kAddrMask & ~get_sev_cbit_mask();
    bits_ = (bits_ & ~field) | (pa.raw() & field);
  }
  // Whether the entry maps a frame (a page without access does, though the processor
  // sees it as not present).
  constexpr bool is_present() const { return bits_ & (kPresent | kNoAccess); }
  constexpr bool is_huge() const { return bits_ & kHugePage; }
  constexpr bool is_unused() const { return bits_ == 0; }
  constexpr void clear() { bits_ = 0; }
  constexpr uint64_t bits() const { return bits_; }

 private:
  constexpr explicit X64PageEntry(uint64_t bits) : bits_(bits) {}
  static uint64_t address_bits(PhysAddr pa, PagingFlags flags) {
    uint64_t cbit = flags.contains(PagingFlags::SHARED) ? 0 : get_sev_cbit_mask();
    return (pa.raw() | cbit) & kAddrMask;
  }
  uint64_t bits_ = 0;
};
static_assert(PageTableEntry<X64PageEntry>);

struct X64PagingMetaData : PhysWidth<52> {
  static constexpr size_t LEVELS = 4;
  static constexpr size_t PA_MAX_BITS = 52;
  static constexpr size_t VA_MAX_BITS = 48;

  // Whether root is the table CR3 points at.
  static bool is_loaded(PhysAddr root) {
    uint64_t cr3;
    asm volatile("mov %%cr3, %0" : "=r"(cr3));
    return (cr3 & X64PageEntry::kAddrMask & ~get_sev_cbit_mask()) == root.raw();
  }
  // Every translation, global ones included: CR4.PGE off and on again.
  static void flush_tlb_global() {
    uint64_t cr4;
    lib::prof::count_event(lib::prof::Stage::FlushAll);
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    asm volatile("mov %0, %%cr4" ::"r"(cr4 & ~uint64_t(1 << 7)) : "memory");
    asm volatile("mov %0, %%cr4" ::"r"(cr4) : "memory");
  }
  // One address: invlpg (global translations too). None: reload CR3, dropping every
  // non-global translation.
  static void flush_tlb(lib::Option<VirtAddr> va) {
    if (va.is_some()) {
      lib::prof::count_event(lib::prof::Stage::Invlpg);
      asm volatile("invlpg (%0)" ::"r"(va->raw()) : "memory");
    } else {
      lib::prof::count_event(lib::prof::Stage::FlushAll);
      uint64_t cr3;
      asm volatile("mov %%cr3, %0" : "=r"(cr3));
      asm volatile("mov %0, %%cr3" ::"r"(cr3) : "memory");
    }
  }
};
static_assert(PagingMetaData<X64PagingMetaData>);

}  // namespace page_table
