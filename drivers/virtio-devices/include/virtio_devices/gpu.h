// The virtio GPU driver: one linear frame buffer on scanout 0. It reads the display size,
// creates one 2D host resource (id 0xBABE, B8G8R8A8), backs it with host-shared DMA pages
// and shows it; `flush` copies the whole rectangle to the host and flushes it. Every command
// goes through the 2-entry control queue, one at a time, as two whole 4096-byte buffers
// (command and response), and the caller busy-waits for the answer.
//
//   auto gpu = TRY((VirtIOGpu<Hal, Transport>::create(std::move(transport))));
//   lib::Slice<uint8_t> fb = TRY(gpu.setup_framebuffer(max_bytes));
//   ... draw ...
//   TRY(gpu.flush());
//
// The display size is the device's answer: a zero width or height, a buffer larger than the
// caller's limit (computed in 64 bits) and a device without scanouts are refused with
// InvalidParam before any frame-buffer page is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "klogger/klogger.h"
#include "lib/alloc.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "virtio_devices/hal.h"
#include "virtio_devices/queue.h"
#include "virtio_devices/transport.h"
#include "virtio_devices/types.h"

namespace virtio_devices {

inline constexpr const char* kGpuTarget = "virtio_devices::device::gpu";
inline constexpr uint16_t GPU_QUEUE_SIZE = 2;
inline constexpr size_t GPU_CMD_BUF_SIZE = 4096;
inline constexpr uint32_t GPU_RESOURCE_ID = 0xBABE;
inline constexpr uint32_t GPU_SCANOUT_ID = 0;
inline constexpr uint32_t GPU_FORMAT_B8G8R8A8UNORM = 1;

class GpuFeature : public FeatureBits<GpuFeature> {
 public:
  static constexpr uint64_t VIRGL = 1ull << 0;
  static constexpr uint64_t EDID = 1ull << 1;
  static constexpr FeatureName kNames[] = {{"VIRGL", 0}, {"EDID", 1}};
  static constexpr bool kWithCommon = true;
  // EDID, RING_INDIRECT_DESC, RING_EVENT_IDX, VERSION_1.
  static constexpr uint64_t SUPPORTED = 0x1'3000'0002;

  static constexpr const char* kLabel = "Features";
};

// Control command and response codes.
enum class GpuCommand : uint32_t {
  GetDisplayInfo = 0x0100,
  ResourceCreate2d = 0x0101,
  ResourceUnref = 0x0102,
  SetScanout = 0x0103,
  ResourceFlush = 0x0104,
  TransferToHost2d = 0x0105,
  ResourceAttachBacking = 0x0106,
  ResourceDetachBacking = 0x0107,
  OkNodata = 0x1100,
  OkDisplayInfo = 0x1101,
};
lib::fmt::Result fmt_debug(const GpuCommand& c, lib::fmt::Formatter& f);

struct CtrlHeader {
  uint32_t hdr_type = 0;
  uint32_t flags = 0;
  uint64_t fence_id = 0;
  uint32_t ctx_id = 0;
  uint32_t _padding = 0;
  static CtrlHeader with_type(GpuCommand c) { return CtrlHeader{uint32_t(c)}; }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

struct Rect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt("Rect {{ x: {}, y: {}, width: {}, height: {} }}", x, y, width, height);
  }
};

struct RespDisplayInfo {
  CtrlHeader header;
  Rect rect;
  uint32_t enabled = 0;
  uint32_t flags = 0;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt("RespDisplayInfo {{ header: {:?}, rect: {:?}, enabled: {}, flags: {} }}",
                       header, rect, enabled, flags);
  }
};

struct ResourceCreate2D {
  CtrlHeader header;
  uint32_t resource_id = 0;
  uint32_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ResourceUnref {
  CtrlHeader header;
  uint32_t resource_id = 0;
  uint32_t _padding = 0;
};

struct SetScanout {
  CtrlHeader header;
  Rect rect;
  uint32_t scanout_id = 0;
  uint32_t resource_id = 0;
};

struct ResourceFlush {
  CtrlHeader header;
  Rect rect;
  uint32_t resource_id = 0;
  uint32_t _padding = 0;
};

struct TransferToHost2D {
  CtrlHeader header;
  Rect rect;
  uint64_t offset = 0;
  uint32_t resource_id = 0;
  uint32_t _padding = 0;
};

// One memory entry, inline.
struct ResourceAttachBacking {
  CtrlHeader header;
  uint32_t resource_id = 0;
  uint32_t nr_entries = 0;
  uint64_t addr = 0;
  uint32_t length = 0;
  uint32_t _padding = 0;
};

struct ResourceDetachBacking {
  CtrlHeader header;
  uint32_t resource_id = 0;
  uint32_t _padding = 0;
};

static_assert(sizeof(CtrlHeader) == 24 && sizeof(Rect) == 16);
static_assert(sizeof(RespDisplayInfo) == 48 && sizeof(ResourceCreate2D) == 40);
static_assert(sizeof(ResourceUnref) == 32 && sizeof(SetScanout) == 48);
static_assert(sizeof(ResourceFlush) == 48 && sizeof(TransferToHost2D) == 56);
static_assert(sizeof(ResourceAttachBacking) == 48 && sizeof(ResourceDetachBacking) == 32);
static_assert(offsetof(ResourceAttachBacking, addr) == 32);
static_assert(offsetof(TransferToHost2D, offset) == 40);

template <Hal H, Transport T>
class VirtIOGpu {
 public:
  using Queue = VirtQueue<H, GPU_QUEUE_SIZE>;

