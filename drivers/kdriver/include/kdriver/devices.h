// The static device model: the start-up scan walks PCI configuration space once, turns on
// every ordinary function, offers it to the virtio probers and returns the accepted
// devices by kind.
//
//   kdriver::AllDevices all = kdriver::init_drivers();
//   kdriver::park_devices(std::move(all));      // until the consumers exist
//   auto disk = kdriver::take_block_device();   // the block device found last
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "driver_base/driver_base.h"
#include "klogger/klogger.h"
#include "lib/option.h"
#include "lib/str.h"
#include "lib/vec.h"
#include "pci/config.h"
#include "virtio/gpu.h"
#include "virtio/input.h"
#include "virtio/net.h"
#include "virtio/virtio.h"
#include "virtio/vsock.h"
#include "virtio_devices/pci.h"

namespace kdriver {

using driver_base::DeviceKind;

// The devices of one kind, in discovery order: the first in place, later ones on the heap.
template <class T>
class DeviceContainer {
 public:
  // Declaring the moves below removes the copies, so a container, and AllDevicesOf with it, can
  // only be moved and each device keeps a single owner.
  constexpr DeviceContainer() = default;
  DeviceContainer(DeviceContainer&&) noexcept = default;
  DeviceContainer& operator=(DeviceContainer&&) noexcept = default;

  // Fills first_ when it is free and appends to rest_ otherwise. The rule is that rest_ holds
  // devices only while first_ does; take_one() keeps it by emptying rest_ first, and at() depends
  // on it.
  void push(T dev) {
    if (first_.is_none())
      first_ = std::move(dev);
    else
      rest_.push(std::move(dev));
  }
  // The device added last.
  lib::Option<T> take_one() {
    // After three pushes the calls return the third, second and first device, then none. A device
    // pushed after that lands in first_ again.
    if (!rest_.is_empty()) return rest_.pop();
    return first_.take();
  }
  size_t len() const { return (first_.is_some() ? 1 : 0) + rest_.len(); }
  bool is_empty() const { return len() == 0; }
  // The i-th device in discovery order.
  T& at(size_t i) { return i == 0 ? *first_ : rest_[i - 1]; }

 private:
  lib::Option<T> first_;
  // Device i in discovery order sits at rest_[i - 1], so at(2) reads rest_[1]. at() needs i below
  // len(), and at(0) needs a filled first_.
  lib::Vec<T> rest_;
};

// These aliases put each virtio driver on the PCI transport. kdriver.h binds them to VirtIoHalImpl
// and MmioCam; another pair of arguments gives separate, unrelated device types.
template <virtio_devices::Hal H, class C>
using BlkDevOf = virtio::VirtIoBlkDev<H, virtio_devices::PciTransport<H, C>>;

template <virtio_devices::Hal H, class C>
using NetDevOf = virtio::VirtIoNetDev<H, virtio_devices::PciTransport<H, C>>;
template <virtio_devices::Hal H, class C>
using VsockDevOf = virtio::VirtIoSocketDev<H, virtio_devices::PciTransport<H, C>>;
template <virtio_devices::Hal H, class C>
using GpuDevOf = virtio::VirtIoGpuDev<H, virtio_devices::PciTransport<H, C>>;
template <virtio_devices::Hal H, class C>
using InputDevOf = virtio::VirtIoInputDev<H, virtio_devices::PciTransport<H, C>>;

// Keeps one container per kind because the adapters are distinct types with no common base to
// store them by; a new kind needs a member here, a branch in probe_bus_devices() and lines in
// log_summary().
template <virtio_devices::Hal H, class C>
struct AllDevicesOf {
  DeviceContainer<BlkDevOf<H, C>> block;
  DeviceContainer<NetDevOf<H, C>> net;
  DeviceContainer<VsockDevOf<H, C>> vsock;
  DeviceContainer<GpuDevOf<H, C>> display;
  DeviceContainer<InputDevOf<H, C>> input;

