// Self-tests of the root file system on the root disk (tools/mkrootfs's image): what start-up
// made, the image's files read back, a tree written under /selftest (checked by the host with
// e2fsck and debugfs after power-off; a later boot of the same disk finds and checks it), and
// the file-system benchmark (printed). Ignored without a root file system.
#include <atomic>

#include "fs_ng_vfs/mount.h"
#include "kcpu/instructions.h"
#include "kfs/ext4fs.h"
#include "kfs/file.h"
#include "kfs/fs_context.h"
#include "kfs/root_fs.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "lib/alloc.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kfs::rootfs"

using namespace fs_ng_vfs;
using kfs::File;
using kfs::FsContext;
using OpenOpts = kfs::OpenOptions;
using unittest::TestResult;

namespace {

constexpr const char* OUT_TEXT = "written by the talvex self-test\n";
constexpr const char* SLOW_TARGET =
    "./././././././././././././././././././././././././././././././././out.txt";
constexpr size_t PATTERN_BYTES = 1 << 20;

lib::Option<FsContext> root_ctx() {
  auto c = kfs::ROOT_FS_CONTEXT.get();
  if (!c) return lib::None;
  return FsContext(*c);
}

lib::Bytes text(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), __builtin_strlen(s)};
}

struct HeapBuf {
  explicit HeapBuf(size_t n) : p(static_cast<uint8_t*>(lib::try_alloc(n, 4096))), len(n) {}
  ~HeapBuf() {
    if (p) lib::dealloc(p, 4096);
  }
  lib::MutBytes bytes() { return {p, len}; }
  uint8_t* p;
  size_t len;
};

// The 4-byte little-endian word at byte 4i holds i (first word `base`).
void fill_words(uint8_t* p, size_t n, uint32_t base) {
  auto* w = reinterpret_cast<uint32_t*>(p);
  for (size_t i = 0; i < n / 4; ++i) w[i] = base + uint32_t(i);
}
bool check_words(const uint8_t* p, size_t n, uint32_t base) {
  auto* w = reinterpret_cast<const uint32_t*>(p);
  for (size_t i = 0; i < n / 4; ++i)
    if (w[i] != base + uint32_t(i)) return false;
  return true;
}

// The whole content of `path` (at most `buf.len` bytes), or none.
lib::Option<size_t> read_file(const FsContext& ctx, const char* path, HeapBuf& buf) {
  OpenOpts o;
  o.read = true;
  auto r = o.open(ctx, path);
  if (r.is_err()) return lib::None;
  auto f = std::move(*r).into_file();
  if (f.is_err()) return lib::None;
  size_t done = 0;
  while (done < buf.len) {
    lib::MutBytes rest(buf.p + done, buf.len - done);
    auto n = f->read(rest);
    if (n.is_err()) return lib::None;
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

bool link_is(const FsContext& ctx, const char* path, const char* target) {
  auto l = ctx.resolve_no_follow(path);
  if (l.is_err()) return false;
  auto t = l->read_link();
  return t.is_ok() && t->as_str() == lib::StrView(target);
}

// Microseconds per operation with one decimal, as "12.3".
struct Micros {
  uint64_t ns;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("{}.{}", ns / 1000, (ns / 100) % 10);
  }
};
Micros us(uint64_t cycles, uint64_t n) { return Micros{kplat::timer::t2ns(cycles) / n}; }

uint64_t mib_s(uint64_t bytes, uint64_t cycles) {
  const uint64_t ns = kplat::timer::t2ns(cycles);
  return ns == 0 ? 0 : (bytes * 1000000000ull / ns) >> 20;
}

}  // namespace

