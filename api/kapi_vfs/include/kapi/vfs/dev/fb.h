// /dev/fb0: a Linux frame-buffer device over the display's frame buffer in kernel memory. A
// kernel task ("fb-refresh") copies it to the screen about sixty times a second. The display
// is reached through `FbSource` (the frame-buffer front end in the kernel, a fake in tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/display.h"
#include "kcore/vfs/device.h"

namespace kapi::vfs::dev {

using kerrno::KErrorKind;
using kerrno::KResult;

// Linux's struct fb_fix_screeninfo.
struct FbFixScreeninfo {
  char id[16];
  uint64_t smem_start;
  uint32_t smem_len;
  uint32_t type;
  uint32_t type_aux;
  uint32_t visual;
  uint16_t xpanstep;
  uint16_t ypanstep;
  uint16_t ywrapstep;
  uint32_t line_length;
  uint64_t mmio_start;
  uint32_t mmio_len;
  uint32_t accel;
  uint16_t capabilities;
  uint16_t reserved[2];
};
static_assert(sizeof(FbFixScreeninfo) == 80);

struct FbBitfield {
  uint32_t offset, length, msb_right;
};
// Linux's struct fb_var_screeninfo.
struct FbVarScreeninfo {
  uint32_t xres, yres, xres_virtual, yres_virtual, xoffset, yoffset, bits_per_pixel, grayscale;
  FbBitfield red, green, blue, transp;
  uint32_t nonstd, activate, height, width, accel_flags, pixclock, left_margin, right_margin,
      upper_margin, lower_margin, hsync_len, vsync_len, sync, vmode, rotate, colorspace;
  uint32_t reserved[4];
};
static_assert(sizeof(FbVarScreeninfo) == 160);

namespace fb {
inline constexpr uint32_t FBIOGET_VSCREENINFO = 0x4600;
inline constexpr uint32_t FBIOPUT_VSCREENINFO = 0x4601;
inline constexpr uint32_t FBIOGET_FSCREENINFO = 0x4602;
inline constexpr uint32_t FBIOGETCMAP = 0x4604;
inline constexpr uint32_t FBIOPUTCMAP = 0x4605;
inline constexpr uint32_t FBIOPAN_DISPLAY = 0x4606;
inline constexpr uint32_t FBIOBLANK = 0x4611;
// The refresh period: just over a sixtieth of a second.
inline constexpr uint64_t REFRESH_NS = 16666668;

// The records for a display (width and height not 0) whose buffer is at physical `phys`.
FbFixScreeninfo fix_screeninfo(const display::DisplayInfo& info, uint64_t phys);
FbVarScreeninfo var_screeninfo(const display::DisplayInfo& info);
}  // namespace fb

// What the device needs of the display.
class FbSource {
 public:
  virtual ~FbSource() = default;
  virtual display::DisplayInfo info() = 0;
  // The physical address of a kernel address of the frame buffer.
  virtual uint64_t phys_of(uintptr_t vaddr) = 0;
};

class FrameBuffer final : public kcore::vfs::DeviceOps {
 public:
  // Keeps the buffer's base and size; the caller has made sure a display with a non-zero
  // width and height exists.
  explicit FrameBuffer(lib::Arc<FbSource> source);

  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t offset) override;
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t offset) override;
  KResult<size_t> ioctl(uint32_t cmd, size_t arg) override;
  kcore::vfs::TypeId type_token() const override { return kcore::vfs::type_id<FrameBuffer>(); }
  kcore::vfs::DeviceMmap mmap() override;
  kcore::vfs::NodeFlags flags() override { return kcore::vfs::NodeFlags::BYPASS_CACHE; }

 private:
  lib::Arc<FbSource> source_;
  uintptr_t base_;
  size_t size_;
};

// Kernel only: the frame-buffer front end as an FbSource, and the device over it with its
// "fb-refresh" task started (once a display exists).
bool fb_display_present();
lib::Arc<FrameBuffer> new_frame_buffer();

}  // namespace kapi::vfs::dev
