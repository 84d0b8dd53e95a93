/*
 * Joins open files and directories to the descriptor calls. Reads and writes go one of three ways:
 * through a page buffer to a device with stream I/O, straight to inner_ when the node is flagged
 * NEVER_BLOCKS, or repeatedly under block_io. The constructor makes the stream choice once. Locks
 * go at two moments: POSIX ones when a table closes a descriptor, the description's own when the
 * object is destroyed. resolve_at turns a descriptor and path into a location or another object,
 * which can then be asked for its stat.
 */
#include "kapi/file/file.h"

#include "kapi/file/locks.h"
#include "kapi/file/wait.h"
#include "lib/stage_profile.h"

namespace kapi::file {

using fs_ng_vfs::NodeFlags;
using kerrno::KErrorKind;
using kpoll::IoEvents;

namespace {

KResult<lib::String> text(lib::StrView s) {
  auto r = lib::String::try_from(s);
  if (r.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(r).unwrap();
}

KResult<lib::String> location_path(const Location& l) {
  fs_ng_vfs::PathBuf p = TRY(l.try_absolute_path());
  // An empty path becomes a fixed text, so the caller still gets a string to show.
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
  // File type and permissions share one word: a regular file with 0644 gives 0100644.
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

File::File(kfs::File inner, bool nonblock) : inner_(std::move(inner)), nonblock_(nonblock) {
  // A path-only handle leaves stream_ empty, so the device is not told of an open or, later, of a
  // close.
  if (inner_.flags().contains(kfs::FileFlags::PATH)) return;
  auto dev = location().entry().downcast<kcore::vfs::Device>();
  if (dev.is_ok() && (*dev)->ops()->has_stream_io()) {
    // A filled stream_ also records that the open was announced; the destructor relies on it to
    // announce the close exactly once.
    stream_ = (*dev)->ops();
    (*stream_)->stream_file_opened();
  }
}

File::~File() {
  if (stream_.is_some()) (*stream_)->stream_file_closed();
  // Locks are matched by owner number, so this cast must give the same address that was used when
  // they were taken.
  if (has_description_locks.load(std::memory_order_relaxed))
    locks::release_description(location(), uintptr_t(static_cast<FileLike*>(this)));
}

void File::descriptor_closed(uintptr_t table) {
  // Drops the table's POSIX locks on this file even if the table has other descriptors for it. The
  // count covers the whole system, so with no such lock anywhere a close skips the lookup.
  if (locks::any_posix_locks()) locks::release_posix(location(), table);
}

uint32_t File::status_flags() const {
  constexpr uint32_t kAppend = 0x400, kNonblock = 0x800, kPath = 0x200000, kLarge = 0x8000;
  const kfs::FileFlags f = inner_.flags();
  uint32_t s = open_flags_.load(std::memory_order_relaxed);
  // All ones means that no open flags were recorded, so they are rebuilt from the handle: READ
  // with WRITE gives 0x8000 | 2 = 0x8002, WRITE alone 0x8001.
  if (s == ~uint32_t(0)) {
    s = kLarge;
    if (f.contains(kfs::FileFlags::PATH)) {
      s |= kPath;
    } else if (f.contains(kfs::FileFlags::WRITE)) {
      s |= f.contains(kfs::FileFlags::READ) ? 2 : 1;
    }
  }
  // Recorded append and nonblock bits may be out of date. Append is taken again from the handle;
  // nonblock is left out of the result.
  s &= ~(kAppend | kNonblock);
  if (f.contains(kfs::FileFlags::APPEND)) s |= kAppend;
  return s;
}

// One pass of at most a page: the device may wait for input, so the page is filled before
// it goes to the caller's buffer.
KResult<size_t> File::stream_read(WriteBuf& dst) {
  if (!inner_.flags().contains(kfs::FileFlags::READ))
    return lib::Err(KErrorKind::BadFileDescriptor);
  uint8_t buf[4096];
  // Capped by the room in dst as well, so that write_all has space for what the device hands over.
  const size_t want = dst.remaining_mut() < sizeof(buf) ? dst.remaining_mut() : sizeof(buf);
  if (want == 0) return size_t(0);
  const size_t n = TRY((*stream_)->stream_read(lib::Slice<uint8_t>(buf, want), nonblocking()));
  TRY(dst.write_all(lib::Bytes(buf, n)));
  return n;
}

// Page by page until the source is drained; a short or failed page after progress ends
// the write with the count so far.
KResult<size_t> File::stream_write(ReadBuf& src) {
  if (!inner_.flags().contains(kfs::FileFlags::WRITE))
    return lib::Err(KErrorKind::BadFileDescriptor);
  uint8_t buf[4096];
  size_t total = 0;
  while (src.remaining() > 0) {
    // A write of 10000 bytes goes out as 4096, 4096 and 1808.
    const size_t want = src.remaining() < sizeof(buf) ? src.remaining() : sizeof(buf);
    auto got = src.read(lib::MutBytes(buf, want));
    if (got.is_err()) {
      if (total) return total;
      return lib::Err(got.unwrap_err());
    }
    auto w = (*stream_)->stream_write(lib::Slice<const uint8_t>(buf, *got), nonblocking());
    if (w.is_err()) {
      if (total) return total;
      return lib::Err(w.unwrap_err());
    }
    // Counts what the device took, which can be less than what was read from src.
    total += *w;
    if (*w < *got) break;
  }
  return total;
}

KResult<size_t> File::read(WriteBuf& dst) {
  lib::prof::StageTimer prof(lib::prof::Stage::FileRead);
  if (stream_.is_some()) return stream_read(dst);
  if (location().flags().contains(NodeFlags::NEVER_BLOCKS)) return inner_.read(dst);
  auto attempt = [&] { return inner_.read(dst); };
  return block_io(*this, IoEvents::IN, nonblocking(), attempt);
}

// Hands r back unchanged; the signal is the one thing it adds.
KResult<size_t> checked_size(KResult<size_t> r, uint64_t limit) {
  // Only a write under a file-size limit raises SIGXFSZ; one past the largest file the file
  // system holds is EFBIG alone.
  if (limit != kfs::kNoSizeLimit && r.is_err() &&
      r.unwrap_err().code() == kfs::file_too_big().code())
    raise_file_size();
  return r;
}

KResult<size_t> File::write(ReadBuf& src) {
  if (stream_.is_some()) return stream_write(src);
  // Read once, so that repeated attempts and the later signal decision use the same limit.
  const uint64_t limit = size_limit();
  if (location().flags().contains(NodeFlags::NEVER_BLOCKS))
    return checked_size(inner_.write(src, limit), limit);
  auto attempt = [&] { return inner_.write(src, limit); };
  // The check stands outside block_io, so the signal follows the final result and is raised at
  // most once per call.
  return checked_size(block_io(*this, IoEvents::OUT, nonblocking(), attempt), limit);
}

KResult<Kstat> File::stat() { return kstat_from_metadata(TRY(location().metadata())); }

KResult<lib::String> File::path() { return location_path(location()); }

KResult<size_t> File::ioctl(uint32_t cmd, uintptr_t arg) {
  if (is_path_only()) return lib::Err(KErrorKind::BadFileDescriptor);
  return location().ioctl(cmd, arg);
}

KResult<lib::Arc<Directory>> Directory::new_(Location inner) {
  auto d = lib::Arc<Directory>::try_make(std::move(inner));
  if (d.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(d).unwrap();
}

Directory::~Directory() {
  if (has_description_locks.load(std::memory_order_relaxed))
    locks::release_description(inner_, uintptr_t(static_cast<FileLike*>(this)));
}

void Directory::descriptor_closed(uintptr_t table) {
  if (locks::any_posix_locks()) locks::release_posix(inner_, table);
}

KResult<Kstat> Directory::stat() { return kstat_from_metadata(TRY(inner_.metadata())); }

KResult<lib::String> Directory::path() { return location_path(inner_); }

// Fixed values for an object with no inode behind it; mode 0 carries no file type.
KResult<Kstat> DummyFd::stat() {
  Kstat k;
  k.ino = 1;
  k.nlink = 1;
  k.mode = 0;
  k.uid = 1;
  k.gid = 1;
  k.blksize = 4096;
  return k;
}

KResult<lib::String> DummyFd::path() { return text("anon_inode:[dummy]"); }

KResult<Kstat> ResolveAtResult::stat() const {
  if (location_.is_some()) return kstat_from_metadata(TRY(location_->metadata()));
  // Reached when there is no location, so other_ must be set in that case.
  return (*other_)->stat();
}

// No path and an empty path both mean the descriptor itself, and both need AT_EMPTY_PATH; they
// differ for path-only descriptors, which are refused when there is no path at all. With a path,
// the result is a location found from dirfd.
KResult<ResolveAtResult> resolve_at(int32_t dirfd, lib::Option<lib::StrView> path, uint32_t flags) {
  if (path.is_none() || path->empty()) {
    if (!(flags & AT_EMPTY_PATH)) return lib::Err(KErrorKind::NotFound);
    FileLikeRef f = TRY(get_file_like(dirfd));
    if (auto file = downcast<File>(f); file.is_some()) {
      // An O_PATH descriptor is named by the *at calls (an empty path), not by the calls
      // that take only a descriptor (fchmod, fchown, futimens: no path at all).
      if ((*file)->is_path_only() && path.is_none()) return lib::Err(KErrorKind::BadFileDescriptor);
      return ResolveAtResult::file((*file)->location());
    }
    if (auto dir = downcast<Directory>(f); dir.is_some()) {
      if ((*dir)->is_path_only() && path.is_none()) return lib::Err(KErrorKind::BadFileDescriptor);
      return ResolveAtResult::file((*dir)->location());
    }
    return ResolveAtResult::other(std::move(f));
  }
  // A name followed by "/" asks for a directory: a final symbolic link is then followed
  // even without AT_SYMLINK_FOLLOW (path_resolution(7)), as lstat("link-to-dir/") does.
  bool dir_asked = false;
  // Looks for a character other than a slash: "link/" asks for a directory, while "/" and "//"
  // leave dir_asked false.
  if (path->ends_with('/'))
    for (size_t i = 0; i < path->size() && !dir_asked; ++i) dir_asked = path->data()[i] != '/';
  const bool follow = dir_asked || !(flags & AT_SYMLINK_NOFOLLOW);
  const fs_ng_vfs::Path p(*path);
  return with_fs(dirfd, *path, [&](const kfs::FsContext& ctx) -> KResult<ResolveAtResult> {
    Location l = TRY(follow ? ctx.resolve(p) : ctx.resolve_no_follow(p));
    // The slash is enforced after the lookup, so "name/" fails when name turns out to be a plain
    // file.
    if (dir_asked && !l.is_dir()) return lib::Err(KErrorKind::NotADirectory);
    return ResolveAtResult::file(std::move(l));
  });
}

}  // namespace kapi::file
