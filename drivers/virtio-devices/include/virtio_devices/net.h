// The raw virtio network driver: Ethernet frames between caller-owned buffers and the
// device, over one receive (0) and one transmit (1) split virtqueue. Every buffer starts
// with a virtio-net header (12 bytes, 10 on a legacy-header device). Where the device
// offers them, the driver takes checksum offload and TCP segmentation both ways (CSUM,
// HOST_TSO4, GUEST_CSUM, GUEST_TSO4 with MRG_RXBUF): a frame it sends may then carry up to
// 64 KiB of TCP for the device to cut, and a frame it receives may span several buffers
// (`num_buffers`) and carry a checksum left partial (F_NEEDS_CSUM: the sender's bytes never
// crossed a wire) or checked by the device (F_DATA_VALID), which nobody checks again.
//
//   auto net = TRY((VirtIONetRaw<Hal, Transport, 64>::create(std::move(transport))));
//   uint16_t t = TRY(net.receive_begin(buf));       // post a receive buffer
//   auto [hdr, len] = TRY(net.receive_complete(t, buf));
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "klogger/klogger.h"
#include "lib/fmt.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "virtio_devices/hal.h"
#include "virtio_devices/queue.h"
#include "virtio_devices/transport.h"
#include "virtio_devices/types.h"

namespace virtio_devices {

inline constexpr const char* kNetTarget = "virtio_devices::device::net";
inline constexpr size_t NET_HDR_SIZE = 12;
inline constexpr size_t NET_HDR_SIZE_LEGACY = 10;
// An Ethernet frame of 1514 bytes behind the 12-byte header.
inline constexpr size_t MIN_RX_BUF_LEN = 1526;

class NetFeature : public FeatureBits<NetFeature> {
 public:
  static constexpr uint64_t CSUM = 1ull << 0;
  static constexpr uint64_t GUEST_CSUM = 1ull << 1;
  static constexpr uint64_t MAC = 1ull << 5;
  static constexpr uint64_t GUEST_TSO4 = 1ull << 7;
  static constexpr uint64_t HOST_TSO4 = 1ull << 11;
  static constexpr uint64_t MRG_RXBUF = 1ull << 15;
  static constexpr uint64_t STATUS = 1ull << 16;
  static constexpr FeatureName kNames[] = {{"CSUM", 0},
                                           {"GUEST_CSUM", 1},
                                           {"CTRL_GUEST_OFFLOADS", 2},
                                           {"MTU", 3},
                                           {"MAC", 5},
                                           {"GSO", 6},
                                           {"GUEST_TSO4", 7},
                                           {"GUEST_TSO6", 8},
                                           {"GUEST_ECN", 9},
                                           {"GUEST_UFO", 10},
                                           {"HOST_TSO4", 11},
                                           {"HOST_TSO6", 12},
                                           {"HOST_ECN", 13},
                                           {"HOST_UFO", 14},
                                           {"MRG_RXBUF", 15},
                                           {"STATUS", 16},
                                           {"CTRL_VQ", 17},
                                           {"CTRL_RX", 18},
                                           {"CTRL_VLAN", 19},
                                           {"CTRL_RX_EXTRA", 20},
                                           {"GUEST_ANNOUNCE", 21},
                                           {"MQ", 22},
                                           {"CTL_MAC_ADDR", 23},
                                           {"RING_INDIRECT_DESC", 28},
                                           {"RING_EVENT_IDX", 29},
                                           {"VERSION_1", 32},
                                           {"ACCESS_PLATFORM", 33}};
  // CSUM, GUEST_CSUM, MAC, GUEST_TSO4, HOST_TSO4, MRG_RXBUF, STATUS, RING_INDIRECT_DESC,
  // RING_EVENT_IDX, VERSION_1, ACCESS_PLATFORM.
  static constexpr uint64_t SUPPORTED = 0x3'3001'88A3;

  // TSO needs its checksum feature; large received frames need merged buffers (the
  // receive buffers hold one Ethernet frame each).
  static constexpr NetFeature prune(NetFeature f) {
    uint64_t b = f.bits();
    if (!(b & CSUM)) b &= ~HOST_TSO4;
    if (!(b & GUEST_CSUM) || !(b & MRG_RXBUF)) b &= ~GUEST_TSO4;
    return from_bits_truncate(b);
  }

