// The kernel adapter of the virtio socket device: the connection manager behind the
// vsock operations the socket layer calls, and its prober. The adapter has no interrupt
// line: the socket layer polls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "driver_base/driver_base.h"
#include "lib/option.h"
#include "lib/str.h"
#include "virtio/virtio.h"
#include "virtio_devices/socket.h"
#include "virtio_devices/vsock.h"

namespace virtio {

using driver_base::VsockConnId;
using driver_base::VsockDriverEvent;

// Passed to the connection manager by try_new: 32 * 1024 = 32768.
inline constexpr uint32_t VSOCK_CONN_BUFFER = 32 * 1024;

DriverError as_driver_error(const virtio_devices::SockError& e);

template <virtio_devices::Hal H, virtio_devices::Transport T>
class VirtIoSocketDev {
 public:
  using Manager = virtio_devices::VsockConnectionManager<H, T>;

  // The driver is created first and wrapped in its manager only if that succeeded; a failure is
  // returned as a DriverError and no adapter is built.
  static DevResult<VirtIoSocketDev> try_new(T transport) {
    auto made = Manager::Driver::create(std::move(transport));
    if (made.is_err()) return lib::Err(as_driver_error(made.unwrap_err()));
    return VirtIoSocketDev(Manager(std::move(*made), VSOCK_CONN_BUFFER));
  }
  VirtIoSocketDev(VirtIoSocketDev&&) noexcept = default;

  lib::StrView name() const { return "virtio-socket"; }
  DeviceKind device_kind() const { return DeviceKind::Vsock; }
  lib::Option<size_t> irq() const { return lib::None; }

  uint64_t guest_cid() const { return inner_.guest_cid(); }
  void listen(uint32_t port) { inner_.listen(port); }
  DevResult<void> connect(VsockConnId id) {
    return inner_.connect(id.peer_addr, id.local_port).map_err(map);
  }
  // All or error: TRY returns early when the manager refuses the data, so a success reports the
  // full data.size() and never a smaller count.
  DevResult<size_t> send(VsockConnId id, lib::Slice<const uint8_t> data) {
    TRY(inner_.send(id.peer_addr, id.local_port, data).map_err(map));
    return data.size();
  }
  // Every read advertises the reader's progress to the peer.
  DevResult<size_t> recv(VsockConnId id, lib::Slice<uint8_t> buf) {
    // The result is held in n so that the credit update runs after the read, whether or not the
    // read succeeded. The update's own result is dropped: a failure there must not hide bytes
    // already copied to the caller.
    auto n = inner_.recv(id.peer_addr, id.local_port, buf);
    (void)inner_.update_credit(id.peer_addr, id.local_port);
    return std::move(n).map_err(map);
  }
  DevResult<void> disconnect(VsockConnId id, uint32_t flags) {
    return inner_.shutdown(id.peer_addr, id.local_port, flags).map_err(map);
  }
  // An empty poll gives none, and a manager error comes back translated. Otherwise one manager
  // event is turned into one driver event.
  DevResult<lib::Option<VsockDriverEvent>> poll_event() {
    using K = virtio_devices::VsockEventType::Kind;
    using Type = VsockDriverEvent::Type;
    auto ev = TRY(inner_.poll().map_err(map));
    if (ev.is_none()) return lib::Option<VsockDriverEvent>(lib::None);
    VsockDriverEvent out;
    // The id pairs the peer's address with the local port, the same two values connect, send, recv
    // and disconnect take from it, so a caller can pass out.conn straight back to them.
    out.conn = VsockConnId{ev->source, ev->destination.port};
    switch (ev->event_type.kind) {
      case K::ConnectionRequest:
        out.type = Type::ConnectionRequest;
        break;
      case K::Connected:
        out.type = Type::Connected;
        break;
      case K::Received:
        out.type = Type::Received;
        // Only this kind sets length; the others leave its default.
        out.length = ev->event_type.length;
        break;
      case K::Disconnected:
        out.type = Type::Disconnected;
        break;
      case K::CreditUpdate:
        out.type = Type::CreditUpdate;
        break;
      case K::CreditRequest:
        // Drops the connection id filled in above and hands back a default event. The result is
        // still some, so the caller can tell a consumed event from an empty poll.
        out = VsockDriverEvent{};
        break;
    }
    return lib::Option<VsockDriverEvent>(out);
  }

  Manager& inner() { return inner_; }

 private:
  explicit VirtIoSocketDev(Manager m) : inner_(std::move(m)) {}
  // Gives map_err one definite function: as_driver_error is overloaded here, so its bare name
  // would not say which one is meant.
  static DriverError map(const virtio_devices::SockError& e) { return as_driver_error(e); }

  Manager inner_;
};

// The socket prober: vendor 0x1AF4, device 0x1053 (there is no transitional id).
template <virtio_devices::Hal H, class C>
lib::Option<VirtIoSocketDev<H, virtio_devices::PciTransport<H, C>>> probe_vsock(
    PciRoot<C>& root, DeviceFunction df, const DeviceFunctionInfo& info) {
  using Dev = VirtIoSocketDev<H, virtio_devices::PciTransport<H, C>>;
  // The lambda leaves p.irq unused and moves the transport out of p, which works because probe_as
  // calls it at most once.
  return probe_as<Dev, H, C>(root, df, info, DeviceKind::Vsock, {0x1053},
                             [&](Probed<H, C>& p) { return Dev::try_new(std::move(p.transport)); });
}

}  // namespace virtio
