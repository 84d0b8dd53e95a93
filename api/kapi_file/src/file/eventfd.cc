/*
 * Keeps a 64-bit counter that writes add to and reads take from, eight little-endian bytes at a
 * time. The counter is changed by compare-exchange instead of under a lock. Each side gives
 * block_io an attempt that answers WouldBlock when the counter does not allow it yet, and a
 * successful attempt wakes the other side's poll set: a read makes room for writers, a write gives
 * readers something to take.
 */
#include "kapi/file/eventfd.h"

#include "kapi/file/wait.h"

namespace kapi::file::event {

using kerrno::KError;
using kerrno::KErrorKind;
using kpoll::IoEvents;

KResult<lib::Arc<EventFd>> EventFd::new_(uint64_t initval, bool semaphore) {
  auto e = lib::Arc<EventFd>::try_make(initval, semaphore);
  if (e.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(e).unwrap();
}

IoEvents EventFd::poll() {
  const uint64_t c = count();
  IoEvents ev;
  if (c != 0) ev |= IoEvents::IN;
  if (c < EVENTFD_MAX) ev |= IoEvents::OUT;
  return ev;
}

void EventFd::register_waker(ktask::Context& cx, IoEvents events) {
  if (events.contains(IoEvents::IN)) poll_rx_.register_waker(cx.waker());
  if (events.contains(IoEvents::OUT)) poll_tx_.register_waker(cx.waker());
}

KResult<size_t> EventFd::read(WriteBuf& dst) {
  if (dst.remaining_mut() < 8) return lib::Err(KErrorKind::InvalidInput);
  auto attempt = [&]() -> KResult<size_t> {
    uint64_t c = count_.load(std::memory_order_acquire);
    for (;;) {
      if (c == 0) return lib::Err(KErrorKind::WouldBlock);
      const uint64_t next = semaphore_ ? c - 1 : 0;
      // A failed exchange puts the current counter in c, so the loop must test for zero and work
      // out next again.
      if (count_.compare_exchange_weak(c, next, std::memory_order_acq_rel)) break;
    }
    // Semaphore mode hands out one unit, as eventfd(2) says, whatever the counter held.
    const uint64_t value = semaphore_ ? 1 : c;
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(value >> (8 * i));
    TRY(dst.write(lib::Bytes(bytes, 8)));
    poll_tx_.wake();
    return size_t(8);
  };
  return block_io(*this, IoEvents::IN, nonblocking(), attempt);
}

KResult<size_t> EventFd::write(ReadBuf& src) {
  if (src.remaining() < 8) return lib::Err(KErrorKind::InvalidInput);
  uint8_t bytes[8];
  // The bytes are taken from src once, before the attempt, because the attempt may run many times.
  TRY(src.read_exact(lib::MutBytes(bytes, 8)));
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(bytes[i]) << (8 * i);
  if (v == ~uint64_t(0)) return lib::Err(KErrorKind::InvalidInput);
  auto attempt = [&]() -> KResult<size_t> {
    uint64_t c = count_.load(std::memory_order_acquire);
    for (;;) {
      // Written as a subtraction so that c + v cannot wrap; the sum may reach 2^64 - 2 at most.
      // With c = 2^64 - 4 the right side is 3: v = 2 fits, v = 3 has to wait.
      if (v >= ~uint64_t(0) - c) return lib::Err(KErrorKind::WouldBlock);
      if (count_.compare_exchange_weak(c, c + v, std::memory_order_acq_rel)) break;
    }
    poll_rx_.wake();
    return size_t(8);
  };
  return block_io(*this, IoEvents::OUT, nonblocking(), attempt);
}

KResult<lib::String> EventFd::path() {
  auto s = lib::String::try_from("anon_inode:[eventfd]");
  if (s.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(s).unwrap();
}

}  // namespace kapi::file::event
