// The storage file access layer: path operations from the kernel's root context, and the
// per-process table of open storage files.
#include "tee_kernel/file_ops.h"

#include "kcore/task.h"
#include "klogger/klogger.h"
#include "kspin/spin.h"
#include "ksync/rwlock.h"
#include "tee_kernel/handle_table.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel::file_ops {
namespace {

// Opens, reads, writes, syncs and removes the files that hold TEE storage objects. An open puts a
// counted kfs::File into the calling process's table and returns a FileVariant carrying its
// number; later calls turn the number back into a reference through lookup, so it has a meaning
// only in the process that opened it. TeeFsFileStorage goes round the table: it holds the file
// itself and maps hash tree records to file offsets. Both routes share file_pread, write_all and
// sync_data.
constexpr const char* TARGET = "tee_kernel::tee::common::file_ops";

using kerrno::KError;
using kerrno::KErrorKind;
using FileRef = lib::Arc<kfs::File>;

// The value of the process slot TEE_FD_TABLE.
class TeeFdTableSlot final : public kcore::task::OpaqueSlotValue {
 public:
  ksync::RwLock<HandleTable<FileRef>> table;
};

// The calling process's table, made on first use (threads of a process share one: the
// test and the store run with preemption off).
TeeResult<lib::Arc<TeeFdTableSlot>> current_table() {
  kcore::task::OpaqueSlot& slot = TEE_FD_TABLE.get();
  {
    // Preemption is off just long enough to copy the reference, so no other thread of the process
    // can fill the slot halfway through the copy.
    auto st = kspin::NoPreempt::acquire();
    lib::Option<lib::Arc<TeeFdTableSlot>> have;
    if (slot.value.is_some()) have = slot.value->static_pointer_cast<TeeFdTableSlot>();
    kspin::NoPreempt::release(st);
    if (have.is_some()) return std::move(*have);
  }
  // The allocation runs with preemption on, between the two short sections, so a second thread may
  // be making a table at the same time.
  auto made = lib::Arc<TeeFdTableSlot>::try_make();
  if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
  auto st = kspin::NoPreempt::acquire();
  // The slot is tested again because another thread may have stored its table since the first
  // look. The first table stored wins and the loser's is dropped on return; overwriting it would
  // lose the descriptors already in it.
  if (slot.value.is_none()) slot.value = lib::Arc<kcore::task::OpaqueSlotValue>(*made);
  lib::Arc<TeeFdTableSlot> out = slot.value->static_pointer_cast<TeeFdTableSlot>();
  kspin::NoPreempt::release(st);
  return out;
}

// Descriptor lookup: a new reference to the open file, the table unlocked again.
TeeResult<FileRef> lookup(intptr_t fd) {
  auto table = current_table();
  if (table.is_err()) return lib::Err(TeeError::Generic);
  lib::Option<FileRef> f;
  // A negative fd is never converted: -1 as uint64_t would ask the table for key 2^64 - 1.
  if (fd >= 0) {
    // The guard ends with this block while the copied reference lives on, so a concurrent close
    // cannot free the file under an operation, and slow file work does not hold up the table.
    ksync::RwLockRead<HandleTable<FileRef>> g((*table)->table);
    f = g->get(uint64_t(fd));
  }
  if (f.is_none()) {
    KLOG_ERROR(TARGET, "invalid fd {}", fd);
    return lib::Err(TeeError::Generic);
  }
  return std::move(*f);
}

// Compares the canonical form, so that an error held in another form can still match the kind.
bool is_kind(const KError& e, KErrorKind k) { return e.canonicalize() == KError(k); }

}  // namespace

// Of the flags only AT_SYMLINK_NOFOLLOW is looked at; the 0x1000 that exists passes changes
// nothing here. A missing or empty path is NotFound whatever the flags.
KResult<ResolveAtResult> resolve_at(int dirfd, lib::Option<lib::StrView> path, uint32_t flags) {
  if (path.is_none() || path->empty()) return lib::Err(KErrorKind::NotFound);
  return with_fs(dirfd, [&](FsRef ctx) -> KResult<ResolveAtResult> {
    kfs::Path p(*path);
    fs_ng_vfs::Location loc =
        TRY((flags & AT_SYMLINK_NOFOLLOW) ? ctx.resolve_no_follow(p) : ctx.resolve(p));
    return ResolveAtResult(std::move(loc));
  });
}

