// The kernel adapters of the virtio drivers and the probe that builds them from a PCI
// function. Templates over the DMA interface and the configuration accessor, so host
// tests run the probe over a fake bus.
//
//   auto dev = virtio::probe_blk<Hal>(root, df, info);   // Option<VirtIoBlkDev<...>>
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "driver_base/driver_base.h"
#include "klogger/klogger.h"
#include "kplat/hooks.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "virtio_devices/blk.h"
#include "virtio_devices/pci.h"
#include "virtio_devices/pci_transport.h"
#include "virtio_devices/types.h"

namespace virtio {

using driver_base::DeviceKind;
using driver_base::DevResult;
using driver_base::DriverError;
using virtio_devices::pci::DeviceFunction;
using virtio_devices::pci::DeviceFunctionInfo;
using virtio_devices::pci::PciRoot;

DriverError as_driver_error(virtio_devices::Error e);

// The block adapter: 512-byte sectors of one virtio block device.
template <virtio_devices::Hal H, virtio_devices::Transport T>
class VirtIoBlkDev {
 public:
  using Driver = virtio_devices::VirtIOBlk<H, T>;

  // `irq`: the device's interrupt line, which the driver halts for while it waits.
  static DevResult<VirtIoBlkDev> try_new(T transport, lib::Option<size_t> irq = lib::None) {
    auto made = Driver::create(std::move(transport), irq);
    if (made.is_err()) return lib::Err(as_driver_error(made.unwrap_err()));
    return VirtIoBlkDev(std::move(*made));
  }
  VirtIoBlkDev(VirtIoBlkDev&&) noexcept = default;

  lib::StrView name() const { return "virtio-blk"; }
  DeviceKind device_kind() const { return DeviceKind::Block; }
  lib::Option<size_t> irq() const { return device_.irq(); }

  uint64_t num_blocks() const { return device_.capacity(); }
  size_t block_size() const { return sector_size_; }
  DevResult<void> read_block(uint64_t block, lib::Slice<uint8_t> buf) {
    return read_sector(block, buf);
  }
  DevResult<void> write_block(uint64_t block, lib::Slice<const uint8_t> buf) {
    return write_sector(block, buf);
  }
  DevResult<void> read_sector(uint64_t sector, lib::Slice<uint8_t> buf) {
    return device_.read_blocks(sector, buf).map_err(as_driver_error);
  }
  DevResult<void> write_sector(uint64_t sector, lib::Slice<const uint8_t> buf) {
    return device_.write_blocks(sector, buf).map_err(as_driver_error);
  }
  DevResult<void> flush() { return device_.flush().map_err(as_driver_error); }
  // A write (`buf` non-empty) or cache flush (`buf` empty) handed to the device without
  // waiting; its result through poll_batch (see VirtIOBlk::start_batch).
  DevResult<void> start_batch(uint64_t sector, lib::Slice<const uint8_t> buf) {
    return device_.start_batch(sector, buf).map_err(as_driver_error);
  }
  lib::Option<DevResult<void>> poll_batch() {
    auto r = device_.poll_batch();
    if (r.is_none()) return lib::None;
    return lib::Option<DevResult<void>>(r->map_err(as_driver_error));
  }
  bool arm_batch_wait() { return device_.arm_batch_wait(); }

  Driver& device() { return device_; }

 private:
  explicit VirtIoBlkDev(Driver d) : device_(std::move(d)) {}

