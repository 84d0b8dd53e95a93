// Self-tests of program loading: real programs (built by the host's gcc, and the host's
// busybox) in an in-memory file system, loaded with load_user_app and run as a user thread
// of a test process; the test serves their write and exit_group calls itself.
#include "fs_ng_vfs/mem_fs.h"
#include "kcore/loader.h"
#include "kcpu/instructions.h"
#include "kcpu/userspace.h"
#include "kernel_elf_parser/elf.h"
#include "kfs/file.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "osvm/heap.h"
#include "osvm/osvm.h"
#include "test_process.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kcore::mm::loader::tests"

extern "C" const uint8_t lfx_static_start[], lfx_static_end[], lfx_pie_start[], lfx_pie_end[],
    lfx_dyn_missing_start[], lfx_dyn_missing_end[], lfx_dyn_via_start[], lfx_dyn_via_end[],
    lfx_busybox_start[], lfx_busybox_end[];

using fs_ng_vfs::Filesystem;
using fs_ng_vfs::Location;
using fs_ng_vfs::Mountpoint;
using fs_ng_vfs::NodePermission;
using fs_ng_vfs::NodeType;
using kcore::mm::ElfLoader;
using kcore::mm::UserEntry;
using kcpu::userspace_common::ReturnReason;
using kcpu::x86_64::userspace::UserContext;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using memaddr::VirtAddr;
using memspace::AddrSpaceRef;
using unittest::TestResult;
using Tag = ReturnReason::Tag;

namespace {

lib::Bytes fixture(const uint8_t* b, const uint8_t* e) { return lib::Bytes(b, size_t(e - b)); }
lib::Bytes static_prog() { return fixture(lfx_static_start, lfx_static_end); }
lib::Bytes pie_prog() { return fixture(lfx_pie_start, lfx_pie_end); }

uint64_t e_entry(lib::Bytes file) {
  return kernel_elf_parser::ELFHeadersBuilder::new_(file).unwrap().header().e_entry;
}

// An in-memory tree with the programs under /bin, and a resolver over it.
struct Files final : kcore::mm::PathResolve {
  Filesystem fs;
  lib::Arc<Mountpoint> mp;
  Location root;
  kfs::FsContext ctx;

  explicit Files(lib::StrView fs_name = "memfs")
      : fs(fs_ng_vfs::testing::MemFs::make(true, fs_name)),
        mp(Mountpoint::new_root(fs)),
        root(Mountpoint::root_location(mp)),
        ctx(root) {
    Location bin = root.create("bin", NodeType::Directory, NodePermission{}).unwrap();
    put("/bin/uprint", static_prog());
    put("/bin/uprint-pie", pie_prog());
    put("/bin/dyn-missing", fixture(lfx_dyn_missing_start, lfx_dyn_missing_end));
    put("/bin/dyn-via", fixture(lfx_dyn_via_start, lfx_dyn_via_end));
    put("/bin/sh", static_prog());
  }
  ~Files() { (void)root.unmount_all(); }

  KResult<Location> resolve(lib::StrView path) override { return ctx.resolve(path); }

