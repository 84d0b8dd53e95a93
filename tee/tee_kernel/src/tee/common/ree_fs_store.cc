// The back end's file system in the kernel: the root file system through the storage file
// access layer. An open storage file is kept as the counted kernel File itself (the number
// the access layer hands out is given back at once), so the system-wide directory cache and
// open objects do not depend on the process that opened them.
#include "kfs/root_fs.h"
#include "klogger/klogger.h"
#include "tee_kernel/file_ops.h"
#include "tee_kernel/tee_ree_fs.h"

namespace tee_kernel {
namespace {

using file_ops::FileVariant;

constexpr const char* TARGET = "tee_kernel::tee::tee_ree_fs";
constexpr uint32_t O_RDWR_SYNC = 0x101002;
constexpr uint32_t O_RDWR_CREAT_SYNC = 0x101042;

// The hash tree's storage over the kernel file (every record write is followed by a data
// sync).
using TeeFsFdAux = file_ops::TeeFsFileStorage;

class KernelFile final : public ReeFsFile {
 public:
  explicit KernelFile(lib::Arc<kfs::File> f) : f_(std::move(f)) {}
  TeeResult<lib::Box<fs_htree::TeeFsHtreeStorageOps>> storage() override {
    auto made = lib::Box<TeeFsFdAux>::try_make(f_);
    if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
    return lib::Box<fs_htree::TeeFsHtreeStorageOps>(std::move(*made));
  }
  TeeResult<void> set_len(uint64_t len) override {
    auto r = f_->backend().set_len(len);
    if (r.is_err()) {
      KLOG_ERROR(TARGET, "tee_fs_rpc_truncate: set len failed: {:?}", r.unwrap_err());
      return lib::Err(TeeError::BadParameters);
    }
    return lib::Ok();
  }
  TeeResult<uint64_t> size() override {
    auto m = f_->location().metadata();
    if (m.is_err()) return lib::Err(TeeError::Generic);
    return m->size;
  }

 private:
  lib::Arc<kfs::File> f_;
};

class KernelStore final : public ReeFsStore {
 public:
  TeeResult<void> create_dir(lib::StrView path) override { return FileVariant::create_dir(path); }
  TeeResult<lib::Box<ReeFsFile>> open(lib::StrView path, bool create) override {
    auto v = FileVariant::open(path, create ? O_RDWR_CREAT_SYNC : O_RDWR_SYNC, 0644);
    if (v.is_err()) {
      const kerrno::KError e = v.unwrap_err().canonicalize();
      if (e == kerrno::KError(kerrno::KErrorKind::NotFound))
        return lib::Err(TeeError::ItemNotFound);
      // No inode or directory block left for a new file.
      if (e == kerrno::KError(kerrno::KErrorKind::StorageFull))
        return lib::Err(TeeError::StorageNoSpace);
      return lib::Err(TeeError::BadParameters);
    }
    auto file = v->file();
    (void)v->close();
    if (file.is_err()) return lib::Err(TeeError::BadParameters);
    auto made = lib::Box<KernelFile>::try_make(std::move(*file));
    if (made.is_err()) return lib::Err(TeeError::OutOfMemory);
    return lib::Box<ReeFsFile>(std::move(*made));
  }
  // The catalogue no longer names the file when it goes; its removal is made durable too, so
  // that the number is never found holding an old object after a power cut.
  TeeResult<void> remove(lib::StrView path) override {
    TRY(FileVariant::remove_file(path));
    if (auto fs = kfs::root_filesystem()) {
      auto r = fs->ops->flush();
      if (r.is_err()) {
        KLOG_ERROR(TARGET, "remove: flush failed: {:?}", r.unwrap_err());
        return lib::Err(TeeError::Generic);
      }
    }
    return lib::Ok();
  }
};

[[clang::no_destroy]] constinit KernelStore KERNEL_STORE;

}  // namespace

ReeFsStore* ree_fs_default_store() { return &KERNEL_STORE; }

}  // namespace tee_kernel
