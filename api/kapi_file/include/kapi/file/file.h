// Descriptor objects for things reached through the file-system tree: File (an open
// non-directory node of the kernel file API), Directory (an open directory and its listing
// position) and DummyFd (a descriptor with nothing behind it). resolve_at and with_fs turn
// the descriptor-plus-path arguments of the *at calls into file-system locations.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "fs_ng_vfs/mount.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/file_like.h"
#include "kapi/file/wait.h"
#include "kcore/vfs/device.h"
#include "kfs/file.h"
#include "kfs/fs_context.h"
#include "ksync/mutex.h"
#include "lib/option.h"
#include "lib/str.h"

namespace kapi::file {

using fs_ng_vfs::Location;

inline constexpr int32_t AT_FDCWD = -100;
inline constexpr uint32_t AT_SYMLINK_NOFOLLOW = 0x100;
inline constexpr uint32_t AT_REMOVEDIR = 0x200;
inline constexpr uint32_t AT_EMPTY_PATH = 0x1000;

// The status record of a node (link count and block size cut to 32 bits).
Kstat kstat_from_metadata(const fs_ng_vfs::Metadata& m);

// A write's result under the file-size limit `limit`: EFBIG also raises SIGXFSZ when a
// limit is set (RLIMIT_FSIZE), as Linux does.
KResult<size_t> checked_size(KResult<size_t> r, uint64_t limit);

class File final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::File;
  static kerrno::KError mismatch(FileKind found) {
    return found == FileKind::Directory ? kerrno::KErrorKind::IsADirectory
                                        : kerrno::KErrorKind::BrokenPipe;
  }

  File(kfs::File inner, bool nonblock);
  ~File() override;
  static KResult<lib::Arc<File>> new_(kfs::File inner, bool nonblock);

  kfs::File& inner() { return inner_; }
  const Location& location() const { return inner_.location(); }
  bool is_path_only() const { return inner_.flags().contains(kfs::FileFlags::PATH); }
  // The open(2) flags F_GETFL reports apart from O_NONBLOCK and O_APPEND, which follow the
  // live state: set by openat; otherwise the access mode and O_PATH of the kernel file,
  // with O_LARGEFILE.
  uint32_t status_flags() const;
  void set_open_flags(uint32_t flags) { open_flags_.store(flags, std::memory_order_relaxed); }
  // A memory file (memfd_create) reports its seals to F_GET_SEALS; no seal is ever added,
  // so they are what creation set (F_SEAL_SEAL without MFD_ALLOW_SEALING). Set before the
  // descriptor is installed; other files have none to report.
  void set_memory_file_seals(uint32_t seals) { seals_ = int64_t(seals); }
  lib::Option<uint32_t> memory_file_seals() const {
    if (seals_ < 0) return lib::None;
    return uint32_t(seals_);
  }

  FileKind kind() const override { return KIND; }
  kpoll::IoEvents poll() override { return location().poll(); }
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override {
    location().register_waker(cx, events);
  }
  KResult<size_t> read(WriteBuf& dst) override;
  KResult<size_t> write(ReadBuf& src) override;
  // A write at offset, held to the caller's file-size limit (see size_limit).
  template <class Src>
  KResult<size_t> write_at(Src& src, uint64_t offset) {
    const uint64_t limit = size_limit();
    return checked_size(inner_.write_at(src, offset, limit), limit);
  }
  // The size a write may carry this file to: the caller's RLIMIT_FSIZE for a regular file
  // (one with a page cache), no limit for anything else.
  uint64_t size_limit() {
    return inner_.backend().is_cached() ? file_size_limit() : kfs::kNoSizeLimit;
  }
  KResult<Kstat> stat() override;
  KResult<lib::String> path() override;
  KResult<size_t> ioctl(uint32_t cmd, uintptr_t arg) override;
  bool nonblocking() override { return nonblock_.load(std::memory_order_relaxed); }
  KResult<void> set_nonblocking(bool on) override {
    nonblock_.store(on, std::memory_order_relaxed);
    return lib::Ok();
  }
  void descriptor_closed(uintptr_t table) override;

 private:
  // Terminals wait their own way: reads and writes go to the device's stream calls.
  KResult<size_t> stream_read(WriteBuf& dst);
  KResult<size_t> stream_write(ReadBuf& src);

  kfs::File inner_;
  std::atomic<bool> nonblock_;
  std::atomic<uint32_t> open_flags_{~uint32_t(0)};
  int64_t seals_ = -1;
  lib::Option<lib::Arc<kcore::vfs::DeviceOps>> stream_;
};