UNITTEST(test_rootfs_start_up) {
  auto ctx = root_ctx();
  if (!ctx) return TestResult::Ignored;
  const Location& root = ctx->root_dir();
  UT_ASSERT(root.is_root_of_mount());
  UT_ASSERT(ctx->current_dir().ptr_eq(root));
  UT_ASSERT_EQ(root.inode(), uint64_t(2));
  UT_ASSERT(root.filesystem().name() == lib::StrView("ext4"));
  StatFs st = root.filesystem().stat().unwrap();
  UT_ASSERT_EQ(st.fs_type, uint32_t(0xEF53));
  UT_ASSERT_EQ(st.block_size, uint32_t(4096));
  // The 16384 blocks less the 2251 of the volume's structures (four groups); 819 reserved
  // blocks and 327 (2 %) kept back from the free ones, as Linux reports them.
  UT_ASSERT_EQ(st.blocks, uint64_t(16384 - 2251));
  UT_ASSERT_EQ(st.blocks_available, st.blocks_free - 819 - 327);
  UT_ASSERT(ctx->resolve("/").unwrap().ptr_eq(root));
  Metadata m = root.metadata().unwrap();
  UT_ASSERT(m.node_type == NodeType::Directory);
  UT_ASSERT_EQ(m.inode, uint64_t(2));
  return TestResult::Ok;
}

// The files tools/mkrootfs put on the image.
UNITTEST(test_rootfs_image_files) {
  auto ctx = root_ctx();
  if (!ctx) return TestResult::Ignored;
  HeapBuf buf(PATTERN_BYTES + 4096);
  UT_ASSERT(buf.p != nullptr);
  auto n = read_file(*ctx, "/data/pattern.bin", buf);
  UT_ASSERT(n.is_some() && *n == PATTERN_BYTES);
  UT_ASSERT(check_words(buf.p, PATTERN_BYTES, 0));
  UT_ASSERT(link_is(*ctx, "/data/fast-link", "tree/a/b/c/leaf.txt"));
  auto leaf = read_file(*ctx, "/data/slow-link", buf);
  UT_ASSERT(leaf.is_some() && *leaf == 5 && __builtin_memcmp(buf.p, "leaf\n", 5) == 0);
  Metadata motd = ctx->resolve("/etc/motd").unwrap().metadata().unwrap();
  Metadata hard = ctx->resolve("/data/motd-link").unwrap().metadata().unwrap();
  UT_ASSERT_EQ(motd.inode, hard.inode);
  UT_ASSERT_EQ(hard.nlink, uint64_t(2));
  UT_ASSERT(ctx->resolve("/data/tree/a/b/c").unwrap().is_dir());
  return TestResult::Ok;
}