// Decodes the open bits, opens the path, and enters the file in the table only after directories
// and links have been turned away, so a failed open leaves no descriptor behind. Bits not decoded
// below have no effect: of the 0x101002 the store passes, only the 2 counts.
KResult<FileVariant> FileVariant::open(lib::StrView path, uint32_t flags, uint32_t mode) {
  KLOG_DEBUG(TARGET, "FileVariant::open: path: {}, flags: {}, mode: {}", path, flags, mode);
  kfs::OpenOptions o;
  // The low two bits are the access mode: 0 reads, 1 writes, 2 and 3 do both. For 0x101042 acc is
  // 2, so read and write are both set, and 0x40 sets create.
  const uint32_t acc = flags & 3;
  o.read = acc == 0 || acc >= 2;
  o.write = acc >= 1;
  o.create = flags & 0x40;
  o.create_new = flags & 0x80;
  o.truncate = flags & 0x200;
  o.append = flags & 0x400;
  o.direct = flags & 0x4000;
  o.directory = flags & 0x10000;
  // Storage files are never reached through a final symbolic link.
  o.no_follow = true;
  o.path = flags & 0x200000;
  o.user = fs_ng_vfs::Owner{0, 0};
  // The permission bits as the storage asks for them: a process's umask does not apply.
  o.mode = mode & 07777;
  o.node_type = kfs::NodeType::RegularFile;
  kfs::OpenResult r =
      TRY(with_fs(AT_FDCWD, [&](FsRef ctx) { return o.open(ctx, kfs::Path(path)); }));
  // A directory can open successfully, so it has to be refused here before it is given a
  // descriptor.
  if (r.is_dir()) {
    KLOG_INFO(TARGET, "add_to_fd = error");
    return lib::Err(KErrorKind::InvalidInput);
  }
  kfs::File file = TRY(std::move(r).into_file());
  // The file system hands out a final link itself when it is not followed: refused, as
  // Linux's O_NOFOLLOW does.
  if (file.location().entry().node_type() == kfs::NodeType::Symlink)
    return lib::Err(KErrorKind::FilesystemLoop);
  auto made = lib::Arc<kfs::File>::try_make(std::move(file));
  if (made.is_err()) return lib::Err(KErrorKind::NoMemory);
  auto table = current_table();
  if (table.is_err()) return lib::Err(KErrorKind::NoMemory);
  // Declared outside the block and started as an error, so that the table is unlocked before the
  // result is examined and logged.
  TeeResult<size_t> key = lib::Err(TeeError::Generic);
  {
    ksync::RwLockWrite<HandleTable<FileRef>> g((*table)->table);
    key = g->insert(std::move(*made));
  }
  if (key.is_err()) return lib::Err(KErrorKind::NoMemory);
  KLOG_DEBUG(TARGET, "FileVariant::open = fd: {}", *key);
  return FileVariant(intptr_t(*key));
}

// Lets a caller tell a file that was not there (ItemNotFound, a debug line) from a removal that
// failed (Generic, an error line).
TeeResult<void> FileVariant::remove_file(lib::StrView path) {
  KLOG_DEBUG(TARGET, "FileVariant::remove file with path: {}", path);
  auto r =
      with_fs(AT_FDCWD, [&](FsRef ctx) { return ctx.operations().remove_file(kfs::Path(path)); });
  if (r.is_ok()) return lib::Ok();
  if (is_kind(r.unwrap_err(), KErrorKind::NotFound)) {
    KLOG_DEBUG(TARGET, "FileVariant::remove_file: file {} not found", path);
    return lib::Err(TeeError::ItemNotFound);
  }
  KLOG_ERROR(TARGET, "FileVariant::remove_file failed: {:?}", r.unwrap_err());
  return lib::Err(TeeError::Generic);
}

// Succeeds as well when a directory already stands at the path, so it may be repeated. Any other
// failure is logged with its cause inside the closure and reaches the caller as Generic.
TeeResult<void> FileVariant::create_dir(lib::StrView path) {
  auto r = with_fs(AT_FDCWD, [&](FsRef ctx) -> KResult<void> {
    auto made = ctx.operations().create_dir(kfs::Path(path),
                                            fs_ng_vfs::NodePermission::from_bits_truncate(0755));
    if (made.is_ok()) return lib::Ok();
    KError e = made.unwrap_err();
    if (is_kind(e, KErrorKind::AlreadyExists)) {
      // Only a directory may already stand there: a file or a link in its place is refused.
      auto have = ctx.resolve_no_follow(kfs::Path(path));
      if (have.is_ok() && have->is_dir()) return lib::Ok();
      e = KError(KErrorKind::NotADirectory);
    }
    KLOG_ERROR(TARGET, "create_dir failed for {}: {:?}", path, e);
    return lib::Err(KErrorKind::InvalidInput);
  });
  if (r.is_err()) {
    KLOG_ERROR(TARGET, "tee_crate_dir with_fs failed for {}: {:?}", path, r.unwrap_err());
    return lib::Err(TeeError::Generic);
  }
  return lib::Ok();
}

