// Self-tests of tmpfs and procfs through the kernel file API on mounted instances, with
// real thread and process records (threads of test processes that run kernel code only).
#include <atomic>

#include "../../kcore/selftest/test_process.h"
#include "fs_ng_vfs/mount.h"
#include "kalloc/kalloc.h"
#include "kapi/file/fake_console.h"
#include "kapi/file/fd_table.h"
#include "kapi/vfs/proc.h"
#include "kapi/vfs/tmp.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "kcore/vfs/simple_fs.h"
#include "kfs/file.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::vfs::memfs_tests"

using fs_ng_vfs::Filesystem;
using fs_ng_vfs::Location;
using fs_ng_vfs::Mountpoint;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using unittest::TestResult;

namespace {

// A file system mounted as the root of its own context.
struct Mounted {
  Filesystem fs;
  lib::Arc<Mountpoint> mp;
  Location root;
  kfs::FsContext ctx;

  explicit Mounted(Filesystem f)
      : fs(std::move(f)),
        mp(Mountpoint::new_root(fs)),
        root(Mountpoint::root_location(mp)),
        ctx(root) {}
  ~Mounted() {
    (void)root.unmount_all();
    // The kit's root and its file system keep each other alive.
    if (fs.name() == "proc") (void)static_cast<kcore::vfs::SimpleFs&>(*fs.ops).take_root();
  }

