// The page cache: one cache per file node, shared by every handle of the node (the file
// API's CachedFile handles and the file mappings' memspace::CachedFile handles). It keeps
// whole 4 KiB pages by page number, filled from the node on first use and written back when
// a dirty page leaves, at sync and by the write-back task (write_back_expired). Ordinary files
// keep at most 64 pages (more only while mappings refuse to let pages go); files of "tmpfs"
// live only here. Files of a disk file system ("ext4") share one budget of pages instead and
// keep their clean pages after their last handle (the cache is then "kept": it holds itself
// on a list, least recently kept first, and gives its pages back when another file needs
// room or the file's node goes). A miss of a disk file reads ahead: 32 pages, doubling up to
// 128 while the misses are sequential, in one read of the file system.
//
// Space is decided at write time: a page that becomes dirty while the file system's free
// space is below what all dirty pages need (plus a margin) is written through at once, so a
// full disk fails the write (ENOSPC, or the count written so far), never a later write-back.
// A write-back that fails keeps the page dirty and records the error, which the next fsync
// of every open file description reports once (and a description opened after an error
// nobody saw yet reports it too, as fsync(2) describes).
//
// Towards mappings it follows the contract of memspace/fs_services.h: a page leaves only when
// every evict listener agrees, a refused page keeps its frame, and removal of a listener from
// inside a listener call is deferred until the call returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "fs_ng_vfs/mount.h"
#include "kio/iobuf.h"
#include "kio/rw_buf.h"
#include "ksync/mutex.h"
#include "ksync/rwlock.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/intrusive_list.h"
#include "lib/lru_map.h"
#include "lib/vec.h"
#include "memspace/fs_services.h"

namespace kfs {

using fs_ng_vfs::FileNodeOps;
using fs_ng_vfs::Location;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using memspace::FnRef;
using memspace::PageCache;

inline constexpr size_t kPageSize = 4096;
inline constexpr size_t kCachePages = 64;
// The pages all disk files' caches hold together: an eighth of the page allocator's pages,
// at most this many (kept pages go back when the page cache needs room and when a mapping
// finds no frame). A start-up's libraries, a compiler and its input then stay cached.
inline constexpr size_t kDiskCacheBudget = 262144;
inline constexpr size_t kDiskCacheShare = 8;
// Read-ahead windows in pages: the first, and the largest a sequential reader grows to.
inline constexpr uint32_t kReadAheadFirst = 32;
inline constexpr uint32_t kReadAheadMax = 128;
// Write-back: the task's period, and the age from which a file's dirty pages go.
inline constexpr uint64_t kWriteBackPeriodNs = 5'000'000'000;
inline constexpr uint64_t kDirtyExpireNs = 30'000'000'000;
// Free space kept beyond what dirty pages need (metadata of their allocations).
inline constexpr uint64_t kSpaceMarginBytes = 1 << 20;
// Page numbers are 32 bits: offsets from 2^44 on cannot be cached.
inline constexpr uint64_t kMaxFileOffset = uint64_t(1) << 44;
// "File too large" (EFBIG), for writes and lengths reaching kMaxFileOffset.
inline constexpr int32_t kFileTooLarge = 27;

// The bulk copy and zero fill of page pieces: the kernel's word-wise bulk primitives.
void copy_piece(uint8_t* dst, const uint8_t* src, size_t n);
void zero_piece(uint8_t* dst, size_t n);

struct KeptTag {};

class CachedFileShared final : public memspace::PageCacheOps, public lib::ListNode<KeptTag> {
 public:
  // `node` is the file node for ordinary files; none for in-memory ones (never read or
  // written back). `disk`: a disk file system's file (shared budget, kept pages,
  // read-ahead).
  CachedFileShared(lib::Option<lib::Arc<FileNodeOps>> node, bool in_memory, bool disk = false);
  ~CachedFileShared() override;

  // Pages held by the caches of disk files, all together.
  static size_t disk_pages();
  // Pages held by the caches of in-memory files (tmpfs), all together, and their cap (0:
  // none): a page past it is not made, and the write that wanted it fails with
  // StorageFull. Holes take no page, so a sparse file costs only what was written.
  static size_t memory_pages();
  static void set_memory_page_limit(size_t pages);
  // Frees the pages of kept caches, least recently kept first, until at least `want` went
  // or none is left; the count freed. `wait`: false when the caller may not sleep (the
  // list's lock is then only tried).
  static size_t shrink_kept(size_t want, bool wait = true);
  // Drops a kept cache's pages (its node goes, or the file is written around the cache).
  void forget();
  bool kept();