// /selftest: made on a fresh disk, checked again on a disk that already has it.
UNITTEST(test_rootfs_selftest_tree) {
  auto ctx = root_ctx();
  if (!ctx) return TestResult::Ignored;
  const kfs::FsOperations& ops = ctx->operations();
  const bool again = ctx->resolve("/selftest").is_ok();
  if (!again) {
    UT_ASSERT(ops.create_dir("/selftest", NodePermission{0755}).is_ok());
    UT_ASSERT(ops.create_dir("/selftest/sub", NodePermission{0755}).is_ok());
    UT_ASSERT(ops.create_dir("/selftest/a", NodePermission{0755}).is_ok());
    UT_ASSERT(ops.create_dir("/selftest/a/inner", NodePermission{0700}).is_ok());
    UT_ASSERT(ops.write("/selftest/out.txt", text(OUT_TEXT)).is_ok());
    UT_ASSERT(ops.write("/selftest/a/tmp.txt", text("moved\n")).is_ok());
    UT_ASSERT(ops.write("/selftest/gone.txt", text("gone\n")).is_ok());
    {
      HeapBuf pat(PATTERN_BYTES);
      UT_ASSERT(pat.p != nullptr);
      fill_words(pat.p, PATTERN_BYTES, 0x10000);
      UT_ASSERT(ops.write("/selftest/pattern.bin", {pat.p, PATTERN_BYTES}).is_ok());
    }
    UT_ASSERT(ops.symlink("out.txt", "/selftest/fast").is_ok());
    UT_ASSERT(ops.symlink(SLOW_TARGET, "/selftest/slow").is_ok());
    Location sel = ctx->resolve("/selftest").unwrap();
    UT_ASSERT(sel.link("hard", ctx->resolve("/selftest/out.txt").unwrap()).is_ok());
    Location a = ctx->resolve("/selftest/a").unwrap();
    Location sub = ctx->resolve("/selftest/sub").unwrap();
    UT_ASSERT(a.rename("tmp.txt", sub, "moved.txt").is_ok());
    UT_ASSERT(a.rename("inner", sub, "inner").is_ok());
    UT_ASSERT(ops.remove_file("/selftest/gone.txt").is_ok());
    UT_ASSERT_EQ(ops.remove_dir("/selftest/a/inner").unwrap_err(),
                 kerrno::KError(kerrno::KErrorKind::NotFound));
  } else {
    KLOG_WARN("kfs", "rootfs self-test: /selftest is there from an earlier boot");
  }
  HeapBuf buf(PATTERN_BYTES + 4096);
  UT_ASSERT(buf.p != nullptr);
  auto n = read_file(*ctx, "/selftest/out.txt", buf);
  UT_ASSERT(n.is_some() && *n == __builtin_strlen(OUT_TEXT));
  UT_ASSERT(__builtin_memcmp(buf.p, OUT_TEXT, *n) == 0);
  n = read_file(*ctx, "/selftest/sub/moved.txt", buf);
  UT_ASSERT(n.is_some() && *n == 6 && __builtin_memcmp(buf.p, "moved\n", 6) == 0);
  n = read_file(*ctx, "/selftest/pattern.bin", buf);
  UT_ASSERT(n.is_some() && *n == PATTERN_BYTES && check_words(buf.p, PATTERN_BYTES, 0x10000));
  UT_ASSERT(link_is(*ctx, "/selftest/fast", "out.txt"));
  UT_ASSERT(link_is(*ctx, "/selftest/slow", SLOW_TARGET));
  n = read_file(*ctx, "/selftest/slow", buf);
  UT_ASSERT(n.is_some() && *n == __builtin_strlen(OUT_TEXT));
  UT_ASSERT_EQ(ctx->resolve("/selftest/hard").unwrap().metadata().unwrap().nlink, uint64_t(2));
  UT_ASSERT_EQ(ctx->resolve("/selftest/sub").unwrap().metadata().unwrap().nlink, uint64_t(3));
  UT_ASSERT(ctx->resolve("/selftest/sub/inner").unwrap().is_dir());
  UT_ASSERT(ctx->resolve("/selftest/gone.txt").is_err());
  UT_ASSERT(ctx->resolve("/selftest/a/tmp.txt").is_err());
  return TestResult::Ok;
}

// A file unlinked while open keeps its data through the page cache and its node, and its
// inode is freed once the last handle and entry go.
UNITTEST(test_rootfs_unlink_while_open) {
  auto ctx = root_ctx();
  if (!ctx) return TestResult::Ignored;
  const Location root = ctx->root_dir();
  // Frees are held back until a flush has the change that made them on the disk.
  auto free_inodes = [&] {
    (void)root.filesystem().flush();
    return root.filesystem().stat().unwrap().free_file_count;
  };
  const uint64_t free_before = free_inodes();
  {
    OpenOpts o;
    o.read = o.write = o.create = o.truncate = true;
    File f = o.open(*ctx, "/open-unlinked").unwrap().into_file().unwrap();
    HeapBuf buf(3 * 4096);
    UT_ASSERT(buf.p != nullptr);
    fill_words(buf.p, buf.len, 7);
    lib::Bytes b(buf.p, buf.len);
    UT_ASSERT_EQ(f.write(b).unwrap(), buf.len);
    UT_ASSERT(ctx->operations().remove_file("/open-unlinked").is_ok());
    UT_ASSERT(ctx->resolve("/open-unlinked").is_err());
    UT_ASSERT(f.sync(false).is_ok());
    for (size_t i = 0; i < buf.len; ++i) buf.p[i] = 0;
    lib::MutBytes m(buf.p, buf.len);
    UT_ASSERT_EQ(f.read_at(m, 0).unwrap(), buf.len);
    UT_ASSERT(check_words(buf.p, buf.len, 7));
    UT_ASSERT_EQ(free_inodes(), free_before - 1);
  }
  UT_ASSERT_EQ(free_inodes(), free_before);
  return TestResult::Ok;
}