  KResult<kfs::File> open(lib::StrView path, bool write = false, bool create = false) {
    kfs::OpenOptions o;
    o.read = true;
    o.write = write;
    o.create = create;
    o.mode = 0644;
    kfs::OpenResult r = TRY(o.open(ctx, fs_ng_vfs::Path(path)));
    return std::move(r).into_file();
  }
  // The whole file, read in pieces of `piece` bytes.
  KResult<lib::Vec<uint8_t>> read_all(lib::StrView path, size_t piece = 4096) {
    kfs::File f = TRY(open(path));
    lib::Vec<uint8_t> out;
    uint8_t buf[4096];
    for (;;) {
      lib::MutBytes b(buf, piece);
      size_t n = TRY(f.read(b));
      if (n == 0) return out;
      for (size_t i = 0; i < n; ++i) out.push(buf[i]);
    }
  }
  KResult<lib::String> text(lib::StrView path) {
    lib::Vec<uint8_t> v = TRY(read_all(path));
    return lib::String::from(lib::StrView(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  KResult<size_t> write(lib::StrView path, lib::StrView s) {
    kfs::File f = TRY(open(path, true));
    lib::Bytes b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return f.write(b);
  }
  // The names of a directory, in listing order, taken `step` entries per call.
  KResult<lib::Vec<lib::String>> names(lib::StrView path, size_t step = 1000) {
    Location dir = TRY(ctx.resolve(fs_ng_vfs::Path(path)));
    lib::Vec<lib::String> out;
    uint64_t off = 0;
    for (;;) {
      size_t taken = 0;
      auto f = [&](lib::StrView n, uint64_t, fs_ng_vfs::NodeType, uint64_t next) {
        if (taken == step) return false;
        out.push(lib::String::from(n));
        off = next;
        ++taken;
        return true;
      };
      fs_ng_vfs::FnSink<decltype(f)> sink(f);
      TRY(dir.read_dir(off, sink));
      if (taken == 0) return out;
    }
  }
};

bool contains(const lib::Vec<lib::String>& v, lib::StrView s) {
  for (const lib::String& x : v)
    if (x.as_str() == s) return true;
  return false;
}

// A test process whose threads run kernel code until told to stop.
struct TestProc {
  memspace::AddrSpaceRef space = osvm::testing::new_user_space();
  kcore::task::ProcessDataRef pd;
  lib::Vec<ktask::TaskRef> threads;
  std::atomic<bool> stop{false};

  TestProc() {}
  ~TestProc() {
    stop.store(true);
    for (auto& t : threads) (void)t->join();
    if (pd) osvm::testing::end_test_process(pd);
  }
  // A thread running f() and then waiting for `stop`.
  template <class F>
  ktask::TaskRef spawn(lib::StrView name, F f) {
    std::atomic<bool>* stop_flag = &stop;
    ktask::TaskRef t = ktask::TaskInner::make(
        [stop_flag, f]() mutable {
          f();
          while (!stop_flag->load()) ktask::api::yield_now();
        },
        name, 0x10000);
    if (!pd) {
      pd = osvm::testing::new_test_process(uint32_t(t->id()), space);
      pd->install_slots([](lib::Scope& sc) {
        auto table = kapi::file::new_fd_table();
        {
          auto w = table->write();
          if (kapi::file::add_fake_stdio(**w).is_err()) LIB_PANIC("no stdio");
        }
        sc.set(FD_TABLE, table);
      });
    }
    osvm::testing::attach_thread(t, pd);
    kcore::task::add_task_to_table(t);
    t = ktask::api::spawn_task(std::move(t));
    threads.push(t);
    return t;
  }
  ktask::TaskRef spawn(lib::StrView name) {
    return spawn(name, [] {});
  }
};

uint64_t page_cache_bytes() {
  return kalloc::global_allocator().usages().get(kalloc::UsageKind::PageCache);
}

lib::String id_text(const ktask::TaskRef& t) { return lib::format("{}", t->id()); }

lib::StrView view(const lib::Vec<uint8_t>& v) {
  return lib::StrView(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace

// A 1 MiB file written and read back through the file API, on a mounted tmpfs.
UNITTEST(test_tmpfs_file_round_trip) {
  const uint64_t pages_before = page_cache_bytes();
  const TestResult r = [&]() -> TestResult {
    Mounted m(kapi::vfs::tmp::MemoryFs::new_());
    // Made piece by piece, so the kernel heap does not grow by the file's size.
    constexpr size_t kLen = 1 << 20;
    auto byte_at = [](size_t i) { return uint8_t(i * 31 + (i >> 12)); };
    uint8_t piece[4096];
    {
      auto f = m.open("/f", true, true);
      UT_ASSERT(f.is_ok());
      for (size_t done = 0; done < kLen; done += sizeof piece) {
        for (size_t i = 0; i < sizeof piece; ++i) piece[i] = byte_at(done + i);
        lib::Bytes b(piece, sizeof piece);
        auto w = f.unwrap().write(b);
        UT_ASSERT(w.is_ok() && w.unwrap() == sizeof piece);
      }
      UT_ASSERT(f.unwrap().sync(false).is_ok());
    }
    {
      auto f = m.open("/f");
      UT_ASSERT(f.is_ok());
      size_t at = 0;
      bool same = true;
      for (;;) {
        lib::MutBytes b(piece, 3000);
        auto n = f.unwrap().read(b);
        UT_ASSERT(n.is_ok());
        if (n.unwrap() == 0) break;
        for (size_t i = 0; i < n.unwrap(); ++i) same = same && piece[i] == byte_at(at + i);
        at += n.unwrap();
      }
      UT_ASSERT_EQ(at, kLen);
      UT_ASSERT(same);
    }
    // A second name reaches the same content.
    Location f = m.ctx.resolve("/f").unwrap();
    UT_ASSERT(m.root.link("g", f).is_ok());
    UT_ASSERT(m.write("/g", "HELLO").is_ok());
    {
      auto f = m.open("/f");
      lib::MutBytes b(piece, 5);
      UT_ASSERT(f.is_ok() && f.unwrap().read(b).unwrap_or(0) == 5);
      UT_ASSERT(lib::StrView(reinterpret_cast<const char*>(piece), 5) == "HELLO");
    }
    UT_ASSERT_EQ(kapi::vfs::tmp::page_budget().used(), uint64_t(kLen / 4096));
    return TestResult::Ok;
  }();
  if (r != TestResult::Ok) return r;
  // Unmounted, the file system gives back every page and its budget.
  UT_ASSERT_EQ(page_cache_bytes(), pages_before);
  UT_ASSERT_EQ(kapi::vfs::tmp::page_budget().used(), uint64_t(0));
  return TestResult::Ok;
}

// Throughput of tmpfs files through the file API: writes of 64 KiB then fsync, then reads.
UNITTEST(bench_tmpfs_write_read) {
  const uint64_t pages_before = page_cache_bytes();
  const TestResult r = [&]() -> TestResult {
    Mounted m(kapi::vfs::tmp::MemoryFs::new_());
    constexpr size_t kChunk = 64 << 10;
    // 32 MiB, or an eighth of what the tmpfs budget leaves on a small machine.
    auto& budget = kapi::vfs::tmp::page_budget();
    size_t kTotal = size_t(budget.limit() - budget.used()) * 4096 / 8;
    if (kTotal > (32u << 20)) kTotal = 32u << 20;
    kTotal &= ~((size_t(1) << 20) - 1);
    UT_ASSERT(kTotal >= kChunk);
    lib::Vec<uint8_t> chunk;
    chunk.resize(kChunk, 0x5a);
    auto f = m.open("/bench", true, true);
    UT_ASSERT(f.is_ok());
    kfs::File& file = f.unwrap();
    uint64_t t0 = kplat::timer::wall_ns();
    for (size_t done = 0; done < kTotal; done += kChunk) {
      lib::Bytes b(chunk.data(), kChunk);
      auto w = file.write(b);
      UT_ASSERT(w.is_ok() && w.unwrap() == kChunk);
    }
    UT_ASSERT(file.sync(false).is_ok());
    const uint64_t write_ns = kplat::timer::wall_ns() - t0;
    // Over the pages now there: no allocation.
    UT_ASSERT(file.seek(kio::SeekFrom::Start(0)).is_ok());
    t0 = kplat::timer::wall_ns();
    for (size_t done = 0; done < kTotal; done += kChunk) {
      lib::Bytes b(chunk.data(), kChunk);
      auto w = file.write(b);
      UT_ASSERT(w.is_ok() && w.unwrap() == kChunk);
    }
    UT_ASSERT(file.sync(false).is_ok());
    const uint64_t rewrite_ns = kplat::timer::wall_ns() - t0;
    UT_ASSERT(file.seek(kio::SeekFrom::Start(0)).is_ok());
    t0 = kplat::timer::wall_ns();
    for (size_t done = 0; done < kTotal; done += kChunk) {
      lib::MutBytes b(chunk.data(), kChunk);
      auto r = file.read(b);
      UT_ASSERT(r.is_ok() && r.unwrap() == kChunk);
    }
    const uint64_t read_ns = kplat::timer::wall_ns() - t0;
    const uint64_t mib = kTotal >> 20;
    auto rate = [](uint64_t mib, uint64_t ns) { return mib * 1000000000ull / (ns ? ns : 1); };
    (void)klogger::print_fmt(
        "tmpfs bench: {} MiB in 64 KiB pieces: write+fsync {} MiB/s (new pages), {} MiB/s "
        "(over existing pages), read {} MiB/s\n",
        mib, rate(mib, write_ns), rate(mib, rewrite_ns), rate(mib, read_ns));
    return TestResult::Ok;
  }();
  if (r != TestResult::Ok) return r;
  // Unmounted, the file system gives back every page and its budget.
  UT_ASSERT_EQ(page_cache_bytes(), pages_before);
  UT_ASSERT_EQ(kapi::vfs::tmp::page_budget().used(), uint64_t(0));
  return TestResult::Ok;
}

// The fixed files of a fresh procfs: numbers 1 to 6 and the root 7, texts, pieces.
UNITTEST(test_procfs_fixed_files) {
  Mounted m(kapi::vfs::proc::new_procfs());
  const char* fixed[] = {"/mounts",  "/meminfo",    "/meminfo2",
                         "/instret", "/interrupts", "/sys/kernel/pid_max"};
  for (size_t i = 0; i < 6; ++i) UT_ASSERT_EQ(m.ctx.resolve(fixed[i]).unwrap().inode(), i + 1);
  UT_ASSERT_EQ(m.root.inode(), uint64_t(7));
  UT_ASSERT_EQ(m.fs.stat().unwrap().fs_type, uint32_t(0x9fa0));

  // meminfo: 57 lines; MemTotal is the page allocator's pages, MemFree at most that.
  lib::String meminfo = m.text("/meminfo").unwrap();
  size_t lines = 0;
  for (char c : meminfo.as_str()) lines += c == '\n';
  UT_ASSERT_EQ(lines, size_t(57));
  UT_ASSERT(meminfo.as_str().starts_with(
      lib::format("MemTotal:       {:>8} kB\n", kalloc::global_allocator().total_pages() * 4)
          .as_str()));
  UT_ASSERT(m.text("/mounts").is_ok());
  UT_ASSERT(m.text("/instret").unwrap().as_str() == "0\n");
  UT_ASSERT(m.text("/sys/kernel/pid_max").unwrap().as_str() == "32768\n");
  lib::String irq = m.text("/interrupts").unwrap();
  UT_ASSERT(irq.as_str().starts_with("0: "));
  UT_ASSERT(!irq.as_str().ends_with("\n"));
  UT_ASSERT(m.text("/meminfo2").unwrap().as_str().starts_with("UsageStats { ByteHeap: "));
  // Read-only files refuse writes; the tree refuses changes.
  UT_ASSERT_EQ(m.write("/mounts", "x").unwrap_err(), KError(KErrorKind::BadFileDescriptor));
  UT_ASSERT_EQ(m.root.create("x", fs_ng_vfs::NodeType::RegularFile, {}).unwrap_err(),
               KError(KErrorKind::OperationNotPermitted));
  // A kernel task has no "self".
  UT_ASSERT_EQ(m.ctx.resolve("/self").unwrap_err(), KError(KErrorKind::NotFound));
  // Listed from a kernel task, "self" is left out with the threads.
  auto names = m.names("/");
  UT_ASSERT(names.is_ok());
  const size_t n = names.unwrap().size();
  UT_ASSERT(n >= 8);
  const char* head[] = {".", ".."};
  for (size_t i = 0; i < 2; ++i) UT_ASSERT(names.unwrap()[i].as_str() == head[i]);
  const char* tail[] = {"instret", "interrupts", "meminfo", "meminfo2", "mounts", "sys"};
  for (size_t i = 0; i < 6; ++i) UT_ASSERT(names.unwrap()[n - 6 + i].as_str() == tail[i]);
  return TestResult::Ok;
}

// Process directories of a two-thread process and of another process, and the thread's.
UNITTEST(test_procfs_threads) {
  Mounted m(kapi::vfs::proc::new_procfs());
  TestProc p, q;
  ktask::TaskRef t1 = p.spawn("sh");
  ktask::TaskRef t2 = p.spawn("worker");
  ktask::TaskRef other = q.spawn("other");
  const uint32_t pid = p.pd->pid();

  auto names = m.names("/", 3).unwrap();
  // One entry per process: its second thread is looked up (below), not listed.
  UT_ASSERT(contains(names, id_text(t1).as_str()));
  UT_ASSERT(!contains(names, id_text(t2).as_str()));
  UT_ASSERT(contains(names, id_text(other).as_str()));
  UT_ASSERT(!contains(names, "0"));
  // Ids ascending after "." and "..", then the fixed names.
  for (size_t i = 2; i + 7 < names.size(); ++i) {
    UT_ASSERT(kapi::vfs::proc::parse_id(names[i + 1].as_str()).is_some());
    UT_ASSERT(*kapi::vfs::proc::parse_id(names[i].as_str()) <
              *kapi::vfs::proc::parse_id(names[i + 1].as_str()));
  }

  lib::String dir2 = lib::format("/{}", t2->id());
  const lib::String status2 = m.text(lib::format("{}/status", dir2).as_str()).unwrap();
  UT_ASSERT(status2.as_str().find(lib::format("\nTgid:\t{}\n", pid).as_str()).is_some());
  UT_ASSERT(status2.as_str().find(lib::format("\nPid:\t{}\n", t2->id()).as_str()).is_some());
  // "+id" and "00id" name the thread too.
  UT_ASSERT_EQ(m.ctx.resolve(lib::format("/+{}", t2->id()).as_str()).is_ok(), true);
  UT_ASSERT_EQ(m.ctx.resolve(lib::format("/00{}", t2->id()).as_str()).is_ok(), true);
  UT_ASSERT_EQ(m.ctx.resolve(lib::format("/-{}", t2->id()).as_str()).unwrap_err(),
               KError(KErrorKind::NotFound));
  UT_ASSERT_EQ(m.ctx.resolve("/4294967296").unwrap_err(), KError(KErrorKind::NotFound));

  // The eleven names, in their order.
  auto per = m.names(dir2.as_str()).unwrap();
  const char* eleven[] = {"stat",      "status",  "oom_score_adj", "task", "maps", "mounts",
                          "mountinfo", "cmdline", "comm",          "exe",  "fd"};
  UT_ASSERT_EQ(per.size(), size_t(13));
  for (size_t i = 0; i < 11; ++i) UT_ASSERT(per[i + 2].as_str() == eleven[i]);

  // task: the process's threads only.
  lib::String task_dir = lib::format("/{}/task", t1->id());
  auto tids = m.names(task_dir.as_str()).unwrap();
  UT_ASSERT_EQ(tids.size(), size_t(4));
  UT_ASSERT(tids[2].as_str() == id_text(t1).as_str() && tids[3].as_str() == id_text(t2).as_str());
  UT_ASSERT(m.ctx.resolve(lib::format("{}/{}/status", task_dir, t2->id()).as_str()).is_ok());
  // A thread's directory under task/ has no task/ of its own: the tree is finite.
  UT_ASSERT_EQ(m.names(lib::format("{}/{}", task_dir, t2->id()).as_str()).unwrap().size(),
               size_t(12));
  UT_ASSERT_EQ(m.ctx.resolve(lib::format("{}/{}/task", task_dir, t2->id()).as_str()).unwrap_err(),
               KError(KErrorKind::NotFound));
  UT_ASSERT_EQ(m.ctx.resolve(lib::format("{}/{}", task_dir, other->id()).as_str()).unwrap_err(),
               KError(KErrorKind::NotFound));

  // stat, comm, cmdline, exe, maps.
  lib::String stat = m.text(lib::format("/{}/stat", t1->id()).as_str()).unwrap();
  UT_ASSERT(stat.as_str().starts_with(lib::format("{} (sh) ", t1->id()).as_str()));
  size_t fields = 1;
  for (char c : stat.as_str()) fields += c == ' ';
  UT_ASSERT_EQ(fields, size_t(52));
  // Field 38, the exit signal: 17 for a process made without one.
  lib::StrView rest = stat.as_str();
  for (int i = 0; i < 37; ++i) rest = rest.substr(rest.find(' ').unwrap_or(rest.size()) + 1);
  UT_ASSERT(rest.starts_with("17 "));
  auto comm = m.read_all(lib::format("/{}/comm", t1->id()).as_str()).unwrap();
  UT_ASSERT(view(comm) == "sh\n");
  UT_ASSERT_EQ(m.read_all(lib::format("/{}/cmdline", t1->id()).as_str()).unwrap().size(),
               size_t(0));
  Location exe = m.ctx.resolve_no_follow(lib::format("/{}/exe", t1->id()).as_str()).unwrap();
  UT_ASSERT(exe.read_link().unwrap().as_str() == "/test");
  UT_ASSERT(m.text(lib::format("/{}/maps", t1->id()).as_str()).is_ok());

  // Writes: oom_score_adj and comm.
  lib::String oom = lib::format("/{}/oom_score_adj", t2->id());
  UT_ASSERT(m.text(oom.as_str()).unwrap().as_str() == "200");
  UT_ASSERT(m.write(oom.as_str(), "-1000\n").is_ok());
  UT_ASSERT(m.text(oom.as_str()).unwrap().as_str() == "-1000");
  UT_ASSERT_EQ(m.write(oom.as_str(), "5\n").unwrap_err(), KError(KErrorKind::InvalidInput));
  UT_ASSERT(m.write(lib::format("/{}/comm", t1->id()).as_str(), "ab").is_ok());
  UT_ASSERT(t1->name().as_str() == "ab\n");
  UT_ASSERT(m.write(lib::format("/{}/comm", t1->id()).as_str(), "abcdefghijklmnopqrst").is_ok());
  UT_ASSERT(t1->name().as_str() == "abcdefghijklmno");

  // fd: the standard descriptors, as links to their objects' paths; 1024 is never one.
  lib::String fd = lib::format("/{}/fd", t1->id());
  auto fds = m.names(fd.as_str()).unwrap();
  UT_ASSERT_EQ(fds.size(), size_t(5));
  UT_ASSERT(fds[2].as_str() == "0" && fds[3].as_str() == "1" && fds[4].as_str() == "2");
  Location one = m.ctx.resolve_no_follow(lib::format("{}/1", fd).as_str()).unwrap();
  UT_ASSERT(one.metadata().unwrap().node_type == fs_ng_vfs::NodeType::Symlink);
  UT_ASSERT_EQ(m.ctx.resolve_no_follow(lib::format("{}/1024", fd).as_str()).unwrap_err(),
               KError(KErrorKind::NotFound));
  UT_ASSERT_EQ(m.ctx.resolve_no_follow(lib::format("{}/7", fd).as_str()).unwrap_err(),
               KError(KErrorKind::NotFound));
  return TestResult::Ok;
}

// /proc/self from a thread is that thread (not its process's first thread).
UNITTEST(test_procfs_self_is_the_calling_thread) {
  Mounted m(kapi::vfs::proc::new_procfs());
  TestProc p;
  p.spawn("first");
  lib::Option<lib::String> seen;
  lib::Option<lib::String> zero;
  bool self_is_dir = false;
  ktask::TaskRef t = p.spawn("second", [&] {
    seen = m.text("/self/status").ok();
    zero = m.text("/0/status").ok();
    auto l = m.ctx.resolve_no_follow("/self");
    self_is_dir = l.is_ok() && l.unwrap().is_dir();
  });
  while (!seen && !zero) ktask::api::yield_now();
  for (int i = 0; i < 10 && !self_is_dir; ++i) ktask::api::yield_now();
  UT_ASSERT(seen.is_some() && zero.is_some());
  const lib::String want = lib::format("\nPid:\t{}\n", t->id());
  UT_ASSERT(seen->as_str().find(want.as_str()).is_some());
  UT_ASSERT(zero->as_str().find(want.as_str()).is_some());
  UT_ASSERT(self_is_dir);
  return TestResult::Ok;
}

// Listing /proc a few names at a time while threads end between the calls.
UNITTEST(test_procfs_listing_survives_exiting_threads) {
  Mounted m(kapi::vfs::proc::new_procfs());
  for (int round = 0; round < 3; ++round) {
    auto p = lib::Box<TestProc>::make();
    for (int i = 0; i < 4; ++i) p->spawn("short");
    Location dir = m.ctx.resolve("/").unwrap();
    uint64_t off = 0;
    size_t calls = 0;
    for (;;) {
      size_t taken = 0;
      auto f = [&](lib::StrView, uint64_t, fs_ng_vfs::NodeType, uint64_t next) {
        if (taken == 2) return false;
        off = next;
        ++taken;
        return true;
      };
      fs_ng_vfs::FnSink<decltype(f)> sink(f);
      auto r = dir.read_dir(off, sink);
      UT_ASSERT(r.is_ok());
      if (taken == 0) break;
      // The process ends after the first call.
      if (++calls == 1) p.reset();
    }
    UT_ASSERT(calls > 2);
  }
  return TestResult::Ok;
}
