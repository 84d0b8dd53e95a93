// Shared pieces of the address-space tests: a fixture that checks that every frame and
// table page went back to the heap, a page cache test double that follows the page-cache
// contract of memspace/fs_services.h, and a file data source over a byte vector.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_env.h"
#include "memspace/aspace.h"
#include "memspace/backend.h"
#include "memspace/fs_services.h"

namespace memspace_test {

using memaddr::PhysAddr;
using memaddr::VirtAddr;
using memspace::AddrSpace;
using memspace::AddrSpaceRef;
using memspace::Backend;
using page_table::PageSize;
using page_table::PagingFlags;

inline const PagingFlags R = PagingFlags::READ;
inline const PagingFlags W = PagingFlags::WRITE;
inline const PagingFlags X = PagingFlags::EXECUTE;
inline const PagingFlags RW = PagingFlags::READ | PagingFlags::WRITE;
inline const PagingFlags RWU = RW | PagingFlags::USER;

inline constexpr size_t kUserBase = 0x10000;
inline constexpr size_t kUserSize = 0x7fff0000;

inline std::string str(lib::StrView s) { return std::string(s.data(), s.size()); }

template <class T>
std::string debug(const T& v) {
  lib::fmt::ArrayString<4096> s;
  (void)lib::fmt::write(s, "{:?}", v);
  return str(s.as_str());
}

class SpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_heap();
    clear_log();
    virt_ = usage(kalloc::UsageKind::VirtMem);
    tables_ = usage(kalloc::UsageKind::PageTable);
    cache_ = usage(kalloc::UsageKind::PageCache);
    frames_ = memspace::frame_table_len();
  }
  // Every test gives back every frame, table page and frame-table entry it took.
  void TearDown() override {
    EXPECT_EQ(usage(kalloc::UsageKind::VirtMem), virt_);
    EXPECT_EQ(usage(kalloc::UsageKind::PageTable), tables_);
    EXPECT_EQ(usage(kalloc::UsageKind::PageCache), cache_);
    EXPECT_EQ(memspace::frame_table_len(), frames_);
  }

  static AddrSpace new_space() {
    return AddrSpace::new_empty(VirtAddr(kUserBase), kUserSize).unwrap();
  }
  static AddrSpaceRef new_shared_space() { return AddrSpaceRef::make(new_space()); }
  static Backend cow() { return Backend::new_cow(VirtAddr(0), PageSize::Size4K, lib::None); }

  // The mapping of va, if any.
  static lib::Option<page_table::Mapping> query(const AddrSpace& s, size_t va) {
    auto q = s.page_table().query(VirtAddr(va));
    if (q.is_err()) return lib::None;
    return *q;
  }
  static uint8_t* bytes_at(PhysAddr pa) { return kplat::memory::p2v(pa).as_mut_ptr(); }
  // The byte at va through the page table (the page must be mapped).
  static uint8_t peek(const AddrSpace& s, size_t va) {
    auto q = query(s, va);
    EXPECT_TRUE(q.is_some()) << std::hex << va;
    return q.is_some() ? *bytes_at(q->paddr) : 0;
  }
  static void poke(AddrSpace& s, size_t va, uint8_t v) {
    ASSERT_TRUE(s.write(VirtAddr(va), lib::Slice<const uint8_t>(&v, 1)).is_ok());
  }

  size_t virt_ = 0, tables_ = 0, cache_ = 0, frames_ = 0;
};

// The page cache of one file, with a capacity. Pages load with the byte (page number + 1)
// repeated. Eviction follows the contract: a page leaves only when every listener agrees.
class TestPageCache final : public memspace::PageCacheOps {
 public:
  explicit TestPageCache(size_t capacity, bool in_memory = false)
      : capacity_(capacity), in_memory_(in_memory) {}
  ~TestPageCache() override {
    for (auto& [n, p] : pages_) free_page(p);
  }

