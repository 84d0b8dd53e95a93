/*
 * Serves a frame buffer as a byte-addressed device: reads and writes copy directly from and to its
 * kernel mapping, ioctls hand out the Linux screen records, and mmap gives the physical range.
 * Base and size are taken once, at construction, while the records are rebuilt from the source at
 * each ioctl. The record builders divide by width and height, so a display with a zero in either
 * must never reach them.
 */
#include "kapi/vfs/dev/fb.h"

#include "kapi/user_buf.h"
#include "kcpu/bulk.h"

namespace kapi::vfs::dev {

namespace fb {

FbFixScreeninfo fix_screeninfo(const display::DisplayInfo& info, uint64_t phys) {
  FbFixScreeninfo f{};
  static constexpr char kId[16] = "Virtio Framebuf";
  for (size_t i = 0; i < sizeof(kId); ++i) f.id[i] = kId[i];
  f.smem_start = phys;
  f.smem_len = uint32_t(info.fb_size);
  f.visual = 2;  // true colour
  // Bytes per row: 1280x800 with 4096000 bytes gives 4096000 / 800 = 5120.
  f.line_length = uint32_t(info.fb_size / info.height);
  return f;
}

FbVarScreeninfo var_screeninfo(const display::DisplayInfo& info) {
  FbVarScreeninfo v{};
  const uint32_t w = info.width, h = info.height;
  v.xres = v.xres_virtual = w;
  v.yres = v.yres_virtual = h;
  // Whole bytes per pixel, then bits: 4096000 / 800 / 1280 = 4, times 8 is 32.
  v.bits_per_pixel = uint32_t(info.fb_size / h / w * 8);
  v.red = {16, 8, 0};
  v.green = {8, 8, 0};
  v.blue = {0, 8, 0};
  v.transp = {24, 8, 0};
  // For 1280x800: 10000000 / 1280 = 7812, times 1000, divided by 800 gives 9765.
  v.pixclock = uint32_t(10000000u / w * 1000u / h);
  v.left_margin = (w >> 3) & 0xf8;
  v.right_margin = 32;
  v.upper_margin = 16;
  v.lower_margin = 4;
  v.hsync_len = (w >> 3) & 0xf8;
  v.vsync_len = 4;
  return v;
}

}  // namespace fb

FrameBuffer::FrameBuffer(lib::Arc<FbSource> source) : source_(std::move(source)) {
  const display::DisplayInfo info = source_->info();
  base_ = info.fb_base_vaddr;
  size_ = info.fb_size;
}

KResult<size_t> FrameBuffer::read_at(lib::Slice<uint8_t> buf, uint64_t offset) {
  if (offset >= size_) return size_t(0);
  // The check above ensures offset < size_, so the subtraction cannot wrap; comparing offset +
  // buf.size() instead could.
  const size_t n = buf.size() < size_ - offset ? buf.size() : size_t(size_ - offset);
  kcpu::copy_bytes(buf.data(), reinterpret_cast<const uint8_t*>(base_ + offset), n);
  return n;
}

KResult<size_t> FrameBuffer::write_at(lib::Slice<const uint8_t> buf, uint64_t offset) {
  // A write at the end is an error, where a read there returns 0 as end of file.
  if (offset >= size_) return lib::Err(KErrorKind::StorageFull);
  const size_t n = buf.size() < size_ - offset ? buf.size() : size_t(size_ - offset);
  kcpu::copy_bytes(reinterpret_cast<uint8_t*>(base_ + offset), buf.data(), n);
  return n;
}

KResult<size_t> FrameBuffer::ioctl(uint32_t cmd, size_t arg) {
  switch (cmd) {
    case fb::FBIOGET_VSCREENINFO:
      TRY(kapi::mm::UserPtr<FbVarScreeninfo>(arg).write(fb::var_screeninfo(source_->info())));
      return size_t(0);
    case fb::FBIOGET_FSCREENINFO: {
      // The record holds 64-bit fields: the user pointer checks 8-byte alignment.
      const auto rec = fb::fix_screeninfo(source_->info(), source_->phys_of(base_));
      TRY(kapi::mm::UserPtr<FbFixScreeninfo>(arg).write(rec));
      return size_t(0);
    }
    // Accepted without effect: `arg` is not even read.
    case fb::FBIOPUT_VSCREENINFO:
    case fb::FBIOGETCMAP:
    case fb::FBIOPUTCMAP:
      return size_t(0);
    case fb::FBIOPAN_DISPLAY:
    case fb::FBIOBLANK:
      return lib::Err(KErrorKind::InvalidInput);
    default:
      return lib::Err(KErrorKind::NotATty);
  }
}

kcore::vfs::DeviceMmap FrameBuffer::mmap() {
  // Only the base is translated, so the whole buffer must be physically contiguous.
  const memaddr::PhysAddr pa(source_->phys_of(base_));
  return kcore::vfs::DeviceMmap::physical(memaddr::PhysAddrRange::from_start_size(pa, size_));
}

}  // namespace kapi::vfs::dev