  // Creates (mode 0755) or replaces the file's content through the file API (its page
  // cache).
  void put(lib::StrView path, lib::Bytes content) {
    kfs::OpenOptions o;
    o.write = true, o.create = true, o.truncate = true;
    kfs::File f = o.open(ctx, path).unwrap().into_file().unwrap();
    lib::Bytes b = content;
    (void)f.write_at(b, 0).unwrap();
    fs_ng_vfs::MetadataUpdate u;
    u.mode = NodePermission{0755};
    (void)ctx.resolve(path).unwrap().update_metadata(u).unwrap();
  }
  void put(lib::StrView path, const char* text) {
    put(path, lib::Bytes(reinterpret_cast<const uint8_t*>(text), lib::StrView(text).size()));
  }
};

lib::Vec<lib::String> strs(std::initializer_list<const char*> l) {
  lib::Vec<lib::String> v;
  for (const char* s : l) v.push(lib::String::from(s));
  return v;
}

AddrSpaceRef new_space() {
  auto s = kcore::mm::new_user_aspace_empty().unwrap();
  (void)kcore::mm::copy_from_kernel(s).unwrap();
  return AddrSpaceRef::make(std::move(s));
}

KResult<UserEntry> load(const AddrSpaceRef& space, Files& files, lib::Option<lib::StrView> path,
                        const lib::Vec<lib::String>& args,
                        const lib::Vec<lib::String>& envs = lib::Vec<lib::String>(),
                        bool* lost = nullptr) {
  bool l = false;
  auto g = space->lock();
  auto r = kcore::mm::load_user_app_with(*g, files, path, args.as_slice(), envs.as_slice(), &l);
  if (lost) *lost = l;
  return r;
}

// Runs the program from e until exit_group; its output, or "<failed>" when it stopped
// otherwise.
lib::String run(const AddrSpaceRef& space, UserEntry e) {
  lib::String out;
  bool exited = false;
  osvm::testing::run_in_space(space, [&] {
    UserContext c = UserContext::make(e.entry, e.sp, 0);
    for (int steps = 0; steps < 100000; ++steps) {
      ReturnReason r = c.run();
      if (r.tag() == Tag::Interrupt) continue;
      if (r.tag() == Tag::PageFault) {
        auto pf = r.as_page_fault();
        if (!space->lock()->handle_page_fault(pf->addr, pf->access_flags)) return;
        continue;
      }
      if (r.tag() != Tag::Syscall) return;
      if (c.tf.sysno() == 231 || c.tf.sysno() == 60) {
        exited = true;
        return;
      }
      if (c.tf.sysno() != 1) return;
      auto text = osvm::heap::load_vec_unsafe(osvm::VirtPtr<uint8_t>(c.tf.arg1()), c.tf.arg2());
      if (text.is_err()) return;
      out.push_str(lib::StrView(reinterpret_cast<const char*>(text->data()), text->len()));
      c.tf.set_retval(c.tf.arg2());
    }
  });
  if (!exited) return lib::String::from("<failed>");
  return out;
}

bool has_line(const lib::String& out, lib::StrView line) {
  for (lib::StrView l : out.as_str().split('\n'))
    if (l == line) return true;
  return false;
}

lib::String aux_line(uint64_t type, uint64_t value) {
  return lib::format("auxv={:x} {:x}", type, value);
}

#define UT_ASSERT_LINE(out, ...)                                        \
  do {                                                                  \
    lib::String want_ = lib::format(__VA_ARGS__);                       \
    if (!has_line(out, want_.as_str())) {                               \
      (void)klogger::print_fmt("missing \"{}\" in:\n{}\n", want_, out); \
      UT_ASSERT(false);                                                 \
    }                                                                   \
  } while (0)

uint64_t hits() { return (**kcore::mm::ELF_LOADER).lock()->hits(); }
uint64_t misses() { return (**kcore::mm::ELF_LOADER).lock()->misses(); }

}  // namespace

// An ET_EXEC program at 0x400000: its arguments, environment and auxiliary vector as the
// initial stack gives them, zero bss past the file's bytes, a 16-byte aligned stack.
UNITTEST(test_load_static_program_and_its_stack) {
  Files files;
  AddrSpaceRef space = new_space();
  auto args = strs({"/bin/uprint", "x"});
  auto envs = strs({"A=1"});
  auto e = load(space, files, lib::None, args, envs);
  UT_ASSERT(e.is_ok());
  UT_ASSERT_EQ(e->entry, e_entry(static_prog()));
  UT_ASSERT_EQ(e->sp % 16, uint64_t(0));
  lib::String out = run(space, *e);
  UT_ASSERT_LINE(out, "sp%16=0");
  UT_ASSERT_LINE(out, "argc=2");
  UT_ASSERT_LINE(out, "argv=/bin/uprint");
  UT_ASSERT_LINE(out, "argv=x");
  UT_ASSERT_LINE(out, "envp=A=1");
  UT_ASSERT_LINE(out, "{}", aux_line(3, 0x400040));
  UT_ASSERT_LINE(out, "{}", aux_line(4, 56));
  UT_ASSERT_LINE(out, "{}", aux_line(6, 4096));
  UT_ASSERT_LINE(out, "{}", aux_line(9, e_entry(static_prog())));
  UT_ASSERT_LINE(out, "{}", aux_line(25, 0x7fff00000000 - 16));
  UT_ASSERT(!out.as_str().contains("auxv=7 "));  // no interpreter, no AT_BASE
  UT_ASSERT_LINE(out, "bss=0");
  UT_ASSERT_LINE(out, "data=5a");
  UT_ASSERT_LINE(out, "execfn=/bin/uprint");  // AT_EXECFN: the first argument string
  auto g = space->lock();
  UT_ASSERT(g->find_area(VirtAddr(0x60001000)).is_some());
  UT_ASSERT(g->find_area(VirtAddr(0x40000000)).is_some());
  return TestResult::Ok;
}

