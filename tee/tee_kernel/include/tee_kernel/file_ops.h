// The secure storage's door to the kernel's file system (kernel only). Paths resolve from
// the kernel's root context (never a process's root, current directory or umask, which a
// chroot, a mount or a link could use to move secure storage elsewhere); files are opened
// without following a final link. Open files live in the calling process's TEE_FD_TABLE
// under small numbers (the most recently freed first); their operations answer TEE
// statuses.
//
//   auto f = TRY(FileVariant::open("/tee/dirf.db", O_RDWR | O_SYNC, 0644));   // KError
//   size_t n = TRY(f.pread(buf, 4096));                                       // TeeError
//   f.close();
//
// A hash tree keeps the counted kernel File itself (FileVariant::file, TeeFsFileStorage),
// so it does not depend on the process that opened it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kfs/file.h"
#include "lib/arc.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "tee_kernel/fs_htree.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel::file_ops {

using kerrno::KResult;

inline constexpr int AT_FDCWD = -100;
inline constexpr uint32_t AT_SYMLINK_NOFOLLOW = 0x100;

// The storage's file-system context: the kernel's root context.
using FsRef = const kfs::FsContext&;

// Runs op(const FsContext&) for AT_FDCWD; InvalidInput for any other descriptor, NotFound
// while the root file system is not up.
template <class F>
auto with_fs(int dirfd, F&& op) -> decltype(op(std::declval<FsRef>())) {
  if (dirfd != AT_FDCWD) return lib::Err(kerrno::KErrorKind::InvalidInput);
  auto ctx = kfs::ROOT_FS_CONTEXT.get();
  if (ctx.is_none()) return lib::Err(kerrno::KErrorKind::NotFound);
  return op(*ctx);
}

class ResolveAtResult {
 public:
  explicit ResolveAtResult(fs_ng_vfs::Location l) : loc_(std::move(l)) {}
  const fs_ng_vfs::Location& location() const { return loc_; }
  KResult<fs_ng_vfs::Metadata> stat() const { return loc_.metadata(); }

 private:
  fs_ng_vfs::Location loc_;
};

// No or an empty path: NotFound; a descriptor other than AT_FDCWD: InvalidInput; flag
// AT_SYMLINK_NOFOLLOW keeps a final link unresolved.
KResult<ResolveAtResult> resolve_at(int dirfd, lib::Option<lib::StrView> path, uint32_t flags);

// Descriptor operations; every failure is Generic (the cause goes to the log).
class TeeFileLike {
 public:
  virtual ~TeeFileLike() = default;
  virtual TeeResult<size_t> pread(lib::Slice<uint8_t> buf, uint64_t offset) const = 0;
  // Writes, then flushes the file's data.
  virtual TeeResult<size_t> pwrite(lib::Slice<const uint8_t> buf, uint64_t offset) const = 0;
  virtual TeeResult<void> ftruncate(uint64_t len) const = 0;
  virtual TeeResult<size_t> read(lib::Slice<uint8_t> buf) const = 0;
  virtual TeeResult<size_t> write(lib::Slice<const uint8_t> buf) const = 0;
  virtual TeeResult<uint64_t> seek(kio::SeekFrom pos) const = 0;
  // Frees the number; the file goes when no operation holds it any more. ItemNotFound for
  // a number that is not open.
  virtual TeeResult<void> close() const = 0;
};

class FileVariant final : public TeeFileLike {
 public:
  constexpr explicit FileVariant(intptr_t fd) : fd(fd) {}

  // Linux open flags (access mode, O_CREAT, O_EXCL, O_TRUNC, O_APPEND, O_DIRECT, O_DIRECTORY,
  // O_PATH; O_NOFOLLOW always) and the permission bits as given. A directory: InvalidInput.
  static KResult<FileVariant> open(lib::StrView path, uint32_t flags, uint32_t mode);
  // ItemNotFound for a missing file, else Generic.
  static TeeResult<void> remove_file(lib::StrView path);
  // A directory with permission 0755; an existing directory is success, anything else
  // already there (a link included) Generic.
  static TeeResult<void> create_dir(lib::StrView path);
  static TeeResult<void> remove_dir(lib::StrView path);
  static bool exists(lib::StrView path);

  // The counted file behind the number.
  TeeResult<lib::Arc<kfs::File>> file() const;

  TeeResult<size_t> pread(lib::Slice<uint8_t> buf, uint64_t offset) const override;
  TeeResult<size_t> pwrite(lib::Slice<const uint8_t> buf, uint64_t offset) const override;
  TeeResult<void> ftruncate(uint64_t len) const override;
  TeeResult<size_t> read(lib::Slice<uint8_t> buf) const override;
  TeeResult<size_t> write(lib::Slice<const uint8_t> buf) const override;
  TeeResult<uint64_t> seek(kio::SeekFrom pos) const override;
  TeeResult<void> close() const override;

  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

  intptr_t fd;
};

TeeResult<uint64_t> tee_get_file_size(lib::StrView path);

// Positional transfers on a counted file (whole-buffer loops; a write flushes the data).
TeeResult<size_t> file_pread(kfs::File& f, lib::Slice<uint8_t> buf, uint64_t offset);
TeeResult<size_t> file_pwrite(kfs::File& f, lib::Slice<const uint8_t> buf, uint64_t offset);

// A hash tree's storage over a counted kernel file: records at get_offs_size's places. Blocks
// and nodes are written without a sync; a head is written after a sync of what came before
// it, and synced (the sync is the volume's ordered flush).
class TeeFsFileStorage final : public fs_htree::TeeFsHtreeStorageOps {
 public:
  explicit TeeFsFileStorage(lib::Arc<kfs::File> file) : file_(std::move(file)) {}
  TeeResult<size_t> rpc_read_final(fs_htree::TeeFsHtreeType type, size_t idx, uint8_t vers,
                                   lib::Slice<uint8_t> data) override;
  TeeResult<void> rpc_write_final(fs_htree::TeeFsHtreeType type, size_t idx, uint8_t vers,
                                  lib::Slice<const uint8_t> data) override;
  const lib::Arc<kfs::File>& file() const { return file_; }

 private:
  lib::Arc<kfs::File> file_;
  bool unsynced_ = false;  // records written since the last sync
};

}  // namespace tee_kernel::file_ops