  // Brings the device up; on failure the transport is released, which resets the device.
  static VResult<VirtIOGpu> create(T transport) {
    const GpuFeature negotiated =
        TRY(begin_init(transport, GpuFeature::from_bits_truncate(GpuFeature::SUPPORTED)));
    const uint32_t events_read = TRY(transport.template read_config_space<uint32_t>(0));
    const uint32_t num_scanouts = TRY(transport.template read_config_space<uint32_t>(8));
    KLOG_INFO(kGpuTarget, "events_read: {:#x}, num_scanouts: {:#x}", events_read, num_scanouts);
    if (num_scanouts == 0) {
      KLOG_WARN(kGpuTarget, "the device has no scanout");
      return lib::Err(Error::InvalidParam);
    }
    // Every command is a chain of two buffers, which the 2-entry control queue holds
    // directly: an indirect list would cost a heap block and a third bounce page per command.
    const bool indirect = negotiated.contains(feature::RING_INDIRECT_DESC);
    const bool event_idx = negotiated.contains(feature::RING_EVENT_IDX);
    Queue control = TRY(Queue::create(transport, 0, false, event_idx));
    Queue cursor = TRY(Queue::create(transport, 1, indirect, event_idx));
    uint8_t* send = alloc_buf();
    uint8_t* recv = alloc_buf();
    finish_init(transport);
    return VirtIOGpu(std::move(control), std::move(cursor), send, recv, std::move(transport),
                     negotiated.contains(GpuFeature::EDID));
  }

  VirtIOGpu(VirtIOGpu&& o) noexcept
      : control_queue_(std::move(o.control_queue_)),
        cursor_queue_(std::move(o.cursor_queue_)),
        queue_buf_send_(o.queue_buf_send_),
        queue_buf_recv_(o.queue_buf_recv_),
        frame_buffer_dma_(std::move(o.frame_buffer_dma_)),
        transport_(std::move(o.transport_)),
        rect_(o.rect_),
        sent_len_(o.sent_len_),
        has_edid_(o.has_edid_) {
    o.queue_buf_send_ = nullptr;
    o.queue_buf_recv_ = nullptr;
  }
  VirtIOGpu& operator=(VirtIOGpu&&) = delete;
  // The members go in reverse order: the transport (resetting the device) before the
  // frame buffer and the rings.
  ~VirtIOGpu() {
    if (queue_buf_send_ != nullptr) lib::dealloc(queue_buf_send_, 16);
    if (queue_buf_recv_ != nullptr) lib::dealloc(queue_buf_recv_, 16);
  }

  T& transport() { return transport_; }
  bool has_edid() const { return has_edid_; }
  lib::Option<Rect> rect() const { return rect_; }

  // (width, height) of scanout 0, from a fresh display-information request.
  VResult<std::pair<uint32_t, uint32_t>> resolution() {
    const RespDisplayInfo info = TRY(get_display_info());
    return std::pair<uint32_t, uint32_t>(info.rect.width, info.rect.height);
  }

  // Creates (or replaces) the frame buffer for the current display; returns its memory, a
  // whole number of pages. A display of zero width or height, or one whose buffer would
  // exceed `max_bytes`, is refused with InvalidParam and leaves any earlier frame buffer.
  VResult<lib::Slice<uint8_t>> setup_framebuffer(size_t max_bytes) {
    const RespDisplayInfo info = TRY(get_display_info());
    KLOG_INFO(kGpuTarget, "=> {:?}", info);
    const uint64_t size = uint64_t(info.rect.width) * info.rect.height * 4;
    if (size == 0 || size > max_bytes || size > UINT32_MAX) {
      KLOG_WARN(kGpuTarget, "refused a display of {}x{}", info.rect.width, info.rect.height);
      return lib::Err(Error::InvalidParam);
    }
    if (frame_buffer_dma_.is_some()) {
      TRY(set_scanout(Rect{}, GPU_SCANOUT_ID, 0));
      TRY(resource_detach_backing(GPU_RESOURCE_ID));
      TRY(resource_unref(GPU_RESOURCE_ID));
      frame_buffer_dma_ = lib::None;
    }
    rect_ = info.rect;
    TRY(resource_create_2d(GPU_RESOURCE_ID, info.rect.width, info.rect.height));
    Dma<H> region = TRY(Dma<H>::create(pages_for(size_t(size)), BufferDirection::DriverToDevice));
    TRY(resource_attach_backing(GPU_RESOURCE_ID, region.paddr(), uint32_t(size)));
    TRY(set_scanout(info.rect, GPU_SCANOUT_ID, GPU_RESOURCE_ID));
    lib::Slice<uint8_t> span(region.raw(), region.pages() * PAGE_SIZE);
    frame_buffer_dma_ = std::move(region);
    return span;
  }

