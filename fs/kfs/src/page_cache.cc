#include "kfs/page_cache.h"

#include <new>

#include "kalloc/kalloc.h"
#include "kcpu/bulk.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kspin/lock_rank.h"
#include "ksync/sys.h"
#include "lib/once.h"
#include "lib/sort.h"
#include "lib/stage_profile.h"
#include "memspace/reclaim.h"

namespace kfs {

using lib::None;
using lib::Option;
using memaddr::VirtAddr;

// ---- page-piece copies ----

void copy_piece(uint8_t* dst, const uint8_t* src, size_t n) { kcpu::copy_bytes(dst, src, n); }

void zero_piece(uint8_t* dst, size_t n) { kcpu::fill_bytes(dst, 0, n); }

namespace {

uint8_t* bytes(const PageCache& p) { return p.addr.as_mut_ptr(); }

KError too_large() { return KError(linux_sysno::Errno(kFileTooLarge)); }

// Pages [first, last] of the byte range [offset, end), end > offset.
uint32_t page_of(uint64_t offset) { return uint32_t(offset >> 12); }

// The kept caches of disk files, least recently kept first, and the pages of all disk
// files' caches. Lock order: a page cache's lock before the list's.
struct KeptList {
  ksync::RawMutex lock;
  lib::IntrusiveList<CachedFileShared, KeptTag> list KSPIN_GUARDED_BY(lock);
};
// Built in place at the first use, which may come when memory is short (a reclaim, a cache's
// release), so it allocates nothing; never destroyed.
constinit lib::Once<KeptList*> g_kept;
alignas(KeptList) unsigned char g_kept_storage[sizeof(KeptList)];
KeptList& kept_list() {
  return *g_kept.call_once([] { return ::new (static_cast<void*>(g_kept_storage)) KeptList(); });
}
// The page a piece goes through when user memory faulted under the cache's lock (freed with
// the guard).
struct Bounce {
  uint8_t* data = nullptr;
  KResult<void> get() {
    if (data != nullptr) return lib::Ok();
    auto p = kalloc::global_allocator().alloc_pages(1, kPageSize, kalloc::UsageKind::PageCache);
    if (p.is_err()) return lib::Err(KErrorKind::NoMemory);
    data = reinterpret_cast<uint8_t*>(*p);
    return lib::Ok();
  }
  ~Bounce() {
    if (data != nullptr)
      kalloc::global_allocator().dealloc_pages(uintptr_t(data), 1, kalloc::UsageKind::PageCache);
  }
};

constinit std::atomic<size_t> g_disk_pages{0};
constinit std::atomic<size_t> g_memory_pages{0};
// What a hole of an in-memory file reads as.
alignas(8) constinit const uint8_t kZeroPage[kPageSize] = {};
constinit std::atomic<size_t> g_memory_limit{0};
constinit std::atomic<size_t> g_budget{0};

size_t disk_budget() {
  size_t b = g_budget.load(std::memory_order_relaxed);
  if (b == 0) {
    b = kalloc::global_allocator().total_pages() / kDiskCacheShare;
    if (b > kDiskCacheBudget) b = kDiskCacheBudget;
    if (b < kCachePages) b = kCachePages;
    g_budget.store(b, std::memory_order_relaxed);
  }
  return b;
}

// Pages made dirty by writes and not yet written back or dropped, over every cache (pages a
// mapping dirties are not counted, so the figure may dip below zero and is read clamped).
std::atomic<int64_t> g_dirty_pages{0};

// Every cache of a file with a node (disk-backed or not), for the write-back task. The
// entries of caches that went are swept out whenever the list has doubled since the last
// sweep (and by the task's passes), so a loop that makes and drops caches (creates and
// unlinks) keeps neither a growing list nor the dead caches' memory, which a weak entry
// holds, until the task's next pass.
struct CacheList {
  lib::Vec<lib::Weak<CachedFileShared>> caches;
  size_t sweep_at = 64;
  // Drops the entries of caches that went.
  void sweep() {
    size_t out = 0;
    for (size_t i = 0; i < caches.size(); ++i) {
      if (caches[i].strong_count() == 0) continue;
      if (out != i) caches[out] = std::move(caches[i]);
      ++out;
    }
    caches.truncate(out);
    sweep_at = 2 * out > 64 ? 2 * out : 64;
  }
};
[[clang::no_destroy]] constinit ksync::Mutex<CacheList> g_caches;

}  // namespace

int64_t CachedFileShared::dirty_pages() {
  int64_t n = g_dirty_pages.load(std::memory_order_relaxed);
  return n < 0 ? 0 : n;
}

size_t CachedFileShared::listed_caches() { return g_caches.lock()->caches.size(); }

void CachedFileShared::set_dirty(PageCache& page) {
  may_be_dirty_ = true;
  if (page.dirty) return;
  page.dirty = true;
  g_dirty_pages.fetch_add(1, std::memory_order_relaxed);
  uint64_t zero = 0;
  dirty_since_.compare_exchange_strong(zero, kplat::timer::now_ns() | 1);
}

void CachedFileShared::set_clean(PageCache& page) {
  if (!page.dirty) return;
  page.dirty = false;
  g_dirty_pages.fetch_sub(1, std::memory_order_relaxed);
}

// ---- write-back errors ----

uint32_t CachedFileShared::sample_error() {
  uint32_t seq = err_seq_.load();
  // An error nobody has seen yet is reported to the next description too.
  if (seq != 0 && !err_seen_.load()) return seq - 1;
  return seq;
}

KResult<void> CachedFileShared::check_error(uint32_t& seen) {
  uint32_t seq = err_seq_.load();
  if (seq == seen) return lib::Ok();
  seen = seq;
  err_seen_.store(true);
  auto e = KError::try_from_i32(err_code_.load());
  return lib::Err(e.is_ok() ? *e : KError(KErrorKind::Io));
}

void CachedFileShared::record_error(KError e) {
  err_code_.store(e.code());
  err_seq_.fetch_add(1);
  err_seen_.store(false);
}

void CachedFileShared::note_failure(KError e) {
  record_error(e);
  remember_ino();
}

void CachedFileShared::remember_ino() {
  if (ino_.load() == 0)
    if (FileNodeOps* n = node())
      if (auto m = n->metadata(); m.is_ok()) ino_.store(m->inode);
}

void CachedFileShared::report_dropped(size_t pages) {
  if (pages == 0) return;
  KLOG_ERROR("kfs", "inode {}: {} bytes of dirty data dropped unwritten (write-back failed)",
             ino_.load(), uint64_t(pages) * kPageSize);
}

// ---- CachedFileShared ----

CachedFileShared::CachedFileShared(Option<lib::Arc<FileNodeOps>> node, bool in_memory, bool disk)
    : node_(std::move(node)),
      in_memory_(in_memory),
      disk_(disk && !in_memory),
      capacity_(in_memory ? SIZE_MAX
                : disk_   ? SIZE_MAX
                          : kCachePages),
      page_cache_(ksync::raw_init, ksync::MutexRank{kspin::rank::PAGE_CACHE}, SIZE_MAX) {}

CachedFileShared::~CachedFileShared() {
  // The last reference: remaining frames go without listeners (no mapping holds a handle).
  Map& map = page_cache_.get_mut();
  int64_t n = 0;
  size_t dropped = 0;
  while (auto p = map.pop_lru()) {
    if (p->second.dirty && !in_memory_) ++dropped;
    set_clean(p->second);
    free_page(p->second);
    ++n;
  }
  counted(-n);
  report_dropped(dropped);
  while (Listener* l = listeners_.pop_front()) (void)lib::Box<Listener>::from_raw(l);
}

void CachedFileShared::counted(int64_t pages) {
  if (!(disk_ || in_memory_) || pages == 0) return;
  std::atomic<size_t>& c = disk_ ? g_disk_pages : g_memory_pages;
  if (pages > 0)
    c.fetch_add(size_t(pages), std::memory_order_relaxed);
  else
    c.fetch_sub(size_t(-pages), std::memory_order_relaxed);
}

size_t CachedFileShared::disk_pages() { return g_disk_pages.load(std::memory_order_relaxed); }

size_t CachedFileShared::memory_pages() { return g_memory_pages.load(std::memory_order_relaxed); }

void CachedFileShared::set_memory_page_limit(size_t pages) {
  g_memory_limit.store(pages, std::memory_order_relaxed);
}

bool CachedFileShared::kept() {
  KeptList& k = kept_list();
  k.lock.lock();
  const bool linked = k.list.contains(*this);
  k.lock.unlock();
  return linked;
}

size_t CachedFileShared::shrink_kept(size_t want, bool wait) KSPIN_NO_THREAD_SAFETY_ANALYSIS {
  KeptList& k = kept_list();
  size_t freed = 0;
  while (freed < want) {
    Option<lib::Arc<CachedFileShared>> victim;
    if (wait) {
      k.lock.lock();
    } else if (!k.lock.try_lock()) {
      break;
    }
    if (CachedFileShared* c = k.list.pop_front()) victim = std::move(c->pin_);
    k.lock.unlock();
    if (!victim) break;
    // Nobody else holds it: its frames go with it. A handle that was just taken keeps it,
    // pages and all.
    if (lib::Arc<CachedFileShared>::strong_count(*victim) == 1)
      freed += (*victim)->page_cache_.get_mut().size();
  }
  return freed;
}

void CachedFileShared::keep() {
  Option<lib::Arc<FileNodeOps>> node;
  {
    auto g = page_cache_.lock();
    if (handles_.load(std::memory_order_acquire) != 0) return;  // taken again meanwhile
    // Pages whose write-back failed cannot be written without the node: they go now, as
    // they would have with the cache.
    int64_t gone = 0;
    for (auto k = may_be_dirty_ ? g->lru_key() : Option<uint32_t>(); k;) {
      auto next = g->newer_than(*k);
      if (g->peek_mut(*k)->dirty && ask_listeners(*k, *g->peek_mut(*k))) {
        set_clean(*g->peek_mut(*k));
        free_page(*g->remove(*k));
        ++gone;
      }
      k = next;
    }
    counted(-gone);
    report_dropped(size_t(gone));
    // Kept even without pages (a file opened and closed unread, an empty file): the next
    // open takes this cache again instead of making and registering a new one.
    if (auto self = self_.upgrade()) {
      KeptList& k = kept_list();
      k.lock.lock();
      if (!k.list.contains(*this)) {
        pin_ = std::move(*self);
        k.list.push_back(*this);
      }
      k.lock.unlock();
    }
    // The node goes outside the lock: it may hold the last reference to the node's state,
    // whose user data forgets this cache.
    node = std::move(node_);
    node_ = None;
  }
}

void CachedFileShared::forget() {
  Option<lib::Arc<CachedFileShared>> pin;
  KeptList& k = kept_list();
  k.lock.lock();
  if (k.list.remove_if_linked(*this)) pin = std::move(pin_);
  k.lock.unlock();
  if (!pin || handles_.load(std::memory_order_acquire) != 0) return;
  auto g = page_cache_.lock();
  int64_t gone = 0;
  for (auto k2 = g->lru_key(); k2;) {
    auto next = g->newer_than(*k2);
    if (ask_listeners(*k2, *g->peek_mut(*k2))) {
      free_page(*g->remove(*k2));
      ++gone;
    }
    k2 = next;
  }
  counted(-gone);
}

}  // namespace kfs