  // ---- memspace::PageCacheOps ----
  bool in_memory() const override { return in_memory_; }
  size_t add_evict_listener(lib::Box<memspace::EvictListener> listener) override;
  void remove_evict_listener(size_t handle) override;
  KResult<void> with_page(uint32_t n, FnRef<void(PageCache*)> f) override;
  KResult<void> with_page_or_insert(uint32_t n,
                                    FnRef<void(PageCache&, lib::Option<uint32_t>)> f) override;
  KResult<void> with_cached_pages(uint32_t first, uint32_t count,
                                  FnRef<void(uint32_t, PageCache&)> f) override;
  // One handle (of either kind) is gone; the last one syncs the cache (a failure keeps the
  // cache and its dirty pages alive for the write-back task, and is recorded).
  void on_handle_release() override;

  // ---- write-back ----
  // Writes back the dirty pages when the cache has held one for `age_ns` or more (at once
  // for 0); the pages stay cached. Errors are recorded.
  KResult<void> write_back_aged(uint64_t now_ns, uint64_t age_ns);
  // The same over every live cache of a disk-backed file.
  static void write_back_expired(uint64_t now_ns, uint64_t age_ns);
  // Pages dirtied through write calls and not yet written back, over all caches.
  static int64_t dirty_pages();
  // Entries of the write-back task's list of caches: the live caches and those gone since
  // the list was last swept.
  static size_t listed_caches();

  // ---- errors of write-back (per open file description, as errseq) ----
  uint32_t sample_error();
  // The error recorded since `seen` (which moves on), if any.
  KResult<void> check_error(uint32_t& seen);
  void record_error(KError e);
  // Records a failed write-back of the node's pages and remembers the node's inode number
  // for the messages about them; takes no page-cache lock (call it after releasing it).
  void note_failure(KError e);
  void remember_ino();
  // The console line for dirty pages that go unwritten because their write-back failed.
  void report_dropped(size_t pages);

  // ---- the file API's side ----
  void acquire_handle() { handles_.fetch_add(1, std::memory_order_relaxed); }
  // Reads [offset, offset + len) clipped to the node's length, handing each page piece to
  // `put`; the count read. `put` and `take` return the bytes they moved: fewer only when
  // user memory faulted there. They run under the cache's lock with user page faults off
  // (ksync::UserFaultsOff: a fault could need this very cache); a piece that stops at a
  // fault goes on through a bounce page with the lock dropped, where faults are resolved.
  // A fault that is not resolved ends the call short (BadAddress when nothing moved).
  // A hole of an in-memory file reads as zeros and stays a hole, unless `fill_holes` (the
  // copy of a private mapping: the page it copies must be in the cache, whose truncation
  // then drops the copy).
  KResult<size_t> read_at(FileNodeOps& node, uint64_t offset, size_t len,
                          FnRef<KResult<size_t>(const uint8_t*, size_t)> put,
                          bool fill_holes = false);
  // Lends [offset, offset + len) clipped to the node's length to `take`, page piece by page
  // piece (each run pins its page's frame: the cache copies a lent page before it changes,
  // and the frame goes with its last holder), while `take` accepts; the count lent. Nothing
  // is lent from a file that mappings use, a page handed to a mapping, or a hole of an
  // in-memory file: the caller reads what was not lent.
  KResult<size_t> lend_at(FileNodeOps& node, uint64_t offset, size_t len,
                          FnRef<bool(const kio::LentRun&)> take);
  // Writes len bytes at offset, `take` filling each page piece; the count written.
  KResult<size_t> write_at(FileNodeOps& node, uint64_t offset, size_t len,
                           FnRef<KResult<size_t>(uint8_t*, size_t)> take);
  KResult<void> set_len(FileNodeOps& node, uint64_t len);
  // fallocate of an in-memory file: every page of [offset, offset + len) that is a hole
  // becomes a page of zeros, charged now, so later writes there find room; StorageFull,
  // with no page made, when the budget cannot hold them. Nothing for other files.
  KResult<void> reserve(uint64_t offset, uint64_t len);
  // Direct I/O beside the cache (a file opened with O_DIRECT), so that both paths see one
  // file: before a transfer the dirty pages of [offset, offset + len) are written to `node`
  // (before a write they also leave the cache); after a write the range leaves the cache
  // again (pages read meanwhile), and a page a mapping keeps is read again from the node.
  enum class DirectStep { BeforeRead, BeforeWrite, AfterWrite };
  KResult<void> around_direct(FileNodeOps& node, uint64_t offset, uint64_t len, DirectStep step);
  // Writes back and empties the cache (pages a listener keeps stay, still dirty if they
  // were), then syncs the node.
  KResult<void> sync(FileNodeOps& node, bool data_only);
  // The same through the node the cache writes back to (none for in-memory files: Ok).
  KResult<void> sync_node(bool data_only) {
    FileNodeOps* n = node();
    if (n == nullptr) return lib::Ok();
    return sync(*n, data_only);
  }

