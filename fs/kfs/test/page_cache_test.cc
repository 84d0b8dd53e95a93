// The page cache over memfs files whose nodes count calls and can return short counts and
// errors. Frames come from the kernel heap of the address-space tests' host environment.
#include "kfs/page_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../../mm/memspace/test/host_env.h"
#include "../../fs-ng-vfs/test/fixture.h"
#include "kio/rw_buf.h"
#include "ksync/sys.h"

namespace vfs_test {
namespace {

using kfs::CachedFile;
using kfs::CachedFileShared;
using memspace::PageCache;
using memspace_test::usage;

size_t cache_frames() { return usage(kalloc::UsageKind::PageCache); }

class Listener final : public memspace::EvictListener {
 public:
  explicit Listener(std::function<bool(uint32_t, PageCache&)> f) : f_(std::move(f)) {}
  bool on_evict(uint32_t n, PageCache& p) override { return f_(n, p); }

 private:
  std::function<bool(uint32_t, PageCache&)> f_;
};
lib::Box<memspace::EvictListener> listener(std::function<bool(uint32_t, PageCache&)> f) {
  return lib::Box<memspace::EvictListener>(lib::Box<Listener>::make(std::move(f)));
}

// User memory as the page cache's callers see it: the buffer privately maps pages
// [first, first + pages) of a cached file, each missing until a copy faults it in. A fault
// under ksync::UserFaultsOff fails the copy (as the kernel's handler does); otherwise it reads
// the file's page through the cache, as a fault of a mapping does, which needs the cache's
// lock. Pages from `limit` on lie past the file's end: their faults always fail.
class MappedBuffer final : public kio::ReadBuf, public kio::WriteBuf {
 public:
  MappedBuffer(CachedFile& file, uint32_t first, size_t pages, size_t limit)
      : file_(file), first_(first), limit_(limit), mem_(pages * 4096), present_(pages) {}
  KResult<size_t> write(lib::Bytes b) override {
    const size_t n = std::min(b.size(), mem_.size() - pos_);
    TRY(fault_in(n));
    std::copy(b.data(), b.data() + n, mem_.data() + pos_);
    pos_ += n;
    return n;
  }
  KResult<size_t> read(lib::MutBytes b) override {
    const size_t n = std::min(b.size(), mem_.size() - pos_);
    TRY(fault_in(n));
    std::copy(mem_.data() + pos_, mem_.data() + pos_ + n, b.data());
    pos_ += n;
    return n;
  }
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining() const override { return mem_.size() - pos_; }
  size_t remaining_mut() const override { return mem_.size() - pos_; }
  std::string bytes(size_t off, size_t n) const {
    return std::string(reinterpret_cast<const char*>(mem_.data()) + off, n);
  }
  size_t faults = 0;
  size_t refused = 0;

 private:
  KResult<void> fault_in(size_t n) {
    for (size_t p = pos_ / 4096; n != 0 && p <= (pos_ + n - 1) / 4096; ++p) {
      if (present_[p]) continue;
      if (ksync::sys::user_faults_off()) {
        ++refused;
        return lib::Err(KErrorKind::BadAddress);
      }
      if (p >= limit_) return lib::Err(KErrorKind::BadAddress);
      auto copy = [&](PageCache& page, lib::Option<uint32_t>) {
        std::copy(page.addr.as_mut_ptr(), page.addr.as_mut_ptr() + 4096, mem_.data() + p * 4096);
      };
      TRY(file_.with_page_or_insert(first_ + uint32_t(p), copy));
      present_[p] = true;
      ++faults;
    }
    return lib::Ok();
  }
  CachedFile& file_;
  uint32_t first_;
  size_t limit_;
  size_t pos_ = 0;
  std::vector<uint8_t> mem_;
  std::vector<bool> present_;
};

class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memspace_test::ensure_heap();
    frames_ = cache_frames();
  }
  void TearDown() override { EXPECT_EQ(cache_frames(), frames_); }

  Location file(Tree& t, const char* name, size_t size, uint8_t fill = 'a') {
    Location l = t.touch(t.root, name);
    std::vector<uint8_t> data(size, fill);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(fill + i % 7);
    (void)node(l).write_at(lib::Bytes(data.data(), data.size()), 0).unwrap();
    node(l).writes = 0;
    return l;
  }
  static MemFile& node(const Location& l) { return *l.entry().downcast<MemFile>().unwrap(); }
  static std::string read(CachedFile& f, uint64_t off, size_t n) {
    std::string s(n, '\0');
    lib::MutBytes b(reinterpret_cast<uint8_t*>(s.data()), n);
    size_t got = f.read_at(b, off).unwrap();
    s.resize(got);
    return s;
  }
  static size_t write(CachedFile& f, uint64_t off, const std::string& s) {
    lib::Bytes b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return f.write_at_locked(b, off).unwrap();
  }
  static std::string content(const Location& l) {
    auto c = node(l).content();
    return std::string(reinterpret_cast<const char*>(c.data()), c.size());
  }

  size_t frames_ = 0;
};

TEST_F(PageCacheTest, OpensShareOneCacheUntilTheLastCloses) {
  Tree t;
  Location l = file(t, "f", 100);
  CachedFileShared* first;
  {
    auto a = CachedFile::get_or_create(l).unwrap();
    auto b = CachedFile::get_or_create(l).unwrap();
    first = &a.shared();
    EXPECT_EQ(&b.shared(), first);
    write(a, 0, "XY");
    EXPECT_EQ(read(b, 0, 3), "XYc");
    EXPECT_EQ(content(l).substr(0, 2), "ab");  // not written back yet
    EXPECT_EQ(a.shared().handles(), 2u);
  }
  // The last close wrote it back and the cache went.
  EXPECT_EQ(content(l).substr(0, 3), "XYc");
  EXPECT_EQ(node(l).syncs, 1u);
  auto c = CachedFile::get_or_create(l).unwrap();
  auto d = CachedFile::get_or_create(l).unwrap();
  EXPECT_EQ(&c.shared(), &d.shared());
  EXPECT_EQ(c.shared().cached_pages(), 0u);
  EXPECT_EQ(l.user_data()->size(), 1u);
}