// A lent frame: one count for the cache while a page holds the frame, one for each run
// lent out; the last holder frees the frame.
struct memspace::PageLoan {
  std::atomic<uint32_t> refs{1};
  VirtAddr frame;
};

namespace kfs {
namespace {

void put_loan(memspace::PageLoan* loan) {
  if (loan->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  kalloc::global_allocator().dealloc_pages(loan->frame.raw(), 1, kalloc::UsageKind::PageCache);
  (void)lib::Box<memspace::PageLoan>::from_raw(loan);
}

void release_lent(void* ctx) { put_loan(static_cast<memspace::PageLoan*>(ctx)); }

}  // namespace

KResult<void> CachedFileShared::unlend(PageCache& page) {
  memspace::PageLoan* loan = page.loan;
  if (loan == nullptr) return lib::Ok();
  // Lending happens under the cache's lock, which the caller holds: a count of 1 (the
  // cache's) stays 1.
  if (loan->refs.load(std::memory_order_acquire) == 1) {
    page.loan = nullptr;
    (void)lib::Box<memspace::PageLoan>::from_raw(loan);
    return lib::Ok();
  }
  auto frame = kalloc::global_allocator().alloc_pages(1, kPageSize, kalloc::UsageKind::PageCache);
  if (frame.is_err()) return lib::Err(KErrorKind::NoMemory);
  copy_piece(reinterpret_cast<uint8_t*>(*frame), bytes(page), kPageSize);
  page.addr = VirtAddr(*frame);
  page.loan = nullptr;
  put_loan(loan);  // the holders keep the old frame
  return lib::Ok();
}

KResult<void> CachedFileShared::hand_to_mapping(PageCache& page) {
  TRY(unlend(page));
  page.mapped = true;
  return lib::Ok();
}

void CachedFileShared::free_page(const PageCache& page) {
  if (memspace::PageLoan* loan = page.loan) {
    if (loan->refs.load(std::memory_order_acquire) != 1) {
      put_loan(loan);  // lent out: the last holder frees the frame
      return;
    }
    (void)lib::Box<memspace::PageLoan>::from_raw(loan);
  }
#if defined(TALVEX_HOST)
  // Poisoned, so that a page freed while still in use shows in tests.
  for (size_t i = 0; i < kPageSize; ++i) bytes(page)[i] = 0xdd;
#endif
  kalloc::global_allocator().dealloc_pages(page.addr.raw(), 1, kalloc::UsageKind::PageCache);
}

size_t CachedFileShared::add_evict_listener(lib::Box<memspace::EvictListener> listener) {
  auto node = lib::Box<Listener>::try_make(std::move(listener));
  if (node.is_err()) return 0;
  Listener* l = node->into_raw();
  listeners_lock_.lock();
  listeners_.push_back(*l);
  listeners_lock_.unlock();
  return reinterpret_cast<size_t>(l);
}

void CachedFileShared::remove_evict_listener(size_t handle) KSPIN_NO_THREAD_SAFETY_ANALYSIS {
  Listener* l = reinterpret_cast<Listener*>(handle);
  if (listeners_lock_.owner_id() == ksync::sys::current_id()) {
    // From inside a listener call of this task: the list is being walked; the entry is
    // unlinked when the walk ends.
    if (!l->removed) {
      l->removed = true;
      ++removed_listeners_;
    }
    return;
  }
  lib::prof::StageTimer prof(lib::prof::Stage::Unlisten);
  if (listeners_lock_.owner_id() != 0) lib::prof::count_event(lib::prof::Stage::UnlistenBusy);
  listeners_lock_.lock();
  listeners_.remove(*l);
  listeners_lock_.unlock();
  // Dropped outside the lock: its release may remove other listeners.
  (void)lib::Box<Listener>::from_raw(l);
}

bool CachedFileShared::ask_listeners(uint32_t n, PageCache& page) {
  lib::IntrusiveList<Listener> gone;
  bool ok = true;
  listeners_lock_.lock();
  for (Listener& l : listeners_) {
    if (l.removed) continue;
    ok = l.listener->on_evict(n, page) && ok;
  }
  if (removed_listeners_ != 0) {
    for (Listener* l = listeners_.front(); l != nullptr;) {
      Listener* next = listeners_.next_of(*l);
      if (l->removed) {
        listeners_.remove(*l);
        gone.push_back(*l);
      }
      l = next;
    }
    removed_listeners_ = 0;
  }
  listeners_lock_.unlock();
  while (Listener* l = gone.pop_front()) (void)lib::Box<Listener>::from_raw(l);
  return ok;
}

KResult<void> CachedFileShared::fill(uint32_t n, uint8_t* frame) {
  lib::prof::StageTimer prof(lib::prof::Stage::CacheFill);
  size_t got = 0;
  if (!in_memory_) {
    uint64_t base = uint64_t(n) * kPageSize;
    while (got < kPageSize) {
      size_t r = TRY(node()->read_at(lib::MutBytes(frame + got, kPageSize - got), base + got));
      if (r == 0) break;
      got += r;
    }
  }
  zero_piece(frame + got, kPageSize - got);
  return lib::Ok();
}

KResult<void> CachedFileShared::write_back_to(FileNodeOps& node, uint32_t n, PageCache& page) {
  if (!page.dirty || in_memory_) return lib::Ok();
  uint64_t len = TRY(node.len());
  uint64_t base = uint64_t(n) * kPageSize;
  if (len > base) {
    size_t size = len - base < kPageSize ? size_t(len - base) : kPageSize;
    size_t done = 0;
    while (done < size) {
      size_t w = TRY(node.write_at(lib::Bytes(bytes(page) + done, size - done), base + done));
      if (w == 0) return lib::Err(KErrorKind::WriteZero);
      done += w;
    }
  }
  set_clean(page);
  return lib::Ok();
}

KResult<bool> CachedFileShared::try_evict(uint32_t n, PageCache& page) {
  if (!ask_listeners(n, page)) return false;
  // A failed write-back keeps the page, still dirty; the operation fails.
  TRY(write_back(n, page));
  return true;
}

KResult<Option<CachedFileShared::Evicted>> CachedFileShared::make_room(Map& map, size_t want) {
  Option<Evicted> evicted;
  const size_t budget = disk_budget();
  if (g_disk_pages.load(std::memory_order_relaxed) + want <= budget) return evicted;
  shrink_kept(g_disk_pages.load(std::memory_order_relaxed) + want - budget);
  for (auto k = map.lru_key(); k && g_disk_pages.load(std::memory_order_relaxed) + want > budget;) {
    auto next = map.newer_than(*k);
    PageCache& cand = *map.peek_mut(*k);
    if (TRY(try_evict(*k, cand))) {
      PageCache page = *map.remove(*k);
      counted(-1);
      if (!evicted)
        evicted = Evicted{*k, page};
      else
        free_page(page);
    }
    k = next;
  }
  return evicted;
}

uint32_t CachedFileShared::window_for(Map& map, uint32_t n) {
  if (!disk_) return 1;
  if (n == ra_next_ && ra_window_ != 0) {
    ra_window_ = ra_window_ * 2 > kReadAheadMax ? kReadAheadMax : ra_window_ * 2;
  } else {
    ra_window_ = kReadAheadFirst;
  }
  // Up to the end of the file and the first page already cached.
  uint64_t len = 0;
  if (auto l = node()->len(); l.is_ok()) len = *l;
  const uint64_t end_page = (len + kPageSize - 1) >> 12;
  uint32_t count = 1;
  while (count < ra_window_ && uint64_t(n) + count < end_page && n + count != 0 &&
         !map.contains_key(n + count))
    ++count;
  return count;
}

KResult<bool> CachedFileShared::read_ahead(Map& map, uint32_t n, uint32_t count) {
  auto frames =
      kalloc::global_allocator().alloc_pages(count, kPageSize, kalloc::UsageKind::PageCache);
  if (frames.is_err()) return false;
  uint8_t* base = reinterpret_cast<uint8_t*>(*frames);
  const uint64_t at = uint64_t(n) * kPageSize;
  size_t bytes_wanted = size_t(count) * kPageSize;
  // Up to the end of the file only (the window ends in its last page).
  if (auto l = node()->len(); l.is_ok() && *l > at && *l - at < bytes_wanted)
    bytes_wanted = size_t(*l - at);
  size_t got = 0;
  {
    lib::prof::StageTimer prof(lib::prof::Stage::CacheFill);
    // The whole window is offered, so that a disk file system reads the file's last block
    // with the rest instead of on its own (the bytes past the end come back as zeros).
    while (got < bytes_wanted) {
      auto r =
          node()->read_at(lib::MutBytes(base + got, size_t(count) * kPageSize - got), at + got);
      if (r.is_err()) {
        kalloc::global_allocator().dealloc_pages(*frames, count, kalloc::UsageKind::PageCache);
        return lib::Err(r.unwrap_err());
      }
      if (*r == 0) break;
      got += *r;
    }
  }
  zero_piece(base + got, size_t(count) * kPageSize - got);
  // The window came in one read into a passing buffer; each page gets a frame of its own,
  // so that cached pages never hold large blocks of memory together. The map's index grows
  // once for the window (a failure here only leaves the inserts to grow it).
  (void)map.try_reserve(count);
  uint32_t i = 0;
  for (; i < count; ++i) {
    auto frame = kalloc::global_allocator().alloc_pages(1, kPageSize, kalloc::UsageKind::PageCache);
    if (frame.is_err()) break;
    PageCache page{VirtAddr(*frame), false};
    copy_piece(bytes(page), base + size_t(i) * kPageSize, kPageSize);
    if (map.try_insert(n + i, page).is_err()) {
      free_page(page);
      break;
    }
  }
  counted(i);
  kalloc::global_allocator().dealloc_pages(*frames, count, kalloc::UsageKind::PageCache);
  if (i == 0) return lib::Err(KErrorKind::NoMemory);
  ra_next_ = n + i;
  return true;
}

KResult<std::pair<PageCache*, Option<CachedFileShared::Evicted>>> CachedFileShared::page_or_insert(
    Map& map, uint32_t n, bool no_fill) {
  using Out = std::pair<PageCache*, Option<Evicted>>;
  if (auto hit = map.get(n)) return Out(&*hit, None);
  if (disk_) {
    const uint32_t count = no_fill ? 1 : window_for(map, n);
    Option<Evicted> evicted = TRY(make_room(map, count));
    if (count > 1) {
      // A window that fails (a bad sector further on) does not fail the page asked for:
      // that page is read alone below, as when no window could be had.
      auto r = read_ahead(map, n, count);
      if (r.is_err()) ra_window_ = 0;
      if (r.is_ok() && *r) return Out(&*map.get(n), std::move(evicted));
    }
    auto frame = kalloc::global_allocator().alloc_pages(1, kPageSize, kalloc::UsageKind::PageCache);
    if (frame.is_err()) {
      // Memory is short: kept caches give theirs back first.
      if (shrink_kept(SIZE_MAX) != 0)
        frame = kalloc::global_allocator().alloc_pages(1, kPageSize, kalloc::UsageKind::PageCache);
    }
    if (frame.is_err()) {
      KLOG_WARN("kfs", "Failed to allocate page cache: {:?}", frame.unwrap_err());
      if (evicted) free_page(evicted->page);
      return lib::Err(KErrorKind::NoMemory);
    }
    PageCache page{VirtAddr(*frame), false};
    auto filled = no_fill ? KResult<void>(lib::Ok()) : fill(n, bytes(page));
    if (no_fill) zero_piece(bytes(page), kPageSize);
    if (filled.is_err() || map.try_insert(n, page).is_err()) {
      free_page(page);
      if (evicted) free_page(evicted->page);
      return lib::Err(filled.is_err() ? filled.unwrap_err() : KError(KErrorKind::NoMemory));
    }
    counted(1);
    if (!no_fill) ra_next_ = n + 1;
    return Out(&*map.get(n), std::move(evicted));
  }
  Option<Evicted> evicted;
  if (map.size() >= capacity_) {
    // Least recently used first; a page a listener keeps stays, and when every page is
    // kept the cache grows past its limit.
    for (auto k = map.lru_key(); k; k = map.newer_than(*k)) {
      PageCache& cand = *map.peek_mut(*k);
      bool gone = TRY(try_evict(*k, cand));
      if (gone) {
        evicted = Evicted{*k, *map.remove(*k)};
        break;
      }
    }
  }
  if (in_memory_) {
    // The page is charged before it is made (an in-memory cache never evicts).
    const size_t limit = g_memory_limit.load(std::memory_order_relaxed);
    if (limit != 0 && g_memory_pages.load(std::memory_order_relaxed) >= limit)
      return lib::Err(KErrorKind::StorageFull);
  }
  auto frame = kalloc::global_allocator().alloc_pages(1, kPageSize, kalloc::UsageKind::PageCache);
  if (frame.is_err()) {
    KLOG_WARN("kfs", "Failed to allocate page cache: {:?}", frame.unwrap_err());
    if (evicted) free_page(evicted->page);
    return lib::Err(frame.unwrap_err() == alloc_engine::AllocError::NoMemory
                        ? KErrorKind::NoMemory
                        : KErrorKind::InvalidInput);
  }
  PageCache page{VirtAddr(*frame), false};
  auto filled = fill(n, bytes(page));
  if (filled.is_err()) {
    free_page(page);
    if (evicted) free_page(evicted->page);
    return lib::Err(filled.unwrap_err());
  }
  if (map.try_insert(n, page).is_err()) {
    free_page(page);
    if (evicted) free_page(evicted->page);
    return lib::Err(KErrorKind::NoMemory);
  }
  counted(1);
  return Out(&*map.get(n), std::move(evicted));
}

KResult<void> CachedFileShared::with_page(uint32_t n, FnRef<void(PageCache*)> f) {
  auto g = page_cache_.lock();
  may_be_dirty_ = true;  // a mapping's first write marks the page dirty here
  auto p = g->get(n);
  if (p) TRY(hand_to_mapping(*p));
  f(p ? &*p : nullptr);
  return lib::Ok();
}

KResult<void> CachedFileShared::with_cached_pages(uint32_t first, uint32_t count,
                                                  FnRef<void(uint32_t, PageCache&)> f) {
  auto g = page_cache_.lock();
  may_be_dirty_ = true;  // the callable may change the pages
  for (uint32_t i = 0; i < count; ++i)
    if (auto p = g->peek_mut(first + i); p && hand_to_mapping(*p).is_ok()) f(first + i, *p);
  return lib::Ok();
}

KResult<void> CachedFileShared::with_page_or_insert(uint32_t n,
                                                    FnRef<void(PageCache&, Option<uint32_t>)> f) {
  auto g = page_cache_.lock();
  may_be_dirty_ = true;  // the callable may change the page
  auto [page, evicted] = TRY(page_or_insert(*g, n));
  if (auto r = hand_to_mapping(*page); r.is_err()) {
    if (evicted) free_page(evicted->page);
    return r;
  }
  f(*page, evicted ? Option<uint32_t>(evicted->number) : None);
  if (evicted) free_page(evicted->page);  // after the callable: it may still use the frame
  return lib::Ok();
}

void CachedFileShared::on_handle_release() {
  if (handles_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (in_memory_) return;
  KResult<void> r = lib::Ok();
  if (disk_) {
    // A disk file's pages are written back (the kept cache has no node to write them with
    // later); the volume's metadata follows with the write-back task or a sync: a close is
    // no sync point, and flushing the volume at every close made each create cost a flush.
    auto g = page_cache_.lock();
    r = sync_locked(*g);
  } else {
    r = sync(*node(), false);
  }
  if (r.is_err()) {
    note_failure(r.unwrap_err());
    KLOG_WARN("kfs", "Failed to sync file on drop: inode {}: {:?}", ino_.load(), r.unwrap_err());
    // The dirty pages stay (the write-back task tries again) while the file exists.
    if (auto self = self_.upgrade()) *keep_alive_.lock() = std::move(*self);
    return;
  }
  // Written back: a disk file's clean pages stay for its next user.
  if (disk_) keep();
}

KResult<void> CachedFileShared::write_back_aged(uint64_t now, uint64_t age_ns) {
  // A kept cache (no node) holds only clean pages.
  if (in_memory_ || node() == nullptr) return lib::Ok();
  KResult<void> result = lib::Ok();
  bool still_dirty = false;
  {
    auto g = page_cache_.lock();
    bool any = false;
    if (may_be_dirty_)
      for (auto k = g->lru_key(); k && !any; k = g->newer_than(*k)) any = g->peek_mut(*k)->dirty;
    if (!any) {
      may_be_dirty_ = false;
      dirty_since_.store(0);
    } else {
      uint64_t since = dirty_since_.load();
      if (since == 0) {
        // Dirtied through a mapping: counted from now.
        dirty_since_.store(now | 1);
        since = now;
      }
      if (age_ns == 0 || now - since >= age_ns) {
        // A mapping may write again without a fault: its pages stay dirty.
        if (disk_) {
          // In runs of consecutive pages.
          result = write_back_runs(*g);
          if (result.is_err()) record_error(result.unwrap_err());
          for (auto k = g->lru_key(); k && !still_dirty; k = g->newer_than(*k))
            still_dirty = g->peek_mut(*k)->dirty;
        } else {
          const bool mapped = listener_count() != 0;
          for (auto k = g->lru_key(); k; k = g->newer_than(*k)) {
            PageCache& page = *g->peek_mut(*k);
            if (!page.dirty) continue;
            auto r = write_back(*k, page);
            if (r.is_err()) {
              record_error(r.unwrap_err());
              if (result.is_ok()) result = lib::Err(r.unwrap_err());
            } else if (mapped) {
              page.dirty = true;
            }
            still_dirty = still_dirty || page.dirty;
          }
        }
        dirty_since_.store(still_dirty ? (now | 1) : 0);
      } else {
        still_dirty = true;
      }
    }
  }
  if (result.is_err()) {
    // Reported once per description through fsync and close; sync(2) and the write-back
    // task have no caller to tell, so the console does.
    remember_ino();
    KLOG_WARN_RATELIMITED("kfs", "write-back of inode {} failed: {:?}; its dirty pages stay",
                          ino_.load(), result.unwrap_err());
  }
  // Kept alive for pages a release could not write: let go once they are written, or once
  // the file has no name left (its pages go with it).
  if (keep_alive_.lock()->is_some()) {
    auto m = node()->metadata();
    if (!still_dirty || (m.is_ok() && m->nlink == 0)) {
      lib::Option<lib::Arc<CachedFileShared>> gone;
      {
        auto k = keep_alive_.lock();
        gone = std::move(*k);
        *k = lib::None;
      }
    }
  }
  return result;
}

void CachedFileShared::write_back_expired(uint64_t now, uint64_t age_ns) {
  lib::Vec<lib::Arc<CachedFileShared>> live;
  {
    auto g = g_caches.lock();
    g->sweep();
    for (auto& w : g->caches) {
      auto c = w.upgrade();
      if (!c) continue;
      if (live.try_push(*c).is_err()) {
        // No room to hold it: written back next time.
      }
    }
  }
  for (auto& c : live) (void)c->write_back_aged(now, age_ns);
}

KResult<size_t> CachedFileShared::read_at(FileNodeOps& node, uint64_t offset, size_t len,
                                          FnRef<KResult<size_t>(const uint8_t*, size_t)> put,
                                          bool fill_holes) {
  lib::prof::StageTimer prof(lib::prof::Stage::CacheRead);
  uint64_t size = TRY(node.len());
  uint64_t end = offset + len < offset ? UINT64_MAX : offset + len;
  if (end > size) end = size;
  if (end > kMaxFileOffset) end = kMaxFileOffset;
  if (end <= offset) return size_t(0);
  Bounce bounce;
  for (uint64_t pos = offset; pos < end;) {
    uint32_t n = page_of(pos);
    size_t in_page = pos & (kPageSize - 1);
    size_t piece = kPageSize - in_page;
    if (piece > end - pos) piece = end - pos;
    size_t moved;
    {
      auto g = page_cache_.lock();
      // A hole of an in-memory file reads as zeros and stays a hole.
      const uint8_t* src = kZeroPage + in_page;
      if (!in_memory_ || fill_holes || g->contains_key(n)) {
        auto [page, evicted] = TRY(page_or_insert(*g, n));
        if (evicted) free_page(evicted->page);
        src = bytes(*page) + in_page;
      }
      lib::prof::StageTimer copy(lib::prof::Stage::Copy);
      {
        ksync::sys::UserFaultsOff off;
        moved = TRY(put(src, piece));
      }
      if (moved < piece) {
        // User memory faulted: the rest goes out of a copy, once the lock is dropped.
        TRY(bounce.get());
        copy_piece(bounce.data, src + moved, piece - moved);
      }
    }
    if (moved < piece) {
      auto r = put(bounce.data, piece - moved);
      if (r.is_ok()) moved += *r;
      if (moved < piece) {
        pos += moved;
        if (pos != offset) return size_t(pos - offset);
        return lib::Err(r.is_err() ? r.unwrap_err() : KError(KErrorKind::BadAddress));
      }
    }
    pos += piece;
  }
  return size_t(end - offset);
}

KResult<size_t> CachedFileShared::lend_at(FileNodeOps& node, uint64_t offset, size_t len,
                                          FnRef<bool(const kio::LentRun&)> take) {
  // A mapped file's pages may change without a call that could copy them first.
  if (listener_count() != 0) return size_t(0);
  uint64_t size = TRY(node.len());
  uint64_t end = offset + len < offset ? UINT64_MAX : offset + len;
  if (end > size) end = size;
  if (end > kMaxFileOffset) end = kMaxFileOffset;
  uint64_t pos = offset;
  while (pos < end) {
    const uint32_t n = page_of(pos);
    const size_t in_page = pos & (kPageSize - 1);
    size_t piece = kPageSize - in_page;
    if (piece > end - pos) piece = end - pos;
    auto g = page_cache_.lock();
    if (in_memory_ && !g->contains_key(n)) break;  // a hole: read, not lent
    auto got = page_or_insert(*g, n);
    if (got.is_err()) break;  // the read that follows reports it
    auto [page, evicted] = *got;
    if (evicted) free_page(evicted->page);
    if (page->mapped) break;
    if (page->loan == nullptr) {
      auto loan = lib::Box<memspace::PageLoan>::try_make();
      if (loan.is_err()) break;
      page->loan = loan->into_raw();
      page->loan->frame = page->addr;
    }
    page->loan->refs.fetch_add(1, std::memory_order_relaxed);
    if (!take(kio::LentRun{bytes(*page) + in_page, piece, &release_lent, page->loan})) {
      put_loan(page->loan);  // the cache's count remains
      break;
    }
    pos += piece;
  }
  return size_t(pos - offset);
}

bool CachedFileShared::space_low(FileNodeOps& node) {
  auto st = node.filesystem().stat();
  if (st.is_err() || st->blocks == 0) return false;  // no space accounting
  const uint64_t need = uint64_t(dirty_pages() + 1) * kPageSize + kSpaceMarginBytes;
  return st->blocks_free * st->block_size < need;
}

KResult<void> CachedFileShared::write_through(Map& map, uint32_t n, PageCache& page) {
  // This file's other dirty pages get their blocks first (they were counted before).
  for (auto k = map.lru_key(); k; k = map.newer_than(*k)) {
    PageCache& other = *map.peek_mut(*k);
    if (*k != n && other.dirty) TRY(write_back(*k, other));
  }
  return write_back(n, page);
}

KResult<size_t> CachedFileShared::write_at(FileNodeOps& node, uint64_t offset, size_t len,
                                           FnRef<KResult<size_t>(uint8_t*, size_t)> take) {
  // Nothing to write changes nothing, not even the length.
  if (len == 0) return size_t(0);
  uint64_t end = offset + len;
  if (end < offset || end > kMaxFileOffset) return lib::Err(too_large());
  uint64_t size = TRY(node.len());
  const uint64_t old_size = size;
  if (end > size) {
    {
      // A lent last page is copied before its tail is zeroed (the length is not changed
      // when no frame is free).
      auto g = page_cache_.lock();
      if (auto p = g->peek_mut(page_of(size))) TRY(unlend(*p));
    }
    TRY(node.set_len(end));
    auto g = page_cache_.lock();
    uint32_t last = page_of(size);
    if (auto p = g->peek_mut(last); p && unlend(*p).is_ok()) {
      uint64_t from = size & (kPageSize - 1);
      uint64_t to = end - uint64_t(last) * kPageSize;
      if (to > kPageSize) to = kPageSize;
      zero_piece(bytes(*p) + from, to - from);
    }
  }
  KResult<void> failed = lib::Ok();
  uint64_t pos = offset;
  // After a fault of user memory: the piece's bytes taken so far (`have`) wait in the
  // bounce page, and `stopped` tells why the source gave no more.
  Bounce bounce;
  bool from_bounce = false;
  size_t have = 0;
  KResult<void> stopped = lib::Ok();
  while (pos < end) {
    uint32_t n = page_of(pos);
    size_t in_page = pos & (kPageSize - 1);
    size_t piece = kPageSize - in_page;
    if (piece > end - pos) piece = end - pos;
    const size_t want = from_bounce ? have : piece;
    bool faulted = false;
    {
      auto g = page_cache_.lock();
      // A whole page, or one past the old end, is not read first; such a page that was not
      // cached must not stay when the write fails (it holds none of the file's bytes).
      const bool no_fill = want == kPageSize || uint64_t(n) * kPageSize >= old_size;
      const bool fresh =
          disk_ && no_fill && uint64_t(n) * kPageSize < old_size && !g->contains_key(n);
      auto got = page_or_insert(*g, n, no_fill);
      if (got.is_err()) {
        failed = lib::Err(got.unwrap_err());
        break;
      }
      auto [page, evicted] = *got;
      if (evicted) free_page(evicted->page);
      if (auto u = unlend(*page); u.is_err()) {
        failed = std::move(u);
        break;
      }
      uint8_t* dst = bytes(*page) + in_page;
      // The piece from the bounce page, or from `take` with user faults off; a fault stops
      // it short, and what came is kept in the bounce page.
      auto fill = [&]() -> KResult<size_t> {
        if (from_bounce) {
          copy_piece(dst, bounce.data, want);
          return want;
        }
        size_t moved;
        {
          ksync::sys::UserFaultsOff off;
          moved = TRY(take(dst, want));
        }
        if (moved < want) {
          TRY(bounce.get());
          copy_piece(bounce.data, dst, moved);
          have = moved;
          faulted = true;
        }
        return moved;
      };
      if (in_memory_) {
        auto r = fill();
        if (r.is_err()) failed = lib::Err(r.unwrap_err());
      } else if (page->dirty || !space_low(node)) {
        auto r = fill();
        if (r.is_err())
          failed = lib::Err(r.unwrap_err());
        else if (!faulted)
          set_dirty(*page);
      } else {
        // Written through; what the piece held comes back when that fails.
        lib::Vec<uint8_t> before;
        if (before.try_reserve(want).is_err()) {
          failed = lib::Err(KErrorKind::NoMemory);
        } else {
          (void)before.try_extend_from_slice(lib::Bytes(dst, want));  // room reserved
          auto r = fill();
          if (r.is_err()) failed = lib::Err(r.unwrap_err());
          if (failed.is_ok() && !faulted) {
            set_dirty(*page);
            failed = write_through(*g, n, *page);
          }
          if (failed.is_err() || faulted) {
            copy_piece(dst, before.data(), want);
            set_clean(*page);
          }
        }
      }
      if (failed.is_err() || faulted) {
        if (fresh) {
          if (auto p = g->remove(n)) {
            set_clean(*p);
            free_page(*p);
            counted(-1);
          }
        }
        if (failed.is_err()) break;
      }
    }
    if (faulted) {
      // The lock is dropped: the source's faults are resolved now (they may read this very
      // file), and the piece is stored again from the bounce page.
      auto r = take(bounce.data + have, piece - have);
      if (r.is_ok()) have += *r;
      if (r.is_err()) stopped = lib::Err(r.unwrap_err());
      if (have == 0) {
        failed =
            r.is_err() ? lib::Err(r.unwrap_err()) : KResult<void>(lib::Err(KErrorKind::BadAddress));
        break;
      }
      from_bounce = true;
      continue;
    }
    pos += want;
    if (want < piece) {
      // The source ended in a fault it could not resolve.
      failed =
          stopped.is_err() ? std::move(stopped) : KResult<void>(lib::Err(KErrorKind::BadAddress));
      break;
    }
    from_bounce = false;
    have = 0;
    stopped = lib::Ok();
  }
  if (failed.is_ok()) return len;
  // The size covers only what was written (a write that failed on its first byte leaves it).
  const size_t done = size_t(pos - offset);
  if (end > size) {
    const uint64_t keep = offset + done > size ? offset + done : size;
    (void)set_len(node, keep);
  }
  if (done == 0) return lib::Err(failed.unwrap_err());
  return done;
}

KResult<void> CachedFileShared::set_len(FileNodeOps& node, uint64_t len) {
  if (len > kMaxFileOffset) return lib::Err(too_large());
  uint64_t old = TRY(node.len());
  uint32_t old_last = page_of(old), new_last = page_of(len);
  {
    // The page whose tail is zeroed below, copied first when lent (the length stays when
    // no frame is free).
    auto g = page_cache_.lock();
    if (auto p = g->peek_mut(old < len ? old_last : new_last)) TRY(unlend(*p));
  }
  TRY(node.set_len(len));
  auto g = page_cache_.lock();
  if (old < len) {
    if (auto p = g->peek_mut(old_last); p && unlend(*p).is_ok()) {
      uint64_t from = old & (kPageSize - 1);
      uint64_t to = len - uint64_t(old_last) * kPageSize;
      if (to > kPageSize) to = kPageSize;
      zero_piece(bytes(*p) + from, to - from);
    }
    return lib::Ok();
  }
  // The bytes past the new end in its last page read as zero from now on (mappings show
  // that page), as they would after growing again.
  if (len < old && (len & (kPageSize - 1)) != 0) {
    if (auto p = g->peek_mut(new_last); p && unlend(*p).is_ok()) {
      const uint64_t from = len & (kPageSize - 1);
      zero_piece(bytes(*p) + from, kPageSize - from);
    }
  }
  // The pages wholly past the new end go (a cut at a page boundary takes the page there
  // too): their private copies in mappings go with them, so the range reads zero again.
  const uint32_t first_gone = page_of(len + kPageSize - 1);
  // An in-memory file may hold pages past its end (fallocate with KEEP_SIZE): a cut takes
  // them too.
  if (page_of(old + kPageSize - 1) <= first_gone && !(in_memory_ && len < old)) return lib::Ok();
  for (auto k = g->lru_key(); k;) {
    auto next = g->newer_than(*k);
    if (*k >= first_gone) {
      PageCache& page = *g->peek_mut(*k);
      set_clean(page);  // past the end: nothing to write back
      if (ask_listeners(*k, page)) {
        free_page(*g->remove(*k));
        counted(-1);
      } else if (unlend(page).is_ok()) {
        // Kept by a mapping: it must not show old bytes if the file grows again.
        zero_piece(bytes(page), kPageSize);
      }
    }
    k = next;
  }
  return lib::Ok();
}

KResult<void> CachedFileShared::reserve(uint64_t offset, uint64_t len) {
  if (!in_memory_ || len == 0) return lib::Ok();
  if (offset >= kMaxFileOffset || len > kMaxFileOffset - offset) return lib::Err(too_large());
  const uint32_t first = page_of(offset), last = page_of(offset + len - 1);
  {
    // All or nothing: a range the budget cannot hold takes no page (StorageFull).
    auto g = page_cache_.lock();
    uint64_t present = 0;
    for (auto k = g->lru_key(); k; k = g->newer_than(*k))
      if (*k >= first && *k <= last) ++present;
    const uint64_t want = uint64_t(last - first) + 1 - present;
    const size_t limit = g_memory_limit.load(std::memory_order_relaxed);
    if (limit != 0 && g_memory_pages.load(std::memory_order_relaxed) + want > limit)
      return lib::Err(KErrorKind::StorageFull);
  }
  for (uint32_t n = first;; ++n) {
    {
      auto g = page_cache_.lock();
      if (!g->contains_key(n)) {
        auto [page, evicted] = TRY(page_or_insert(*g, n));
        (void)page;
        if (evicted) free_page(evicted->page);
      }
    }
    if (n == last) return lib::Ok();
  }
}

KResult<void> CachedFileShared::around_direct(FileNodeOps& node, uint64_t offset, uint64_t len,
                                              DirectStep step) {
  if (in_memory_ || len == 0 || offset >= kMaxFileOffset) return lib::Ok();
  uint64_t end = offset + len;
  if (end < offset || end > kMaxFileOffset) end = kMaxFileOffset;
  const uint32_t first = page_of(offset), last = page_of(end - 1);
  auto g = page_cache_.lock();
  if (g->size() == 0) return lib::Ok();
  KResult<void> result = lib::Ok();
  int64_t gone = 0;
  auto visit = [&](uint32_t n) {
    PageCache& page = *g->peek_mut(n);
    if (step == DirectStep::AfterWrite) {
      // A page dirtied since (a buffered write beside the direct one) holds the newer bytes.
      if (page.dirty) return;
    } else if (page.dirty) {
      auto r = write_back_to(node, n, page);
      if (r.is_err()) {
        result = std::move(r);
        return;
      }
    }
    if (step == DirectStep::BeforeRead) return;
    if (ask_listeners(n, page)) {
      free_page(*g->remove(n));
      ++gone;
    } else if (step == DirectStep::AfterWrite && node_ && unlend(page).is_ok()) {
      // A mapping keeps the page: it shows what the direct write put on the disk.
      (void)fill(n, bytes(page));
    }
  };
  if (uint64_t(last - first) + 1 <= g->size()) {
    for (uint64_t n = first; n <= last && result.is_ok(); ++n)
      if (g->contains_key(uint32_t(n))) visit(uint32_t(n));
  } else {
    for (auto k = g->lru_key(); k && result.is_ok();) {
      auto next = g->newer_than(*k);
      if (*k >= first && *k <= last) visit(*k);
      k = next;
    }
  }
  counted(-gone);
  return result;
}

KResult<void> CachedFileShared::sync_locked(Map& map) {
  if (disk_) {
    // Disk files keep their pages: the dirty ones are written back in runs.
    return write_back_runs(map);
  }
  for (auto k = map.lru_key(); k;) {
    auto next = map.newer_than(*k);
    PageCache& page = *map.peek_mut(*k);
    bool gone = TRY(try_evict(*k, page));
    if (gone) {
      free_page(*map.remove(*k));
    } else {
      // Kept by a mapping: written back, but still dirty (the mapping may write again
      // without faulting).
      bool was_dirty = page.dirty;
      TRY(write_back(*k, page));
      if (was_dirty) set_dirty(page);
    }
    k = next;
  }
  return lib::Ok();
}

KResult<void> CachedFileShared::write_back_runs(Map& map) {
  // A clean cache (every release of a file only read) is not walked.
  if (!may_be_dirty_) return lib::Ok();
  lib::Vec<uint32_t> dirty;
  for (auto k = map.lru_key(); k; k = map.newer_than(*k)) {
    if (!map.peek_mut(*k)->dirty) continue;
    if (dirty.try_push(*k).is_err()) return lib::Err(KErrorKind::NoMemory);
  }
  if (dirty.is_empty()) {
    may_be_dirty_ = false;
    return lib::Ok();
  }
  lib::sort(dirty.data(), dirty.len(), [](uint32_t a, uint32_t b) { return a < b; });
  const uint64_t len = TRY(node()->len());
  // Pages a mapping can still write without a fault stay dirty after their write-back.
  const bool mapped = listener_count() != 0;
  KResult<void> result = lib::Ok();
  size_t i = 0;
  while (i < dirty.size()) {
    size_t j = i + 1;
    while (j < dirty.size() && j - i < kReadAheadMax && dirty[j] == dirty[j - 1] + 1) ++j;
    const uint32_t first = dirty[i];
    const uint64_t base = uint64_t(first) * kPageSize;
    // Bytes of the run inside the file; pages past the end are only marked clean.
    uint64_t run_end = base + uint64_t(j - i) * kPageSize;
    if (run_end > len) run_end = len;
    if (j - i > 1 && run_end > base) {
      const size_t count = j - i;
      auto buf =
          kalloc::global_allocator().alloc_pages(count, kPageSize, kalloc::UsageKind::PageCache);
      if (buf.is_ok()) {
        uint8_t* b = reinterpret_cast<uint8_t*>(*buf);
        for (size_t p = 0; p < count; ++p)
          copy_piece(b + p * kPageSize, bytes(*map.peek_mut(first + uint32_t(p))), kPageSize);
        const size_t size = size_t(run_end - base);
        size_t done = 0;
        KResult<void> r = lib::Ok();
        while (done < size) {
          auto w = node()->write_at(lib::Bytes(b + done, size - done), base + done);
          if (w.is_err()) {
            r = lib::Err(w.unwrap_err());
            break;
          }
          if (*w == 0) {
            r = lib::Err(KErrorKind::WriteZero);
            break;
          }
          done += *w;
        }
        kalloc::global_allocator().dealloc_pages(*buf, count, kalloc::UsageKind::PageCache);
        if (r.is_err()) {
          // The run stays dirty; the other runs are still tried.
          if (result.is_ok()) result = std::move(r);
        } else {
          for (size_t p = 0; p < count; ++p) {
            PageCache& page = *map.peek_mut(first + uint32_t(p));
            set_clean(page);
            page.dirty = mapped;
          }
        }
        i = j;
        continue;
      }
    }
    // One page at a time (a single page, or no memory for the run's buffer).
    for (size_t p = i; p < j; ++p) {
      PageCache& page = *map.peek_mut(dirty[p]);
      auto r = write_back(dirty[p], page);
      if (r.is_err()) {
        if (result.is_ok()) result = std::move(r);
        continue;
      }
      page.dirty = mapped;
    }
    i = j;
  }
  if (result.is_ok() && !mapped) may_be_dirty_ = false;
  return result;
}

KResult<void> CachedFileShared::sync(FileNodeOps& node, bool data_only) {
  if (in_memory_) return lib::Ok();
  KResult<void> r = lib::Ok();
  {
    auto g = page_cache_.lock();
    r = sync_locked(*g);
  }
  if (r.is_err()) {
    note_failure(r.unwrap_err());
    return r;
  }
  return node.sync(data_only);
}

size_t CachedFileShared::cached_pages() { return page_cache_.lock()->size(); }

bool CachedFileShared::dirty_page_numbers(lib::Vec<uint32_t>& out) {
  auto g = page_cache_.lock();
  if (!may_be_dirty_) return true;
  for (auto k = g->lru_key(); k; k = g->newer_than(*k))
    if (g->peek_mut(*k)->dirty && out.try_push(*k).is_err()) return false;
  return true;
}
bool CachedFileShared::is_cached(uint32_t n) { return page_cache_.lock()->contains_key(n); }

size_t CachedFileShared::listener_count() {
  listeners_lock_.lock();
  size_t n = listeners_.size() - removed_listeners_;
  listeners_lock_.unlock();
  return n;
}

size_t CachedFileShared::listener_room() {
  listeners_lock_.lock();
  const size_t n = listeners_.size();
  listeners_lock_.unlock();
  return n;
}

// ---- CachedFile ----

CachedFile::CachedFile(Location loc, lib::Arc<CachedFileShared> shared, bool in_memory)
    : inner_(std::move(loc)), shared_(std::move(shared)), in_memory_(in_memory) {
  shared_->acquire_handle();
  err_seen_.store(shared_->sample_error());
}

CachedFile::CachedFile(const CachedFile& o)
    : inner_(o.inner_), shared_(o.shared_), in_memory_(o.in_memory_) {
  shared_->acquire_handle();
  err_seen_.store(o.err_seen_.load());
}

CachedFile::CachedFile(CachedFile&& o) noexcept
    : inner_(std::move(o.inner_)),
      shared_(std::move(o.shared_)),
      in_memory_(o.in_memory_),
      err_seen_(o.err_seen_.load()) {}

KResult<void> CachedFile::take_error() {
  uint32_t seen = err_seen_.load();
  auto r = shared_->check_error(seen);
  err_seen_.store(seen);
  return r;
}

KResult<void> CachedFile::sync(bool data_only) {
  uint32_t seen = err_seen_.load();
  auto r = shared_->sync(file(), data_only);
  if (r.is_err()) {
    // Reported here: this description has seen it.
    (void)shared_->check_error(seen);
    err_seen_.store(seen);
    return r;
  }
  r = shared_->check_error(seen);
  err_seen_.store(seen);
  return r;
}

CachedFile::~CachedFile() {
  if (shared_) shared_->on_handle_release();
}

KResult<CachedFile> CachedFile::get_or_create(const Location& location) {
  const fs_ng_vfs::FileNode* file = TRY(location.entry().as_file());
  // Nodes of memory file systems say so: the cache is their only storage.
  bool in_memory = location.flags().contains(fs_ng_vfs::NodeFlags::ALWAYS_CACHED);
  auto data = location.user_data();
  if (auto ud = data->get<FileUserData>()) {
    if ((*ud)->strong) return CachedFile(location, *(*ud)->strong, in_memory);
    if (auto live = (*ud)->weak.upgrade()) {
      lib::Arc<CachedFileShared> s = std::move(*live);
      CachedFile f(location, s, in_memory);  // counted before it leaves the kept list
      if (s->disk_) {
        Option<lib::Arc<CachedFileShared>> pin;
        {
          auto g = s->page_cache_.lock();
          if (!s->node_) s->node_ = file->ops;
          KeptList& k = kept_list();
          k.lock.lock();
          if (k.list.remove_if_linked(*s)) pin = std::move(s->pin_);
          k.lock.unlock();
        }
      }
      return f;
    }
  }
  Option<lib::Arc<FileNodeOps>> node;
  if (!in_memory) node = file->ops;
  const bool disk = location.filesystem().name() == "ext4";
  // Mappings that find no frame take the kept pages back first.
  if (disk)
    memspace::set_reclaimer(
        [](size_t pages) { return CachedFileShared::shrink_kept(pages, false); });
  auto shared = lib::Arc<CachedFileShared>::try_make(std::move(node), in_memory, disk);
  if (shared.is_err()) return lib::Err(KErrorKind::NoMemory);
  lib::Arc<CachedFileShared> s = std::move(shared).unwrap();
  s->self_ = s.downgrade();
  // The node's record first: without memory for it the new cache goes unused and unlisted.
  FileUserData ud{s.downgrade(), None};
  if (in_memory) ud.strong = s;
  TRY(data->set(std::move(ud)));
  if (!in_memory) {
    auto g = g_caches.lock();
    if (g->caches.size() >= g->sweep_at) g->sweep();
    (void)g->caches.try_push(s.downgrade());
  }
  return CachedFile(location, std::move(s), in_memory);
}

void CachedFile::forget_unused(const Location& location) {
  auto data = location.user_data();
  auto ud = data->get<FileUserData>();
  if (!ud || (*ud)->strong) return;
  if (auto live = (*ud)->weak.upgrade()) (*live)->forget();
}

Option<lib::Arc<CachedFileShared>> CachedFile::live(const Location& location) {
  auto data = location.user_data();
  auto ud = data->get<FileUserData>();
  if (!ud || (*ud)->strong) return None;
  return (*ud)->weak.upgrade();
}

KResult<void> CachedFile::around_direct(const Location& location, uint64_t offset, uint64_t len,
                                        CachedFileShared::DirectStep step) {
  auto live = CachedFile::live(location);
  if (!live) return lib::Ok();
  const fs_ng_vfs::FileNode* file = TRY(location.entry().as_file());
  return (*live)->around_direct(*file->ops, offset, len, step);
}

FileUserData::~FileUserData() {
  if (strong) return;
  if (auto live = weak.upgrade()) (*live)->forget();
}

namespace {

Option<uint64_t> len_of(const Location& loc) {
  auto f = loc.entry().as_file();
  if (f.is_err()) return None;
  auto n = (*f)->ops->len();
  if (n.is_err()) return None;
  return *n;
}

Option<memspace::MappedFileName> describe_file(const Location& loc) {
  auto md = loc.metadata();
  if (md.is_err()) return None;
  auto path = loc.try_absolute_path();
  if (path.is_err()) return None;
  return memspace::MappedFileName{md->device, md->inode, std::move(*path).into_string()};
}

// What a file mapping holds: it counts as one handle of the cache until its last copy goes.
class MappingHandle final : public memspace::PageCacheOps {
 public:
  MappingHandle(lib::Arc<CachedFileShared> s, Location loc)
      : s_(std::move(s)), loc_(std::move(loc)), err_seen_(s_->sample_error()) {
    s_->acquire_handle();
  }
  ~MappingHandle() override { s_->on_handle_release(); }
  bool in_memory() const override { return s_->in_memory(); }
  size_t add_evict_listener(lib::Box<memspace::EvictListener> l) override {
    return s_->add_evict_listener(std::move(l));
  }
  void remove_evict_listener(size_t h) override { s_->remove_evict_listener(h); }
  KResult<void> with_page(uint32_t n, FnRef<void(PageCache*)> f) override {
    return s_->with_page(n, f);
  }
  KResult<void> with_page_or_insert(uint32_t n,
                                    FnRef<void(PageCache&, Option<uint32_t>)> f) override {
    return s_->with_page_or_insert(n, f);
  }
  KResult<void> with_cached_pages(uint32_t first, uint32_t count,
                                  FnRef<void(uint32_t, PageCache&)> f) override {
    return s_->with_cached_pages(first, count, f);
  }
  // Counted when the last copy drops this object.
  void on_handle_release() override {}
  // msync: a failure now, or a write-back error recorded since the mapping last looked
  // (reported once, as fsync does for a description).
  KResult<void> sync_pages() override {
    if (s_->in_memory()) return lib::Ok();
    auto r = s_->sync_node(false);
    uint32_t seen = err_seen_.load();
    auto e = s_->check_error(seen);
    err_seen_.store(seen);
    return r.is_err() ? r : e;
  }
  Option<uint64_t> file_len() override { return len_of(loc_); }
  Option<memspace::MappedFileName> describe() override { return describe_file(loc_); }
  const void* identity() const override { return s_->identity(); }

 private:
  lib::Arc<CachedFileShared> s_;
  Location loc_;  // the mapped file: its length (tmpfs keeps it in the node alone), its name
  std::atomic<uint32_t> err_seen_;
};

class CacheSource final : public memspace::FileSource {
 public:
  explicit CacheSource(CachedFile f) : f_(std::move(f)) {}
  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t pos) override {
    return f_.read_filling_holes(lib::MutBytes(buf.data(), buf.size()), pos);
  }
  Option<uint64_t> len() override { return len_of(f_.location()); }
  Option<memspace::MappedFileName> describe() override { return describe_file(f_.location()); }
  Option<memspace::CachedFile> page_cache() override {
    auto h = f_.try_mapping_handle();
    if (h.is_err()) return lib::None;
    return std::move(*h);
  }

 private:
  CachedFile f_;
};

}  // namespace

memspace::CachedFile CachedFile::mapping_handle() const {
  auto h = try_mapping_handle();
  if (h.is_err()) lib::alloc_failed();
  return std::move(*h);
}

KResult<memspace::CachedFile> CachedFile::try_mapping_handle() const {
  auto h = TRY(lib::Arc<MappingHandle>::try_make(shared_, inner_));
  return memspace::CachedFile(lib::Arc<memspace::PageCacheOps>(std::move(h)));
}

lib::Arc<memspace::FileSource> CachedFile::file_source() const {
  auto s = try_file_source();
  if (s.is_err()) lib::alloc_failed();
  return std::move(*s);
}

KResult<lib::Arc<memspace::FileSource>> CachedFile::try_file_source() const {
  return lib::Arc<memspace::FileSource>(TRY(lib::Arc<CacheSource>::try_make(*this)));
}

}  // namespace kfs
