// Self-tests of the VFS with real tasks, and the path-resolution benchmark (printed).
#include <atomic>

#include "fs_ng_vfs/mem_fs.h"
#include "kalloc/kalloc.h"
#include "kfs/file.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "unittest/unittest.h"

// Runs the VFS on in-memory file systems and checks path resolution, the working context, renames
// and appends, and prints timings for name lookup and the page cache. Each test builds its own
// tree, so no state passes from one to another. Directory tests act on locations directly, while
// file tests open paths through a context made on the tree's root. The concurrent tests spawn
// tasks that capture the test's locals by reference, so the tree and the counters must outlive
// those tasks; the tests join them before they look at the outcome.
#define UNITTEST_MODULE "kfs"

using namespace fs_ng_vfs;
using unittest::TestResult;
using namespace ktask;

namespace {

// Stack size handed to every task spawned here: 64 KiB.
constexpr size_t STACK = 0x10000;

// The members depend on declaration order: the mount point is built from `fs`, and `root` from the
// mount point. The destructor's body runs before they are destroyed, so the unmount still has all
// three.
struct Tree {
  Filesystem fs = testing::MemFs::make();
  lib::Arc<Mountpoint> mp = Mountpoint::new_root(fs);
  Location root = Mountpoint::root_location(mp);
  ~Tree() { (void)root.unmount_all(); }
  Location mkdir(const Location& at, const char* name) {
    return at.create(name, NodeType::Directory, NodePermission{}).unwrap();
  }
};

}  // namespace

// Two tasks rename files in opposite directions between two directories while a third
// forgets their parent: the directory locks never deadlock.
UNITTEST(test_opposite_renames_against_forget) {
  constexpr int ROUNDS = 3000;
  Tree t;
  Location p = t.mkdir(t.root, "p");
  Location x = t.mkdir(p, "x");
  Location y = t.mkdir(p, "y");
  (void)x.create("a", NodeType::RegularFile, NodePermission{}).unwrap();
  (void)y.create("b", NodeType::RegularFile, NodePermission{}).unwrap();
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  // A round moves the file there and back, so `name` is in `from` again when the next round
  // starts. The two tasks move different names, so neither overwrites the other's file and any
  // error counts as a failure. With 3000 rounds, each task makes 6000 renames.
  auto mover = [&](const Location& from, const Location& to, const char* name) {
    for (int i = 0; i < ROUNDS; ++i) {
      if (from.rename(name, to, name).is_err()) failures.fetch_add(1);
      if (to.rename(name, from, name).is_err()) failures.fetch_add(1);
    }
    // Reached even after failed renames, since the forgetting task loops until this counter is 2.
    done.fetch_add(1);
  };
  // The first renames of the two tasks name the same two directories in opposite order, the case
  // in which taking locks in argument order could deadlock.
  TaskRef a = api::spawn_task(TaskInner::make([&] { mover(x, y, "a"); }, "rename-xy", STACK));
  TaskRef b = api::spawn_task(TaskInner::make([&] { mover(y, x, "b"); }, "rename-yx", STACK));
  TaskRef f = api::spawn_task(TaskInner::make(
      [&] {
        while (done.load() < 2) {
          (*p.entry().as_dir().unwrap()).forget();
          // Yielding lets the movers run even when they share a processor with this loop.
          api::yield_now();
        }
      },
      "forget", STACK));
  UT_ASSERT_EQ(a->join(), 0);
  UT_ASSERT_EQ(b->join(), 0);
  UT_ASSERT_EQ(f->join(), 0);
  UT_ASSERT_EQ(failures.load(), 0);
  UT_ASSERT(x.lookup_no_follow("a").is_ok());
  UT_ASSERT(y.lookup_no_follow("b").is_ok());
  return TestResult::Ok;
}

UNITTEST(test_path_resolver_clone) {
  kfs::PathResolver r(12);
  // The limit 12 differs from the default of 40, so a copy that fell back to the default would be
  // noticed.
  kfs::PathResolver c = r;
  UT_ASSERT_EQ(c.max_symlinks(), size_t(12));
  Tree t;
  kfs::FsContext ctx(t.root);
  UT_ASSERT_EQ(ctx.resolver().max_symlinks(), size_t(40));
  UT_ASSERT(ctx.root_dir().ptr_eq(ctx.current_dir()));
  return TestResult::Ok;
}

