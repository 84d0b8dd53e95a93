// What memory mappings need of the file systems: a file's shared page cache
// (CachedFile, for shared file mappings) and a file's data back end (FileSource, for the
// private file mappings that copy-on-write areas fill from a file). The file systems
// implement PageCacheOps and FileSource; this side only uses them.
//
// Contract of the page cache towards its eviction listeners (PageCacheOps):
//   1. Before a page's frame leaves the cache, the cache calls every registered listener
//      with the page's number and the page, while holding its own locks.
//   2. A listener answers whether the page may go. It answers false while the page may
//      still be mapped somewhere it cannot reach now (an address space whose lock another
//      task holds, or the one being populated by the evicting task itself).
//   3. If any listener answers false, the cache keeps the page and its frame: it chooses
//      another page to evict, or holds more pages than its usual limit, or fails the
//      insertion; it never frees a frame that a listener refused.
//   4. A page whose listeners all answered true is unmapped everywhere; the cache writes
//      its dirty data back and may free its frame.
//   5. with_page_or_insert reports an evicted page's number to its callable only for a
//      page that really left the cache.
//   6. Listeners never wait for a lock the cache's caller may hold; in return the cache
//      accepts remove_evict_listener from inside a listener call (a listener can drop the
//      last reference to its mapping, whose release removes the listener).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kerrno/kerror.h"
#include "kplat/memory.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/fn_ref.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "lib/string.h"
#include "memaddr/addr.h"

namespace memspace {

using kerrno::KResult;
using memaddr::PhysAddr;
using memaddr::VirtAddr;

// The borrowed callable of the page-cache operations (now in lib).
using lib::FnRef;

// The page cache's record of a cached page's frame lent out by reference (kfs).
struct PageLoan;

// One cached page: a 4 KiB frame of the kernel heap (usage kind PageCache).
struct PageCache {
  VirtAddr addr;       // kernel virtual address of the frame
  bool dirty = false;  // a mapping wrote to it; the cache writes it back
  // Handed to a mapping while cached: never lent (a mapping would not see the copy the
  // cache makes before a lent page changes).
  bool mapped = false;
  // Lent out (to send rings): the frame is copied before the page changes, and freed by
  // its last holder.
  PageLoan* loan = nullptr;
  PhysAddr paddr() const { return kplat::memory::v2p(addr); }
};

// What the process's map listing shows of a mapped file.
struct MappedFileName {
  uint64_t device = 0;  // st_dev, in Linux's encoding
  uint64_t inode = 0;
  lib::String path;  // absolute
};

// Called by the page cache before a page leaves it (see the contract above).
class EvictListener {
 public:
  virtual ~EvictListener() = default;
  // Whether the page may leave the cache and its frame be freed.
  virtual bool on_evict(uint32_t page_number, PageCache& page) = 0;
};

// One file's page cache, as the file systems implement it.
class PageCacheOps {
 public:
  virtual ~PageCacheOps() = default;
  // The file lives only in memory; its pages never need writing back.
  virtual bool in_memory() const = 0;
  // A non-zero handle, the listener called from now on; 0 when there was no memory for it.
  virtual size_t add_evict_listener(lib::Box<EvictListener> listener) = 0;
  // The listener is not called again.
  virtual void remove_evict_listener(size_t handle) = 0;
  // Calls f with the cached page, or with null when it is not cached; loads nothing.
  // Runs under the page-cache lock.
  virtual KResult<void> with_page(uint32_t page_number, FnRef<void(PageCache*)> f) = 0;
  // Calls f(n, page) with each cached page of [first, first + count), in order; loads
  // nothing and leaves the use order alone. Runs under the page-cache lock (one taking of it
  // in the page caches of the file systems).
  virtual KResult<void> with_cached_pages(uint32_t first, uint32_t count,
                                          FnRef<void(uint32_t, PageCache&)> f) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t n = first + i;
      auto call = [&](PageCache* p) {
        if (p != nullptr) f(n, *p);
      };
      TRY(with_page(n, call));
    }
    return lib::Ok();
  }
  // Finds or loads the page (evicting one first when the cache is full) and calls f with
  // it and the number of the page evicted for it, if any. The evicted page's frame is
  // freed after f returns. Runs under the page-cache lock.
  virtual KResult<void> with_page_or_insert(uint32_t page_number,
                                            FnRef<void(PageCache&, lib::Option<uint32_t>)> f) = 0;
  // A handle is released: write the dirty pages back (a failure is logged, not returned).
  virtual void on_handle_release() = 0;
  // Writes the dirty pages back now (msync); the write-back error is returned.
  virtual KResult<void> sync_pages() { return lib::Ok(); }
  // The file's length now (a mapped page wholly past it is a bus error); none when unknown.
  virtual lib::Option<uint64_t> file_len() { return lib::None; }
  // The file's device, inode and path; none when unknown.
  virtual lib::Option<MappedFileName> describe() { return lib::None; }
  // The file's one cache, whichever handle reaches it: the identity of its shared futexes.
  virtual const void* identity() const { return this; }
};