// Tasks that create, write, read back, rename and remove files at the same time, each in a
// directory of its own: the engine lock keeps every operation whole.
UNITTEST(test_rootfs_concurrent_tasks) {
  auto ctx = root_ctx();
  if (!ctx) return TestResult::Ignored;
  constexpr int TASKS = 3, ROUNDS = 40;
  std::atomic<int> failures{0};
  auto work = [&](int id) {
    char dir[16] = "/conc-0";
    dir[6] = char('0' + id);
    const kfs::FsOperations& ops = ctx->operations();
    if (ops.create_dir(dir, NodePermission{0755}).is_err()) {
      failures.fetch_add(1);
      return;
    }
    Location d = ctx->resolve(dir).unwrap();
    uint8_t data[1000];
    for (int r = 0; r < ROUNDS; ++r) {
      for (size_t i = 0; i < sizeof data; ++i) data[i] = uint8_t(id * 31 + r + i);
      auto made = d.create("f", NodeType::RegularFile, NodePermission{});
      bool ok = made.is_ok();
      if (ok) {
        FileNodeOps& node = *made->entry().as_file().unwrap()->ops;
        ok = node.write_at({data, sizeof data}, uint64_t(r) * 37).unwrap_or(0) == sizeof data;
        uint8_t back[1000];
        ok = ok &&
             node.read_at({back, sizeof back}, uint64_t(r) * 37).unwrap_or(0) == sizeof back &&
             __builtin_memcmp(back, data, sizeof back) == 0;
      }
      ok = ok && d.rename("f", d, "g").is_ok() && d.unlink("g", false).is_ok();
      if (!ok) failures.fetch_add(1);
      ktask::api::yield_now();
    }
    if (ops.remove_dir(dir).is_err()) failures.fetch_add(1);
  };
  ktask::TaskRef tasks[TASKS];
  for (int i = 0; i < TASKS; ++i)
    tasks[i] =
        ktask::api::spawn_task(ktask::TaskInner::make([&, i] { work(i); }, "ext4-conc", 0x40000));
  for (auto& t : tasks) UT_ASSERT_EQ(t->join(), 0);
  UT_ASSERT_EQ(failures.load(), 0);
  return TestResult::Ok;
}

