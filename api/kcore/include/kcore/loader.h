// Program loading: the ELF cache, mapping an image into a user address space, and
// load_user_app, the one entry through which a program starts (the first process and every
// execve).
//
// ElfLoader::load resolves a path, finds or builds the parsed image in a cache of the 32
// most recently executed program files, checks everything that depends on the files (the
// interpreter's path, resolution and image, every segment of both) and only then clears the
// space and maps the signal-return page, the program and its interpreter, copy-on-write over
// the files' page caches. A file that is not ELF comes back with its head bytes; a "#!" line
// or a ".sh" name runs it through its interpreter (at most kMaxNesting levels).
//
//   auto entry = TRY(load_user_app(space, lib::None, args, envs));  // (entry point, stack)
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs_ng_vfs/mount.h"
#include "kcore/lrucache.h"
#include "kernel_elf_parser/elf.h"
#include "kerrno/kerror.h"
#include "kfs/page_cache.h"
#include "ksync/mutex.h"
#include "lib/arc.h"
#include "lib/once.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "lib/string.h"
#include "lib/vec.h"
#include "memspace/aspace.h"

namespace kcore::mm {

using fs_ng_vfs::Location;
using kernel_elf_parser::AuxEntry;
using kernel_elf_parser::ELFHeaders;
using kernel_elf_parser::ELFParser;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using memspace::AddrSpace;

inline constexpr size_t kElfCacheSize = 32;
inline constexpr size_t kHeadSize = 4096;
// "#!" scripts and ".sh" names hand a program to an interpreter at most this many times in
// a row; one more is FilesystemLoop (ELOOP).
inline constexpr size_t kMaxNesting = 5;

inline constexpr uint64_t USER_SPACE_BASE = 0x1000;
inline constexpr uint64_t USER_SPACE_SIZE = 0x7ffffffff000;
inline constexpr uint64_t USER_STACK_TOP = 0x7fff00000000;
inline constexpr uint64_t USER_STACK_SIZE = 0x800000;
inline constexpr uint64_t USER_HEAP_START = 0x40000000;
inline constexpr uint64_t USER_HEAP_SIZE = 0x10000;

// Resolves program paths, following symbolic links; the kernel's resolves through the
// calling process's file-system context.
class PathResolve {
 public:
  virtual KResult<Location> resolve(lib::StrView path) = 0;

 protected:
  ~PathResolve() = default;
};

// One cached program file. The head bytes live in their own heap block, which the header
// refers into; the entry is built and dropped as a unit (headers, then head).
// A load holds its own reference, so an entry evicted or refreshed meanwhile stays valid.
// The entry names its file weakly: a program removed is freed once nothing else uses it
// (the cache would otherwise keep the file, and the directories above it, for good), and
// each load takes its own handle of the file's page cache.
class ElfCacheEntry {
 public:
  // The entry, or (not ELF) none and the file's head bytes.
  struct Loaded {
    lib::Option<lib::Arc<ElfCacheEntry>> entry;
    lib::Vec<uint8_t> head;
  };
  // Reads the headers of location through `file`, its page cache (md: its status).
  static KResult<Loaded> load(const Location& location, kfs::CachedFile& file,
                              const fs_ng_vfs::Metadata& md);

  ElfCacheEntry(const Location& location, lib::Vec<uint8_t> data, ELFHeaders elf, uint64_t len,
                kplat::Duration mtime)
      : mount(location.mountpoint().downgrade()),
        dentry(location.entry().downgrade()),
        data(std::move(data)),
        elf(std::move(elf)),
        len(len),
        mtime(mtime) {}

  // Whether the entry is this file (same mount and same directory entry).
  bool is(const Location& loc) const;
  // Whether the file (md: its status now) still holds what was read: same length and
  // modification time, and, when its page cache holds the first page (always for in-memory
  // files), the same head.
  bool is_current(const fs_ng_vfs::Metadata& md, kfs::CachedFile& file) const;

