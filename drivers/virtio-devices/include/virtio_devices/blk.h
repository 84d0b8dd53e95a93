// The virtio block driver: whole 512-byte sectors through one 16-entry split virtqueue.
// Requests are synchronous (the caller busy-waits for each completion) and at most
// MAX_REQUEST_BYTES long: a longer transfer is split, so that a request never needs more
// contiguous bounce pages than the shared DMA region can give.
//
//   auto blk = TRY(VirtIOBlk<Hal, Transport>::create(std::move(transport)));
//   TRY(blk.read_blocks(sector, lib::Slice<uint8_t>(buf, 4096)));
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "klogger/klogger.h"
#include "lib/fmt.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "virtio_devices/hal.h"
#include "virtio_devices/queue.h"
#include "virtio_devices/transport.h"
#include "virtio_devices/types.h"

namespace virtio_devices {

inline constexpr const char* kBlkTarget = "virtio_devices::device::blk";
inline constexpr size_t SECTOR_SIZE = 512;
inline constexpr size_t MAX_REQUEST_BYTES = 64 * 1024;
inline constexpr uint16_t BLK_QUEUE_SIZE = 16;

class BlkFeature : public FeatureBits<BlkFeature> {
 public:
  static constexpr uint64_t RO = 1ull << 5;
  static constexpr uint64_t FLUSH = 1ull << 9;
  static constexpr FeatureName kNames[] = {
      {"BARRIER", 0},       {"SIZE_MAX", 1},  {"SEG_MAX", 2},
      {"GEOMETRY", 4},      {"RO", 5},        {"BLK_SIZE", 6},
      {"SCSI", 7},          {"FLUSH", 9},     {"TOPOLOGY", 10},
      {"CONFIG_WCE", 11},   {"MQ", 12},       {"DISCARD", 13},
      {"WRITE_ZEROES", 14}, {"LIFETIME", 15}, {"SECURE_ERASE", 16}};
  static constexpr bool kWithCommon = true;
  // What the driver offers: RO, FLUSH, RING_INDIRECT_DESC, RING_EVENT_IDX, VERSION_1,
  // ACCESS_PLATFORM.
  static constexpr uint64_t SUPPORTED = 0x3'3000'0220;

  static constexpr const char* kLabel = "BlkFeature";
};

enum class ReqType : uint32_t {
  In = 0,
  Out = 1,
  Flush = 4,
  GetId = 8,
  GetLifetime = 10,
  Discard = 11,
  WriteZeroes = 13,
  SecureErase = 14,
};

struct BlkReq {
  uint32_t type_ = 0;
  uint32_t reserved = 0;
  uint64_t sector = 0;
};
static_assert(sizeof(BlkReq) == 16);

// The status byte; the driver pre-fills NOT_READY.
namespace resp {
inline constexpr uint8_t OK = 0;
inline constexpr uint8_t IOERR = 1;
inline constexpr uint8_t UNSUPP = 2;
inline constexpr uint8_t NOT_READY = 3;
}  // namespace resp

inline VResult<void> map_blk_status(uint8_t s) {
  switch (s) {
    case resp::OK:
      return lib::Ok();
    case resp::UNSUPP:
      return lib::Err(Error::Unsupported);
    case resp::NOT_READY:
      return lib::Err(Error::NotReady);
    default:
      return lib::Err(Error::IoError);
  }
}

template <Hal H, Transport T>
class VirtIOBlk {
 public:
  using Queue = VirtQueue<H, BLK_QUEUE_SIZE>;

  // Brings the device up; on failure the transport is released, which resets the device.
  static VResult<VirtIOBlk> create(T transport) {
    const BlkFeature negotiated =
        TRY(begin_init(transport, BlkFeature::from_bits_truncate(BlkFeature::SUPPORTED)));
    const uint64_t capacity = TRY(read_consistent(transport, [&]() -> VResult<uint64_t> {
      const uint32_t low = TRY(transport.template read_config_space<uint32_t>(0));
      const uint32_t high = TRY(transport.template read_config_space<uint32_t>(4));
      return (uint64_t(high) << 32) | low;
    }));
    KLOG_INFO(kBlkTarget, "found a block device of size {}KB", capacity / 2);
    Queue queue = TRY(Queue::create(transport, 0, negotiated.contains(feature::RING_INDIRECT_DESC),
                                    negotiated.contains(feature::RING_EVENT_IDX)));
    finish_init(transport);
    return VirtIOBlk(std::move(queue), std::move(transport), capacity, negotiated);
  }