// A missing directory is Generic here, unlike the ItemNotFound of remove_file.
TeeResult<void> FileVariant::remove_dir(lib::StrView path) {
  KLOG_DEBUG(TARGET, "FileVariant::remove dir with path: {}", path);
  auto r =
      with_fs(AT_FDCWD, [&](FsRef ctx) { return ctx.operations().remove_dir(kfs::Path(path)); });
  if (r.is_err()) {
    KLOG_ERROR(TARGET, "remove dir failed: {:?}", r.unwrap_err());
    return lib::Err(TeeError::Generic);
  }
  return lib::Ok();
}

// True only if the path resolves and its metadata can be read. Links are followed, so one whose
// target is gone counts as missing, and so does a path that fails for another reason.
bool FileVariant::exists(lib::StrView path) {
  auto r = resolve_at(AT_FDCWD, path, 0x1000);
  return r.is_ok() && r->stat().is_ok();
}

TeeResult<uint64_t> tee_get_file_size(lib::StrView path) {
  auto r = resolve_at(AT_FDCWD, path, 0);
  if (r.is_err()) {
    KLOG_ERROR(TARGET, "resolve_at failed: {:?}", r.unwrap_err());
    return lib::Err(TeeError::Generic);
  }
  auto st = r->stat();
  if (st.is_err()) return lib::Err(TeeError::Generic);
  return st->size;
}

// The reference outlives the descriptor: KernelStore::open takes it and closes the number straight
// away.
TeeResult<lib::Arc<kfs::File>> FileVariant::file() const { return lookup(fd); }

// Reads until buf is full or the file ends, since one read_at may return less than asked. The
// count tells which: 4096 bytes wanted at offset 4096 of a 5000-byte file give 904.
TeeResult<size_t> file_pread(kfs::File& f, lib::Slice<uint8_t> buf, uint64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    lib::MutBytes part = buf.slice_from(done);
    auto r = f.read_at(part, offset + done);
    if (r.is_err()) {
      KLOG_ERROR(TARGET, "read_at from file failed: {:?}", r.unwrap_err());
      return lib::Err(TeeError::Generic);
    }
    // Zero bytes mean the end of the file; without this test the loop would not finish.
    if (*r == 0) break;
    done += *r;
  }
  return done;
}

namespace {

// Ok means the whole slice was written, though not yet synced. A failure partway leaves the
// earlier bytes in the file.
TeeResult<void> write_all(kfs::File& f, lib::Slice<const uint8_t> buf, uint64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    lib::Bytes part = buf.slice_from(done);
    auto r = f.write_at(part, offset + done);
    // A file system without room refuses the write (or takes nothing of it).
    if (r.is_ok() && *r == 0) return lib::Err(TeeError::StorageNoSpace);
    if (r.is_err()) {
      const TeeError e = is_kind(r.unwrap_err(), KErrorKind::StorageFull) ? TeeError::StorageNoSpace
                                                                          : TeeError::Generic;
      KLOG(failure_level(e), TARGET, "write_at to file failed: {:?}", r.unwrap_err());
      return lib::Err(e);
    }
    done += *r;
  }
  return lib::Ok();
}

// Lack of room may show only when the data is put on the disk, so StorageFull is told apart here
// just as in write_all.
TeeResult<void> sync_data(kfs::File& f) {
  auto s = f.sync(true);
  if (s.is_err()) {
    const TeeError e = is_kind(s.unwrap_err(), KErrorKind::StorageFull) ? TeeError::StorageNoSpace
                                                                        : TeeError::Generic;
    KLOG(failure_level(e), TARGET, "pwrite: sync file failed: {:?}", s.unwrap_err());
    return lib::Err(e);
  }
  return lib::Ok();
}

}  // namespace

// Success means that all bytes were written and the sync returned, so the count is always
// buf.size() and there is no short write to handle. An empty buf still syncs.
TeeResult<size_t> file_pwrite(kfs::File& f, lib::Slice<const uint8_t> buf, uint64_t offset) {
  TRY(write_all(f, buf, offset));
  TRY(sync_data(f));
  return buf.size();
}

TeeResult<size_t> FileVariant::pread(lib::Slice<uint8_t> buf, uint64_t offset) const {
  KLOG_DEBUG(TARGET, "FileVariant::pread = fd: {}, offset: 0x{:X}, buf_len: 0x{:X}", fd, offset,
             buf.size());
  FileRef f = TRY(lookup(fd));
  return file_pread(*f, buf, offset);
}

TeeResult<size_t> FileVariant::pwrite(lib::Slice<const uint8_t> buf, uint64_t offset) const {
  FileRef f = TRY(lookup(fd));
  return file_pwrite(*f, buf, offset);
}