  static constexpr const char* kLabel = "Features";
};

// The link status word of the configuration space.
struct NetStatus {
  uint16_t bits = 0;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt("Status({:#x})", bits);
  }
};

struct NetRxLen {
  size_t hdr_len;
  size_t frame_len;
};

// The fields of the virtio-net header (little-endian on the wire); `num_buffers` only in
// the 12-byte form.
struct NetHeader {
  static constexpr uint8_t F_NEEDS_CSUM = 1;
  static constexpr uint8_t F_DATA_VALID = 2;
  static constexpr uint8_t GSO_NONE = 0;
  static constexpr uint8_t GSO_TCPV4 = 1;
  uint8_t flags = 0;
  uint8_t gso_type = GSO_NONE;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
  uint16_t num_buffers = 0;

  static NetHeader read(const uint8_t* p, size_t len) {
    auto le16 = [&](size_t o) { return uint16_t(p[o] | p[o + 1] << 8); };
    NetHeader h;
    h.flags = p[0];
    h.gso_type = p[1];
    h.hdr_len = le16(2);
    h.gso_size = le16(4);
    h.csum_start = le16(6);
    h.csum_offset = le16(8);
    h.num_buffers = len >= NET_HDR_SIZE ? le16(10) : 1;
    return h;
  }
  void write(uint8_t* p, size_t len) const {
    auto put = [&](size_t o, uint16_t v) {
      p[o] = uint8_t(v);
      p[o + 1] = uint8_t(v >> 8);
    };
    p[0] = flags;
    p[1] = gso_type;
    put(2, hdr_len);
    put(4, gso_size);
    put(6, csum_start);
    put(8, csum_offset);
    if (len >= NET_HDR_SIZE) put(10, 0);
  }
};

// Whether the checksum field a header names (F_NEEDS_CSUM: it starts at `start`, its field
// `offset` bytes further) lies inside `frame`.
inline bool checksum_field_inside(size_t frame_len, size_t start, size_t offset) {
  return start <= frame_len && offset + 2 <= frame_len - start;
}

template <Hal H, Transport T, uint16_t N>
class VirtIONetRaw {
 public:
  using Queue = VirtQueue<H, N>;