  // Copies the whole frame buffer to the host resource and flushes it to the screen.
  VResult<void> flush() {
    if (rect_.is_none() || frame_buffer_dma_.is_none()) return lib::Err(Error::NotReady);
    TRY(transfer_to_host_2d(*rect_, 0, GPU_RESOURCE_ID));
    return resource_flush(*rect_, GPU_RESOURCE_ID);
  }

 private:
  VirtIOGpu(Queue control, Queue cursor, uint8_t* send, uint8_t* recv, T transport, bool edid)
      : control_queue_(std::move(control)),
        cursor_queue_(std::move(cursor)),
        queue_buf_send_(send),
        queue_buf_recv_(recv),
        transport_(std::move(transport)),
        has_edid_(edid) {}

  static uint8_t* alloc_buf() {
    auto* p = static_cast<uint8_t*>(lib::try_alloc(GPU_CMD_BUF_SIZE, 16));
    if (p == nullptr) lib::alloc_failed();
    for (size_t i = 0; i < GPU_CMD_BUF_SIZE; ++i) p[i] = 0;
    return p;
  }

  // Sends `req` and returns the response of type Resp. The rest of a longer earlier
  // command is cleared, and so is the response, so a device that writes nothing cannot
  // leave an earlier answer standing.
  template <class Resp, class Req>
  VResult<Resp> request(const Req& req) {
    __builtin_memcpy(queue_buf_send_, &req, sizeof req);
    for (size_t i = sizeof req; i < sent_len_; ++i) queue_buf_send_[i] = 0;
    sent_len_ = sizeof req;
    for (size_t i = 0; i < sizeof(Resp); ++i) queue_buf_recv_[i] = 0;
    const lib::Slice<const uint8_t> in[] = {{queue_buf_send_, GPU_CMD_BUF_SIZE}};
    const lib::Slice<uint8_t> out[] = {{queue_buf_recv_, GPU_CMD_BUF_SIZE}};
    TRY(control_queue_.add_notify_wait_pop(in, out, transport_));
    Resp resp;
    __builtin_memcpy(&resp, queue_buf_recv_, sizeof resp);
    return resp;
  }

  template <class Req>
  VResult<void> request_nodata(const Req& req) {
    const CtrlHeader resp = TRY(request<CtrlHeader>(req));
    if (resp.hdr_type != uint32_t(GpuCommand::OkNodata)) return lib::Err(Error::IoError);
    return lib::Ok();
  }

  VResult<RespDisplayInfo> get_display_info() {
    const RespDisplayInfo info =
        TRY(request<RespDisplayInfo>(CtrlHeader::with_type(GpuCommand::GetDisplayInfo)));
    if (info.header.hdr_type != uint32_t(GpuCommand::OkDisplayInfo))
      return lib::Err(Error::IoError);
    return info;
  }

  VResult<void> set_scanout(Rect rect, uint32_t scanout_id, uint32_t resource_id) {
    return request_nodata(
        SetScanout{CtrlHeader::with_type(GpuCommand::SetScanout), rect, scanout_id, resource_id});
  }
  VResult<void> resource_create_2d(uint32_t id, uint32_t width, uint32_t height) {
    return request_nodata(ResourceCreate2D{CtrlHeader::with_type(GpuCommand::ResourceCreate2d), id,
                                           GPU_FORMAT_B8G8R8A8UNORM, width, height});
  }
  VResult<void> resource_attach_backing(uint32_t id, uint64_t paddr, uint32_t length) {
    return request_nodata(ResourceAttachBacking{
        CtrlHeader::with_type(GpuCommand::ResourceAttachBacking), id, 1, paddr, length});
  }
  VResult<void> resource_detach_backing(uint32_t id) {
    return request_nodata(
        ResourceDetachBacking{CtrlHeader::with_type(GpuCommand::ResourceDetachBacking), id});
  }
  VResult<void> resource_unref(uint32_t id) {
    return request_nodata(ResourceUnref{CtrlHeader::with_type(GpuCommand::ResourceUnref), id});
  }
  VResult<void> transfer_to_host_2d(Rect rect, uint64_t offset, uint32_t id) {
    return request_nodata(
        TransferToHost2D{CtrlHeader::with_type(GpuCommand::TransferToHost2d), rect, offset, id});
  }
  VResult<void> resource_flush(Rect rect, uint32_t id) {
    return request_nodata(
        ResourceFlush{CtrlHeader::with_type(GpuCommand::ResourceFlush), rect, id});
  }

  Queue control_queue_;
  Queue cursor_queue_;  // created, never used
  uint8_t* queue_buf_send_;
  uint8_t* queue_buf_recv_;
  lib::Option<Dma<H>> frame_buffer_dma_;
  T transport_;
  lib::Option<Rect> rect_;
  size_t sent_len_ = 0;  // bytes of the last command in the send buffer
  bool has_edid_ = false;
};

}  // namespace virtio_devices
