/*
 * Replaces what an address space holds with a program, its interpreter if it names one, and a
 * first stack and heap. load_app takes the ELF_LOADER lock while ElfLoader::load resolves the
 * path, gets parsed headers through find_or_load and maps the segments. A file that is not ELF
 * comes back as its first bytes, and load_app calls itself with a rewritten argument list to run
 * it as a script. The files are checked before the old mappings go, and image_lost tells the
 * caller on which side of that step a failure fell.
 */
#include "kcore/loader.h"

#include "kcore/vdso.h"
#include "kernel_elf_parser/stack.h"
#include "klogger/klogger.h"
#include "kplat/memory.h"
#include "krandom/chacha20.h"
#include "lib/stage_profile.h"
#include "memspace/backend.h"

// The signal-return page of the system-call layer (defined above this component).
namespace kapi::signal {
extern const uint8_t signal_trampoline[4096];
}

namespace kcore::mm {

using namespace kernel_elf_parser;
using memaddr::VirtAddr;
using page_table::PageSize;
using page_table::PagingFlags;

namespace {

constexpr const char* LOG = "kcore::mm::loader";

KError no_memory() { return KError(KErrorKind::NoMemory); }

// Word-wise comparison of the cached head with a page (both 8-byte aligned blocks).
bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    if (*reinterpret_cast<const uint64_t*>(a + i) != *reinterpret_cast<const uint64_t*>(b + i))
      return false;
  // Takes the tail the word loop leaves: for n = 20 the words cover bytes 0 to 15 and this loop 16
  // to 19.
  for (; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

memspace::Backend anonymous() {
  return memspace::Backend::new_cow(VirtAddr(0), PageSize::Size4K, lib::None);
}

}  // namespace

// Guards the header cache and its counters. load_app holds it for the whole of ElfLoader::load, so
// loads resolve and map one at a time.
constinit lib::Lazy<ksync::Mutex<ElfLoader>*> ELF_LOADER([] {
  return new ksync::Mutex<ElfLoader>();
});

// ---- ElfCacheEntry ----

KResult<ElfCacheEntry::Loaded> ElfCacheEntry::load(const Location& location, kfs::CachedFile& file,
                                                   const fs_ng_vfs::Metadata& md) {
  // Gives an entry for an ELF file, or just the head bytes for a file that does not parse as one,
  // so the caller can try it as a script. Errors are kept for failed reads, failed builds and lack
  // of memory.
  lib::Vec<uint8_t> data;
  if (data.try_resize(kHeadSize, 0).is_err()) return lib::Err(no_memory());
  lib::Slice<uint8_t> whole(data.data(), kHeadSize);
  const size_t n = TRY(file.read_at(whole, 0));
  // A file shorter than kHeadSize leaves zeros behind the bytes read; cutting them off keeps the
  // parser, the script check and later comparisons to real file content.
  data.truncate(n);

  auto builder = ELFHeadersBuilder::new_(lib::Slice<const uint8_t>(data.data(), n));
  if (builder.is_err()) {
    KLOG_DEBUG(LOG, "Failed to parse ELF file: {}", builder.unwrap_err());
    return Loaded{lib::None, std::move(data)};
  }
  const auto [off, size] = builder->ph_range();
  lib::Option<ELFHeaders> elf;
  // A table at offset 64 with 13 entries of 56 bytes ends at 792, so it is parsed from the head
  // when at least 792 bytes were read. A table further out needs the second read below.
  if (off + size <= n) {
    elf = TRY(std::move(*builder).build(lib::Slice<const uint8_t>(data.data() + off, size)));
  } else {
    lib::Vec<uint8_t> table;
    if (table.try_resize(size, 0).is_err()) return lib::Err(no_memory());
    lib::Slice<uint8_t> t(table.data(), size);
    if (file.read_at(t, off).is_err()) return Loaded{lib::None, std::move(data)};
    elf = TRY(std::move(*builder).build(lib::Slice<const uint8_t>(table.data(), size)));
  }
  // The head moves into the entry because is_current compares it later. Size and mtime were taken
  // before the read, so a write that changes them in between makes the next check fail.
  auto entry = lib::Arc<ElfCacheEntry>::try_make(location, std::move(data), std::move(*elf),
                                                 md.size, md.mtime);
  if (entry.is_err()) return lib::Err(no_memory());
  return Loaded{std::move(*entry), {}};
}

// The entry holds only weak references, so it keeps neither mount nor dentry alive and stops
// matching once either is gone. Both must be the same objects: the same dentry under another mount
// is no match.
bool ElfCacheEntry::is(const Location& loc) const {
  auto m = mount.upgrade();
  auto e = dentry.upgrade();
  return m && e && lib::Arc<fs_ng_vfs::Mountpoint>::ptr_eq(*m, loc.mountpoint()) &&
         e->ptr_eq(loc.entry());
}

// Checks size and mtime first, then compares the stored head with page 0 of the page cache. That
// also catches a rewrite of the head that left the metadata equal. When the callback gets no page,
// the metadata alone decides.
bool ElfCacheEntry::is_current(const fs_ng_vfs::Metadata& md, kfs::CachedFile& file) const {
  if (md.size != len || md.mtime != mtime) return false;
  bool same = true;
  auto compare = [&](memspace::PageCache* p) {
    if (p != nullptr) same = same_bytes(p->addr.as_ptr(), data.data(), data.len());
  };
  if (file.with_page(0, compare).is_err()) return false;
  return same;
}

// ---- Mapping ----

KResult<ELFParser> map_elf(AddrSpace& space, uint64_t base_hint, const ElfFile& image) {
  const ElfCacheEntry& entry = *image.entry;
  const uint64_t base = load_bias(entry.elf, base_hint);
  lib::Option<lib::Arc<memspace::FileSource>> source;
  for (const ProgramHeader& ph : entry.elf.ph) {
    // Empty segments are skipped because they would ask for a mapping with nothing in it.
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    const uint64_t start = ph.p_vaddr + base;
    PagingFlags flags = PagingFlags::USER;
    if (ph.p_flags & PF_R) flags = flags | PagingFlags::READ;
    if (ph.p_flags & PF_W) flags = flags | PagingFlags::WRITE;
    if (ph.p_flags & PF_X) flags = flags | PagingFlags::EXECUTE;
    KLOG_DEBUG(LOG, "Mapping ELF segment: [{:#x?}, {:#x?}) flags: {:?}", start, start + ph.p_memsz,
               flags);
    // Pages are mapped whole, so address and file offset must agree within the page: start
    // 0x401e10 goes with offset 0x1e10 but not with 0x1e00.
    if (start % kPageSize != ph.p_offset % kPageSize)
      return lib::Err(KError(KErrorKind::InvalidExecutable));
    // Widens the segment to whole pages. With 4 KiB pages, start 0x401e10 and p_memsz 0x300 give
    // page 0x401000 and size 0x2000, since the last byte falls in the second page.
    const uint64_t page = start & ~(kPageSize - 1);
    const uint64_t size = (start - page + ph.p_memsz + kPageSize - 1) & ~(kPageSize - 1);
    // Made at the first segment that needs it, then shared by the later ones.
    if (!source) source = TRY(image.file.try_file_source());
    // The file range stops at p_filesz, so the rest of p_memsz (.bss) lies outside the file data.
    // The range pairs p_offset with the unrounded start, which is why the backend gets start and
    // not page.
    memspace::CowFile file{*source, ph.p_offset, ph.p_offset + ph.p_filesz};
    TRY(space.map(VirtAddr(page), size, flags, false,
                  memspace::Backend::new_cow(VirtAddr(start), PageSize::Size4K, std::move(file))));
  }
  return ELFParser(entry.elf, base);
}

// Maps the kernel's own page by its physical address instead of copying it, so user spaces share
// one page. It must stay without WRITE, or one process could change the code that others run.
KResult<void> map_trampoline(AddrSpace& space) {
  const auto page = VirtAddr(reinterpret_cast<uintptr_t>(kapi::signal::signal_trampoline));
  return space.map_linear(VirtAddr(kTrampolineStart), kplat::memory::v2p(page), kPageSize,
                          PagingFlags::READ | PagingFlags::EXECUTE | PagingFlags::USER);
}

// ---- ElfLoader ----

KResult<lib::Option<ElfFile>> ElfLoader::find_or_load(const Location& loc,
                                                      lib::Vec<uint8_t>* not_elf) {
  const fs_ng_vfs::Metadata md = TRY(loc.metadata());
  // One of the three execute bits is enough: mode 0644 is refused, 0100 passes.
  if (md.node_type != fs_ng_vfs::NodeType::RegularFile || (md.mode.bits & 0111) == 0)
    return lib::Err(KError(KErrorKind::PermissionDenied));
  kfs::CachedFile file = TRY(kfs::CachedFile::get_or_create(loc));
  // A hit leaves the matching entry at the front of the cache; the uses of front() below depend on
  // that.
  const bool hit = cache_.access([&](const lib::Arc<ElfCacheEntry>& e) { return e->is(loc); });
  // A match by location is not enough, as the file may have changed since. A stale entry counts as
  // a miss and is loaded again.
  if (hit && (*cache_.front())->is_current(md, file)) {
    ++hits_;
    return lib::Option<ElfFile>(ElfFile{*cache_.front(), std::move(file)});
  }
  ++misses_;
  auto loaded = TRY(ElfCacheEntry::load(loc, file, md));
  if (!loaded.entry) {
    // A stale entry stays; every hit checks it again.
    *not_elf = std::move(loaded.head);
    return lib::Option<ElfFile>();
  }
  lib::Arc<ElfCacheEntry> entry = std::move(*loaded.entry);
  // The cache has not been touched since the lookup, so the front is still the stale entry.
  // Overwriting it avoids two entries for one location.
  if (hit) {
    *cache_.front() = entry;  // the file was rewritten in place: its entry is read again
  } else {
    // Without room in the cache the entry serves this load only.
    (void)cache_.put(entry);
  }
  return lib::Option<ElfFile>(ElfFile{std::move(entry), std::move(file)});
}

KResult<ElfLoadResult> ElfLoader::load(AddrSpace& space, PathResolve& fs, lib::StrView path,
                                       bool* image_lost) {
  *image_lost = false;
  const Location loc = TRY(fs.resolve(path));
  ElfLoadResult out;
  auto prog = TRY(find_or_load(loc, &out.head));
  // Returning without `loaded` but with the head set means "not ELF"; the space has not been
  // touched, so the caller may still run the file another way.
  if (!prog) return out;
  out.at = loc;
  const uint64_t prog_bias = load_bias(prog->entry->elf, kProgramBias);

  // Everything that depends on the files is checked before the space changes.
  lib::Option<ElfFile> interp;
  if (auto seg = prog->entry->elf.find(PT_INTERP)) {
    const auto [off, len] = TRY(interp_range(*seg));
    lib::Vec<uint8_t> bytes;
    if (bytes.try_resize(len, 0).is_err()) return lib::Err(no_memory());
    lib::Slice<uint8_t> buf(bytes.data(), len);
    // A path that runs past the end of the file gives a short read and is refused, not used with
    // its zero filling.
    if (TRY(prog->file.read_at(buf, off)) < len)
      return lib::Err(KError(KErrorKind::InvalidExecutable));
    const lib::StrView ipath = TRY(interp_path(lib::Slice<const uint8_t>(bytes.data(), len)));
    KLOG_DEBUG(LOG, "Loading dynamic linker: {}", ipath);
    const Location iloc = TRY(fs.resolve(ipath));
    lib::Vec<uint8_t> ihead;
    interp = TRY(find_or_load(iloc, &ihead));
    // The interpreter has to be ELF itself; its head is dropped, so a script cannot serve here.
    if (!interp) return lib::Err(KError(KErrorKind::InvalidInput));
    // Checks both images at the addresses they will get: map_elf derives its bias from the same
    // headers and the same hints.
    TRY(validate_image(prog->entry->elf, prog_bias,
                       std::pair<const ELFHeaders&, uint64_t>(
                           interp->entry->elf, load_bias(interp->entry->elf, kInterpBias))));
  } else {
    TRY(validate_image(prog->entry->elf, prog_bias, lib::None));
  }

  // From here on the old image is gone.
  *image_lost = true;
  {
    lib::prof::StageTimer drop(lib::prof::Stage::ExecDrop);
    TRY(space.unmap(space.base(), space.size()));
  }
  lib::prof::StageTimer mapping(lib::prof::Stage::ExecMap);
  TRY(map_trampoline(space));
  TRY(map_vdso(space));
  const ELFParser pp = TRY(map_elf(space, kProgramBias, *prog));
  uint64_t entry = pp.entry();
  lib::Option<uint64_t> interp_base;
  if (interp) {
    const ELFParser ip = TRY(map_elf(space, kInterpBias, *interp));
    // With an interpreter, execution starts there, while the auxiliary vector is still built from
    // pp, the program, so that the interpreter can find it.
    entry = ip.entry();
    interp_base = ip.base();
  }
  auto auxv = TRY(pp.aux_vector(kPageSize, interp_base));
  // Tells the C library where the vDSO mapped above begins.
  if (auxv.try_push(AuxEntry{kernel_elf_parser::AuxType::SysinfoEhdr, kVdsoStart}).is_err())
    return lib::Err(no_memory());
  // The clock ticks of times() and /proc a second (Linux's USER_HZ): C libraries divide by
  // it (glibc's profil sets its timer to 1000000 / AT_CLKTCK microseconds).
  if (auxv.try_push(AuxEntry{kernel_elf_parser::AuxType::Clktck, 100}).is_err())
    return lib::Err(no_memory());
  out.loaded = LoadedImage{entry, std::move(auxv)};
  return out;
}

// ---- load_user_app ----

void random_bytes(uint8_t* out, size_t n) { krandom::fill_random(lib::Slice<uint8_t>(out, n)); }

namespace {

// Puts the shell and the path in place of args[0]: path /t/a.sh with arguments {a.sh, x} becomes
// {/bin/sh, /t/a.sh, x}.
KResult<lib::Vec<lib::String>> sh_args(lib::StrView path, lib::Slice<const lib::String> args) {
  lib::Vec<lib::String> out;
  if (out.try_reserve_exact(args.size() + 1).is_err()) return lib::Err(no_memory());
  for (lib::StrView s : {lib::StrView("/bin/sh"), path}) {
    auto str = lib::String::try_from(s);
    if (str.is_err()) return lib::Err(no_memory());
    out.push(std::move(*str));
  }
  for (size_t i = 1; i < args.size(); ++i) {
    auto str = args[i].try_clone();
    if (str.is_err()) return lib::Err(no_memory());
    out.push(std::move(*str));
  }
  return out;
}

// Each script level is one recursive call with no path, so the next file comes from args[0] of the
// rewritten list. execfn passes through unchanged and keeps naming what the first caller asked
// for.
KResult<UserEntry> load_app(AddrSpace& space, PathResolve& fs, lib::Option<lib::StrView> path,
                            lib::Slice<const lib::String> args, lib::Slice<const lib::String> envs,
                            size_t depth, lib::Option<lib::StrView> execfn, bool* image_lost,
                            uint64_t stack_size) {
  *image_lost = false;
  lib::StrView p;
  if (path) {
    p = *path;
  } else {
    if (args.size() == 0) return lib::Err(KError(KErrorKind::InvalidInput));
    p = args[0].as_str();
  }
  // Repeated at each level because the rewritten list can be longer than the one checked before.
  TRY(check_arg_size(args, envs));
  // A ".sh" name runs under /bin/sh unless the file is a program or begins with "#!" (then
  // it runs as any other such file), and also when it cannot be loaded itself.
  const bool sh_name = p.size() >= 3 && p.ends_with(".sh");
  auto run_sh = [&]() -> KResult<UserEntry> {
    // The first call has depth 0, so a file reached at depth kMaxNesting may still be a program
    // but not start another level. This ends scripts that name each other.
    if (depth == kMaxNesting) return lib::Err(KError(KErrorKind::FilesystemLoop));
    const auto nargs = TRY(sh_args(p, args));
    return load_app(space, fs, lib::None, nargs.as_slice(), envs, depth + 1, execfn, image_lost,
                    stack_size);
  };

  ElfLoadResult r;
  lib::Option<KError> failed;
  {
    // Released at the end of this block, since the recursive calls below take the same lock; the
    // outcome is carried out in `failed` and `r`.
    ksync::MutexLock<ElfLoader> g(**ELF_LOADER);
    auto loaded = g->load(space, fs, p, image_lost);
    if (loaded.is_err())
      failed = loaded.unwrap_err();
    else
      r = std::move(*loaded);
  }
  if (failed.is_some()) {
    // The shell is tried only while the old image is still in place.
    if (sh_name && !*image_lost) return run_sh();
    return lib::Err(*failed);
  }
  if (!r.loaded) {
    const bool shebang = r.head.len() >= 2 && r.head[0] == '#' && r.head[1] == '!';
    if (sh_name && !shebang) return run_sh();
    const auto nargs = TRY(shebang_args(r.head.as_slice(), p, args));
    if (depth == kMaxNesting) return lib::Err(KError(KErrorKind::FilesystemLoop));
    return load_app(space, fs, lib::None, nargs.as_slice(), envs, depth + 1, execfn, image_lost,
                    stack_size);
  }

  lib::prof::StageTimer stack(lib::prof::Stage::ExecStack);
  const uint64_t stack_start = USER_STACK_TOP - stack_size;
  KLOG_DEBUG(LOG, "Mapping user stack: {:#x?} -> {:#x?}", stack_start, USER_STACK_TOP);
  const PagingFlags rw = PagingFlags::READ | PagingFlags::WRITE;
  TRY(space.map(VirtAddr(stack_start), stack_size, rw | PagingFlags::USER, false, anonymous()));
  uint8_t random[16];
  random_bytes(random, sizeof(random));
  auto image =
      app_stack_region(args, envs, r.loaded->auxv.as_slice(), USER_STACK_TOP, random, execfn);
  // Comes before the error check so that the random bytes leave the kernel stack on both paths.
  krandom::wipe(random, sizeof(random));
  if (image.is_err()) return lib::Err(image.unwrap_err());
  // The image ends exactly at USER_STACK_TOP. With a page-aligned top, an image of 0x1a30 bytes
  // puts sp 0x1a30 below it and low 0x2000 below it, so two pages are populated before the write.
  const uint64_t sp = USER_STACK_TOP - image->len();
  const uint64_t low = sp & ~(kPageSize - 1);
  TRY(space.populate_area(VirtAddr(low), USER_STACK_TOP - low, rw));
  TRY(space.write(VirtAddr(sp), image->as_slice()));
  TRY(space.map(VirtAddr(USER_HEAP_START), USER_HEAP_SIZE, rw | PagingFlags::USER, false,
                anonymous()));
  // `at` is the ELF file that was mapped; for a script that is the interpreter, because the
  // innermost call fills it in.
  return UserEntry{r.loaded->entry, sp, std::move(r.at)};
}

}  // namespace

// On an error the caller must look at *image_lost: if false, the old mappings are intact; if true,
// there is no image to return to.
KResult<UserEntry> load_user_app_with(AddrSpace& space, PathResolve& fs,
                                      lib::Option<lib::StrView> path,
                                      lib::Slice<const lib::String> args,
                                      lib::Slice<const lib::String> envs, bool* image_lost,
                                      uint64_t stack_size) {
  // AT_EXECFN names the path given (a script's, when that runs through an interpreter).
  return load_app(space, fs, path, args, envs, 0, path, image_lost, stack_size);
}

}  // namespace kcore::mm