// A static PIE at bias 0x1000; two AT_RANDOM draws differ.
UNITTEST(test_load_static_pie) {
  Files files;
  AddrSpaceRef space = new_space();
  auto e = load(space, files, lib::None, strs({"/bin/uprint-pie"}));
  UT_ASSERT(e.is_ok());
  UT_ASSERT_EQ(e->entry, e_entry(pie_prog()) + 0x1000);
  lib::String out = run(space, *e);
  UT_ASSERT_LINE(out, "{}", aux_line(3, 0x1040));
  UT_ASSERT_LINE(out, "{}", aux_line(9, e_entry(pie_prog()) + 0x1000));
  UT_ASSERT_LINE(out, "bss=0");
  UT_ASSERT_LINE(out, "data=5a");
  uint8_t a[16], b[16];
  kcore::mm::random_bytes(a, 16);
  kcore::mm::random_bytes(b, 16);
  UT_ASSERT(!(lib::Bytes(a, 16) == lib::Bytes(b, 16)));
  return TestResult::Ok;
}

// A PIE whose interpreter is the static PIE: the interpreter runs at 0x4000000 and sees the
// program's entry and its own base.
UNITTEST(test_load_through_an_interpreter) {
  Files files;
  AddrSpaceRef space = new_space();
  auto e = load(space, files, lib::None, strs({"/bin/dyn-via"}));
  UT_ASSERT(e.is_ok());
  UT_ASSERT_EQ(e->entry, e_entry(pie_prog()) + 0x4000000);
  lib::String out = run(space, *e);
  UT_ASSERT_LINE(out, "{}", aux_line(7, 0x4000000));
  UT_ASSERT_LINE(out, "{}",
                 aux_line(9, e_entry(fixture(lfx_dyn_via_start, lfx_dyn_via_end)) + 0x1000));
  UT_ASSERT_LINE(out, "argv=/bin/dyn-via");
  UT_ASSERT_LINE(out, "bss=0");
  return TestResult::Ok;
}