TeeResult<void> FileVariant::ftruncate(uint64_t len) const {
  FileRef f = TRY(lookup(fd));
  // The length is set on the backend directly, so the rights the file was opened with are checked
  // here first.
  if (!f->flags().contains(kfs::FileFlags::WRITE) || f->flags().contains(kfs::FileFlags::PATH)) {
    KLOG_ERROR(TARGET, "access file failed: {:?}", KError(KErrorKind::BadFileDescriptor));
    return lib::Err(TeeError::Generic);
  }
  auto r = f->backend().set_len(len);
  if (r.is_err()) {
    KLOG_ERROR(TARGET, "set len failed: {:?}", r.unwrap_err());
    return lib::Err(TeeError::Generic);
  }
  return lib::Ok();
}

// One call at the file's own position, so the count may be short; pread instead repeats and takes
// its offset from the caller.
TeeResult<size_t> FileVariant::read(lib::Slice<uint8_t> buf) const {
  FileRef f = TRY(lookup(fd));
  lib::MutBytes b = buf;
  auto r = f->read(b);
  if (r.is_err()) {
    KLOG_ERROR(TARGET, "read from file failed: {:?}", r.unwrap_err());
    return lib::Err(TeeError::Generic);
  }
  return *r;
}

// One call, neither repeated after a short count nor synced; pwrite does both.
TeeResult<size_t> FileVariant::write(lib::Slice<const uint8_t> buf) const {
  KLOG_DEBUG(TARGET, "FileVariant::write = fd: {}, len: {}", fd, buf.size());
  FileRef f = TRY(lookup(fd));
  lib::Bytes b = buf;
  auto r = f->write(b);
  if (r.is_err()) {
    KLOG_ERROR(TARGET, "write to file failed: {:?}", r.unwrap_err());
    return lib::Err(TeeError::Generic);
  }
  return *r;
}

TeeResult<uint64_t> FileVariant::seek(kio::SeekFrom pos) const {
  FileRef f = TRY(lookup(fd));
  auto r = f->seek(pos);
  if (r.is_err()) {
    KLOG_ERROR(TARGET, "seek to file failed: {:?}", r.unwrap_err());
    return lib::Err(TeeError::Generic);
  }
  return *r;
}

// A number that is not in the table, closed before or negative, gives ItemNotFound.
TeeResult<void> FileVariant::close() const {
  auto table = current_table();
  if (table.is_err()) return lib::Err(TeeError::Generic);
  lib::Option<FileRef> gone;
  {
    ksync::RwLockWrite<HandleTable<FileRef>> g((*table)->table);
    if (fd >= 0) gone = g->remove(uint64_t(fd));
  }
  // The file itself goes here, outside the table lock, unless an operation still holds it.
  if (gone.is_none()) return lib::Err(TeeError::ItemNotFound);
  return lib::Ok();
}

lib::fmt::Result FileVariant::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("FileVariant").field("fd", fd).finish();
}

// Reads one whole record. The buffer may be larger than the record, and then only its first part
// is filled; a file that ends inside the record is reported as CorruptObject.
TeeResult<size_t> TeeFsFileStorage::rpc_read_final(fs_htree::TeeFsHtreeType type, size_t idx,
                                                   uint8_t vers, lib::Slice<uint8_t> data) {
  auto [offs, size] = TRY(fs_htree::get_offs_size(type, idx, vers));
  if (data.size() < size) return lib::Err(TeeError::ShortBuffer);
  lib::Slice<uint8_t> dst = data.first(size);
  size_t n = TRY(file_pread(*file_, dst, offs));
  if (n != size) {
    KLOG_ERROR(TARGET, "tee_fs_rpc_read_final: size: {} != data.len(): {}", n, size);
    return lib::Err(TeeError::CorruptObject);
  }
  return n;
}

TeeResult<void> TeeFsFileStorage::rpc_write_final(fs_htree::TeeFsHtreeType type, size_t idx,
                                                  uint8_t vers, lib::Slice<const uint8_t> data) {
  auto [offs, size] = TRY(fs_htree::get_offs_size(type, idx, vers));
  // The read accepts a larger buffer, but a write must have the exact record length, as a longer
  // one would run past the record's own place.
  if (data.size() != size) return lib::Err(TeeError::BadParameters);
  // Blocks and nodes go to the slots the current head does not name, so they need not be
  // on the disk one by one: a head is written only after a sync has put them there (a head
  // naming records a power cut lost would be a damaged object), and is synced itself.
  if (type != fs_htree::TeeFsHtreeType::Head) {
    TRY(write_all(*file_, data, offs));
    unsynced_ = true;
    return lib::Ok();
  }
  // Two block writes followed by a head cost two syncs: this one for both blocks and one for the
  // head. The flag is cleared only after the sync succeeds, so the next head tries a failed one
  // again.
  if (unsynced_) TRY(sync_data(*file_));
  unsynced_ = false;
  TRY(write_all(*file_, data, offs));
  return sync_data(*file_);
}

}  // namespace tee_kernel::file_ops