// A handle of one file's shared page cache. Copying it shares the same cache; releasing
// it writes the file's dirty pages back first.
class CachedFile {
 public:
  explicit CachedFile(lib::Arc<PageCacheOps> cache) : cache_(std::move(cache)) {}
  CachedFile(const CachedFile&) = default;
  CachedFile(CachedFile&&) noexcept = default;
  CachedFile& operator=(const CachedFile&) = delete;
  CachedFile& operator=(CachedFile&&) = delete;
  ~CachedFile() {
    if (cache_) cache_->on_handle_release();
  }

  bool in_memory() const { return cache_->in_memory(); }
  size_t add_evict_listener(lib::Box<EvictListener> listener) {
    return cache_->add_evict_listener(std::move(listener));
  }
  void remove_evict_listener(size_t handle) { cache_->remove_evict_listener(handle); }

  // f(lib::Option<PageCache&>) → its result, or the page cache's error.
  template <class F>
  auto with_page(uint32_t n, F&& f) -> KResult<std::invoke_result_t<F, lib::Option<PageCache&>>> {
    using R = std::invoke_result_t<F, lib::Option<PageCache&>>;
    if constexpr (std::is_void_v<R>) {
      auto call = [&](PageCache* p) { f(p ? lib::Option<PageCache&>(*p) : lib::None); };
      return cache_->with_page(n, call);
    } else {
      lib::Option<R> out;
      auto call = [&](PageCache* p) { out = f(p ? lib::Option<PageCache&>(*p) : lib::None); };
      TRY(cache_->with_page(n, call));
      return std::move(*out);
    }
  }
  // f(PageCache&, lib::Option<uint32_t> evicted) → its result, or the loading error.
  template <class F>
  auto with_page_or_insert(uint32_t n, F&& f)
      -> KResult<std::invoke_result_t<F, PageCache&, lib::Option<uint32_t>>> {
    using R = std::invoke_result_t<F, PageCache&, lib::Option<uint32_t>>;
    if constexpr (std::is_void_v<R>) {
      auto call = [&](PageCache& p, lib::Option<uint32_t> e) { f(p, e); };
      return cache_->with_page_or_insert(n, call);
    } else {
      lib::Option<R> out;
      auto call = [&](PageCache& p, lib::Option<uint32_t> e) { out = f(p, e); };
      TRY(cache_->with_page_or_insert(n, call));
      return std::move(*out);
    }
  }

  // Writes the file's dirty pages back.
  KResult<void> sync() { return cache_->sync_pages(); }
  lib::Option<uint64_t> file_len() const { return cache_->file_len(); }
  lib::Option<MappedFileName> describe() const { return cache_->describe(); }

  const lib::Arc<PageCacheOps>& ops() const { return cache_; }

 private:
  lib::Arc<PageCacheOps> cache_;
};

// A file's data back end as private file mappings read it (shared between copies).
class FileSource {
 public:
  virtual ~FileSource() = default;
  // Reads at the file position into buf; the count (fewer at the end of the file, 0
  // beyond it) or an error.
  virtual KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t pos) = 0;
  // The file's length now; none when the source has no such bound.
  virtual lib::Option<uint64_t> len() { return lib::None; }
  // The file's device, inode and path; none when unknown.
  virtual lib::Option<MappedFileName> describe() { return lib::None; }
  // A handle of the page cache the source reads through, when it has one: private
  // mappings then map its pages for reading instead of copying them.
  virtual lib::Option<CachedFile> page_cache() { return lib::None; }
};

// The open mode bits of a file that file mappings test.
struct FileFlags {
  static constexpr uint8_t READ = 0x1;
  static constexpr uint8_t WRITE = 0x2;
};

}  // namespace memspace