  lib::Weak<fs_ng_vfs::Mountpoint> mount;
  fs_ng_vfs::WeakDirEntry dentry;
  lib::Vec<uint8_t> data;
  ELFHeaders elf;
  uint64_t len;
  kplat::Duration mtime;
};

// A cached entry and this load's handle of its file.
struct ElfFile {
  lib::Arc<ElfCacheEntry> entry;
  kfs::CachedFile file;
};

struct LoadedImage {
  uint64_t entry;
  lib::Vec<AuxEntry> auxv;
};

struct ElfLoadResult {
  lib::Option<LoadedImage> loaded;  // none: not ELF
  lib::Vec<uint8_t> head;           // the file's head bytes when it is not ELF
  lib::Option<Location> at;         // the file that was loaded
};

// Maps every PT_LOAD segment of the entry (copy-on-write over the file's page cache, not
// populated; the bytes past the file size read as zero) at its address plus the bias
// (base_hint for ET_DYN, else 0).
KResult<ELFParser> map_elf(AddrSpace& space, uint64_t base_hint, const ElfFile& image);
// Maps the signal-return page at 0x60001000, READ | EXECUTE | USER.
KResult<void> map_trampoline(AddrSpace& space);

class ElfLoader {
 public:
  constexpr ElfLoader() = default;

  // Loads path into space. `image_lost` becomes true once the space was cleared: a
  // failure after that leaves the caller without an image. A file that is not regular or
  // has no execute bit (the program or its interpreter) is PermissionDenied, as execve
  // answers EACCES even for root.
  KResult<ElfLoadResult> load(AddrSpace& space, PathResolve& fs, lib::StrView path,
                              bool* image_lost);

  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }
  size_t cached() const { return cache_.len(); }
  void flush() { cache_.flush(); }

 private:
  // The cached entry of loc (loaded or refreshed on demand), or its head when not ELF.
  KResult<lib::Option<ElfFile>> find_or_load(const Location& loc, lib::Vec<uint8_t>* not_elf);

  LruCache<lib::Arc<ElfCacheEntry>, kElfCacheSize> cache_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

// The one loader (made on first use, kept for the kernel's life); loads run with its mutex
// held: `ksync::MutexLock<ElfLoader> g(**ELF_LOADER);`.
extern constinit lib::Lazy<ksync::Mutex<ElfLoader>*> ELF_LOADER;

struct UserEntry {
  uint64_t entry;
  uint64_t sp;
  lib::Option<Location> exe;  // the program file (a script's interpreter, not the script)
};

// load_user_app over a given resolver. A failure after the space was cleared sets
// `image_lost`. The stack is an area of stack_size bytes below USER_STACK_TOP, its pages
// made on first touch.
KResult<UserEntry> load_user_app_with(AddrSpace& space, PathResolve& fs,
                                      lib::Option<lib::StrView> path,
                                      lib::Slice<const lib::String> args,
                                      lib::Slice<const lib::String> envs, bool* image_lost,
                                      uint64_t stack_size = USER_STACK_SIZE);

// ---- The kernel's side ----

// Starts a program in space (locked by the caller): path, or args[0] when none, with the
// argument and environment lists; (entry point, initial stack pointer). Paths resolve
// through the calling process's file-system context. A failure after the old image was
// cleared ends the calling process with SIGSEGV (the error is still returned, and the
// caller never returns to user mode of the old image).
KResult<UserEntry> load_user_app(AddrSpace& space, lib::Option<lib::StrView> path,
                                 lib::Slice<const lib::String> args,
                                 lib::Slice<const lib::String> envs);
// The stack area follows the calling process's RLIMIT_STACK (see load_user_app_with).
// load_user_app for execve: `path` was resolved once by the caller to `at`, which is the
// file loaded (a second resolution could find another file or none after the old image is
// gone); an interpreter still resolves through the file-system context.
KResult<UserEntry> load_user_app_at(AddrSpace& space, const Location& at, lib::StrView path,
                                    lib::Slice<const lib::String> args,
                                    lib::Slice<const lib::String> envs);
// An empty user address space over [0x1000, 0x800000000000).
KResult<AddrSpace> new_user_aspace_empty();
// Borrows the kernel's mappings into space (preemption and interrupts off for the copy).
KResult<void> copy_from_kernel(AddrSpace& space);

// The AT_RANDOM bytes and other generator output the loader uses.
void random_bytes(uint8_t* out, size_t n);

}  // namespace kcore::mm
