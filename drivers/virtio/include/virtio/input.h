// The kernel adapter of the virtio input driver: the device's name and identifiers beside
// the driver, for the input front end and the event device files. And its prober.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "driver_base/driver_base.h"
#include "input/input.h"
#include "lib/option.h"
#include "lib/str.h"
#include "lib/string.h"
#include "virtio/virtio.h"
#include "virtio_devices/input.h"

namespace virtio {

template <virtio_devices::Hal H, virtio_devices::Transport T>
class VirtIoInputDev {
 public:
  using Driver = virtio_devices::VirtIOInput<H, T>;

  static DevResult<VirtIoInputDev> try_new(T transport) {
    auto made = Driver::create(std::move(transport));
    if (made.is_err()) return lib::Err(as_driver_error(made.unwrap_err()));
    Driver dev = std::move(*made);
    auto named = dev.query_config_string(virtio_devices::InputConfigSelect::IdName, 0);
    lib::String name = named.is_ok() ? std::move(*named) : lib::String::from("<unknown>");
    auto ids = dev.ids();
    if (ids.is_err()) return lib::Err(as_driver_error(ids.unwrap_err()));
    const input::InputDeviceId id{ids->bustype, ids->vendor, ids->product, ids->version};
    return VirtIoInputDev(std::move(dev), id, std::move(name));
  }
  VirtIoInputDev(VirtIoInputDev&&) noexcept = default;

  lib::StrView name() const { return name_.as_str(); }
  DeviceKind device_kind() const { return DeviceKind::Input; }
  lib::Option<size_t> irq() const { return lib::None; }

  input::InputDeviceId device_id() const { return device_id_; }
  lib::StrView physical_location() const { return "virtio0/input0"; }
  lib::StrView unique_id() const { return "virtio"; }
  DevResult<bool> get_event_bits(input::EventType t, lib::Slice<uint8_t> bits) {
    return load_event_bits(uint8_t(t), bits);
  }
  // Fills `bits` with the bitmap of codes the device sends for `event_type`; whether it
  // reported any. An unsupported type leaves `bits` as it was.
  DevResult<bool> load_event_bits(uint8_t event_type, lib::Slice<uint8_t> bits) {
    auto size =
        inner_.query_config_select(virtio_devices::InputConfigSelect::EvBits, event_type, bits);
    if (size.is_err()) return lib::Err(as_driver_error(size.unwrap_err()));
    return *size != 0;
  }
  DevResult<input::Event> read_event() {
    auto ev = inner_.pop_pending_event();
    if (ev.is_none()) return lib::Err(DriverError::WouldBlock);
    return input::Event{ev->event_type, ev->code, ev->value};
  }

  Driver& inner() { return inner_; }

 private:
  VirtIoInputDev(Driver d, input::InputDeviceId id, lib::String name)
      : inner_(std::move(d)), device_id_(id), name_(std::move(name)) {}

  Driver inner_;
  input::InputDeviceId device_id_;
  lib::String name_;
};

// The input prober: vendor 0x1AF4, device 0x1052.
template <virtio_devices::Hal H, class C>
lib::Option<VirtIoInputDev<H, virtio_devices::PciTransport<H, C>>> probe_input(
    PciRoot<C>& root, DeviceFunction df, const DeviceFunctionInfo& info) {
  using Dev = VirtIoInputDev<H, virtio_devices::PciTransport<H, C>>;
  return probe_as<Dev, H, C>(root, df, info, DeviceKind::Input, {0x1052},
                             [&](Probed<H, C>& p) { return Dev::try_new(std::move(p.transport)); });
}

}  // namespace virtio
