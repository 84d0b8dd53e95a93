#include "kfs/file.h"

#include <cstdint>

#include "klogger/klogger.h"
#include "kplat/kplat.h"

namespace kfs {

using fs_ng_vfs::MetadataUpdate;
using fs_ng_vfs::NodeFlags;
using lib::None;

// ---- FileBackend ----

KResult<void> FileBackend::set_len(uint64_t len) {
  if (cached_) return cached_->set_len(len);
  // Through the node's live cache, whose pages past the new end go with it.
  if (coherent_)
    if (auto live = CachedFile::live(location())) return (*live)->set_len(node(), len);
  return node().set_len(len);
}

KResult<void> FileBackend::around_direct(uint64_t offset, uint64_t len, DirectStep step) const {
  return CachedFile::around_direct(location(), offset, len, step);
}

void FileBackend::after_direct_write(uint64_t offset, uint64_t len) const {
  auto r = CachedFile::around_direct(location(), offset, len, DirectStep::AfterWrite);
  if (r.is_err())
    KLOG_WARN_RATELIMITED("kfs", "Direct write: cached pages kept: {:?}", r.unwrap_err());
}

KResult<void> FileBackend::sync(bool data_only) {
  if (cached_) return cached_->sync(data_only);
  // fsync through a direct handle makes the file's cached writes durable too.
  if (coherent_)
    if (auto live = CachedFile::live(location())) return (*live)->sync(node(), data_only);
  return node().sync(data_only);
}

// ---- File ----

File::File(FileBackend backend, FileFlags flags) : File(std::move(backend), flags, lib::None) {
  if (inner_.location().flags().contains(NodeFlags::NON_SEEKABLE)) return;
  auto position = lib::Box<ksync::Mutex<uint64_t>>::try_make(uint64_t(0));
  if (position.is_err()) lib::alloc_failed();
  position_ = std::move(*position);
}

KResult<File> File::try_new(FileBackend backend, FileFlags flags) {
  lib::Option<lib::Box<ksync::Mutex<uint64_t>>> position;
  // Appending moves the position to the end with each write; until then it is 0 (Linux).
  if (!backend.location().flags().contains(NodeFlags::NON_SEEKABLE))
    position = TRY(lib::Box<ksync::Mutex<uint64_t>>::try_make(uint64_t(0)));
  return File(std::move(backend), flags, std::move(position));
}

File::File(FileBackend backend, FileFlags flags,
           lib::Option<lib::Box<ksync::Mutex<uint64_t>>> position)
    : position_(std::move(position)),
      inner_(std::move(backend)),
      flags_(flags),
      append_(flags.contains(FileFlags::APPEND)) {
  // A regular file open for writing keeps its mount from turning read-only.
  if (flags.contains(FileFlags::WRITE) && !flags.contains(FileFlags::PATH) &&
      inner_.location().entry().node_type() == NodeType::RegularFile) {
    inner_.location().mountpoint()->add_writer();
    writer_ = true;
  }
}

File::File(File&& o) noexcept
    : position_(std::move(o.position_)),
      inner_(std::move(o.inner_)),
      flags_(o.flags_),
      append_(o.append_.load(std::memory_order_relaxed)),
      access_flags_(o.access_flags_.exchange(0)),
      stamped_tick_(o.stamped_tick_.load(std::memory_order_relaxed)),
      stamped_generation_(o.stamped_generation_.load(std::memory_order_relaxed)),
      writer_(std::exchange(o.writer_, false)) {}

File::~File() {
  if (writer_) inner_.location().mountpoint()->drop_writer();
}

namespace {
constinit std::atomic<uint64_t> TIMES_SET{0};
}  // namespace

void note_times_set() { TIMES_SET.fetch_add(1, std::memory_order_relaxed); }

void File::stamp_accessed() {
  if (inner_.location().entry().node_type() != NodeType::RegularFile) return;
  MetadataUpdate u;
  u.atime = kplat::timer::wall();
  u.relatime = true;
  // A read-only file system keeps its times.
  (void)inner_.location().update_metadata(u);
}

void File::stamp_modified() {
  if (inner_.location().entry().node_type() != NodeType::RegularFile) return;
  const fs_ng_vfs::Duration now = kplat::timer::wall();
  const uint64_t tick = now.secs * 100 + now.nanos / 10000000;
  const uint64_t generation = TIMES_SET.load(std::memory_order_relaxed);
  if (stamped_tick_.load(std::memory_order_relaxed) == tick &&
      stamped_generation_.load(std::memory_order_relaxed) == generation)
    return;
  stamped_tick_.store(tick, std::memory_order_relaxed);
  stamped_generation_.store(generation, std::memory_order_relaxed);
  MetadataUpdate u;
  u.mtime = now;
  u.ctime = now;  // one stamp for both, as Linux
  auto r = inner_.location().update_metadata(u);
  if (r.is_err()) {
    KLOG_WARN_RATELIMITED("kfs", "Failed to update file times: {:?}", r.unwrap_err());
    // Kept as a write-back error of the file: its next fsync (through any description that
    // has not seen it) reports it.
    if (auto c = inner_.as_cached()) c->shared().record_error(r.unwrap_err());
  }
}

KResult<File> File::create(const FsContext& ctx, Path path) {
  OpenOptions o;
  o.write = true;
  o.create = true;
  o.truncate = true;
  OpenResult r = TRY(o.open(ctx, path));
  return std::move(r).into_file();
}

KResult<uint64_t> File::seek(kio::SeekFrom from) {
  if (flags_.contains(FileFlags::PATH)) return lib::Err(KErrorKind::BadFileDescriptor);
  if (!position_) return uint64_t(0);
  auto pos = (*position_)->lock();
  uint64_t base;
  switch (from.tag()) {
    case kio::SeekFrom::Tag::Start:
      *pos = from.start_offset();
      return *pos;
    case kio::SeekFrom::Tag::End:
      base = TRY(inner_.location().len());
      break;
    case kio::SeekFrom::Tag::Current:
    default:
      base = *pos;
      break;
  }
  int64_t d = from.offset();
  uint64_t next;
  if (d >= 0) {
    if (base + uint64_t(d) < base) return lib::Err(KErrorKind::InvalidInput);
    next = base + uint64_t(d);
  } else {
    uint64_t back = uint64_t(0) - uint64_t(d);
    if (back > base) return lib::Err(KErrorKind::InvalidInput);
    next = base - back;
  }
  // A position past the largest file offset (loff_t) would read back as negative.
  if (next > uint64_t(INT64_MAX)) return lib::Err(KErrorKind::InvalidInput);
  *pos = next;
  return next;
}

KResult<void> File::sync(bool data_only) {
  if (flags_.contains(FileFlags::PATH)) return lib::Err(KErrorKind::BadFileDescriptor);
  return inner_.sync(data_only);
}

// ---- OpenResult ----

KResult<File> OpenResult::into_file() && {
  if (!file_) return lib::Err(KErrorKind::IsADirectory);
  return std::move(*file_);
}

Location OpenResult::into_location() && {
  if (dir_) return std::move(*dir_);
  return file_->location();
}

// ---- OpenOptions ----

KResult<OpenResult> OpenOptions::open(const FsContext& ctx, Path path) const {
  return open_at_depth(ctx, path, 0);
}

KResult<OpenResult> OpenOptions::open_at_depth(const FsContext& ctx, Path path,
                                               size_t depth) const {
  // Without any access mode nothing is created: the open fails before resolution.
  if (!read && !write && !append) return lib::Err(KErrorKind::InvalidInput);
  // Read-only with create or create_new creates the node, as Linux's O_RDONLY|O_CREAT
  // does (programs open lock files that way); read-only with truncate stays refused.
  if (read && !write && !append && truncate) return lib::Err(KErrorKind::InvalidInput);
  if (append && truncate && !create_new) return lib::Err(KErrorKind::InvalidInput);

  // The parent and the last name (a view into `path`: no allocation); a path without a last
  // name ("/", "a/..") takes the slower way below.
  auto parent = ctx.resolve_nonexistent(path);
  if (parent.is_err()) {
    if (parent.unwrap_err() != KError(KErrorKind::InvalidInput))
      return lib::Err(parent.unwrap_err());
    return open_without_name(ctx, path);
  }
  auto [dir, name] = std::move(parent).unwrap();
  fs_ng_vfs::OpenOptions dir_options;
  dir_options.create = create;
  dir_options.create_new = create_new;
  dir_options.node_type = node_type;
  dir_options.permission = fs_ng_vfs::NodePermission::from_bits_truncate(uint16_t(mode & 07777));
  dir_options.user = user;
  Location found = TRY(dir.open_file(name, dir_options));
  const bool link = found.entry().node_type() == NodeType::Symlink;
  // O_NOFOLLOW refuses a final link unless only the link itself is wanted (O_PATH).
  if (no_follow && link && !this->path) return lib::Err(KErrorKind::FilesystemLoop);
  if (no_follow) return _open(found);
  // Only a final symbolic link, or a trailing "/", needs the whole path resolved again.
  const lib::StrView whole = path.as_str();
  if (!link && !whole.ends_with("/")) return _open(found);
  auto target = ctx.resolve(path);
  if (target.is_err() && link && create &&
      target.unwrap_err().canonicalize() == KError(KErrorKind::NotFound) && depth < kMaxSymlinks) {
    // A dangling link: its target is made, resolved from the link's directory.
    lib::String text = TRY(found.read_link());
    FsContext at = TRY(ctx.with_current_dir(dir));
    return open_at_depth(at, Path(text.as_str()), depth + 1);
  }
  Location t = TRY(std::move(target));
  // "name/" names a directory only.
  if (whole.ends_with("/") && !t.is_dir()) return lib::Err(KErrorKind::NotADirectory);
  return _open(t);
}

KResult<OpenResult> OpenOptions::open_without_name(const FsContext& ctx, Path path) const {
  // Without creation the directory the path ends in is opened as it resolves: a removed
  // working directory, no longer named in its parent, still opens through ".".
  if (!create && !create_new) return _open(TRY(ctx.resolve(path)));
  auto parent = ctx.resolve_parent(path);
  if (parent.is_err()) {
    if (parent.unwrap_err() == KError(KErrorKind::InvalidInput)) return _open(ctx.root_dir());
    return lib::Err(parent.unwrap_err());
  }
  auto [dir, name] = std::move(parent).unwrap();
  fs_ng_vfs::OpenOptions dir_options;
  dir_options.create = create;
  dir_options.create_new = create_new;
  dir_options.node_type = node_type;
  dir_options.permission = fs_ng_vfs::NodePermission::from_bits_truncate(uint16_t(mode & 07777));
  dir_options.user = user;
  Location found = TRY(dir.open_file(name.as_str(), dir_options));
  if (no_follow) return _open(found);
  Location target = TRY(ctx.resolve(path));
  return _open(target);
}

KResult<OpenResult> OpenOptions::_open(const Location& location) const {
  FileFlags flags;
  if (read) {
    flags = FileFlags::READ;
    if (write) flags |= FileFlags::WRITE;
    if (append) flags |= FileFlags::WRITE | FileFlags::APPEND;
  } else if (write) {
    flags = FileFlags::WRITE;
    if (append) flags |= FileFlags::APPEND;
  } else if (append) {
    flags = FileFlags::WRITE | FileFlags::APPEND;
  } else {
    return lib::Err(KErrorKind::InvalidInput);
  }
  if (path) flags |= FileFlags::PATH;

  if (directory) {
    if (flags.contains(FileFlags::WRITE)) return lib::Err(KErrorKind::IsADirectory);
    if (!location.is_dir()) return lib::Err(KErrorKind::NotADirectory);
  }
  if (truncate && location.is_dir()) return lib::Err(KErrorKind::IsADirectory);
  if (location.is_dir()) {
    // A directory opens for reading only (O_PATH aside) and never with O_CREAT, as Linux.
    if (create) return lib::Err(KErrorKind::IsADirectory);
    if (flags.contains(FileFlags::WRITE) && !path) return lib::Err(KErrorKind::IsADirectory);
    return OpenResult::dir(location);
  }

  // The entry knows its type: no metadata read per open.
  const NodeType type = location.entry().node_type();
  NodeFlags nf = location.flags();
  bool bypass = type == NodeType::Fifo || type == NodeType::CharacterDevice ||
                type == NodeType::Socket || path || direct || nf.contains(NodeFlags::BYPASS_CACHE);
  if (nf.contains(NodeFlags::ALWAYS_CACHED)) {
    // A file that lives in memory alone has no disk to transfer to: O_DIRECT is refused,
    // as Linux's tmpfs refuses it.
    if (direct && !path && type == NodeType::RegularFile) return lib::Err(KErrorKind::InvalidInput);
    bypass = false;
  }
  lib::Option<FileBackend> backend;
  if (bypass) {
    // Direct transfers of a regular file go around the page cache and keep coherent with
    // it: pages of an unused cache go now, those of a cache in use around each transfer.
    const bool coherent = direct && !path && type == NodeType::RegularFile;
    if (coherent) CachedFile::forget_unused(location);
    backend.emplace(FileBackend::direct(location, coherent));
  } else {
    CachedFile c = TRY(CachedFile::get_or_create(location));
    backend.emplace(FileBackend::cached(std::move(c)));
  }
  // The file's records before the truncation: a refused open changes nothing.
  File f = TRY(File::try_new(std::move(*backend), flags));
  // Checked once the file counts as a writer, so a read-only remount meanwhile sees it.
  if (flags.contains(FileFlags::WRITE) && !path && type == NodeType::RegularFile)
    TRY(location.check_writable());
  if (truncate) TRY(f.backend().set_len(0));
  return OpenResult::file(std::move(f));
}

}  // namespace kfs
