// Host tests of the secure storage: a host directory standing in for the kernel's file
// system (every mutating storage call can be made to fail, as after a crash) and a CSV
// firmware that hands out a fixed sealing key.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "csv_firmware/csv_firmware.h"
#include "tee_kernel/fs_htree.h"
#include "tee_kernel/hygon_csv.h"
#include "tee_kernel/tee_fs_dirfile.h"

namespace tee_kernel::host_store {

// ---- the store: a host directory; storage writes can be made to fail ----

// -1: no limit; otherwise the number of mutating storage calls (record writes, length
// changes, removals) still allowed; at 0 every further one fails, as after a crash.
inline long g_budget = -1;
inline long g_writes = 0;
// A full disk: record writes and new files fail with STORAGE_NO_SPACE (removals, reads and
// shortening a file still work).
inline bool g_disk_full = false;
inline bool spend() {
  g_writes++;
  if (g_budget < 0) return true;
  if (g_budget == 0) return false;
  g_budget--;
  return true;
}

class HostStorage final : public fs_htree::TeeFsHtreeStorageOps {
 public:
  explicit HostStorage(int fd) : fd_(fd) {}
  TeeResult<size_t> rpc_read_final(fs_htree::TeeFsHtreeType t, size_t idx, uint8_t vers,
                                   lib::Slice<uint8_t> data) override {
    auto [off, size] = TRY(fs_htree::get_offs_size(t, idx, vers));
    if (data.size() < size) return lib::Err(TeeError::ShortBuffer);
    ssize_t n = pread(fd_, data.data(), size, off_t(off));
    if (n < 0) return lib::Err(TeeError::Generic);
    if (size_t(n) != size) return lib::Err(TeeError::CorruptObject);
    return size_t(n);
  }
  TeeResult<void> rpc_write_final(fs_htree::TeeFsHtreeType t, size_t idx, uint8_t vers,
                                  lib::Slice<const uint8_t> data) override {
    auto [off, size] = TRY(fs_htree::get_offs_size(t, idx, vers));
    if (data.size() != size) return lib::Err(TeeError::BadParameters);
    if (g_disk_full) return lib::Err(TeeError::StorageNoSpace);
    if (!spend()) return lib::Err(TeeError::Generic);
    if (pwrite(fd_, data.data(), size, off_t(off)) != ssize_t(size))
      return lib::Err(TeeError::Generic);
    return lib::Ok();
  }

 private:
  int fd_;
};

class HostFile final : public ReeFsFile {
 public:
  explicit HostFile(int fd) : fd_(fd) {}
  ~HostFile() override { close(fd_); }
  TeeResult<lib::Box<fs_htree::TeeFsHtreeStorageOps>> storage() override {
    return lib::Box<fs_htree::TeeFsHtreeStorageOps>(lib::Box<HostStorage>::make(fd_));
  }
  TeeResult<void> set_len(uint64_t len) override {
    if (!spend() || ftruncate(fd_, off_t(len)) != 0) return lib::Err(TeeError::BadParameters);
    return lib::Ok();
  }
  TeeResult<uint64_t> size() override {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return lib::Err(TeeError::Generic);
    return uint64_t(st.st_size);
  }

 private:
  int fd_;
};

class HostStore final : public ReeFsStore {
 public:
  explicit HostStore(std::string root) : root_(std::move(root)) {}
  std::string path(lib::StrView p) const { return root_ + std::string(p.data(), p.size()); }
  TeeResult<void> create_dir(lib::StrView p) override {
    dirs_made++;
    if (mkdir(path(p).c_str(), 0755) != 0 && errno != EEXIST) return lib::Err(TeeError::Generic);
    return lib::Ok();
  }
  TeeResult<lib::Box<ReeFsFile>> open(lib::StrView p, bool create) override {
    if (create && on_create) {
      auto hook = std::move(on_create);  // runs once, and may use the store itself
      on_create = nullptr;
      hook();
    }
    if (create && g_disk_full && access(path(p).c_str(), F_OK) != 0)
      return lib::Err(TeeError::StorageNoSpace);
    int fd = ::open(path(p).c_str(), O_RDWR | O_SYNC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) return lib::Err(errno == ENOENT ? TeeError::ItemNotFound : TeeError::BadParameters);
    return lib::Box<ReeFsFile>(lib::Box<HostFile>::make(fd));
  }
  TeeResult<void> remove(lib::StrView p) override {
    if (on_remove) {
      auto hook = std::move(on_remove);
      on_remove = nullptr;
      hook();
    }
    if (!spend()) return lib::Err(TeeError::Generic);
    if (unlink(path(p).c_str()) != 0)
      return lib::Err(errno == ENOENT ? TeeError::ItemNotFound : TeeError::Generic);
    return lib::Ok();
  }
  int dirs_made = 0;
  // Run (once) when a file is next created: the point at which another caller may come in.
  std::function<void()> on_create;
  // Run (once) when a file is next removed.
  std::function<void()> on_remove;

 private:
  std::string root_;
};

// ---- keys ----

struct KeyFirmware final : csv_firmware::CsvFirmware {
  uint8_t base = 0x20;
  int64_t attestation_request(uint64_t pa, uint64_t len) override {
    using namespace hygon_csv;
    auto* page = reinterpret_cast<uint8_t*>(pa);
    csv_guest_user_data_attestation req;
    memcpy(&req, page, sizeof(req));
    memset(page, 0, len);
    auto* rep = reinterpret_cast<csv_attestation_report*>(page);
    memcpy(rep->tee_info.user_data, req.user_data, 64);
    memcpy(rep->tee_info.mnonce, req.mnonce, 16);
    for (int i = 0; i < 32; i++) rep->sealing_key[i] = uint8_t(base + i);
    return 0;
  }
  const char* name() const override { return "key"; }
};
inline KeyFirmware FIRMWARE;

}  // namespace tee_kernel::host_store
