/*
 * Presents an open file as a block device, with the Linux loop and block ioctls to attach, detach
 * and query it. The attachment sits in `file_` under a mutex; reads, writes and length queries
 * copy it out and then work without the lock. The read-only flag and the read-ahead value are
 * separate atomics that outlive an attachment. A write must pass both the flag and the access mode
 * the file was attached with.
 */
#include "kapi/vfs/dev/loop.h"

#include "kapi/user_buf.h"
#include "klogger/klogger.h"

namespace kapi::vfs::dev {

namespace {
constexpr const char* kTarget = "kapi::vfs::dev::loop";
KError enxio() { return KError(kerrno::Errno(loop::kEnxio)); }
}  // namespace

// Returns a copy, so the mutex is free again before any file I/O starts; a detach does not wait
// for transfers that already hold their copy.
lib::Option<LoopDevice::Attached> LoopDevice::attached() {
  ksync::MutexLock<lib::Option<Attached>> g(file_);
  return *g;
}

// True by the flag or by an attachment that is not writable; a detached device with the flag clear
// reports false.
bool LoopDevice::read_only() {
  if (ro_.load(std::memory_order_relaxed)) return true;
  ksync::MutexLock<lib::Option<Attached>> g(file_);
  return g->is_some() && !(*g)->writable;
}

KResult<size_t> LoopDevice::read_at(lib::Slice<uint8_t> buf, uint64_t offset) {
  auto a = attached();
  if (a.is_none()) return lib::Err(KErrorKind::OperationNotPermitted);
  return a->backend.read_at(buf, offset);
}

KResult<size_t> LoopDevice::write_at(lib::Slice<const uint8_t> buf, uint64_t offset) {
  // Checked before the attachment, so a detached device with the flag set answers
  // ReadOnlyFilesystem rather than OperationNotPermitted.
  if (ro_.load(std::memory_order_relaxed)) return lib::Err(KErrorKind::ReadOnlyFilesystem);
  auto a = attached();
  if (a.is_none()) return lib::Err(KErrorKind::OperationNotPermitted);
  if (!a->writable) return lib::Err(KErrorKind::ReadOnlyFilesystem);
  return a->backend.write_at(buf, offset);
}

kcore::vfs::DeviceMmap LoopDevice::mmap() {
  ksync::MutexLock<lib::Option<Attached>> g(file_);
  if (g->is_none()) return kcore::vfs::DeviceMmap::none();
  auto cached = (*g)->backend.as_cached();
  if (cached.is_none()) return kcore::vfs::DeviceMmap::none();
  return kcore::vfs::DeviceMmap::cache(*cached);
}

KResult<void> LoopDevice::attach(LoopSource src) {
  ksync::MutexLock<lib::Option<Attached>> g(file_);
  // Test and store happen under one lock, so of two racing attaches only one succeeds. An attached
  // device must be detached first; it is never replaced in place.
  if (g->is_some()) return lib::Err(KErrorKind::ResourceBusy);
  if (src.path_only) return lib::Err(KErrorKind::BadFileDescriptor);
  *g = Attached{std::move(src.backend), src.writable};
  return lib::Ok();
}

KResult<void> LoopDevice::detach() {
  ksync::MutexLock<lib::Option<Attached>> g(file_);
  if (g->is_none()) return lib::Err(enxio());
  *g = lib::None;
  return lib::Ok();
}

KResult<uint64_t> LoopDevice::attached_len() {
  auto a = attached();
  if (a.is_none()) return lib::Err(enxio());
  return a->backend.location().len();
}

KResult<size_t> LoopDevice::ioctl(uint32_t cmd, size_t arg) {
  using namespace loop;
  switch (cmd) {
    case BLKROSET: {
      const uint32_t v = TRY(kapi::mm::UserConstPtr<uint32_t>(arg).get_as_ref());
      if (v > 1) return lib::Err(KErrorKind::InvalidInput);
      ro_.store(v == 1, std::memory_order_relaxed);
      return size_t(0);
    }
    case BLKROGET:
      TRY(kapi::mm::UserPtr<uint32_t>(arg).write(read_only() ? 1 : 0));
      return size_t(0);
    case BLKGETSIZE: {
      const uint64_t len = TRY(attached_len());
      // Counts whole 512-byte sectors: 4796 bytes give 9.
      TRY(kapi::mm::UserPtr<uint32_t>(arg).write(uint32_t(len / 512)));
      return size_t(0);
    }
    case BLKGETSIZE64: {
      const uint64_t len = TRY(attached_len());
      // Rounds down to whole sectors, still in bytes: 4796 gives 4608.
      TRY(kapi::mm::UserPtr<uint64_t>(arg).write(len & ~uint64_t(511)));
      return size_t(0);
    }
    case BLKRASET:
      // The value is `arg` itself, not a pointer as for BLKROSET.
      ra_.store(uint32_t(arg), std::memory_order_relaxed);
      return size_t(0);
    case BLKRAGET:
      TRY(kapi::mm::UserPtr<uint32_t>(arg).write(ra_.load(std::memory_order_relaxed)));
      return size_t(0);
    case LOOP_SET_FD: {
      const int32_t fd = int32_t(uint32_t(arg));
      if (fd < 0) return lib::Err(KErrorKind::BadFileDescriptor);
      // The descriptor is resolved before attach() takes the lock, so a bad descriptor is reported
      // even when the device is busy.
      TRY(attach(TRY(loop_source_of_fd(fd))));
      return size_t(0);
    }
    case LOOP_CLR_FD:
      TRY(detach());
      return size_t(0);
    case LOOP_SET_STATUS:
      (void)TRY(kapi::mm::UserConstPtr<LoopInfo>(arg).get_as_ref());
      return size_t(0);
    case LOOP_GET_STATUS: {
      if (attached().is_none()) return lib::Err(enxio());
      // Zeroed first, so the fields not set below reach the user as zeros and not as stack
      // contents.
      LoopInfo info{};
      info.lo_number = int32_t(number_);
      info.lo_rdevice = DEV_ID;
      TRY(kapi::mm::UserPtr<LoopInfo>(arg).write(info));
      return size_t(0);
    }
    default:
      KLOG_DEBUG_RATELIMITED(kTarget, "unknown ioctl for loop device: {}", cmd);
      return lib::Err(KErrorKind::NotATty);
  }
}

}  // namespace kapi::vfs::dev
