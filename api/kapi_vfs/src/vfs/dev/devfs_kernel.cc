// The kernel's devfs and frame buffer: the devices from the front ends.
#include "fbdevice/fbdevice.h"
#include "inputdev/inputdev.h"
#include "kapi/vfs/dev/devfs.h"
#include "kapi/vfs/dev/event.h"
#include "kapi/vfs/dev/fb.h"
#include "kapi/vfs/dev/tty.h"
#include "klogger/klogger.h"
#include "kplat/memory.h"
#include "ktask/api.h"
#include "ktask/time.h"

namespace kapi::vfs::dev {

namespace {

// Answers FrameBuffer's questions from the fbdevice front end. It keeps no state, so each info()
// call asks the front end again.
class PrimaryFbSource final : public FbSource {
 public:
  display::DisplayInfo info() override { return fbdevice::fb_info(); }
  uint64_t phys_of(uintptr_t vaddr) override {
    return kplat::memory::v2p(memaddr::VirtAddr(vaddr)).raw();
  }
};

void fb_refresh() {
  for (;;) {
    if (!fbdevice::fb_flush()) KLOG_WARN("kapi::vfs::dev::fb", "Failed to refresh framebuffer");
    // The deadline is the wall clock read after the flush plus REFRESH_NS, so a slow flush pushes
    // the next one back instead of making rounds pile up. A failed flush is logged and tried again
    // next round.
    ktask::block_on(
        ktask::sleep_until(kplat::Duration::from_nanos(kplat::timer::wall_ns() + fb::REFRESH_NS)));
  }
}

}  // namespace

bool fb_display_present() {
  if (!fbdevice::fb_available()) return false;
  const display::DisplayInfo info = fbdevice::fb_info();
  // A display without width or height has no frame-buffer device (its records divide by
  // both).
  return info.width != 0 && info.height != 0 && info.fb_size != 0;
}

// Each call spawns another refresh task, and that task's loop never ends, so call this once per
// display.
lib::Arc<FrameBuffer> new_frame_buffer() {
  (void)ktask::api::spawn_task(ktask::TaskInner::make(fb_refresh, "fb-refresh", 0x40000));
  return lib::Arc<FrameBuffer>::make(lib::Arc<FbSource>(lib::Arc<PrimaryFbSource>::make()));
}

kcore::vfs::Filesystem new_devfs() {
  return kcore::vfs::SimpleFs::new_with(
      "devfs", DEVFS_MAGIC, [](const lib::Arc<kcore::vfs::SimpleFs>& fs) {
        DevfsParts parts;
        // Without a usable display `parts.fb` stays empty, no refresh task is spawned, and the
        // table gets no fb0.
        if (fb_display_present()) parts.fb = lib::Arc<kcore::vfs::DeviceOps>(new_frame_buffer());
        parts.console = lib::Arc<kcore::vfs::DeviceOps>(n_tty());
        parts.input = build_input_dir(fs, inputdev::input_take_all());
        return devfs_builder(fs, std::move(parts));
      });
}

}  // namespace kapi::vfs::dev