class Directory final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::Directory;
  static kerrno::KError mismatch(FileKind) { return kerrno::KErrorKind::NotADirectory; }

  explicit Directory(Location inner) : inner_(std::move(inner)), offset(0) {}
  ~Directory() override;
  static KResult<lib::Arc<Directory>> new_(Location inner);

  const Location& location() const { return inner_; }

  FileKind kind() const override { return KIND; }
  kpoll::IoEvents poll() override { return kpoll::IoEvents::IN | kpoll::IoEvents::OUT; }
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}
  // read(2) of a directory is EISDIR, as Linux; listing goes through getdents64.
  KResult<size_t> read(WriteBuf&) override { return lib::Err(kerrno::KErrorKind::IsADirectory); }
  KResult<size_t> write(ReadBuf&) override {
    return lib::Err(kerrno::KErrorKind::BadFileDescriptor);
  }
  KResult<Kstat> stat() override;
  KResult<lib::String> path() override;
  // F_GETFL: the open(2) flags kept at open (O_RDONLY | O_DIRECTORY | O_LARGEFILE unless
  // set otherwise); O_NONBLOCK is never reported.
  uint32_t status_flags() const { return open_flags_.load(std::memory_order_relaxed); }
  void set_open_flags(uint32_t flags) { open_flags_.store(flags, std::memory_order_relaxed); }
  // Opened with O_PATH: a place to name (fchdir, *at calls, fstat), nothing to use.
  bool is_path_only() const { return status_flags() & 0x200000; }
  void descriptor_closed(uintptr_t table) override;

 private:
  Location inner_;
  std::atomic<uint32_t> open_flags_{0x18000};

 public:
  // The position of the next entry of a directory listing; the listing call holds the
  // mutex while it reads and advances it.
  ksync::Mutex<uint64_t> offset;
};

class DummyFd final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::Dummy;
  // What epoll_ctl ADD answers for the object the placeholder stands for: accepted (a
  // descriptor that would have readiness: inotify, timerfd, ...), EPERM (one without:
  // fsopen's and fspick's contexts, memfd_secret's file) or EBADF (open_tree's O_PATH file).
  enum class Watch : uint8_t { Accepted, NotPollable, PathOnly };
  DummyFd() = default;
  explicit DummyFd(Watch w) : watch_(w) {}
  Watch watch() const { return watch_; }
  FileKind kind() const override { return KIND; }
  kpoll::IoEvents poll() override { return kpoll::IoEvents(); }
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}
  // Inode 1, one link, mode 0, owner 1:1, block size 4096, the rest 0.
  KResult<Kstat> stat() override;
  KResult<lib::String> path() override;

 private:
  Watch watch_ = Watch::Accepted;
};

// What a descriptor-plus-path names: a file-system location, or another object (pipe,
// socket, epoll instance, ...) named by the descriptor alone.
class ResolveAtResult {
 public:
  static ResolveAtResult file(Location l) { return ResolveAtResult(std::move(l)); }
  static ResolveAtResult other(FileLikeRef f) { return ResolveAtResult(std::move(f)); }
  bool is_file() const { return location_.is_some(); }
  lib::Option<const Location&> location() const {
    if (location_.is_none()) return lib::None;
    return lib::Option<const Location&>(*location_);
  }
  lib::Option<const FileLikeRef&> other_object() const {
    if (other_.is_none()) return lib::None;
    return lib::Option<const FileLikeRef&>(*other_);
  }
  KResult<Kstat> stat() const;

 private:
  explicit ResolveAtResult(Location l) : location_(std::move(l)) {}
  explicit ResolveAtResult(FileLikeRef f) : other_(std::move(f)) {}
  lib::Option<Location> location_;
  lib::Option<FileLikeRef> other_;
};

// `path` absent or empty needs AT_EMPTY_PATH and names `dirfd` itself (an O_PATH descriptor
// only with a path present and empty); otherwise the path
// is resolved from the current directory (AT_FDCWD) or the directory `dirfd` names, the
// last symbolic link followed unless AT_SYMLINK_NOFOLLOW.
KResult<ResolveAtResult> resolve_at(int32_t dirfd, lib::Option<lib::StrView> path, uint32_t flags);

// Runs `op` (taking a const kfs::FsContext&, returning a KResult) on the calling process's
// context, or on a copy whose current directory is the directory `dirfd` names, while the
// context's mutex is held.
template <class Op>
auto with_fs(int32_t dirfd, Op&& op) -> decltype(op(std::declval<const kfs::FsContext&>())) {
  kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
  auto ctx = shared->lock();
  if (dirfd == AT_FDCWD) return op(static_cast<const kfs::FsContext&>(*ctx));
  lib::Arc<Directory> dir = TRY(from_fd<Directory>(dirfd));
  kfs::FsContext derived = TRY(ctx->with_current_dir(dir->location()));
  return op(static_cast<const kfs::FsContext&>(derived));
}

// with_fs for a path resolved from `dirfd`: an absolute path ignores the descriptor, which
// need not even be open (as Linux).
template <class Op>
auto with_fs(int32_t dirfd, lib::StrView path, Op&& op)
    -> decltype(op(std::declval<const kfs::FsContext&>())) {
  if (path.starts_with('/')) dirfd = AT_FDCWD;
  return with_fs(dirfd, std::forward<Op>(op));
}

}  // namespace kapi::file
