#include "klogger/klogger.h"
#include "knet/device.h"
#include "ostrel/wire/base.h"

namespace knet {

bool LoopbackDevice::send_ip_packet(const IpAddress& next_hop, lib::Bytes packet, Instant) {
  auto slot = queue_.enqueue(packet.size(), NoHeader{});
  if (slot.is_err()) {
    KLOG_WARN_RATELIMITED("knet", "Loopback device buffer is full, dropping packet to {}",
                          next_hop);
    return false;
  }
  ostrel::detail::copy_bytes(slot->data(), packet.data(), packet.size());
  (void)wakers_.wake();
  return true;
}

bool LoopbackDevice::poll_rx(RxPacketBuffer& rx, Instant) {
  auto head = queue_.peek();
  if (head.is_err()) return false;
  lib::MutBytes bytes = head->second;
  // The packet left this stack whole: its checksums need no check.
  auto slot = rx.enqueue(bytes.size(), RxMeta{true});
  // A packet the router's ring has no room for yet stays at the head of the queue.
  if (slot.is_err()) return false;
  ostrel::detail::copy_bytes(slot->data(), bytes.data(), bytes.size());
  (void)queue_.dequeue();
  return true;
}

}  // namespace knet