// Resolving a 5-component path with warm name caches and after forget (every component
// asks the file system), in nanoseconds per resolution.
UNITTEST(bench_resolve_five_components) {
  constexpr int N = 2000;
  Tree t;
  Location d = t.root;
  // `d` moves down with each step, so every directory is made inside the one before and `f` ends
  // up in d4.
  for (const char* n : {"d1", "d2", "d3", "d4"}) d = t.mkdir(d, n);
  (void)d.create("f", NodeType::RegularFile, NodePermission{}).unwrap();
  kfs::FsContext ctx(t.root);
  const char* path = "/d1/d2/d3/d4/f";
  // One resolution outside the timed loop checks the path and leaves the names cached for the warm
  // figure.
  UT_ASSERT(ctx.resolve(path).is_ok());
  uint64_t t0 = kplat::timer::now_ns();
  for (int i = 0; i < N; ++i) UT_ASSERT(ctx.resolve(path).is_ok());
  uint64_t warm = (kplat::timer::now_ns() - t0) / N;
  uint64_t cold_total = 0;
  for (int i = 0; i < N; ++i) {
    (*t.root.entry().as_dir().unwrap()).forget();
    // The clock starts after the forget, so only the resolution is summed and not the cost of
    // dropping the cache.
    uint64_t s = kplat::timer::now_ns();
    UT_ASSERT(ctx.resolve(path).is_ok());
    cold_total += kplat::timer::now_ns() - s;
  }
  (void)klogger::print_fmt(
      "kfs bench: resolve /d1/d2/d3/d4/f on memfs: warm name caches {} ns, after forget {} ns\n",
      warm, cold_total / N);
  return TestResult::Ok;
}

// Two tasks append records through their own handles of one file: nothing is lost or
// overwritten.
UNITTEST(test_concurrent_appends_lose_nothing) {
  constexpr int N = 400;
  Tree t;
  (void)t.root.create("log", NodeType::RegularFile, NodePermission{}).unwrap();
  kfs::FsContext ctx(t.root);
  std::atomic<int> errors{0};
  auto writer = [&](char tag) {
    kfs::OpenOptions o;
    o.append = true;
    // Each writer opens a handle of its own, so the order of appends has to come from the node and
    // not from a shared handle.
    auto f = o.open(ctx, "/log").unwrap().into_file().unwrap();
    // Seven equal tag bytes and a newline: a record partly overwritten by the other writer would
    // show mixed tags.
    uint8_t rec[8] = {uint8_t(tag), uint8_t(tag), uint8_t(tag), uint8_t(tag),
                      uint8_t(tag), uint8_t(tag), uint8_t(tag), '\n'};
    for (int i = 0; i < N; ++i) {
      lib::Bytes b(rec, 8);
      // An error becomes 0, so failed and short writes are counted alike.
      if (f.write(b).unwrap_or(0) != 8) errors.fetch_add(1);
      if (i % 8 == 0) api::yield_now();
    }
  };
  TaskRef a = api::spawn_task(TaskInner::make([&] { writer('a'); }, "append-a", STACK));
  TaskRef b = api::spawn_task(TaskInner::make([&] { writer('b'); }, "append-b", STACK));
  UT_ASSERT_EQ(a->join(), 0);
  UT_ASSERT_EQ(b->join(), 0);
  UT_ASSERT_EQ(errors.load(), 0);
  kfs::OpenOptions r;
  r.read = true;
  auto f = r.open(ctx, "/log").unwrap().into_file().unwrap();
  lib::Vec<uint8_t> all;
  all.resize(2 * N * 8, 0);
  lib::MutBytes mb(all.data(), all.size());
  // Two writers of 400 records of 8 bytes make 6400 bytes; one lost record would leave the read at
  // 6392.
  UT_ASSERT_EQ(f.read_at(mb, 0).unwrap(), size_t(2 * N * 8));
  int count[2] = {0, 0};
  for (size_t i = 0; i < all.size(); i += 8) {
    UT_ASSERT(all[i] == 'a' || all[i] == 'b');
    for (size_t j = 1; j < 7; ++j) UT_ASSERT_EQ(all[i + j], all[i]);
    // The tag check above keeps the index at 0 for 'a' or 1 for 'b'.
    ++count[all[i] - 'a'];
  }
  UT_ASSERT_EQ(count[0], N);
  UT_ASSERT_EQ(count[1], N);
  return TestResult::Ok;
}