TEST_F(PageCacheTest, ReadsLoadOnlyThePagesTheyNeed) {
  Tree t;
  Location l = file(t, "f", 5000);
  auto f = CachedFile::get_or_create(l).unwrap();
  EXPECT_EQ(read(f, 4000, 100).size(), 100u);
  EXPECT_TRUE(f.shared().is_cached(0));
  EXPECT_TRUE(f.shared().is_cached(1));
  EXPECT_EQ(read(f, 5000, 10).size(), 0u);
  EXPECT_EQ(read(f, 9000, 10).size(), 0u);
  EXPECT_EQ(f.shared().cached_pages(), 2u);
  EXPECT_EQ(read(f, 4990, 100).size(), 10u);
}

TEST_F(PageCacheTest, TheSixtyFifthPageEvictsTheLeastRecentlyUsed) {
  Tree t;
  Location l = file(t, "f", 65 * 4096 - 100);
  std::vector<uint32_t> told;
  auto f = CachedFile::get_or_create(l).unwrap();
  f.add_evict_listener(listener([&](uint32_t n, PageCache&) {
    told.push_back(n);
    return true;
  }));
  write(f, 0, "DIRTY");
  for (uint32_t n = 1; n < 64; ++n) read(f, uint64_t(n) * 4096, 1);
  EXPECT_EQ(f.shared().cached_pages(), 64u);
  size_t frames = cache_frames();
  uint64_t writes = node(l).writes;
  read(f, 64 * 4096, 1);
  EXPECT_EQ(told, std::vector<uint32_t>{0});
  EXPECT_FALSE(f.shared().is_cached(0));
  EXPECT_EQ(node(l).writes, writes + 1);
  EXPECT_EQ(content(l).substr(0, 5), "DIRTY");
  EXPECT_EQ(cache_frames(), frames);  // one in, one out

  // A dirty last page is written back only below the end.
  write(f, 64 * 4096 + 10, "Z");
  for (uint32_t n = 1; n < 64; ++n) read(f, uint64_t(n) * 4096, 1);
  read(f, 0, 1);  // evicts page 64
  EXPECT_EQ(node(l).content().size(), 65u * 4096 - 100);
}

// Thousands of children mapping one program register a listener each: once they are gone
// the list's room goes too, and the listeners that remain are still asked.
TEST_F(PageCacheTest, ListenerRoomGoesWithTheListeners) {
  Tree t;
  Location l = file(t, "f", 65 * 4096);
  auto f = CachedFile::get_or_create(l).unwrap();
  constexpr size_t N = 1000;
  std::vector<size_t> asked(N), handles;
  for (size_t i = 0; i < N; ++i)
    handles.push_back(f.add_evict_listener(listener([&asked, i](uint32_t, PageCache&) {
      ++asked[i];
      return true;
    })));
  EXPECT_GE(f.shared().listener_room(), N);
  // Removed in order of registration (children reaped as they were forked), all but 3.
  for (size_t i = 0; i + 3 < N; ++i) f.remove_evict_listener(handles[i]);
  EXPECT_EQ(f.shared().listener_count(), 3u);
  EXPECT_LE(f.shared().listener_room(), 64u);
  for (uint32_t n = 0; n < 65; ++n) read(f, uint64_t(n) * 4096, 1);  // the 65th evicts one
  for (size_t i = 0; i < N; ++i) EXPECT_EQ(asked[i], i + 3 < N ? 0u : 1u) << i;
  // Listeners added again take room again, and go without a trace.
  for (size_t i = 0; i < 100; ++i)
    handles.push_back(f.add_evict_listener(listener([](uint32_t, PageCache&) { return true; })));
  for (size_t i = N - 3; i < handles.size(); ++i) f.remove_evict_listener(handles[i]);
  EXPECT_EQ(f.shared().listener_count(), 0u);
  EXPECT_LE(f.shared().listener_room(), 64u);
}

TEST_F(PageCacheTest, WritesPastTheEndAndTruncation) {
  Tree t;
  Location l = t.touch(t.root, "f");
  auto f = CachedFile::get_or_create(l).unwrap();
  EXPECT_EQ(write(f, 10000, "0123456789"), 10u);
  EXPECT_EQ(l.len().unwrap(), 10010u);
  std::string all = read(f, 0, 20000);
  EXPECT_EQ(all.size(), 10010u);
  EXPECT_EQ(all.substr(0, 10000), std::string(10000, '\0'));
  EXPECT_EQ(all.substr(10000), "0123456789");

  // Truncate then write further on: the gap reads as zeros, cached or not.
  for (bool cached : {true, false}) {
    Location g = file(t, cached ? "c" : "u", 8000, 'x');
    auto h = CachedFile::get_or_create(g).unwrap();
    if (cached) read(h, 0, 8000);
    h.set_len(5000).unwrap();
    write(h, 7000, "!");
    std::string s = read(h, 0, 8000);
    ASSERT_EQ(s.size(), 7001u);
    EXPECT_EQ(s.substr(5000, 2000), std::string(2000, '\0')) << cached;
    h.sync(false).unwrap();
    EXPECT_EQ(content(g).substr(5000, 2000), std::string(2000, '\0')) << cached;
  }

  // Growing with set_len zeroes the cached tail of the old last page.
  Location k = file(t, "k", 3000, 'q');
  auto kf = CachedFile::get_or_create(k).unwrap();
  read(kf, 0, 10);
  kf.set_len(1000).unwrap();
  kf.set_len(4000).unwrap();
  EXPECT_EQ(read(kf, 1000, 3000), std::string(3000, '\0'));
}