  Driver device_;
  size_t sector_size_ = virtio_devices::SECTOR_SIZE;
};

// The legacy interrupt line of a function (its interrupt-line register, low byte of
// 0x3C), or none when the register says no line is assigned (0 or 0xFF).
template <class C>
lib::Option<uint8_t> legacy_irq_for_bdf(const C& access, DeviceFunction df) {
  const uint8_t line = uint8_t(access.read_word(df, 0x3C));
  if (line == 0 || line == 0xFF) {
    KLOG_WARN("kdriver::bus::pci",
              "PCI device {:?}: Interrupt Line not assigned ({:#x}), legacy IRQ unavailable", df,
              line);
    return lib::None;
  }
  return line;
}

// The interrupt input of a function's INTx pin as the platform routes it.
template <class C>
lib::Option<size_t> routed_irq(const C& access, DeviceFunction df, uint8_t line) {
  const uint8_t pin = uint8_t(access.read_word(df, 0x3C) >> 8);
  size_t input = 0;
  if (!__PciIntx_route(df.bus, df.device, df.function, pin, line, &input)) return line;
  return input;
}

template <virtio_devices::Hal H, class C>
struct Probed {
  DeviceKind kind;
  virtio_devices::PciTransport<H, C> transport;
  lib::Option<size_t> irq;
};

template <virtio_devices::Hal H, class C>
lib::Option<Probed<H, C>> probe_pci_device(PciRoot<C>& root, DeviceFunction df,
                                           const DeviceFunctionInfo& info) {
  using virtio_devices::DeviceType;
  auto type = virtio_devices::virtio_device_type(info);
  if (type.is_none()) return lib::None;
  DeviceKind kind;
  switch (*type) {
    case DeviceType::Network:
      kind = DeviceKind::Net;
      break;
    case DeviceType::Block:
      kind = DeviceKind::Block;
      break;
    case DeviceType::GPU:
      kind = DeviceKind::Display;
      break;
    case DeviceType::Input:
      kind = DeviceKind::Input;
      break;
    case DeviceType::Socket:
      kind = DeviceKind::Vsock;
      break;
    default:
      return lib::None;
  }
  const auto line = legacy_irq_for_bdf(root.access(), df);
  auto transport = virtio_devices::PciTransport<H, C>::create(root, df);
  if (transport.is_err()) return lib::None;
  lib::Option<size_t> irq;
  if (line.is_some()) {
    KLOG_INFO("virtio", "PCI virtio device at {:?}: IRQ = {}", df, *line);
    irq = routed_irq(root.access(), df, *line);
  } else {
    KLOG_INFO("virtio", "PCI virtio device at {:?}: IRQ = {}", df, "none");
  }
  return Probed<H, C>{kind, std::move(*transport), irq};
}

// What every prober does: a function with the virtio vendor id, one of `ids` as device id and
// probing as `kind` is brought up by `make`; a device that fails to come up is logged and
// skipped.
template <class Dev, virtio_devices::Hal H, class C, class Make>
lib::Option<Dev> probe_as(PciRoot<C>& root, DeviceFunction df, const DeviceFunctionInfo& info,
                          DeviceKind kind, std::initializer_list<uint16_t> ids, Make&& make) {
  if (info.vendor_id != virtio_devices::VIRTIO_VENDOR_ID) return lib::None;
  bool listed = false;
  for (uint16_t id : ids) listed |= info.device_id == id;
  if (!listed) return lib::None;
  auto probed = probe_pci_device<H, C>(root, df, info);
  if (probed.is_none() || probed->kind != kind) return lib::None;
  auto dev = make(*probed);
  if (dev.is_err()) {
    KLOG_WARN("kdriver::virtio", "failed to initialize PCI device at {}({}): {:?}", df, info,
              dev.unwrap_err());
    return lib::None;
  }
  return std::move(*dev);
}

// The block prober: vendor 0x1AF4, device 0x1001 (transitional) or 0x1042.
template <virtio_devices::Hal H, class C>
lib::Option<VirtIoBlkDev<H, virtio_devices::PciTransport<H, C>>> probe_blk(
    PciRoot<C>& root, DeviceFunction df, const DeviceFunctionInfo& info) {
  using Dev = VirtIoBlkDev<H, virtio_devices::PciTransport<H, C>>;
  return probe_as<Dev, H, C>(
      root, df, info, DeviceKind::Block, {0x1001, 0x1042},
      [&](Probed<H, C>& p) { return Dev::try_new(std::move(p.transport), p.irq); });
}

}  // namespace virtio
