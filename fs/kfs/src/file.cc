#include "kfs/file.h"

#include "klogger/klogger.h"
#include "kplat/kplat.h"

namespace kfs {

using fs_ng_vfs::MetadataUpdate;
using fs_ng_vfs::NodeFlags;
using lib::None;

// ---- FileBackend ----

KResult<void> FileBackend::set_len(uint64_t len) {
  if (cached_) return cached_->set_len(len);
  return node().set_len(len);
}

KResult<void> FileBackend::sync(bool data_only) {
  if (cached_) return cached_->sync(data_only);
  return node().sync(data_only);
}

// ---- File ----

File::File(FileBackend backend, FileFlags flags)
    : inner_(std::move(backend)), flags_(flags), append_(flags.contains(FileFlags::APPEND)) {
  if (inner_.location().flags().contains(NodeFlags::NON_SEEKABLE)) return;
  uint64_t start = 0;
  if (flags_.contains(FileFlags::APPEND)) start = inner_.location().len().unwrap_or(0);
  position_ = lib::Box<ksync::Mutex<uint64_t>>::make(start);
}

File::File(File&& o) noexcept
    : position_(std::move(o.position_)),
      inner_(std::move(o.inner_)),
      flags_(o.flags_),
      append_(o.append_.load(std::memory_order_relaxed)),
      access_flags_(o.access_flags_.exchange(0)) {}

File::~File() {
  uint8_t a = access_flags_.load();
  if (a == 0) return;
  MetadataUpdate u;
  fs_ng_vfs::Duration now = kplat::timer::wall();
  if (a & 1) u.atime = now;
  if (a & 2) u.mtime = now;
  auto r = inner_.location().update_metadata(u);
  if (r.is_err()) KLOG_WARN("kfs", "Failed to update file times on drop: {:?}", r.unwrap_err());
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
  if (no_follow) return _open(found);
  // Only a final symbolic link, or a trailing "/", needs the whole path resolved again.
  const lib::StrView whole = path.as_str();
  if (found.entry().node_type() != NodeType::Symlink && !whole.ends_with("/")) return _open(found);
  Location target = TRY(ctx.resolve(path));
  // "name/" names a directory only.
  if (whole.ends_with("/") && !target.is_dir()) return lib::Err(KErrorKind::NotADirectory);
  return _open(target);
}

KResult<OpenResult> OpenOptions::open_without_name(const FsContext& ctx, Path path) const {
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
  if (nf.contains(NodeFlags::ALWAYS_CACHED)) bypass = false;
  lib::Option<FileBackend> backend;
  if (bypass) {
    // Direct transfers go around the page cache: pages it kept would go stale.
    if (direct) CachedFile::forget_unused(location);
    backend.emplace(FileBackend::direct(location));
  } else {
    CachedFile c = TRY(CachedFile::get_or_create(location));
    backend.emplace(FileBackend::cached(std::move(c)));
  }
  if (truncate) TRY(backend->set_len(0));
  return OpenResult::file(File(std::move(*backend), flags));
}

}  // namespace kfs
