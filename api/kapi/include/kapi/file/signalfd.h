// Signalfd: a thread's pending signals of a chosen set, taken by read as 128-byte Linux
// signalfd records instead of being delivered. Readiness and reads answer for the thread
// that asks. A reader or poller waits on the signalfd's own poll set (mask changes, a read
// that leaves more) and on the signal managers of its thread and process, which are woken
// whenever a signal is queued there.
#pragma once

#include <atomic>
#include <cstdint>

#include "kapi/file/file_like.h"
#include "kpoll/poll_set.h"
#include "ksignal/manager.h"
#include "ksignal/types.h"
#include "ksync/rwlock.h"
#include "lib/arc.h"

namespace kapi::file {

// struct signalfd_siginfo of Linux.
struct SignalfdSiginfo {
  uint32_t ssi_signo;
  int32_t ssi_errno;
  int32_t ssi_code;
  uint32_t ssi_pid;
  uint32_t ssi_uid;
  int32_t ssi_fd;
  uint32_t ssi_tid;
  uint32_t ssi_band;
  uint32_t ssi_overrun;
  uint32_t ssi_trapno;
  int32_t ssi_status;
  int32_t ssi_int;
  uint64_t ssi_ptr;
  uint64_t ssi_utime;
  uint64_t ssi_stime;
  uint64_t ssi_addr;
  uint16_t ssi_addr_lsb;
  uint8_t pad[46];

  // Signal number, error number and code of `info`, and the fields of its layout (sender,
  // value, child status and times, fault address); ssi_fd -1; every other byte 0.
  static SignalfdSiginfo from_signal_info(const ksignal::SignalInfo& info);
};
static_assert(sizeof(SignalfdSiginfo) == 128);

class Signalfd final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::SignalFd;

  // A blocking signalfd taking `mask` (SIGKILL and SIGSTOP are never taken).
  explicit Signalfd(ksignal::SignalSet mask);
  static KResult<lib::Arc<Signalfd>> new_(ksignal::SignalSet mask) {
    return TRY(lib::Arc<Signalfd>::try_make(mask));
  }

  ksignal::SignalSet mask();
  // Replaces the mask (without SIGKILL and SIGSTOP) and wakes the waiters.
  void update_mask(ksignal::SignalSet mask);

  // The read step on `sm`'s pending signals, never waiting: one record (128) or WouldBlock;
  // InvalidInput for a destination shorter than 128 bytes.
  KResult<size_t> take(WriteBuf& dst, ksignal::ThreadSignalManager& sm);
  // IN when `sm`'s thread or process has a pending signal of the mask.
  kpoll::IoEvents poll_on(ksignal::ThreadSignalManager& sm);
  // For IN: the signalfd's poll set and the poll sets of `sm` and its process.
  void register_on(ktask::Context& cx, kpoll::IoEvents events, ksignal::ThreadSignalManager& sm);

  FileKind kind() const override { return KIND; }
  // For the calling thread (a kernel task has no signals: nothing ready, reads fail).
  kpoll::IoEvents poll() override;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;
  KResult<size_t> read(WriteBuf& dst) override;
  KResult<size_t> write(ReadBuf& src) override;
  KResult<lib::String> path() override;
  bool nonblocking() override { return non_blocking_.load(std::memory_order_acquire); }
  KResult<void> set_nonblocking(bool on) override {
    non_blocking_.store(on, std::memory_order_release);
    return lib::Ok();
  }

 private:
  ksync::RwLock<ksignal::SignalSet> mask_;
  kpoll::PollSet poll_rx_;
  std::atomic<bool> non_blocking_{false};
};

}  // namespace kapi::file