// A 16 MiB file written and synced, read back (the page cache holds 256 KiB, so this reads
// the disk) and a 256 KiB window re-read from the cache; per-operation costs of open+close,
// stat by path, create+unlink, and a cached against a missed name look-up.
UNITTEST(bench_rootfs) {
  auto ctx = root_ctx();
  if (!ctx) return TestResult::Ignored;
  constexpr size_t FILE_BYTES = 16 << 20, CHUNK = 64 << 10, WINDOW = 256 << 10;
  HeapBuf buf(CHUNK);
  UT_ASSERT(buf.p != nullptr);
  const char* path = "/bench.bin";
  {
    OpenOpts o;
    o.read = o.write = o.create = o.truncate = true;
    File f = o.open(*ctx, path).unwrap().into_file().unwrap();
    const uint64_t t0 = kcpu::rdtsc();
    for (size_t done = 0; done < FILE_BYTES; done += CHUNK) {
      fill_words(buf.p, CHUNK, uint32_t(done / 4));
      lib::Bytes b(buf.p, CHUNK);
      UT_ASSERT_EQ(f.write(b).unwrap(), CHUNK);
    }
    UT_ASSERT(f.sync(false).is_ok());
    const uint64_t t1 = kcpu::rdtsc();
    bool ok = true;
    for (size_t done = 0; done < FILE_BYTES; done += CHUNK) {
      lib::MutBytes b(buf.p, CHUNK);
      ok = ok && f.read_at(b, done).unwrap_or(0) == CHUNK &&
           check_words(buf.p, CHUNK, uint32_t(done / 4));
    }
    const uint64_t t2 = kcpu::rdtsc();
    UT_ASSERT(ok);
    constexpr int ROUNDS = 16;
    for (int r = 0; r < ROUNDS; ++r)
      for (size_t done = 0; done < WINDOW; done += CHUNK) {
        lib::MutBytes b(buf.p, CHUNK);
        ok = ok && f.read_at(b, done).unwrap_or(0) == CHUNK;
      }
    const uint64_t t3 = kcpu::rdtsc();
    UT_ASSERT(ok);
    (void)klogger::print_fmt(
        "rootfs bench: 16 MiB write+sync {} MiB/s, read after sync {} MiB/s, 256 KiB cached "
        "re-read {} MiB/s\n",
        mib_s(FILE_BYTES, t1 - t0), mib_s(FILE_BYTES, t2 - t1), mib_s(WINDOW * ROUNDS, t3 - t2));
  }
  // The same straight through the node (no page cache): what the adapter and the engine cost
  // over the disk's own 4 KiB requests.
  {
    Location top = ctx->root_dir();
    auto made = top.create("direct.bin", NodeType::RegularFile, NodePermission{});
    UT_ASSERT(made.is_ok());
    FileNodeOps& node = *made->entry().as_file().unwrap()->ops;
    bool ok = true;
    uint64_t t[4];
    t[0] = kcpu::rdtsc();
    for (size_t done = 0; done < FILE_BYTES; done += 4096)
      ok = ok && node.write_at({buf.p, 4096}, done).unwrap_or(0) == 4096;
    t[1] = kcpu::rdtsc();
    for (size_t done = 0; done < FILE_BYTES; done += 4096)
      ok = ok && node.read_at({buf.p, 4096}, done).unwrap_or(0) == 4096;
    t[2] = kcpu::rdtsc();
    for (size_t done = 0; done < FILE_BYTES; done += CHUNK)
      ok = ok && node.write_at({buf.p, CHUNK}, done).unwrap_or(0) == CHUNK;
    t[3] = kcpu::rdtsc();
    UT_ASSERT(ok);
    (void)klogger::print_fmt(
        "rootfs bench: node without page cache: 4 KiB appends {} MiB/s, 4 KiB reads {} MiB/s, "
        "64 KiB overwrites {} MiB/s\n",
        mib_s(FILE_BYTES, t[1] - t[0]), mib_s(FILE_BYTES, t[2] - t[1]),
        mib_s(FILE_BYTES, t[3] - t[2]));
    UT_ASSERT(top.unlink("direct.bin", false).is_ok());
  }
  // Each figure is the best of five rounds of N operations (the host machine is shared).
  constexpr int N = 100, ROUNDS = 5;
  Location root = ctx->root_dir();
  Location data = ctx->resolve("/data").unwrap();
  uint64_t best[5] = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
  bool ok = true;
  for (int r = 0; r < ROUNDS; ++r) {
    uint64_t t[6];
    t[0] = kcpu::rdtsc();
    for (int i = 0; i < N; ++i) {
      OpenOpts o;
      o.read = true;
      ok = ok && o.open(*ctx, "/etc/motd").is_ok();
    }
    t[1] = kcpu::rdtsc();
    for (int i = 0; i < N; ++i) {
      auto l = ctx->resolve("/data/tree/a/b/c/leaf.txt");
      ok = ok && l.is_ok() && l->metadata().is_ok();
    }
    t[2] = kcpu::rdtsc();
    for (int i = 0; i < N; ++i) {
      ok = ok && root.create("bench-tmp", NodeType::RegularFile, NodePermission{}).is_ok();
      ok = ok && root.unlink("bench-tmp", false).is_ok();
    }
    t[3] = kcpu::rdtsc();
    for (int i = 0; i < N; ++i) ok = ok && data.lookup_no_follow("pattern.bin").is_ok();
    t[4] = kcpu::rdtsc();
    for (int i = 0; i < N; ++i) ok = ok && data.lookup_no_follow("no-such-name").is_err();
    t[5] = kcpu::rdtsc();
    for (int k = 0; k < 5; ++k)
      if (t[k + 1] - t[k] < best[k]) best[k] = t[k + 1] - t[k];
  }
  UT_ASSERT(ok);
  (void)klogger::print_fmt(
      "rootfs bench: open+close {} us, stat by path {} us, create+unlink {} us, look-up cached "
      "{} us, missed {} us\n",
      us(best[0], N), us(best[1], N), us(best[2], N), us(best[3], N), us(best[4], N));
  UT_ASSERT(root.unlink("bench.bin", false).is_ok());
  return TestResult::Ok;
}
