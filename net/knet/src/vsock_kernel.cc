// vsock in the kernel: start-up binding, the "vsock-poll" task and the blocking socket
// operations (connect, accept, send, receive), each a wait on the socket's records.
#include "klogger/klogger.h"
#include "knet/network.h"
#include "knet/socket_wait.h"
#include "knet/vsock.h"
#include "ktask/api.h"
#include "ktask/interruptible.h"
#include "ktask/time.h"

namespace knet::vsock {

namespace {

using kerrno::KErrorKind;

// The vsock poll task: passes while any record exists, then it ends.
void vsock_poll_task() {
  for (;;) {
    {
      // The guard lives in this inner block, so the count is unlocked again before the device poll
      // and the sleep.
      auto users = POLL_USERS.lock();
      if (*users == 0) {
        // Cleared while the count is still locked: code that holds the same lock can't see a zero
        // count with the flag not yet cleared by this exit.
        POLL_ACTIVE.store(false);
        break;
      }
    }
    // A pass that succeeds picks the next interval through note_poll_pass; a failed one sleeps
    // 10000 us, which the factor of 1000 turns into 10,000,000 ns, or 10 ms.
    auto r = poll_vsock_devices();
    // Without a device nothing can arrive: wait the longest interval rather than spin.
    const uint64_t us = r.is_ok() ? poll_interval_us(note_poll_pass(*r)) : 10000;
    (void)ktask::block_on(ktask::interruptible(ktask::sleep(Duration::from_nanos(us * 1000))));
  }
  KLOG_DEBUG(DEVICE_TARGET, "Vsock poll task exiting (no active connections)");
}

// Senders waiting for credit: woken by the connection's credit updates.
class TxWait final : public kpoll::Pollable {
 public:
  explicit TxWait(VsockStreamTransport& t) : t_(t) {}
  // Reports no readiness of its own; whether a send can go on is decided by running try_send_chunk
  // again.
  kpoll::IoEvents poll() override { return {}; }
  void register_waker(ktask::Context& cx, kpoll::IoEvents) override { t_.register_tx_waker(cx); }

 private:
  VsockStreamTransport& t_;
};

}  // namespace

void spawn_poll_task() {
  (void)ktask::api::spawn_task(ktask::TaskInner::make(vsock_poll_task, "vsock-poll", 0x40000));
}

KResult<void> VsockStreamTransport::connect(DevAddr peer) {
  // A request that fails to start returns here, before any wait.
  TRY(start_connect(peer));
  return socket_wait(*this, kpoll::IoEvents::OUT, general_.nonblocking(), general_.send_timeout(),
                     [&] { return connect_status(); });
}

KResult<std::pair<lib::Box<VsockStreamTransport>, DevAddr>> VsockStreamTransport::accept() {
  return socket_wait(*this, kpoll::IoEvents::IN, general_.nonblocking(), general_.recv_timeout(),
                     [&] { return try_accept(); });
}

KResult<size_t> VsockStreamTransport::send(kio::ReadBuf& src, uint32_t send_flags) {
  // Bytes are copied out of src once per round, so a repeated try_send_chunk offers the same chunk
  // without reading src again.
  uint8_t chunk[SEND_CHUNK];
  TxWait tx(*this);
  size_t sent = 0;
  for (;;) {
    auto got = src.read(lib::MutBytes(chunk, SEND_CHUNK));
    if (got.is_err()) {
      // Once earlier chunks have gone out, their count is returned and the error is not reported
      // by this call.
      if (sent > 0) return sent;
      return lib::Err(got.unwrap_err());
    }
    const size_t n = *got;
    if (n == 0) {
      if (sent > 0) return sent;
      // An empty source at the start still makes one attempt with an empty slice, outside
      // send_poller, and its result is the answer.
      return try_send_chunk({});
    }
    auto r = send_poller(tx, general_, send_flags,
                         [&] { return try_send_chunk(lib::Slice<const uint8_t>(chunk, n)); });
    if (r.is_err()) {
      if (sent > 0) return sent;
      return r;
    }
    sent += n;
    if (src.is_empty()) return sent;
  }
}

KResult<size_t> VsockStreamTransport::recv(kio::WriteBuf& dst, uint32_t recv_flags) {
  // Looked up before the size check, so a socket without a connection gets an error even for a
  // zero-length read.
  ConnectionRef rec = TRY(get_connection());
  (void)rec;
  // With no room in dst, return 0 at once rather than wait for data that could not be stored.
  if (dst.remaining_mut() == 0) return size_t{0};
  return recv_poller(*this, general_, recv_flags, [&] { return try_recv(dst, recv_flags); });
}

}  // namespace knet::vsock

namespace knet {

void init_vsock(kdriver::DeviceContainer<kdriver::VsockDev> devs) {
  using namespace knet::vsock;
  KLOG_INFO(DEVICE_TARGET, "Initialize vsock subsystem...");
  // One device is taken from the container; each failure below logs a warning and returns, so the
  // caller gets no error.
  auto dev = devs.take_one();
  if (dev.is_none()) {
    KLOG_WARN(DEVICE_TARGET, "  No vsock device found!");
    return;
  }
  KLOG_INFO(DEVICE_TARGET, "  use vsock 0: {:?}", dev->name());
  auto boxed = lib::Box<VsockDeviceOf<kdriver::VsockDev>>::try_make(std::move(*dev.take()));
  if (boxed.is_err()) {
    KLOG_WARN(DEVICE_TARGET, "Failed to initialize vsock device: {:?}",
              KError(kerrno::KErrorKind::NoMemory));
    return;
  }
  if (auto r = register_vsock_dev(lib::Box<VsockDevice>(std::move(boxed).unwrap())); r.is_err())
    KLOG_WARN(DEVICE_TARGET, "Failed to initialize vsock device: {:?}", r.unwrap_err());
}

}  // namespace knet
