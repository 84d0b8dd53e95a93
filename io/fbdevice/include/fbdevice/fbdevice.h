// The frame-buffer front end: the one display the kernel uses, behind a sleeping mutex.
// Start-up hands it the GPUs found (`fb_init`); the frame-buffer device file asks whether a
// frame buffer exists, reads its description and flushes it.
//
//   if (fbdevice::fb_available()) { auto info = fbdevice::fb_info(); ...; fbdevice::fb_flush(); }
//
// `fb_info` and `fb_flush` before a frame buffer exists stop the kernel.
#pragma once

#include <utility>

#include "display/display.h"
#include "kdriver/kdriver.h"
#include "klogger/klogger.h"
#include "ksync/mutex.h"
#include "lib/once.h"
#include "lib/panic.h"

namespace fbdevice {

using display::DisplayInfo;

inline constexpr const char* kTarget = "fbdevice";

// A once-filled cell holding one display adapter (the GPU found last). The adapter lives
// on the heap for the kernel's life, so the cell stays trivially destructible.
template <display::DisplayDriverOps Dev>
class FrameBufferCell {
 public:
  constexpr FrameBufferCell() = default;

  // Keeps the last device of `devs`; the others are released (reset) with the container.
  void init(kdriver::DeviceContainer<Dev> devs) {
    KLOG_INFO(kTarget, "Initialize framebuffer subsystem...");
    auto dev = devs.take_one();
    if (dev.is_none()) {
      KLOG_WARN(kTarget, "  No framebuffer device found!");
      return;
    }
    KLOG_INFO(kTarget, "  use framebuffer device 0: {:?}", dev->name());
    bool fresh = false;
    cell_.call_once([&] {
      fresh = true;
      return new ksync::Mutex<Dev>(std::move(*dev));
    });
    if (!fresh) LIB_PANIC("Already initialized");
  }

  bool available() const { return cell_.is_completed(); }

  DisplayInfo info() {
    ksync::MutexLock<Dev> g(locked());
    return g->info();
  }

  // Whether the device took the transfer and the flush.
  bool flush() {
    ksync::MutexLock<Dev> g(locked());
    return g->flush().is_ok();
  }

 private:
  ksync::Mutex<Dev>& locked() {
    auto cell = cell_.get();
    if (cell.is_none()) LIB_PANIC("PRIMARY_FB is not initialized");
    return **cell;
  }

  lib::Once<ksync::Mutex<Dev>*> cell_;
};

// The kernel's frame buffer and its four operations (kernel only).
using PrimaryFb = FrameBufferCell<kdriver::GpuDev>;
extern constinit PrimaryFb PRIMARY_FB;

void fb_init(kdriver::DeviceContainer<kdriver::GpuDev> devs);
bool fb_available();
DisplayInfo fb_info();
bool fb_flush();

}  // namespace fbdevice