  // Brings the device up; on failure the transport is released, which resets the device.
  static VResult<VirtIONetRaw> create(T transport) {
    const NetFeature negotiated =
        TRY(begin_init(transport, NetFeature::from_bits_truncate(NetFeature::SUPPORTED)));
    KLOG_INFO(kNetTarget, "negotiated_features {:?}", negotiated);
    uint8_t mac[6] = {};
    TRY(read_consistent(transport, [&]() -> VResult<void> {
      for (size_t i = 0; i < 6; ++i) mac[i] = TRY(transport.template read_config_space<uint8_t>(i));
      return lib::Ok();
    }));
    const NetStatus status{TRY(transport.template read_config_space<uint16_t>(6))};
    KLOG_DEBUG(kNetTarget, "Got MAC=[{:02x}, {:02x}, {:02x}, {:02x}, {:02x}, {:02x}], status={:?}",
               mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], status);
    const bool indirect = negotiated.contains(feature::RING_INDIRECT_DESC);
    const bool event_idx = negotiated.contains(feature::RING_EVENT_IDX);
    Queue send = TRY(Queue::create(transport, 1, indirect, event_idx));
    Queue recv = TRY(Queue::create(transport, 0, indirect, event_idx));
    finish_init(transport);
    const bool legacy =
        !negotiated.contains(feature::VERSION_1) && !negotiated.contains(NetFeature::MRG_RXBUF);
    return VirtIONetRaw(std::move(recv), std::move(send), std::move(transport), mac, legacy,
                        negotiated);
  }

  VirtIONetRaw(VirtIONetRaw&&) noexcept = default;

  size_t header_len() const { return legacy_header_ ? NET_HDR_SIZE_LEGACY : NET_HDR_SIZE; }
  NetFeature features() const { return features_; }
  // Whether the device cuts TCP/IPv4 frames itself, and whether it may hand over frames
  // above 1514 bytes in merged buffers.
  bool host_tso4() const { return features_.contains(NetFeature::HOST_TSO4); }
  bool merged_rx() const { return features_.contains(NetFeature::MRG_RXBUF); }
  bool guest_tso4() const { return features_.contains(NetFeature::GUEST_TSO4); }
  const uint8_t* mac() const { return mac_; }
  T& transport() { return transport_; }
  Queue& recv_queue() { return recv_queue_; }
  Queue& send_queue() { return send_queue_; }

  // Writes a zero header at the start of `buf`; returns its length.
  VResult<size_t> fill_buffer_header(lib::Slice<uint8_t> buf) const {
    const size_t n = header_len();
    if (buf.size() < n) return lib::Err(Error::InvalidParam);
    for (size_t i = 0; i < n; ++i) buf[i] = 0;
    return n;
  }

  VResult<uint16_t> receive_begin(lib::Slice<uint8_t> buf) {
    if (buf.size() < MIN_RX_BUF_LEN) {
      KLOG_WARN(kNetTarget, "Receive buffer len {} is too small", buf.size());
      return lib::Err(Error::InvalidParam);
    }
    const lib::Slice<uint8_t> out[] = {buf};
    // Completions take back only what the device wrote (`written_only`), so the bounce needs
    // no copy of the buffer: one pass less over every received byte.
    const uint16_t token = TRY(recv_queue_.add({}, out, false));
    if (recv_queue_.should_notify()) transport_.notify(0);
    return token;
  }

  // Pops the completed receive `token`; the device wrote header and frame into `buf`.
  VResult<NetRxLen> receive_complete(uint16_t token, lib::Slice<uint8_t> buf) {
    const lib::Slice<uint8_t> out[] = {buf};
    const uint32_t len = TRY(recv_queue_.pop_used(token, {}, out, true));
    const size_t hdr = header_len();
    if (len < hdr) return lib::Err(Error::IoError);
    return NetRxLen{hdr, len - hdr};
  }

  VResult<uint16_t> transmit_begin(lib::Slice<const uint8_t> buf) {
    if (buf.size() < header_len()) {
      KLOG_WARN(kNetTarget, "Transmit buffer len {} is too small", buf.size());
      return lib::Err(Error::InvalidParam);
    }
    const lib::Slice<const uint8_t> in[] = {buf};
    const uint16_t token = TRY(send_queue_.add(in, {}));
    if (send_queue_.should_notify()) transport_.notify(1);
    return token;
  }

  // Sends a frame (header included) that the caller built in a run of shared memory at
  // bus address `paddr`: no bounce copy.
  VResult<uint16_t> transmit_shared(uint64_t paddr, size_t len) {
    if (len < header_len() || len > UINT32_MAX) return lib::Err(Error::InvalidParam);
    const uint16_t token = TRY(send_queue_.add_shared(paddr, uint32_t(len)));
    if (send_queue_.should_notify()) transport_.notify(1);
    return token;
  }

  // For a caller about to wait on the device: notifies each queue whose device may still
  // be waiting for a notification the check at adding missed (`VirtQueue::device_waiting`).
  void notify_waiting() {
    if (recv_queue_.device_waiting()) transport_.notify(0);
    if (send_queue_.device_waiting()) transport_.notify(1);
  }

  VResult<uint32_t> transmit_complete(uint16_t token, lib::Slice<const uint8_t> buf) {
    const lib::Slice<const uint8_t> in[] = {buf};
    return send_queue_.pop_used(token, in, {});
  }

 private:
  VirtIONetRaw(Queue recv, Queue send, T transport, const uint8_t* mac, bool legacy,
               NetFeature features)
      : recv_queue_(std::move(recv)),
        send_queue_(std::move(send)),
        transport_(std::move(transport)),
        legacy_header_(legacy),
        features_(features) {
    for (size_t i = 0; i < 6; ++i) mac_[i] = mac[i];
    // The stack asks `notify_waiting` before it sleeps on the card.
    recv_queue_.check_waits();
    send_queue_.check_waits();
  }

  // The transport is declared after the queues: the device is reset before the queues
  // free their rings and bounce buffers.
  Queue recv_queue_;
  Queue send_queue_;
  T transport_;
  uint8_t mac_[6] = {};
  bool legacy_header_ = false;
  NetFeature features_;
};

}  // namespace virtio_devices
