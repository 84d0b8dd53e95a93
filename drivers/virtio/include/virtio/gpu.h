// The kernel adapter of the virtio GPU driver: the frame buffer is set up when the adapter
// is built and described by its `DisplayInfo`; `flush` shows its contents. And its prober.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "display/display.h"
#include "driver_base/driver_base.h"
#include "lib/option.h"
#include "lib/str.h"
#include "virtio/virtio.h"
#include "virtio_devices/gpu.h"

namespace virtio {

template <virtio_devices::Hal H, virtio_devices::Transport T>
class VirtIoGpuDev {
 public:
  using Driver = virtio_devices::VirtIOGpu<H, T>;

  // Brings the device up and sets its frame buffer up, at most `max_fb_bytes` large. The
  // width and height are those of the rectangle the frame buffer was made for.
  static DevResult<VirtIoGpuDev> try_new(T transport, size_t max_fb_bytes) {
    auto made = Driver::create(std::move(transport));
    if (made.is_err()) return lib::Err(as_driver_error(made.unwrap_err()));
    Driver gpu = std::move(*made);
    auto fb = gpu.setup_framebuffer(max_fb_bytes);
    if (fb.is_err()) return lib::Err(as_driver_error(fb.unwrap_err()));
    const virtio_devices::Rect r = *gpu.rect();
    const display::DisplayInfo info{r.width, r.height, reinterpret_cast<uintptr_t>(fb->data()),
                                    fb->size()};
    return VirtIoGpuDev(std::move(gpu), info);
  }
  VirtIoGpuDev(VirtIoGpuDev&&) noexcept = default;

  lib::StrView name() const { return "virtio-gpu"; }
  DeviceKind device_kind() const { return DeviceKind::Display; }
  lib::Option<size_t> irq() const { return lib::None; }

  display::DisplayInfo info() const { return info_; }
  // A lambda, not the overload set: vsock.h adds an as_driver_error of its own.
  DevResult<void> flush() {
    return inner_.flush().map_err([](virtio_devices::Error e) { return as_driver_error(e); });
  }

  Driver& inner() { return inner_; }

 private:
  VirtIoGpuDev(Driver d, display::DisplayInfo info) : inner_(std::move(d)), info_(info) {}

  Driver inner_;
  display::DisplayInfo info_;
};

// The GPU prober: vendor 0x1AF4, device 0x1050.
template <virtio_devices::Hal H, class C>
lib::Option<VirtIoGpuDev<H, virtio_devices::PciTransport<H, C>>> probe_gpu(
    PciRoot<C>& root, DeviceFunction df, const DeviceFunctionInfo& info, size_t max_fb_bytes) {
  using Dev = VirtIoGpuDev<H, virtio_devices::PciTransport<H, C>>;
  return probe_as<Dev, H, C>(root, df, info, DeviceKind::Display, {0x1050}, [&](Probed<H, C>& p) {
    return Dev::try_new(std::move(p.transport), max_fb_bytes);
  });
}

}  // namespace virtio
