/*
 * Puts filesystem files and directories behind the descriptor interface, and resolves a descriptor
 * and path pair to what it names. Reads and writes go to the inner file, directly or through
 * block_io when the node may block. Metadata takes one conversion whether it comes from a file, a
 * directory or a resolved location, so those stat results agree in form. A resolved result holds
 * either a filesystem location or another open object, and its stat asks whichever is there.
 */
#include "kapi/file/file.h"

#include "kapi/file/wait.h"

namespace kapi::file {

using fs_ng_vfs::NodeFlags;
using kerrno::KErrorKind;
using kpoll::IoEvents;

namespace {

// Copies with a fallible allocation, so that lack of memory becomes an error for the caller.
KResult<lib::String> text(lib::StrView s) {
  auto r = lib::String::try_from(s);
  if (r.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(r).unwrap();
}

KResult<lib::String> location_path(const Location& l) {
  fs_ng_vfs::PathBuf p = l.absolute_path();
  // An empty path is replaced by a visible marker; the call still succeeds.
  if (p.as_str().empty()) return text("<error>");
  return std::move(p).into_string();
}

KTime ktime(const fs_ng_vfs::Duration& d) { return KTime{d.secs, uint32_t(d.nanos)}; }

}  // namespace

Kstat kstat_from_metadata(const fs_ng_vfs::Metadata& m) {
  Kstat k;
  k.dev = m.device;
  k.ino = m.inode;
  k.nlink = uint32_t(m.nlink);
  // The file type sits above the permission bits in one word, as in 0040000 | 0755 = 0040755 for a
  // directory.
  k.mode = fs_ng_vfs::mode_type_bits(m.node_type) | m.mode.bits;
  k.uid = m.uid;
  k.gid = m.gid;
  k.size = m.size;
  k.blksize = uint32_t(m.block_size);
  k.blocks = m.blocks;
  k.rdev = m.rdev.value;
  k.atime = ktime(m.atime);
  k.mtime = ktime(m.mtime);
  k.ctime = ktime(m.ctime);
  return k;
}

KResult<lib::Arc<File>> File::new_(kfs::File inner, bool nonblock) {
  auto f = lib::Arc<File>::try_make(std::move(inner), nonblock);
  if (f.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(f).unwrap();
}

KResult<size_t> File::read(WriteBuf& dst) {
  // A node flagged this way needs no readiness check, so the read skips the waiting path and its
  // result is final.
  if (location().flags().contains(NodeFlags::NEVER_BLOCKS)) return inner_.read(dst);
  // Holds dst by reference, so a repeated attempt goes on from the buffer's present position.
  auto attempt = [&] { return inner_.read(dst); };
  return block_io(*this, IoEvents::IN, nonblocking(), attempt);
}

KResult<size_t> File::write(ReadBuf& src) {
  if (location().flags().contains(NodeFlags::NEVER_BLOCKS)) return inner_.write(src);
  auto attempt = [&] { return inner_.write(src); };
  // Same scheme as read, but readiness is OUT, and the object's own non-blocking setting decides
  // whether to wait.
  return block_io(*this, IoEvents::OUT, nonblocking(), attempt);
}

KResult<Kstat> File::stat() { return kstat_from_metadata(TRY(location().metadata())); }

// Asked of the location on each call; no name is stored in the file object.
KResult<lib::String> File::path() { return location_path(location()); }

KResult<size_t> File::ioctl(uint32_t cmd, uintptr_t arg) {
  // A descriptor opened only to name a path gives no access to the device behind it.
  if (is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
  return location().ioctl(cmd, arg);
}

KResult<lib::Arc<Directory>> Directory::new_(Location inner) {
  auto d = lib::Arc<Directory>::try_make(std::move(inner));
  if (d.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(d).unwrap();
}

KResult<Kstat> Directory::stat() { return kstat_from_metadata(TRY(inner_.metadata())); }

KResult<lib::String> Directory::path() { return location_path(inner_); }

KResult<lib::String> DummyFd::path() { return text("anon_inode:[dummy]"); }

KResult<Kstat> ResolveAtResult::stat() const {
  if (location_.is_some()) return kstat_from_metadata(TRY(location_->metadata()));
  // Dereferenced without a test, so a result must hold one of the two; resolve_at builds it
  // through either file or other.
  return (*other_)->stat();
}

// With no path, or an empty one, the target is dirfd's own object, but only if AT_EMPTY_PATH is
// set; otherwise the answer is NotFound. A real path is looked up relative to dirfd.
KResult<ResolveAtResult> resolve_at(int32_t dirfd, lib::Option<lib::StrView> path, uint32_t flags) {
  if (path.is_none() || path->empty()) {
    if (!(flags & AT_EMPTY_PATH)) return lib::Err(KErrorKind::NotFound);
    FileLikeRef f = TRY(get_file_like(dirfd));
    // Files and directories are reduced to their location, so callers treat them like something
    // found by path.
    if (auto file = downcast<File>(f); file.is_some()) {
      if ((*file)->is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
      return ResolveAtResult::file((*file)->location());
    }
    if (auto dir = downcast<Directory>(f); dir.is_some())
      return ResolveAtResult::file((*dir)->location());
    // Objects that are neither, such as a pidfd or signalfd, have no location to give, so the
    // reference itself is kept.
    return ResolveAtResult::other(std::move(f));
  }
  // Applies to the path lookup only; the empty-path branch above never consults it.
  const bool follow = !(flags & AT_SYMLINK_NOFOLLOW);
  const fs_ng_vfs::Path p(*path);
  // The context is borrowed for the callback alone, so only the finished Location leaves it.
  return with_fs(dirfd, [&](const kfs::FsContext& ctx) -> KResult<ResolveAtResult> {
    Location l = TRY(follow ? ctx.resolve(p) : ctx.resolve_no_follow(p));
    return ResolveAtResult::file(std::move(l));
  });
}

}  // namespace kapi::file