// Through the page cache over a RAM-backed node: a 16 MiB file written and read once
// (every page a miss), and a 256 KiB window read again (every page a hit). The file holds
// its bytes twice (node and cache) and the node's buffer doubles as it grows, so on a
// small machine the file shrinks to an eighth of the free memory.
UNITTEST(bench_page_cache) {
  constexpr size_t kChunk = 64 << 10, kWindow = 256 << 10;
  size_t kFile = 16 << 20;
  // Halving stops once eight times the file fits in free memory, or at the window's size. With 64
  // MiB free, 16 MiB becomes 8 MiB. The size stays a multiple of the chunk, which the loops below
  // rely on.
  while (kFile > kWindow && kFile * 8 > kalloc::global_allocator().available_pages() * 4096)
    kFile /= 2;
  Tree t;
  (void)t.root.create("big", NodeType::RegularFile, NodePermission{}).unwrap();
  kfs::FsContext ctx(t.root);
  kfs::OpenOptions o;
  o.read = true;
  o.write = true;
  auto f = o.open(ctx, "/big").unwrap().into_file().unwrap();
  lib::Vec<uint8_t> buf;
  buf.resize(kChunk, 0x5a);
  // Multiplies before dividing to keep precision, then shifts bytes per second down to MiB: 16 MiB
  // in 8,000,000 ns gives 2000. A zero time yields 0 instead of a division by zero.
  auto mib_s = [](size_t bytes, uint64_t ns) { return ns ? bytes * 1000000000ull / ns >> 20 : 0; };

  uint64_t t0 = kplat::timer::now_ticks();
  for (size_t off = 0; off < kFile; off += kChunk) {
    lib::Bytes b(buf.data(), kChunk);
    UT_ASSERT_EQ(f.write_at(b, off).unwrap(), kChunk);
  }
  // Inside the timed span, so pages still dirty after the loop are paid for in the write figure.
  UT_ASSERT(f.sync(false).is_ok());
  uint64_t write_ticks = kplat::timer::now_ticks() - t0;

  t0 = kplat::timer::now_ticks();
  for (size_t off = 0; off < kFile; off += kChunk) {
    lib::MutBytes b(buf.data(), kChunk);
    UT_ASSERT_EQ(f.read_at(b, off).unwrap(), kChunk);
  }
  uint64_t read_ticks = kplat::timer::now_ticks() - t0;

  constexpr int kRounds = 16;
  t0 = kplat::timer::now_ticks();
  // The window is 64 pages, as many as an ordinary file's cache keeps; a larger one would push out
  // its own pages.
  for (int r = 0; r < kRounds; ++r) {
    for (size_t off = 0; off < kWindow; off += kChunk) {
      lib::MutBytes b(buf.data(), kChunk);
      UT_ASSERT_EQ(f.read_at(b, off).unwrap(), kChunk);
    }
  }
  uint64_t hit_ticks = kplat::timer::now_ticks() - t0;
  // For 16 MiB this is 4096 pages, and 16 rounds of the window make 1024 page reads.
  const size_t kPages = kFile / 4096, kHitPages = kRounds * kWindow / 4096;
  (void)klogger::print_fmt(
      "kfs bench: page cache over memfs: write+sync {} MiB {} MiB/s ({} ticks/page), read {} "
      "MiB {} MiB/s ({} ticks/miss), re-read 256 KiB window {} MiB/s ({} ticks/hit)\n",
      kFile >> 20, mib_s(kFile, kplat::timer::t2ns(write_ticks)), write_ticks / kPages, kFile >> 20,
      mib_s(kFile, kplat::timer::t2ns(read_ticks)), read_ticks / kPages,
      mib_s(kRounds * kWindow, kplat::timer::t2ns(hit_ticks)), hit_ticks / kHitPages);
  return TestResult::Ok;
}

UNITTEST(test_path_resolver_max_symlinks_config) {
  Tree t;
  Location d = t.root;
  (void)t.root.create("f", NodeType::RegularFile, NodePermission{}).unwrap();
  Location l0 = t.root.create("l0", NodeType::Symlink, NodePermission{}).unwrap();
  UT_ASSERT((*l0.entry().as_file().unwrap())->set_symlink("f").is_ok());
  Location l1 = t.root.create("l1", NodeType::Symlink, NodePermission{}).unwrap();
  UT_ASSERT((*l1.entry().as_file().unwrap())->set_symlink("l0").is_ok());
  // Reaching `f` from `l1` follows two links, `l1` to `l0` and `l0` to `f`. A limit of 2 is just
  // enough, while a limit of 1 gives FilesystemLoop although the chain has no cycle.
  UT_ASSERT(kfs::PathResolver(2).resolve(d, "l1", true).is_ok());
  auto r = kfs::PathResolver(1).resolve(d, "l1", true);
  UT_ASSERT(r.is_err() && r.unwrap_err() == kerrno::KError(kerrno::KErrorKind::FilesystemLoop));
  return TestResult::Ok;
}

UNITTEST(test_working_context_basic) {
  Tree t;
  Location d = t.mkdir(t.root, "d");
  Location f = t.root.create("f", NodeType::RegularFile, NodePermission{}).unwrap();
  kfs::FsContext ctx(t.root);
  UT_ASSERT(ctx.root_dir().ptr_eq(ctx.current_dir()));
  // A regular file is refused as current directory, and the refusal must leave the old one in
  // place.
  UT_ASSERT(ctx.set_current_dir(f).is_err());
  UT_ASSERT(ctx.current_dir().ptr_eq(t.root));
  UT_ASSERT(ctx.set_current_dir(d).is_ok());
  UT_ASSERT(ctx.resolve("..").unwrap().ptr_eq(t.root));
  return TestResult::Ok;
}
