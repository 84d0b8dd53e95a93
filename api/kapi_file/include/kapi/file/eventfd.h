// Eventfd: one 64-bit counter. Writes add (never past 2^64-2), reads take it all and
// return it, or in semaphore mode take one and return 1; every change is one
// compare-and-swap, so there is no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "kapi/file/file_like.h"
#include "kpoll/poll_set.h"

namespace kapi::file::event {

inline constexpr uint64_t EVENTFD_MAX = 0xFFFFFFFFFFFFFFFEull;

class EventFd final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::EventFd;

  EventFd(uint64_t initval, bool semaphore) : count_(initval), semaphore_(semaphore) {}
  static KResult<lib::Arc<EventFd>> new_(uint64_t initval, bool semaphore);

  uint64_t count() const { return count_.load(std::memory_order_acquire); }

  FileKind kind() const override { return KIND; }
  kpoll::IoEvents poll() override;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;
  KResult<size_t> read(WriteBuf& dst) override;
  KResult<size_t> write(ReadBuf& src) override;
  KResult<lib::String> path() override;
  bool nonblocking() override { return non_blocking_.load(std::memory_order_relaxed); }
  KResult<void> set_nonblocking(bool on) override {
    non_blocking_.store(on, std::memory_order_relaxed);
    return lib::Ok();
  }

 private:
  std::atomic<uint64_t> count_;
  kpoll::PollSet poll_rx_;
  kpoll::PollSet poll_tx_;
  std::atomic<bool> non_blocking_{false};
  const bool semaphore_;
};

}  // namespace kapi::file::event
