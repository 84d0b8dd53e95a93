// Loop devices /dev/loop0 to /dev/loop15: after LOOP_SET_FD attaches an open regular file,
// reads and writes of the node go to that file at the same offsets, and the node maps
// through the file's page cache. While a file that was not opened for writing is attached,
// the device is read-only whatever BLKROSET says (a descriptor opened for reading never
// becomes a way to write the file).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kcore/vfs/device.h"
#include "kfs/file.h"
#include "ksync/mutex.h"
#include "lib/option.h"

namespace kapi::vfs::dev {

using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;

// Linux's struct loop_info on x86-64.
struct LoopInfo {
  int32_t lo_number;
  uint64_t lo_device;
  uint64_t lo_inode;
  uint64_t lo_rdevice;
  int32_t lo_offset;
  int32_t lo_encrypt_type;
  int32_t lo_encrypt_key_size;
  int32_t lo_flags;
  char lo_name[64];
  uint8_t lo_encrypt_key[32];
  uint64_t lo_init[2];
  char reserved[4];
};
static_assert(sizeof(LoopInfo) == 168);

namespace loop {
inline constexpr uint32_t BLKROSET = 0x125d;
inline constexpr uint32_t BLKROGET = 0x125e;
inline constexpr uint32_t BLKGETSIZE = 0x1260;
inline constexpr uint32_t BLKRASET = 0x1262;
inline constexpr uint32_t BLKRAGET = 0x1263;
inline constexpr uint32_t BLKGETSIZE64 = 0x80081272;
inline constexpr uint32_t LOOP_SET_FD = 0x4c00;
inline constexpr uint32_t LOOP_CLR_FD = 0x4c01;
inline constexpr uint32_t LOOP_SET_STATUS = 0x4c02;
inline constexpr uint32_t LOOP_GET_STATUS = 0x4c03;
inline constexpr uint64_t DEV_ID = 0x700;  // 7:0 for all sixteen
inline constexpr int32_t kEnxio = 6;
}  // namespace loop

// What LOOP_SET_FD takes from the open file a descriptor names.
struct LoopSource {
  kfs::FileBackend backend;
  bool path_only;
  bool writable;
};
// The open regular file at `fd` of the calling process (kernel): the descriptor table's
// error for a bad number, InvalidInput for any object that is not an open file.
KResult<LoopSource> loop_source_of_fd(int32_t fd);

class LoopDevice final : public kcore::vfs::DeviceOps {
 public:
  explicit LoopDevice(uint32_t number) : number_(number) {}

  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t offset) override;
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t offset) override;
  KResult<size_t> ioctl(uint32_t cmd, size_t arg) override;
  kcore::vfs::TypeId type_token() const override { return kcore::vfs::type_id<LoopDevice>(); }
  kcore::vfs::DeviceMmap mmap() override;
  // A block device: no readiness of its own (epoll refuses it, as Linux).
  kcore::vfs::NodeFlags flags() override {
    return kcore::vfs::NodeFlags::BYPASS_CACHE | kcore::vfs::NodeFlags::NO_POLL;
  }

  // LOOP_SET_FD's step under the lock: ResourceBusy when attached, BadFileDescriptor for a
  // path-only file.
  KResult<void> attach(LoopSource src);
  // LOOP_CLR_FD: ENXIO when nothing is attached.
  KResult<void> detach();
  // The BLKROSET flag, or a file attached that was not opened for writing.
  bool read_only();

 private:
  struct Attached {
    kfs::FileBackend backend;
    bool writable;
  };
  lib::Option<Attached> attached();
  KResult<uint64_t> attached_len();

  ksync::Mutex<lib::Option<Attached>> file_;
  uint32_t number_;
  std::atomic<uint32_t> ra_{512};
  std::atomic<bool> ro_{false};
};

}  // namespace kapi::vfs::dev
