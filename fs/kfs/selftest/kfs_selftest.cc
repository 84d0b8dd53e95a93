// Self-tests of the VFS with real tasks, and the path-resolution benchmark (printed).
#include <atomic>

#include "fs_ng_vfs/mem_fs.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kfs"

using namespace fs_ng_vfs;
using unittest::TestResult;
using namespace ktask;

namespace {

constexpr size_t STACK = 0x10000;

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
  auto mover = [&](const Location& from, const Location& to, const char* name) {
    for (int i = 0; i < ROUNDS; ++i) {
      if (from.rename(name, to, name).is_err()) failures.fetch_add(1);
      if (to.rename(name, from, name).is_err()) failures.fetch_add(1);
    }
    done.fetch_add(1);
  };
  TaskRef a = api::spawn_task(TaskInner::make([&] { mover(x, y, "a"); }, "rename-xy", STACK));
  TaskRef b = api::spawn_task(TaskInner::make([&] { mover(y, x, "b"); }, "rename-yx", STACK));
  TaskRef f = api::spawn_task(TaskInner::make(
      [&] {
        while (done.load() < 2) {
          (*p.entry().as_dir().unwrap()).forget();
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
  for (const char* n : {"d1", "d2", "d3", "d4"}) d = t.mkdir(d, n);
  (void)d.create("f", NodeType::RegularFile, NodePermission{}).unwrap();
  kfs::FsContext ctx(t.root);
  const char* path = "/d1/d2/d3/d4/f";
  UT_ASSERT(ctx.resolve(path).is_ok());
  uint64_t t0 = kplat::timer::now_ns();
  for (int i = 0; i < N; ++i) UT_ASSERT(ctx.resolve(path).is_ok());
  uint64_t warm = (kplat::timer::now_ns() - t0) / N;
  uint64_t cold_total = 0;
  for (int i = 0; i < N; ++i) {
    (*t.root.entry().as_dir().unwrap()).forget();
    uint64_t s = kplat::timer::now_ns();
    UT_ASSERT(ctx.resolve(path).is_ok());
    cold_total += kplat::timer::now_ns() - s;
  }
  (void)klogger::print_fmt(
      "kfs bench: resolve /d1/d2/d3/d4/f on memfs: warm name caches {} ns, after forget {} ns\n",
      warm, cold_total / N);
  return TestResult::Ok;
}