  // Appends through any handle of the node are ordered by this lock: positional writes
  // hold it shared, appends exclusive.
  ksync::RawRwLock append_lock;

  size_t cached_pages();
  // The numbers of the dirty pages, in no order; false when memory for them ran out.
  bool dirty_page_numbers(lib::Vec<uint32_t>& out);
  bool is_cached(uint32_t n);
  size_t handles() const { return handles_.load(); }
  size_t listener_count();
  // Entries the listener list holds memory for (the live ones and those marked removed).
  size_t listener_room();

 private:
  using Map = lib::LruMap<uint32_t, PageCache>;
  // One registered listener; its address is its handle, so a mapping's end unlinks its own
  // entry in constant time whatever the length of the list (thousands of forked children
  // mapping one program).
  struct Listener : lib::ListNode<> {
    explicit Listener(lib::Box<memspace::EvictListener> l) : listener(std::move(l)) {}
    lib::Box<memspace::EvictListener> listener;
    // Removed during a walk of the list (from inside a listener call); unlinked at its end.
    bool removed = false;
  };
  struct Evicted {
    uint32_t number;
    PageCache page;
  };

  // Page n, loaded when absent; a page that left for it is returned for the caller to free.
  // `no_fill`: the caller overwrites the whole page (or it lies past the old end): zeroed,
  // not read.
  KResult<std::pair<PageCache*, lib::Option<Evicted>>> page_or_insert(Map& map, uint32_t n,
                                                                      bool no_fill = false);
  // Room for `want` more pages within the disk budget: kept caches first, then this
  // cache's least recently used pages. The first page evicted here is returned.
  KResult<lib::Option<Evicted>> make_room(Map& map, size_t want);
  // Reads pages [n, n + count) of a disk file in one read of the node into new pages;
  // false when no memory could be had for them (the caller fills one page).
  KResult<bool> read_ahead(Map& map, uint32_t n, uint32_t count);
  // The read-ahead window for a miss at page n.
  uint32_t window_for(Map& map, uint32_t n);
  void counted(int64_t pages);
  // The last handle went: a disk file's cache keeps its clean pages, without its node.
  void keep();
  // Asks every listener; true when all let the page go.
  bool ask_listeners(uint32_t n, PageCache& page);
  // Listeners agree and a dirty page is written back: true when the page may leave.
  KResult<bool> try_evict(uint32_t n, PageCache& page);
  KResult<void> write_back(uint32_t n, PageCache& page) { return write_back_to(*node(), n, page); }
  KResult<void> write_back_to(FileNodeOps& node, uint32_t n, PageCache& page);
  KResult<void> fill(uint32_t n, uint8_t* frame);
  // Free space is below what the dirty pages and one more need (plus a margin).
  bool space_low(FileNodeOps& node);
  // Writes the file's dirty pages and then `page` back at once.
  KResult<void> write_through(Map& map, uint32_t n, PageCache& page);
  void set_dirty(PageCache& page);
  void set_clean(PageCache& page);
  void free_page(const PageCache& page);
  // The page's frame becomes the cache's alone before it changes: a lent one is copied
  // (NoMemory when no frame is free).
  KResult<void> unlend(PageCache& page);
  // The same for a page a mapping gets, which is marked mapped (never lent again).
  KResult<void> hand_to_mapping(PageCache& page);
  KResult<void> sync_locked(Map& map);
  // Writes the dirty pages back, each run of consecutive pages (up to the read-ahead
  // maximum) in one write of the node; the pages stay (dirty while a mapping may write
  // them without a fault).
  KResult<void> write_back_runs(Map& map);
  FileNodeOps* node() const { return node_ ? node_->get() : nullptr; }