// Reads and writes whose buffer maps the same file: the copies fault under the cache's lock
// with faults off, and go on with the lock dropped (a fault that took the lock again would
// stop the test); a buffer reaching past the end of the file ends the call short, or in
// BadAddress when nothing moved. For a disk file and an in-memory one.
TEST_F(PageCacheTest, BuffersMappingTheSameFileFaultWithTheLockDropped) {
  Filesystem fs = MemFs::make(true, "tmpfs");
  auto mp = Mountpoint::new_root(fs);
  Location root = Mountpoint::root_location(mp);
  for (bool in_memory : {false, true}) {
    Tree t;
    Location l =
        in_memory ? root.create("m", NodeType::RegularFile, {}).unwrap() : file(t, "f", 8 * 4096);
    auto f = CachedFile::get_or_create(l).unwrap();
    if (in_memory) {
      std::string data(8 * 4096, '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 7);
      write(f, 0, data);
    }
    const std::string before = read(f, 0, 8 * 4096);
    {
      // read/pread into pages 0..3 of the file from pages 4..7 (odd offsets: pieces
      // straddle pages).
      MappedBuffer buf(f, 0, 4, 4);
      EXPECT_EQ(f.read_at(buf, 4 * 4096).unwrap(), 4u * 4096) << in_memory;
      EXPECT_EQ(buf.bytes(0, 4 * 4096), before.substr(4 * 4096)) << in_memory;
      EXPECT_EQ(buf.faults, 4u);
      EXPECT_EQ(buf.refused, 4u);
      EXPECT_EQ(read(f, 0, 8 * 4096), before);  // a private mapping: the file stays
    }
    {
      // write/pwrite from pages 0..3 onto pages 4..7, at an odd offset.
      MappedBuffer buf(f, 0, 4, 4);
      EXPECT_EQ(f.write_at_locked(buf, 4 * 4096 + 100).unwrap(), 4u * 4096) << in_memory;
      EXPECT_EQ(read(f, 4 * 4096 + 100, 4 * 4096), before.substr(0, 4 * 4096)) << in_memory;
    }
    f.set_len(8 * 4096).unwrap();
    write(f, 0, before);
    {
      // Pages 6.. of the buffer lie past the end: the read stops at the first of them.
      MappedBuffer buf(f, 4, 8, 2);
      EXPECT_EQ(f.read_at(buf, 0).unwrap(), 2u * 4096) << in_memory;
      MappedBuffer src(f, 4, 8, 2);
      EXPECT_EQ(f.write_at_locked(src, 0).unwrap(), 2u * 4096) << in_memory;
      EXPECT_EQ(read(f, 0, 2 * 4096), before.substr(4 * 4096, 2 * 4096)) << in_memory;
      EXPECT_EQ(l.len().unwrap(), 8u * 4096);
      // Nothing at all: BadAddress, and a write past the end leaves the length.
      MappedBuffer none(f, 4, 2, 0);
      EXPECT_TRUE(f.read_at(none, 0).is_err());
      MappedBuffer none2(f, 4, 2, 0);
      EXPECT_TRUE(f.write_at_locked(none2, 8 * 4096).is_err());
      EXPECT_EQ(l.len().unwrap(), 8u * 4096);
    }
  }
  (void)root.unmount_all();
}

TEST_F(PageCacheTest, ShrinkingDropsWholePagesPastTheEnd) {
  Tree t;
  Location l = file(t, "f", 3 * 4096);
  std::vector<uint32_t> told;
  auto f = CachedFile::get_or_create(l).unwrap();
  f.add_evict_listener(listener([&](uint32_t n, PageCache&) {
    told.push_back(n);
    return true;
  }));
  write(f, 2 * 4096, "dirty");
  read(f, 0, 3 * 4096);
  uint64_t writes = node(l).writes;
  f.set_len(5000).unwrap();
  EXPECT_EQ(told, std::vector<uint32_t>{2});
  EXPECT_EQ(node(l).writes, writes);  // nothing written back
  EXPECT_TRUE(f.shared().is_cached(1));
  EXPECT_FALSE(f.shared().is_cached(2));
}

TEST_F(PageCacheTest, InMemoryFilesLiveOnlyInTheCache) {
  Filesystem fs = MemFs::make(true, "tmpfs");
  auto mp = Mountpoint::new_root(fs);
  Location root = Mountpoint::root_location(mp);
  Location l = root.create("f", NodeType::RegularFile, {}).unwrap();
  {
    auto f = CachedFile::get_or_create(l).unwrap();
    EXPECT_TRUE(f.in_memory());
    write(f, 5000, "hello");
    EXPECT_EQ(read(f, 0, 10), std::string(10, '\0'));
    f.sync(false).unwrap();
    // The hole before the write reads as zeros and takes no page.
    EXPECT_EQ(f.shared().cached_pages(), 1u);
    EXPECT_EQ(CachedFileShared::memory_pages(), 1u);
  }
  // The node keeps its cache, and with it the content.
  auto f = CachedFile::get_or_create(l).unwrap();
  EXPECT_EQ(read(f, 5000, 5), "hello");
  std::vector<uint32_t> told;
  size_t h = f.add_evict_listener(listener([&](uint32_t n, PageCache&) {
    told.push_back(n);
    return true;
  }));
  f.set_len(10).unwrap();
  EXPECT_EQ(told, std::vector<uint32_t>{1});
  f.remove_evict_listener(h);
  EXPECT_EQ(node(l).reads, 0u);
  EXPECT_EQ(node(l).writes, 0u);
  EXPECT_EQ(node(l).syncs, 0u);
  // The strong entry and the cache go with the node's user data.
  l.user_data()->remove<kfs::FileUserData>();
  (void)root.unmount_all();
}

TEST_F(PageCacheTest, ReservedPagesOfAnInMemoryFileAreChargedAndCutWithIt) {
  Filesystem fs = MemFs::make(true, "tmpfs");
  auto mp = Mountpoint::new_root(fs);
  Location root = Mountpoint::root_location(mp);
  Location l = root.create("f", NodeType::RegularFile, {}).unwrap();
  {
    auto f = CachedFile::get_or_create(l).unwrap();
    write(f, 0, "hello");
    // Pages 0 to 3 (the first was there), past the end too: charged at once.
    f.reserve(100, 4 * 4096 - 200).unwrap();
    EXPECT_EQ(f.shared().cached_pages(), 4u);
    EXPECT_EQ(CachedFileShared::memory_pages(), 4u);
    EXPECT_EQ(read(f, 0, 5), "hello");
    // More than the budget holds: StorageFull, and no page taken; what it holds, taken.
    CachedFileShared::set_memory_page_limit(6);
    EXPECT_EQ(err_of(f.reserve(3 * 4096, 4 * 4096)), KErrorKind::StorageFull);
    EXPECT_EQ(f.shared().cached_pages(), 4u);
    f.reserve(3 * 4096, 3 * 4096).unwrap();
    EXPECT_EQ(f.shared().cached_pages(), 6u);
    CachedFileShared::set_memory_page_limit(0);
    // A cut within the last page takes the pages past the end as well.
    f.set_len(3).unwrap();
    EXPECT_EQ(f.shared().cached_pages(), 1u);
  }
  l.user_data()->remove<kfs::FileUserData>();
  (void)root.unmount_all();
}

TEST_F(PageCacheTest, RefusedPagesKeepTheirFrames) {
  Tree t;
  Location l = file(t, "f", 70 * 4096);
  bool keep_zero = true;
  std::vector<uint8_t*> seen;
  auto f = CachedFile::get_or_create(l).unwrap();
  f.add_evict_listener(listener([&](uint32_t n, PageCache& p) {
    if (n == 0) seen.push_back(p.addr.as_mut_ptr());
    return !(keep_zero && n == 0);
  }));
  for (uint32_t n = 0; n < 64; ++n) read(f, uint64_t(n) * 4096, 1);
  // Page 0 is the oldest but refused: page 1 goes instead, and page 0's bytes stay good.
  std::string first = read(f, 0, 4);
  for (uint32_t n = 1; n < 64; ++n) read(f, uint64_t(n) * 4096, 1);  // page 0 oldest again
  read(f, 64 * 4096, 1);
  EXPECT_TRUE(f.shared().is_cached(0));
  EXPECT_FALSE(f.shared().is_cached(1));
  EXPECT_EQ(read(f, 0, 4), first);

  // When every page refuses, the cache grows instead of freeing one.
  f.add_evict_listener(listener([](uint32_t, PageCache&) { return false; }));
  size_t before = f.shared().cached_pages();
  read(f, 65 * 4096, 1);
  EXPECT_EQ(f.shared().cached_pages(), before + 1);
  keep_zero = false;
}

TEST_F(PageCacheTest, RefusalsAtTruncationAndSync) {
  Tree t;
  Location l = file(t, "f", 3 * 4096, 'o');
  bool refuse = true;
  auto f = CachedFile::get_or_create(l).unwrap();
  size_t h = f.add_evict_listener(listener([&](uint32_t, PageCache&) { return !refuse; }));
  read(f, 0, 3 * 4096);
  write(f, 0, "new");
  f.sync(false).unwrap();
  // Written back, but kept and still dirty: a mapping may write again without a fault.
  EXPECT_EQ(content(l).substr(0, 3), "new");
  bool dirty = false;
  auto probe = [&](PageCache* p) { dirty = p && p->dirty; };
  f.with_page(0, probe).unwrap();
  EXPECT_TRUE(dirty);
  // A page kept past a shrink is zeroed: growing again never shows the old bytes.
  f.set_len(4096).unwrap();
  EXPECT_TRUE(f.shared().is_cached(2));
  f.set_len(3 * 4096).unwrap();
  EXPECT_EQ(read(f, 2 * 4096, 4096), std::string(4096, '\0'));
  refuse = false;
  f.remove_evict_listener(h);
}

TEST_F(PageCacheTest, ListenerRemovesItselfDuringItsCall) {
  Tree t;
  Location l = file(t, "f", 66 * 4096);
  auto f = CachedFile::get_or_create(l).unwrap();
  size_t calls = 0;
  size_t h = 0;
  h = f.add_evict_listener(listener([&](uint32_t, PageCache&) {
    ++calls;
    f.remove_evict_listener(h);
    return true;
  }));
  for (uint32_t n = 0; n < 66; ++n) read(f, uint64_t(n) * 4096, 1);
  EXPECT_EQ(calls, 1u);
}

TEST_F(PageCacheTest, OneSyncForTheLastHandleOfEitherKind) {
  Tree t;
  Location l = file(t, "f", 100);
  lib::Option<memspace::CachedFile> mapping;
  {
    auto f = CachedFile::get_or_create(l).unwrap();
    write(f, 0, "m");
    mapping.emplace(f.mapping_handle());
    memspace::CachedFile copy = *mapping;  // a forked mapping
    (void)copy;
  }
  EXPECT_EQ(node(l).syncs, 0u);  // the mapping still holds the cache
  uint32_t seen = 99;
  mapping
      ->with_page_or_insert(
          0, [&](PageCache& p, lib::Option<uint32_t>) { seen = p.addr.as_mut_ptr()[0]; })
      .unwrap();
  EXPECT_EQ(seen, uint32_t('m'));
  mapping.reset();
  EXPECT_EQ(node(l).syncs, 1u);
  EXPECT_EQ(content(l)[0], 'm');
}

TEST_F(PageCacheTest, FailedWriteBackKeepsThePageDirty) {
  Tree t;
  Location l = file(t, "f", 65 * 4096);
  auto f = CachedFile::get_or_create(l).unwrap();
  write(f, 0, "keep");
  for (uint32_t n = 1; n < 64; ++n) read(f, uint64_t(n) * 4096, 1);
  node(l).write_error = KError(KErrorKind::Io);
  lib::Bytes none;
  std::string buf(1, '\0');
  lib::MutBytes b(reinterpret_cast<uint8_t*>(buf.data()), 1);
  EXPECT_EQ(err_of(f.read_at(b, 64 * 4096)), KErrorKind::Io);
  EXPECT_TRUE(f.shared().is_cached(0));
  EXPECT_EQ(err_of(f.sync(false)), KErrorKind::Io);
  node(l).write_error = lib::None;
  // Short writes are continued; a node that takes nothing is WriteZero, page kept.
  node(l).max_io = 3;
  f.sync(false).unwrap();
  EXPECT_EQ(content(l).substr(0, 4), "keep");
  write(f, 0, "more");
  node(l).zero_writes = true;
  EXPECT_EQ(err_of(f.sync(false)), KErrorKind::WriteZero);
  EXPECT_TRUE(f.shared().is_cached(0));
  node(l).zero_writes = false;
  f.sync(false).unwrap();
  EXPECT_EQ(content(l).substr(0, 4), "more");
  (void)none;
}

TEST_F(PageCacheTest, ShortReadsFillWholePages) {
  Tree t;
  Location l = file(t, "f", 5000, 'a');
  node(l).max_io = 100;
  auto f = CachedFile::get_or_create(l).unwrap();
  std::string expect = content(l);
  EXPECT_EQ(read(f, 0, 5000), expect);
}

TEST_F(PageCacheTest, EmptyWritesAndTheOffsetLimit) {
  Tree t;
  Location l = file(t, "f", 10);
  auto f = CachedFile::get_or_create(l).unwrap();
  EXPECT_EQ(write(f, 1000, ""), 0u);
  EXPECT_EQ(l.len().unwrap(), 10u);
  const uint64_t limit = uint64_t(1) << 44;
  std::string one = "x";
  lib::Bytes b(reinterpret_cast<const uint8_t*>(one.data()), 1);
  EXPECT_EQ(err_of(f.write_at_locked(b, limit)), KError(linux_sysno::Errno(27)));
  EXPECT_EQ(err_of(f.set_len(limit + 1)), KError(linux_sysno::Errno(27)));
  // Up to the limit the cache lets the node decide (memfs refuses that much).
  EXPECT_EQ(err_of(f.write_at_locked(b, limit - 1)), KErrorKind::StorageFull);
  // Reads stop at the limit (a node claiming to be longer).
  node(l).fake_len = limit + 100;
  EXPECT_EQ(read(f, limit, 10).size(), 0u);
  EXPECT_EQ(read(f, limit - 4, 10), std::string(4, '\0'));
  EXPECT_FALSE(f.shared().is_cached(0));
  node(l).fake_len = lib::None;
}

// Disk files (a memfs named "ext4" stands in): one budget, kept pages, read-ahead and
// write-back in runs.
struct DiskTree : Tree {
  DiskTree() {
    fs = MemFs::make(true, "ext4");
    mp = Mountpoint::new_root(fs);
    root = Mountpoint::root_location(mp);
  }
};

TEST_F(PageCacheTest, DiskFilesKeepCleanPagesUntilTheirNodeGoes) {
  const size_t before = CachedFileShared::disk_pages();
  {
    DiskTree t;
    Location l = file(t, "f", 40 * 4096);
    std::string expect = content(l);
    {
      auto f = CachedFile::get_or_create(l).unwrap();
      EXPECT_EQ(read(f, 0, 40 * 4096), expect);
      write(f, 4096, "NEW");
    }
    // Written back at the last close, and kept; a close flushes no volume (no node sync).
    EXPECT_EQ(content(l).substr(4096, 3), "NEW");
    EXPECT_EQ(node(l).syncs, 0u);
    EXPECT_EQ(CachedFileShared::disk_pages(), before + 40);
    const uint64_t reads = node(l).reads;
    {
      auto f = CachedFile::get_or_create(l).unwrap();
      EXPECT_FALSE(f.shared().kept());
      EXPECT_EQ(read(f, 4096, 4), "NEWe");
      EXPECT_EQ(read(f, 39 * 4096, 4096), expect.substr(39 * 4096));
    }
    EXPECT_EQ(node(l).reads, reads);  // no read reached the node
    // A direct open drops the kept pages.
    CachedFile::forget_unused(l);
    EXPECT_EQ(CachedFileShared::disk_pages(), before);
    {
      auto f = CachedFile::get_or_create(l).unwrap();
      EXPECT_EQ(read(f, 0, 3), expect.substr(0, 3));
    }
    EXPECT_EQ(node(l).reads, reads + 1);
    // Memory wanted elsewhere: kept caches give their pages back.
    EXPECT_GT(CachedFileShared::shrink_kept(SIZE_MAX), 0u);
    EXPECT_EQ(CachedFileShared::disk_pages(), before);
    {
      auto f = CachedFile::get_or_create(l).unwrap();
      EXPECT_EQ(read(f, 0, 3), expect.substr(0, 3));
    }
  }
  // The node went with the tree: so did its kept pages (the fixture counts the frames).
  EXPECT_EQ(CachedFileShared::disk_pages(), before);
}

// A disk file's cache outlives its last handle even without pages, so opening a file
// again makes no new cache; a release of a cache that was only read skips its pages, yet a
// page a mapping dirtied after that is still written back at the last release.
TEST_F(PageCacheTest, DiskCachesStayAcrossOpensAndReleasesFindMappedWrites) {
  DiskTree t;
  Location l = file(t, "f", 3 * 4096);
  std::string expect = content(l);
  CachedFileShared* first;
  lib::Weak<CachedFileShared> weak;
  {
    auto f = CachedFile::get_or_create(l).unwrap();
    first = &f.shared();
    weak = f.shared_arc().downgrade();
  }
  {
    auto kept = weak.upgrade();
    ASSERT_TRUE(kept.is_some());
    EXPECT_TRUE((*kept)->kept());
  }
  const size_t listed = CachedFileShared::listed_caches();
  {
    auto f = CachedFile::get_or_create(l).unwrap();
    EXPECT_EQ(&f.shared(), first);
    EXPECT_EQ(read(f, 0, 3 * 4096), expect);
  }
  EXPECT_EQ(CachedFileShared::listed_caches(), listed);
  EXPECT_EQ(node(l).writes, 0u);
  lib::Option<memspace::CachedFile> mapping;
  {
    auto f = CachedFile::get_or_create(l).unwrap();
    EXPECT_EQ(&f.shared(), first);
    mapping.emplace(f.mapping_handle());
  }
  // A shared mapping's first write to a page, as its fault marks it.
  mapping
      ->with_page(1,
                  [](lib::Option<PageCache&> p) {
                    p->addr.as_mut_ptr()[0] = 'M';
                    p->dirty = true;
                  })
      .unwrap();
  mapping.reset();
  EXPECT_EQ(content(l)[4096], 'M');
  EXPECT_EQ(node(l).writes, 1u);
}

// Caches that go (files opened once and dropped) leave the write-back task's list without
// waiting for its pass: the list, and the memory its entries hold, stay bounded.
TEST_F(PageCacheTest, CachesThatGoLeaveTheWriteBackList) {
  Tree t;
  for (int i = 0; i < 1000; ++i) {
    std::string name = "f" + std::to_string(i);
    Location l = t.touch(t.root, name.c_str());
    (void)CachedFile::get_or_create(l).unwrap();
  }
  EXPECT_LE(CachedFileShared::listed_caches(), 128u);
}

TEST_F(PageCacheTest, SequentialMissesReadGrowingWindowsInOneCall) {
  DiskTree t;
  Location l = file(t, "f", 300 * 4096 + 5);
  std::string expect = content(l);
  auto f = CachedFile::get_or_create(l).unwrap();
  EXPECT_EQ(read(f, 0, 10), expect.substr(0, 10));
  EXPECT_EQ(node(l).reads, 1u);
  EXPECT_TRUE(f.shared().is_cached(31));
  EXPECT_FALSE(f.shared().is_cached(32));
  // 64 pages, then 128, then the rest (77 pages to the end).
  std::string all = read(f, 0, 301 * 4096);
  EXPECT_EQ(all, expect);
  EXPECT_EQ(node(l).reads, 4u);
  EXPECT_TRUE(f.shared().is_cached(300));
  // A miss elsewhere starts again at the first window, and stops before a cached page.
  f.set_len(0).unwrap();
  f.set_len(300 * 4096).unwrap();
  (void)node(l).write_at(lib::Bytes(reinterpret_cast<const uint8_t*>(expect.data()), 300 * 4096),
                         0);
  EXPECT_EQ(read(f, 100 * 4096, 1), expect.substr(100 * 4096, 1));
  EXPECT_TRUE(f.shared().is_cached(131));
  EXPECT_FALSE(f.shared().is_cached(132));
  EXPECT_EQ(read(f, 90 * 4096, 1), expect.substr(90 * 4096, 1));
  EXPECT_TRUE(f.shared().is_cached(99));
  EXPECT_EQ(node(l).reads, 6u);
}

// A disk file with a bad sector in page 20: a miss before it whose read-ahead window
// covers it still reads its own page (as Linux, where a failed read-ahead fails only the
// pages it was to bring); the bad page itself is Io, and the pages past it read again.
TEST_F(PageCacheTest, ReadAheadOverABadSectorStillReadsTheAskedPage) {
  DiskTree t;
  Location l = file(t, "f", 40 * 4096);
  std::string expect = content(l);
  node(l).bad_byte = 20 * 4096 + 100;
  auto f = CachedFile::get_or_create(l).unwrap();
  EXPECT_EQ(read(f, 0, 4096), expect.substr(0, 4096));
  EXPECT_EQ(read(f, 19 * 4096, 4096), expect.substr(19 * 4096, 4096));
  std::string buf(10, '\0');
  lib::MutBytes b(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  EXPECT_EQ(err_of(f.read_at(b, 20 * 4096 + 90)), KErrorKind::Io);
  EXPECT_EQ(read(f, 21 * 4096, 4096), expect.substr(21 * 4096, 4096));
}

TEST_F(PageCacheTest, WriteBackSendsRunsOfDirtyPagesInOneWrite) {
  DiskTree t;
  Location l = t.touch(t.root, "f");
  node(l).writes = 0;
  {
    auto f = CachedFile::get_or_create(l).unwrap();
    std::string page(4096, 'p');
    for (int i = 0; i < 10; ++i) write(f, uint64_t(i) * 4096, page);
    write(f, 20 * 4096, "tail");
    EXPECT_EQ(node(l).reads, 0u);  // whole pages and pages past the end are not read
  }
  // Pages 0-9 in one write, page 20 in another.
  EXPECT_EQ(node(l).writes, 2u);
  std::string c = content(l);
  EXPECT_EQ(c.size(), 20u * 4096 + 4);
  EXPECT_EQ(c.substr(0, 10 * 4096), std::string(10 * 4096, 'p'));
  EXPECT_EQ(c.substr(10 * 4096, 10 * 4096), std::string(10 * 4096, '\0'));
  EXPECT_EQ(c.substr(20 * 4096), "tail");
}

// The write-back rules hold for both kinds of cache: the ordinary one and a disk file's
// (kept pages, read-ahead, write-back in runs).
template <class F>
void on_both(F f) {
  {
    SCOPED_TRACE("memfs");
    Tree t;
    f(t);
  }
  {
    SCOPED_TRACE("ext4");
    DiskTree t;
    f(t);
  }
}

// The write-back task's pass: a file's dirty pages go once the cache has held one for the
// age; they stay cached, clean.
TEST_F(PageCacheTest, DirtyPagesGoBackOnceOldEnough) {
  on_both([&](Tree& t) {
    Location l = file(t, "f", 100);
    auto f = CachedFile::get_or_create(l).unwrap();
    const uint64_t t0 = kplat::timer::now_ns();
    write(f, 0, "XY");
    const uint64_t age = kfs::kDirtyExpireNs;
    CachedFileShared::write_back_expired(t0 + age - 1'000'000'000, age);
    EXPECT_EQ(content(l).substr(0, 2), "ab");
    CachedFileShared::write_back_expired(t0 + age + 1'000, age);
    EXPECT_EQ(content(l).substr(0, 3), "XYc");
    EXPECT_TRUE(f.shared().is_cached(0));
    const uint64_t writes = node(l).writes;
    CachedFileShared::write_back_expired(t0 + 2 * age, 0);  // clean now: nothing to write
    EXPECT_EQ(node(l).writes, writes);
  });
}

// A failed write-back keeps the page dirty and is reported once to every open description
// (the one whose sync failed directly, the others at their next sync); one opened later
// sees nothing, unless nobody had seen the error yet.
TEST_F(PageCacheTest, WriteBackErrorsAreReportedOncePerDescription) {
  on_both([&](Tree& t) {
    Location l = file(t, "f", 100);
    const KError eio = KErrorKind::Io;
    {
      auto a = CachedFile::get_or_create(l).unwrap();
      auto b = CachedFile::get_or_create(l).unwrap();
      write(a, 0, "XY");
      node(l).write_error = eio;
      EXPECT_EQ(err_of(a.sync(false)), eio);
      node(l).write_error = lib::None;
      EXPECT_TRUE(a.sync(false).is_ok());
      EXPECT_EQ(content(l).substr(0, 2), "XY");
      EXPECT_EQ(err_of(b.sync(false)), eio);
      EXPECT_TRUE(b.sync(false).is_ok());
      auto c = CachedFile::get_or_create(l).unwrap();
      EXPECT_TRUE(c.sync(false).is_ok());
      // Failed in the background, seen by nobody: a description opened after still gets it.
      write(a, 0, "ZZ");
      node(l).write_error = eio;
      CachedFileShared::write_back_expired(kplat::timer::now_ns(), 0);
      node(l).write_error = lib::None;
      auto d = CachedFile::get_or_create(l).unwrap();
      EXPECT_EQ(err_of(d.take_error()), eio);
      EXPECT_TRUE(d.take_error().is_ok());
      EXPECT_EQ(err_of(a.sync(false)), eio);
    }
    EXPECT_EQ(content(l).substr(0, 2), "ZZ");
    // A last close whose write-back fails keeps the cache with its node and dirty pages
    // until the write-back task writes them.
    {
      auto e = CachedFile::get_or_create(l).unwrap();
      write(e, 1, "Q");
      node(l).write_error = eio;
    }
    node(l).write_error = lib::None;
    EXPECT_EQ(content(l).substr(0, 2), "ZZ");
    CachedFileShared::write_back_expired(kplat::timer::now_ns(), 0);
    EXPECT_EQ(content(l).substr(0, 2), "ZQ");
  });
}

// Free space below what the dirty pages need: a page that becomes dirty is written through,
// so a full disk fails the write itself (a short count when some bytes went), the size
// covers only what was written and the cache holds none of the refused bytes.
TEST_F(PageCacheTest, LowSpaceWritesThroughAndAFullDiskFailsTheWrite) {
  on_both([&](Tree& t) {
    Location l = file(t, "f", 0);
    auto f = CachedFile::get_or_create(l).unwrap();
    write(f, 0, "abc");  // no space accounting yet: dirty, delayed
    fs_ng_vfs::StatFs low;
    low.block_size = 4096;
    low.blocks = 1000;
    low.blocks_free = 10;
    t.mem().fake_stat = low;
    const uint64_t writes = node(l).writes;
    EXPECT_EQ(write(f, 3, "def"), 3u);  // the page was dirty already: counted, delayed
    EXPECT_EQ(node(l).writes, writes);
    write(f, 4096, "g");  // a new dirty page: the file's dirty pages and it go at once
    EXPECT_EQ(content(l), std::string("abcdef") + std::string(4090, '\0') + "g");
    // The disk is full: the part in the dirty page 1 goes in, page 2 is refused.
    t.mem().fake_stat = lib::None;
    write(f, 4097, "h");  // page 1 dirty again while space allowed
    t.mem().fake_stat = low;
    node(l).write_error = KError(linux_sysno::Errno(28));
    std::string big(5000, 'x');
    lib::Bytes b(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    EXPECT_EQ(f.write_at_locked(b, 4098).unwrap(), 4096u - 2);
    EXPECT_EQ(l.len().unwrap(), 8192u);
    EXPECT_EQ(err_of(f.write_at_locked(b, 8192)).canonicalize(), KErrorKind::StorageFull);
    EXPECT_EQ(l.len().unwrap(), 8192u);
    EXPECT_EQ(read(f, 8190, 10), "xx");
    EXPECT_EQ(err_of(f.sync(false)).canonicalize(), KErrorKind::StorageFull);
    node(l).write_error = lib::None;
    t.mem().fake_stat = lib::None;
    EXPECT_TRUE(f.sync(false).is_ok());
    EXPECT_EQ(content(l).substr(4096), "gh" + std::string(4094, 'x'));
    // A whole page not cached yet is not read before it is overwritten: refused, it must
    // not stay, and the file's own bytes read back.
    Location g = file(t, "g", 3 * 4096);
    auto h = CachedFile::get_or_create(g).unwrap();
    t.mem().fake_stat = low;
    node(g).write_error = KError(linux_sysno::Errno(28));
    lib::Bytes whole(b.data(), 4096);
    EXPECT_EQ(err_of(h.write_at_locked(whole, 4096)).canonicalize(), KErrorKind::StorageFull);
    node(g).write_error = lib::None;
    t.mem().fake_stat = lib::None;
    EXPECT_EQ(read(h, 4096, 4096), content(g).substr(4096, 4096));
  });
}

// Pages lent by reference (a sendfile's send ring): the lent bytes stay what they were while
// the file is written over, cut, grown and its pages evicted, a mapped page or a mapped file
// is not lent, and the frames go with their last holder (the fixture checks no frame is
// left).
TEST_F(PageCacheTest, LentPagesKeepTheirBytesWhateverTheFileDoesAndGoWithTheLastHolder) {
  struct Held {
    kio::LentRun run;
    std::string bytes;  // what the run showed when lent
    std::string now() const {
      return std::string(reinterpret_cast<const char*>(run.data), run.len);
    }
  };
  auto lend = [](CachedFile& f, uint64_t off, size_t len, std::vector<Held>& out) {
    auto take = [&](const kio::LentRun& r) {
      out.push_back(Held{r, std::string(reinterpret_cast<const char*>(r.data), r.len)});
      return true;
    };
    return f.lend_at(off, len, take).unwrap();
  };
  auto no_op = [](PageCache&, lib::Option<uint32_t>) {};
  struct Case {
    const char* what;
    std::function<void(CachedFile&)> change;
  } const cases[] = {
      {"written over", [](CachedFile& f) { write(f, 0, std::string(3 * 4096, 'W')); }},
      {"cut to nothing", [](CachedFile& f) { f.set_len(0).unwrap(); }},
      {"cut inside a page, grown again",
       [](CachedFile& f) {
         f.set_len(100).unwrap();
         f.set_len(20000).unwrap();
       }},
      {"appended to", [](CachedFile& f) { write(f, 3 * 4096 - 50, std::string(200, 'A')); }},
      {"pages evicted",
       [](CachedFile& f) {
         for (uint32_t n = 3; n < 70; ++n) read(f, uint64_t(n) * 4096, 1);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Tree t;
    Location l = file(t, "f", 70 * 4096 - 50);
    std::vector<Held> held;
    {
      auto f = CachedFile::get_or_create(l).unwrap();
      EXPECT_EQ(lend(f, 10, 3 * 4096 - 10, held), 3u * 4096 - 10);
      ASSERT_EQ(held.size(), 3u);
      EXPECT_EQ(held[0].run.len, 4096u - 10);
      EXPECT_EQ(held[0].bytes, read(f, 10, 4086));
      k.change(f);
      for (const Held& h : held) EXPECT_EQ(h.now(), h.bytes);
    }
    // The cache is gone, the runs still hold their bytes; their release frees the frames.
    for (const Held& h : held) EXPECT_EQ(h.now(), h.bytes);
    for (const Held& h : held) h.run.release(h.run.ctx);
  }

  // A page handed to a mapping is not lent, nor is anything of a file with a listener.
  Tree t;
  Location l = file(t, "m", 3 * 4096);
  auto f = CachedFile::get_or_create(l).unwrap();
  f.with_page_or_insert(1, no_op).unwrap();
  std::vector<Held> held;
  EXPECT_EQ(lend(f, 0, 3 * 4096, held), 4096u);
  held[0].run.release(held[0].run.ctx);
  held.clear();
  size_t h = f.add_evict_listener(listener([](uint32_t, PageCache&) { return true; }));
  EXPECT_EQ(lend(f, 0, 4096, held), 0u);
  f.remove_evict_listener(h);

  // A page lent before a mapping takes it: the mapping gets a copy of its own, and a write
  // through it leaves the lent bytes alone.
  Location m = file(t, "n", 4096);
  auto g = CachedFile::get_or_create(m).unwrap();
  EXPECT_EQ(lend(g, 0, 4096, held), 4096u);
  auto scribble = [](PageCache& p, lib::Option<uint32_t>) { p.addr.as_mut_ptr()[0] = 'M'; };
  g.with_page_or_insert(0, scribble).unwrap();
  EXPECT_EQ(held[0].now(), held[0].bytes);
  EXPECT_EQ(read(g, 0, 1), "M");
  held[0].run.release(held[0].run.ctx);
}

}  // namespace
}  // namespace vfs_test