  static lib::StrView device_model() { return "static"; }
};

// Call this before moving the device into its container, because the kind and name are read from
// dev itself.
template <class D>
void log_registered(const D& dev, virtio_devices::pci::DeviceFunction df) {
  KLOG_INFO(pci::kScanTarget, "registered a new {:?} device at {}: {:?}", dev.device_kind(), df,
            dev.name());
}

// Walks every bus of `root`, enables each standard function and probes it. A GPU whose
// frame buffer would exceed `max_fb_bytes` is refused.
template <virtio_devices::Hal H, class C>
void probe_bus_devices(virtio_devices::pci::PciRoot<C>& root, AllDevicesOf<H, C>& all,
                       size_t max_fb_bytes = SIZE_MAX) {
  using virtio_devices::pci::HeaderType;
  // The counter is wider than a bus number on purpose: a uint8_t would wrap from 255 to 0 and
  // never reach 256. The cast below therefore loses nothing.
  for (unsigned bus = 0; bus < 256; ++bus) {
    auto it = root.enumerate_bus(uint8_t(bus));
    while (auto found = it.next()) {
      const auto df = found->df;
      const auto& info = found->info;
      KLOG_DEBUG(pci::kScanTarget, "PCI {}: {}", df, info);
      // Functions with another header type, such as bridges, are logged but neither enabled nor
      // probed. Devices behind a bridge can still be found, since the loop tries every bus number
      // instead of following bridges.
      if (info.header_type.kind != HeaderType::Standard) continue;
      // Enabling comes before probing, so the probers below receive a function that is already
      // configured.
      auto enabled = pci::config_pci_device(root, df, lib::None);
      if (enabled.is_err()) {
        KLOG_WARN(pci::kScanTarget, "failed to enable PCI device at {}({}): {:?}", df, info,
                  enabled.unwrap_err());
        // One function that cannot be enabled is skipped with a warning, and the scan goes on with
        // the next.
        continue;
      }
      // Network, block, GPU, input, socket.
      if (auto blk = virtio::probe_blk<H, C>(root, df, info)) {
        // The first prober to return a device ends the chain, so a function lands in at most one
        // container. One that every prober declines is stored nowhere, and this loop does not turn
        // it off again. The name is logged before the push, which moves the device away.
        KLOG_INFO(pci::kScanTarget, "registered a new {:?} device at {}: {:?}", blk->device_kind(),
                  df, blk->name());
        all.block.push(std::move(*blk));
      } else if (auto nic = virtio::probe_net<H, C>(root, df, info)) {
        log_registered(*nic, df);
        all.net.push(std::move(*nic));
      } else if (auto gpu = virtio::probe_gpu<H, C>(root, df, info, max_fb_bytes)) {
        log_registered(*gpu, df);
        all.display.push(std::move(*gpu));
      } else if (auto in = virtio::probe_input<H, C>(root, df, info)) {
        log_registered(*in, df);
        all.input.push(std::move(*in));
      } else if (auto vs = virtio::probe_vsock<H, C>(root, df, info)) {
        log_registered(*vs, df);
        all.vsock.push(std::move(*vs));
      }
    }
  }
}

// Takes a non-const reference because at() has no const form; nothing is removed. Indexes follow
// discovery order, so the highest one listed is the device take_one() would return first.
template <virtio_devices::Hal H, class C>
void log_summary(AllDevicesOf<H, C>& all) {
  KLOG_DEBUG("kdriver", "number of NICs: {}", all.net.len());
  for (size_t i = 0; i < all.net.len(); ++i)
    KLOG_DEBUG("kdriver", "  NIC {}: {:?}", i, all.net.at(i).name());
  KLOG_DEBUG("kdriver", "number of block devices: {}", all.block.len());
  for (size_t i = 0; i < all.block.len(); ++i)
    KLOG_DEBUG("kdriver", "  block device {}: {:?}", i, all.block.at(i).name());
  KLOG_DEBUG("kdriver", "number of graphics devices: {}", all.display.len());
  for (size_t i = 0; i < all.display.len(); ++i)
    KLOG_DEBUG("kdriver", "  graphics device {}: {:?}", i, all.display.at(i).name());
  KLOG_DEBUG("kdriver", "number of input devices: {}", all.input.len());
  for (size_t i = 0; i < all.input.len(); ++i)
    KLOG_DEBUG("kdriver", "  input device {}: {:?}", i, all.input.at(i).name());
  KLOG_DEBUG("kdriver", "number of vsock devices: {}", all.vsock.len());
  for (size_t i = 0; i < all.vsock.len(); ++i)
    KLOG_DEBUG("kdriver", "  vsock device {}: {:?}", i, all.vsock.at(i).name());
}

}  // namespace kdriver