  lib::Option<lib::Arc<FileNodeOps>> node_;
  bool in_memory_;
  bool disk_;
  size_t capacity_;
  // Read-ahead state (under the page-cache lock): the page after the last window read, and
  // the window's size.
  uint32_t ra_next_ = 0;
  uint32_t ra_window_ = 0;
  // While kept (under the list's lock): the reference the list holds.
  lib::Option<lib::Arc<CachedFileShared>> pin_;
  std::atomic<size_t> handles_{0};
  // When the cache last went from clean to dirty (0: clean as far as known).
  std::atomic<uint64_t> dirty_since_{0};
  std::atomic<uint32_t> err_seq_{0};
  std::atomic<int32_t> err_code_{0};
  std::atomic<bool> err_seen_{true};
  // The node's inode number, known once a write-back of it failed (for the messages).
  std::atomic<uint64_t> ino_{0};
  // Kept alive by itself while dirty pages could not be written at the last release.
  lib::Weak<CachedFileShared> self_;
  ksync::Mutex<lib::Option<lib::Arc<CachedFileShared>>> keep_alive_{lib::None};
  friend class CachedFile;
  // Ranked: an address space's lock comes first (a fault takes this one inside it).
  ksync::Mutex<Map> page_cache_;
  // Under page_cache_'s lock: false only while no page is dirty. Set by every write and by
  // every call that hands a mapping a page (a mapping's first write marks it dirty there),
  // cleared by a pass that found or left every page clean; so the release of a file that
  // was only read walks none of its pages.
  bool may_be_dirty_ = false;
  ksync::RawMutex listeners_lock_;
  // Owned by the list: each element is a Box given up by add_evict_listener.
  lib::IntrusiveList<Listener> listeners_ KSPIN_GUARDED_BY(listeners_lock_);
  // Entries marked removed during a walk, still linked.
  size_t removed_listeners_ KSPIN_GUARDED_BY(listeners_lock_) = 0;
};

// What the node's user data keeps: the cache, weakly for ordinary files (it goes with its
// last handle, or when kept with the node), strongly for in-memory ones (it is their
// content).
struct FileUserData {
  lib::Weak<CachedFileShared> weak;
  lib::Option<lib::Arc<CachedFileShared>> strong;
  FileUserData() = default;
  FileUserData(lib::Weak<CachedFileShared> w, lib::Option<lib::Arc<CachedFileShared>> s)
      : weak(std::move(w)), strong(std::move(s)) {}
  FileUserData(FileUserData&&) = default;
  FileUserData& operator=(FileUserData&&) = default;
  // The node goes: a kept cache of it can never be found again.
  ~FileUserData();
};

namespace detail {
// The error of a copy that user memory stopped.
inline bool is_fault(const KError& e) { return e.code() == KError(KErrorKind::BadAddress).code(); }
template <class T>
inline constexpr bool is_plain_mut_bytes = std::is_same_v<std::remove_cv_t<T>, lib::Slice<uint8_t>>;
template <class T>
inline constexpr bool is_plain_bytes =
    std::is_same_v<std::remove_cv_t<T>, lib::Slice<const uint8_t>> ||
    std::is_same_v<std::remove_cv_t<T>, lib::Slice<uint8_t>>;
}  // namespace detail

// One handle of a node's page cache.
class CachedFile {
 public:
  // The node's cache, created on first use; `IsADirectory` for a directory.
  static KResult<CachedFile> get_or_create(const Location& location);
  // Before the node's contents change around the cache (a direct open): the pages of a
  // cache no handle uses are dropped.
  static void forget_unused(const Location& location);
  // A direct transfer of the node's bytes (see CachedFileShared::around_direct): nothing
  // when the node has no live cache.
  static KResult<void> around_direct(const Location& location, uint64_t offset, uint64_t len,
                                     CachedFileShared::DirectStep step);
  // The node's live cache of a disk file, if any (none is made).
  static lib::Option<lib::Arc<CachedFileShared>> live(const Location& location);

  CachedFile(const CachedFile& o);
  CachedFile(CachedFile&& o) noexcept;
  CachedFile& operator=(const CachedFile&) = delete;
  CachedFile& operator=(CachedFile&&) = delete;
  ~CachedFile();

  const Location& location() const { return inner_; }
  bool in_memory() const { return in_memory_; }
  CachedFileShared& shared() const { return *shared_; }
  const lib::Arc<CachedFileShared>& shared_arc() const { return shared_; }