  bool in_memory() const override { return in_memory_; }
  size_t add_evict_listener(lib::Box<memspace::EvictListener> l) override {
    const size_t h = next_handle_++;
    listeners_.emplace(h, std::move(l));
    return h;
  }
  void remove_evict_listener(size_t handle) override { listeners_.erase(handle); }
  kerrno::KResult<void> with_page(uint32_t n,
                                  memspace::FnRef<void(memspace::PageCache*)> f) override {
    auto it = pages_.find(n);
    f(it == pages_.end() ? nullptr : &it->second);
    return lib::Ok();
  }
  kerrno::KResult<void> with_page_or_insert(
      uint32_t n, memspace::FnRef<void(memspace::PageCache&, lib::Option<uint32_t>)> f) override {
    if (fail_loads) return lib::Err(kerrno::KErrorKind::Io);
    auto it = pages_.find(n);
    if (it != pages_.end()) {
      touch(n);
      f(it->second, lib::None);
      return lib::Ok();
    }
    lib::Option<uint32_t> victim;
    if (pages_.size() >= capacity_) {
      for (uint32_t cand : lru_) {
        if (ask_listeners(cand)) {
          victim = cand;
          break;
        }
      }
    }
    lib::Option<memspace::PageCache> gone;
    if (victim.is_some()) {
      gone = take(*victim);
      ++evictions;
    }
    memspace::PageCache& page = load(n);
    f(page, victim);
    if (gone.is_some()) free_page(*gone);  // after the callable returns
    return lib::Ok();
  }
  void on_handle_release() override { ++handle_releases; }

  // Loads page n without a mapping (as a read through the file API would).
  void load_page(uint32_t n) {
    if (pages_.count(n) == 0) load(n);
  }
  // Evicts page n if every listener agrees; whether it left.
  bool evict(uint32_t n) {
    if (pages_.count(n) == 0 || !ask_listeners(n)) return false;
    free_page(take(n));
    ++evictions;
    return true;
  }
  bool cached(uint32_t n) const { return pages_.count(n) != 0; }
  lib::Option<memspace::PageCache> page(uint32_t n) const {
    auto it = pages_.find(n);
    if (it == pages_.end()) return lib::None;
    return it->second;
  }
  size_t len() const { return pages_.size(); }
  size_t listener_count() const { return listeners_.size(); }

  bool fail_loads = false;
  size_t evictions = 0;
  size_t writebacks = 0;
  size_t handle_releases = 0;

 private:
  bool ask_listeners(uint32_t n) {
    memspace::PageCache& p = pages_.at(n);
    bool ok = true;
    for (auto& [h, l] : listeners_) ok = l->on_evict(n, p) && ok;
    return ok;
  }
  memspace::PageCache& load(uint32_t n) {
    auto r = kalloc::global_allocator().alloc_pages(1, 4096, kalloc::UsageKind::PageCache);
    memspace::PageCache p{VirtAddr(*r), false};
    std::memset(p.addr.as_mut_ptr(), int(n + 1), 4096);
    lru_.push_back(n);
    return pages_.emplace(n, p).first->second;
  }
  memspace::PageCache take(uint32_t n) {
    memspace::PageCache p = pages_.at(n);
    pages_.erase(n);
    lru_.erase(std::find(lru_.begin(), lru_.end(), n));
    if (p.dirty) ++writebacks;
    return p;
  }
  void touch(uint32_t n) {
    lru_.erase(std::find(lru_.begin(), lru_.end(), n));
    lru_.push_back(n);
  }
  void free_page(const memspace::PageCache& p) {
    // Poison first: a mapping left behind would read this instead of file data.
    std::memset(p.addr.as_mut_ptr(), 0xdd, 4096);
    kalloc::global_allocator().dealloc_pages(p.addr.raw(), 1, kalloc::UsageKind::PageCache);
  }

  size_t capacity_;
  bool in_memory_;
  std::map<uint32_t, memspace::PageCache> pages_;
  std::vector<uint32_t> lru_;  // least recently used first
  std::map<size_t, lib::Box<memspace::EvictListener>> listeners_;
  size_t next_handle_ = 1;
};

// File data for private file mappings.
class VecSource final : public memspace::FileSource {
 public:
  explicit VecSource(std::vector<uint8_t> data) : data_(std::move(data)) {}
  kerrno::KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t pos) override {
    ++reads;
    if (fail) return lib::Err(kerrno::KErrorKind::Io);
    if (pos >= data_.size()) return size_t(0);
    size_t n = std::min(buf.size(), size_t(data_.size() - pos));
    if (n > max_step) n = max_step;  // a single read may be short
    std::memcpy(buf.data(), data_.data() + pos, n);
    return n;
  }
  bool fail = false;
  size_t max_step = SIZE_MAX;
  size_t reads = 0;

 private:
  std::vector<uint8_t> data_;
};

}  // namespace memspace_test