// Failures that depend on the files leave the caller's image as it was: a missing
// interpreter (ENOENT), a file that is not ELF, a malformed image, too many arguments.
UNITTEST(test_failed_loads_keep_the_old_image) {
  Files files;
  files.put("/bin/text", "hello\n");
  lib::Vec<uint8_t> bad;
  bad.extend_from_slice(static_prog());
  bad[54] = 55;  // e_phentsize
  files.put("/bin/bad", bad.as_slice());
  AddrSpaceRef space = new_space();
  auto args = strs({"/bin/uprint"});
  auto e = load(space, files, lib::None, args);
  UT_ASSERT(e.is_ok());

  struct Case {
    const char* path;
    KError err;
  };
  const Case cases[] = {
      {"/bin/dyn-missing", KErrorKind::NotFound},
      {"/bin/text", KErrorKind::InvalidExecutable},
      {"/bin/bad", KErrorKind::InvalidExecutable},
      {"/bin/none", KErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    bool lost = true;
    auto r = load(space, files, lib::StrView(c.path), strs({c.path}), {}, &lost);
    UT_ASSERT(r.is_err());
    UT_ASSERT_EQ(r.unwrap_err(), c.err);
    UT_ASSERT(!lost);
  }
  // An interpreter that is not ELF.
  (void)files.root.create("lib", NodeType::Directory, NodePermission{}).unwrap();
  files.put("/lib/missing-ld.so", "#!/bin/uprint\n");
  bool lost = true;
  auto ri = load(space, files, lib::None, strs({"/bin/dyn-missing"}), {}, &lost);
  UT_ASSERT(ri.is_err());
  UT_ASSERT_EQ(ri.unwrap_err(), KError(KErrorKind::InvalidInput));
  UT_ASSERT(!lost);
  lib::Vec<lib::String> big = strs({"/bin/uprint"});
  lib::String huge;
  for (int i = 0; i < 130 * 1024; ++i) huge.push('x');
  big.push(std::move(huge));
  auto r = load(space, files, lib::None, big);
  UT_ASSERT(r.is_err());
  UT_ASSERT_EQ(r.unwrap_err().to_errno().value(), 7);  // E2BIG
  // The old image runs on.
  lib::String out = run(space, *e);
  UT_ASSERT_LINE(out, "argv=/bin/uprint");
  return TestResult::Ok;
}

// "#!" scripts: a chain of two ends in the program with the arguments the line gives;
// ".sh" names go to /bin/sh with the path; six levels are FilesystemLoop; a script or
// interpreter without an execute bit is PermissionDenied.
UNITTEST(test_scripts_and_nesting) {
  Files files;
  files.put("/s1", "#!/s2 -a\n");
  files.put("/s2", "#!/bin/uprint\n");
  AddrSpaceRef space = new_space();
  auto e = load(space, files, lib::StrView("/s1"), strs({"s1", "y"}));
  UT_ASSERT(e.is_ok());
  lib::String out = run(space, *e);
  UT_ASSERT_LINE(out, "argc=5");
  UT_ASSERT(out.as_str().contains("argv=/bin/uprint\nargv=/s2\nargv=-a\nargv=/s1\nargv=y\n"));
  UT_ASSERT_LINE(out, "execfn=/s1");  // the path given

  files.put("/t.sh", "not a script");
  e = load(space, files, lib::StrView("/t.sh"), strs({"t.sh", "z"}));
  UT_ASSERT(e.is_ok());
  out = run(space, *e);
  UT_ASSERT(out.as_str().contains("argv=/bin/sh\nargv=/t.sh\nargv=z\n"));

  // n0 -> n1 -> n2 -> n3 -> n4 -> the program: five levels run; m adds a sixth.
  files.put("/n4", "#!/bin/uprint\n");
  files.put("/n3", "#!/n4\n");
  files.put("/n2", "#!/n3\n");
  files.put("/n1", "#!/n2\n");
  files.put("/n0", "#!/n1\n");
  files.put("/m", "#!/n0\n");
  e = load(space, files, lib::StrView("/n0"), strs({"n0"}));
  UT_ASSERT(e.is_ok());
  UT_ASSERT_LINE(run(space, *e), "argc=6");
  bool lost = true;
  auto r = load(space, files, lib::StrView("/m"), strs({"m"}), {}, &lost);
  UT_ASSERT(r.is_err());
  UT_ASSERT_EQ(r.unwrap_err(), KError(KErrorKind::FilesystemLoop));
  UT_ASSERT(!lost);
  // No execute bit on the script, or on its interpreter.
  UT_ASSERT(files.ctx.resolve("/n4")
                .unwrap()
                .update_metadata({NodePermission{0644}, {}, {}, {}})
                .is_ok());
  r = load(space, files, lib::StrView("/n4"), strs({"n4"}), {}, &lost);
  UT_ASSERT(r.is_err() && r.unwrap_err() == KError(KErrorKind::PermissionDenied));
  r = load(space, files, lib::StrView("/n3"), strs({"n3"}), {}, &lost);
  UT_ASSERT(r.is_err() && r.unwrap_err() == KError(KErrorKind::PermissionDenied));
  return TestResult::Ok;
}

// The cache: a second execution skips reading and parsing; a file rewritten in place
// (through its page cache, as cp does) is read again, on an ordinary and an in-memory
// ("tmpfs") file system.
UNITTEST(test_elf_cache_hits_and_rewrites) {
  for (const char* fs_name : {"memfs", "tmpfs"}) {
    Files files(fs_name);
    files.put("/bin/p", static_prog());
    AddrSpaceRef space = new_space();
    const uint64_t h0 = hits(), m0 = misses();
    UT_ASSERT(load(space, files, lib::None, strs({"/bin/p"})).is_ok());
    UT_ASSERT_EQ(misses(), m0 + 1);
    UT_ASSERT(load(space, files, lib::None, strs({"/bin/p"})).is_ok());
    UT_ASSERT_EQ(hits(), h0 + 1);
    UT_ASSERT_EQ(misses(), m0 + 1);

    files.put("/bin/p", pie_prog());
    auto e = load(space, files, lib::None, strs({"/bin/p"}));
    UT_ASSERT(e.is_ok());
    UT_ASSERT_EQ(misses(), m0 + 2);
    UT_ASSERT_EQ(e->entry, e_entry(pie_prog()) + 0x1000);
    UT_ASSERT_LINE(run(space, *e), "{}", aux_line(3, 0x1040));

    // Same length, other bytes: the head comparison catches it.
    lib::Vec<uint8_t> same;
    same.extend_from_slice(pie_prog());
    same[48] ^= 1;  // e_flags
    files.put("/bin/p", same.as_slice());
    UT_ASSERT(load(space, files, lib::None, strs({"/bin/p"})).is_ok());
    UT_ASSERT_EQ(misses(), m0 + 3);
  }
  return TestResult::Ok;
}

// Debian's static busybox: its bss starts inside the last file page of its data segment
// (p_filesz ends at 0x5e4710); the rest of that page reads as zero.
UNITTEST(test_busybox_bss_tail_reads_zero) {
  Files files;
  files.put("/bin/busybox", fixture(lfx_busybox_start, lfx_busybox_end));
  AddrSpaceRef space = new_space();
  auto e = load(space, files, lib::None, strs({"/bin/busybox", "true"}));
  UT_ASSERT(e.is_ok());
  auto h = kernel_elf_parser::ELFHeadersBuilder::new_(fixture(lfx_busybox_start, lfx_busybox_end));
  UT_ASSERT(h.is_ok());
  uint64_t tail = 0, tail_end = 0;
  const uint8_t* ph = lfx_busybox_start + h->header().e_phoff;
  for (size_t i = 0; i < h->header().e_phnum; ++i, ph += 56) {
    kernel_elf_parser::ProgramHeader p;
    __builtin_memcpy(&p.p_type, ph, 4);
    __builtin_memcpy(&p.p_flags, ph + 4, 4);
    __builtin_memcpy(&p.p_vaddr, ph + 16, 8);
    __builtin_memcpy(&p.p_filesz, ph + 32, 8);
    if (p.p_type == kernel_elf_parser::PT_LOAD && (p.p_flags & kernel_elf_parser::PF_W)) {
      tail = p.p_vaddr + p.p_filesz;
      tail_end = (tail + 4095) & ~uint64_t(4095);
    }
  }
  UT_ASSERT(tail % 4096 != 0);
  bool zero = false;
  osvm::testing::run_in_space(space, [&] {
    auto bytes = osvm::heap::load_vec_unsafe(osvm::VirtPtr<uint8_t>(tail), tail_end - tail);
    if (bytes.is_err()) return;
    zero = true;
    for (uint8_t b : *bytes) zero = zero && b == 0;
  });
  UT_ASSERT(zero);
  return TestResult::Ok;
}

// Cycles of load_user_app for busybox on a cache miss and on a hit.
UNITTEST(bench_load_user_app_busybox) {
  Files files;
  files.put("/bin/busybox", fixture(lfx_busybox_start, lfx_busybox_end));
  AddrSpaceRef space = new_space();
  auto args = strs({"/bin/busybox", "sh"});
  auto envs = strs({"HOME=/root", "PATH=/sbin:/usr/sbin:/bin:/usr/bin"});
  constexpr int kRounds = 20;
  uint64_t miss = 0, hit = 0;
  for (int i = 0; i < kRounds; ++i) {
    (**kcore::mm::ELF_LOADER).lock()->flush();
    uint64_t t0 = kcpu::rdtsc();
    UT_ASSERT(load(space, files, lib::None, args, envs).is_ok());
    uint64_t t1 = kcpu::rdtsc();
    UT_ASSERT(load(space, files, lib::None, args, envs).is_ok());
    uint64_t t2 = kcpu::rdtsc();
    miss += t1 - t0;
    hit += t2 - t1;
  }
  // The loader alone on a hit (clearing the previous image and mapping the new one).
  uint64_t loader = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto g = space->lock();
    ksync::MutexLock<ElfLoader> l(**kcore::mm::ELF_LOADER);
    bool lost = false;
    uint64_t t0 = kcpu::rdtsc();
    UT_ASSERT(l->load(*g, files, "/bin/busybox", &lost).is_ok());
    loader += kcpu::rdtsc() - t0;
  }
  (void)klogger::print_fmt(
      "load_user_app busybox: miss {} cycles, hit {} cycles (ElfLoader::load on a hit: {})\n",
      miss / kRounds, hit / kRounds, loader / kRounds);
  return TestResult::Ok;
}