  // Into a plain byte slice (copied) or any kio sink (one write of each page piece; a
  // sink over user memory that faults reports what it took before, see read_at above).
  template <class Sink>
  KResult<size_t> read_at(Sink& dst, uint64_t offset) {
    if constexpr (detail::is_plain_mut_bytes<Sink>) {
      size_t done = 0;
      auto put = [&](const uint8_t* p, size_t n) -> KResult<size_t> {
        copy_piece(dst.data() + done, p, n);
        done += n;
        return n;
      };
      return shared_->read_at(file(), offset, dst.size(), put);
    } else {
      auto put = [&](const uint8_t* p, size_t n) -> KResult<size_t> {
        const size_t before = dst.remaining_mut();
        auto r = dst.write_all(lib::Bytes(p, n));
        if (r.is_ok()) return n;
        if (!detail::is_fault(r.unwrap_err())) return lib::Err(r.unwrap_err());
        return before - dst.remaining_mut();
      };
      return shared_->read_at(file(), offset, dst.remaining_mut(), put);
    }
  }
  // Into a plain byte slice, every page read made present in the cache (a private
  // mapping's copy: see CachedFileShared::read_at).
  KResult<size_t> read_filling_holes(lib::MutBytes dst, uint64_t offset) {
    size_t done = 0;
    auto put = [&](const uint8_t* p, size_t n) -> KResult<size_t> {
      copy_piece(dst.data() + done, p, n);
      done += n;
      return n;
    };
    return shared_->read_at(file(), offset, dst.size(), put, true);
  }
  // From a plain byte slice (copied) or any kio source (one read into each page piece).
  // The caller holds the append lock (shared or exclusive).
  template <class Src>
  KResult<size_t> write_at_locked(Src& src, uint64_t offset) {
    if constexpr (detail::is_plain_bytes<Src>) {
      size_t done = 0;
      auto take = [&](uint8_t* p, size_t n) -> KResult<size_t> {
        copy_piece(p, src.data() + done, n);
        done += n;
        return n;
      };
      return shared_->write_at(file(), offset, src.size(), take);
    } else {
      auto take = [&](uint8_t* p, size_t n) -> KResult<size_t> {
        const size_t before = src.remaining();
        auto r = src.read_exact(lib::MutBytes(p, n));
        if (r.is_ok()) return n;
        if (!detail::is_fault(r.unwrap_err())) return lib::Err(r.unwrap_err());
        return before - src.remaining();
      };
      return shared_->write_at(file(), offset, src.remaining(), take);
    }
  }
  KResult<void> set_len(uint64_t len) { return shared_->set_len(file(), len); }
  KResult<size_t> lend_at(uint64_t offset, size_t len, FnRef<bool(const kio::LentRun&)> take) {
    return shared_->lend_at(file(), offset, len, take);
  }
  KResult<void> reserve(uint64_t offset, uint64_t len) { return shared_->reserve(offset, len); }
  // Writes back and syncs; a failure, or a write-back error recorded since this handle last
  // looked, is the result.
  KResult<void> sync(bool data_only);
  // A write-back error recorded since this handle last looked (reported once).
  KResult<void> take_error();
  // What this handle has seen of the cache's write-back errors, to be asked once the handle
  // is gone: the last handle's release writes the pages back (close reports its failure).
  struct ErrorWatch {
    lib::Arc<CachedFileShared> shared;
    uint32_t seen;
    KResult<void> check() { return shared->check_error(seen); }
  };
  ErrorWatch watch_errors() const { return ErrorWatch{shared_, err_seen_.load()}; }

  KResult<void> with_page(uint32_t n, FnRef<void(PageCache*)> f) {
    return shared_->with_page(n, f);
  }
  KResult<void> with_page_or_insert(uint32_t n, FnRef<void(PageCache&, lib::Option<uint32_t>)> f) {
    return shared_->with_page_or_insert(n, f);
  }
  size_t add_evict_listener(lib::Box<memspace::EvictListener> l) {
    return shared_->add_evict_listener(std::move(l));
  }
  void remove_evict_listener(size_t h) { shared_->remove_evict_listener(h); }

  // A handle for a file mapping; it counts as a handle of this cache until its last copy
  // goes.
  LIB_INFALLIBLE memspace::CachedFile mapping_handle() const;
  KResult<memspace::CachedFile> try_mapping_handle() const;
  // The data source of private file mappings, reading through this cache.
  LIB_INFALLIBLE lib::Arc<memspace::FileSource> file_source() const;
  KResult<lib::Arc<memspace::FileSource>> try_file_source() const;

 private:
  CachedFile(Location loc, lib::Arc<CachedFileShared> shared, bool in_memory);
  FileNodeOps& file() const { return *inner_.entry().as_file().unwrap()->ops; }

  Location inner_;
  lib::Arc<CachedFileShared> shared_;
  bool in_memory_;
  std::atomic<uint32_t> err_seen_{0};
};

}  // namespace kfs