  VirtIOBlk(VirtIOBlk&&) noexcept = default;

  uint64_t capacity() const { return capacity_; }
  BlkFeature negotiated_features() const { return negotiated_; }
  T& transport() { return transport_; }
  Queue& queue() { return queue_; }

  // Fills `buf` (a non-empty multiple of 512 bytes) from `sector` on.
  VResult<void> read_blocks(uint64_t sector, lib::Slice<uint8_t> buf) {
    check_buffer(buf.size());
    for (size_t done = 0; done < buf.size(); done += MAX_REQUEST_BYTES) {
      const size_t len = chunk(buf.size(), done);
      BlkReq req{uint32_t(ReqType::In), 0, sector + done / SECTOR_SIZE};
      uint8_t status = resp::NOT_READY;
      const lib::Slice<const uint8_t> in[] = {as_bytes(req)};
      const lib::Slice<uint8_t> out[] = {buf.slice(done, done + len), {&status, 1}};
      TRY(queue_.add_notify_wait_pop(in, out, transport_));
      TRY(map_blk_status(status));
    }
    return lib::Ok();
  }

  // Writes `buf` (a non-empty multiple of 512 bytes) to the sectors from `sector` on.
  VResult<void> write_blocks(uint64_t sector, lib::Slice<const uint8_t> buf) {
    check_buffer(buf.size());
    for (size_t done = 0; done < buf.size(); done += MAX_REQUEST_BYTES) {
      const size_t len = chunk(buf.size(), done);
      BlkReq req{uint32_t(ReqType::Out), 0, sector + done / SECTOR_SIZE};
      uint8_t status = resp::NOT_READY;
      const lib::Slice<const uint8_t> in[] = {as_bytes(req), buf.slice(done, done + len)};
      const lib::Slice<uint8_t> out[] = {{&status, 1}};
      TRY(queue_.add_notify_wait_pop(in, out, transport_));
      TRY(map_blk_status(status));
    }
    return lib::Ok();
  }

  // Makes written sectors durable: a FLUSH request when the device has a write cache
  // (FLUSH negotiated); without it the device writes through and there is nothing to do.
  VResult<void> flush() {
    if (!negotiated_.contains(BlkFeature::FLUSH)) return lib::Ok();
    BlkReq req{uint32_t(ReqType::Flush), 0, 0};
    uint8_t status = resp::NOT_READY;
    const lib::Slice<const uint8_t> in[] = {as_bytes(req)};
    const lib::Slice<uint8_t> out[] = {{&status, 1}};
    TRY(queue_.add_notify_wait_pop(in, out, transport_));
    return map_blk_status(status);
  }

 private:
  VirtIOBlk(Queue queue, T transport, uint64_t capacity, BlkFeature negotiated)
      : queue_(std::move(queue)),
        transport_(std::move(transport)),
        capacity_(capacity),
        negotiated_(negotiated) {}

  static lib::Slice<const uint8_t> as_bytes(const BlkReq& r) {
    return {reinterpret_cast<const uint8_t*>(&r), sizeof r};
  }
  static void check_buffer(size_t len) {
    if (len == 0) LIB_PANIC("assertion failed: !buf.is_empty()");
    if (len % SECTOR_SIZE != 0) LIB_PANIC("assertion failed: buf.len() % SECTOR_SIZE == 0");
  }
  static size_t chunk(size_t total, size_t done) {
    return total - done < MAX_REQUEST_BYTES ? total - done : MAX_REQUEST_BYTES;
  }

  // The transport is declared after the queue so that it is released (the device reset)
  // before the queue frees its rings and any bounce buffers still in flight.
  Queue queue_;
  T transport_;
  uint64_t capacity_;
  BlkFeature negotiated_;
};

}  // namespace virtio_devices
