// The virtio socket driver: vsock stream packets between this guest and the host over a
// receive queue whose 8 buffers it owns and keeps posted (`OwningQueue`), a transmit
// queue and an event queue. It builds the 44-byte packet headers of one connection at a
// time and turns each received packet into a `VsockEvent`; the connection table is the
// connection manager's.
//
// The host is untrusted: a received packet's length fields are checked against the bytes
// that arrived, and the queue cuts a reported length to the buffer, so nothing past the
// 512-byte receive buffer is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "driver_base/driver_base.h"
#include "klogger/klogger.h"
#include "lib/alloc.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "virtio_devices/hal.h"
#include "virtio_devices/queue.h"
#include "virtio_devices/transport.h"
#include "virtio_devices/types.h"

namespace virtio_devices {

inline constexpr const char* kSocketTarget = "virtio_devices::device::socket";
inline constexpr uint16_t SOCKET_QUEUE_SIZE = 8;
inline constexpr size_t SOCKET_RX_BUF_LEN = 512;
inline constexpr size_t VSOCK_HDR_LEN = 44;

using driver_base::VsockAddr;

class SocketFeature : public FeatureBits<SocketFeature> {
 public:
  static constexpr FeatureName kNames[] = {{"STREAM", 0}, {"SEQ_PACKET", 1}};
  static constexpr bool kWithCommon = true;
  // RING_INDIRECT_DESC, RING_EVENT_IDX, VERSION_1, ACCESS_PLATFORM.
  static constexpr uint64_t SUPPORTED = 0x3'3000'0000;
  static constexpr const char* kLabel = "Feature";
};

enum class VirtioVsockOp : uint16_t {
  Invalid = 0,
  Request = 1,
  Response = 2,
  Rst = 3,
  Shutdown = 4,
  Rw = 5,
  CreditUpdate = 6,
  CreditRequest = 7,
};

// Shutdown flags: receive 1, send 2.
inline constexpr uint32_t SHUTDOWN_RECEIVE = 1;
inline constexpr uint32_t SHUTDOWN_SEND = 2;
inline constexpr uint32_t SHUTDOWN_BOTH = 3;
inline constexpr uint16_t VSOCK_TYPE_STREAM = 1;

struct [[gnu::packed]] VirtioVsockHdr {
  uint64_t src_cid = 0;
  uint64_t dst_cid = 0;
  uint32_t src_port = 0;
  uint32_t dst_port = 0;
  uint32_t len = 0;
  uint16_t socket_type = 0;
  uint16_t op = 0;
  uint32_t flags = 0;
  uint32_t buf_alloc = 0;
  uint32_t fwd_cnt = 0;
};
static_assert(sizeof(VirtioVsockHdr) == VSOCK_HDR_LEN);

enum class SocketError : uint8_t {
  ConnectionExists = 0,
  NotConnected = 1,
  PeerSocketShutdown = 2,
  BufferTooShort = 3,
  OutputBufferTooShort = 4,
  BufferTooLong = 5,
  UnknownOperation = 6,
  InvalidOperation = 7,
  InvalidNumber = 8,
  UnexpectedDataInPacket = 9,
  InsufficientBufferSpaceInPeer = 10,
  RecycledWrongBuffer = 11,
};

// A virtio error; for SocketDeviceError, the socket error and its counts.
struct SockError {
  Error kind = Error::SocketDeviceError;
  SocketError socket = SocketError::InvalidOperation;
  uint32_t value = 0;
  uint32_t value2 = 0;

  constexpr SockError() = default;
  SockError(Error e) : kind(e) {}  // NOLINT: queue errors pass through TRY
  SockError(SocketError s, uint32_t v = 0, uint32_t v2 = 0) : socket(s), value(v), value2(v2) {}
  bool is(SocketError s) const { return kind == Error::SocketDeviceError && socket == s; }
  friend bool operator==(const SockError& a, const SockError& b) {
    if (a.kind != b.kind) return false;
    if (a.kind != Error::SocketDeviceError) return true;
    return a.socket == b.socket && a.value == b.value && a.value2 == b.value2;
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    if (kind != Error::SocketDeviceError) return f.write_fmt("{:?}", kind);
    return f.write_fmt("SocketDeviceError({}, {}, {})", uint8_t(socket), value, value2);
  }
};

template <class T>
using SResult = lib::Result<T, SockError>;

// One connection's addressing and credit state.
struct ConnectionInfo {
  VsockAddr dst;
  uint32_t src_port = 0;
  uint32_t peer_buf_alloc = 0;
  uint32_t peer_fwd_cnt = 0;
  uint32_t tx_cnt = 0;
  uint32_t buf_alloc = 0;
  uint32_t fwd_cnt = 0;
  bool has_pending_credit_request = false;

  // Bytes the peer can still take: its buffer less what is in flight (wrapping).
  uint32_t peer_free() const { return peer_buf_alloc - (tx_cnt - peer_fwd_cnt); }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt(
        "ConnectionInfo {{ dst: {:?}, src_port: {}, peer_buf_alloc: {}, peer_fwd_cnt: {}, "
        "tx_cnt: {}, buf_alloc: {}, fwd_cnt: {}, has_pending_credit_request: {} }}",
        dst, src_port, peer_buf_alloc, peer_fwd_cnt, tx_cnt, buf_alloc, fwd_cnt,
        has_pending_credit_request);
  }
};

enum class DisconnectReason : uint8_t { Reset = 0, Shutdown = 1 };

struct VsockEventType {
  enum class Kind : uint8_t {
    ConnectionRequest,
    Connected,
    Disconnected,
    Received,
    CreditRequest,
    CreditUpdate,
  };
  Kind kind = Kind::ConnectionRequest;
  DisconnectReason reason = DisconnectReason::Reset;  // Disconnected
  uint32_t length = 0;                                // Received
  friend bool operator==(const VsockEventType&, const VsockEventType&) = default;
};

struct VsockBufferStatus {
  uint32_t buffer_allocation = 0;
  uint32_t forward_count = 0;
  friend bool operator==(const VsockBufferStatus&, const VsockBufferStatus&) = default;
};

struct VsockEvent {
  VsockAddr source;
  VsockAddr destination;
  VsockEventType event_type;
  VsockBufferStatus buffer_status;

  static SResult<VsockEvent> from_header(const VirtioVsockHdr& h) {
    using K = VsockEventType::Kind;
    if (h.op >= 8) return lib::Err(SockError(SocketError::UnknownOperation, h.op));
    const auto op = VirtioVsockOp(h.op);
    if (op == VirtioVsockOp::Invalid) return lib::Err(SockError(SocketError::InvalidOperation));
    if (op != VirtioVsockOp::Rw && h.len != 0)
      return lib::Err(SockError(SocketError::UnexpectedDataInPacket));
    VsockEventType t;
    switch (op) {
      case VirtioVsockOp::Request:
        t.kind = K::ConnectionRequest;
        break;
      case VirtioVsockOp::Response:
        t.kind = K::Connected;
        break;
      case VirtioVsockOp::Rst:
      case VirtioVsockOp::Shutdown:
        t.kind = K::Disconnected;
        t.reason = op == VirtioVsockOp::Rst ? DisconnectReason::Reset : DisconnectReason::Shutdown;
        KLOG_DEBUG(kSocketTarget, "Disconnected from the peer");
        break;
      case VirtioVsockOp::Rw:
        t.kind = K::Received;
        t.length = h.len;
        break;
      case VirtioVsockOp::CreditUpdate:
        t.kind = K::CreditUpdate;
        break;
      default:
        t.kind = K::CreditRequest;
        break;
    }
    return VsockEvent{VsockAddr{h.src_cid, h.src_port}, VsockAddr{h.dst_cid, h.dst_port}, t,
                      VsockBufferStatus{h.buf_alloc, h.fwd_cnt}};
  }
};

struct VsockPacket {
  VirtioVsockHdr header;
  lib::Slice<const uint8_t> body;
};

// Splits a received packet into its header and its `len` payload bytes.
inline SResult<VsockPacket> read_header_and_body(lib::Slice<const uint8_t> bytes) {
  if (bytes.size() < VSOCK_HDR_LEN) return lib::Err(SockError(SocketError::BufferTooShort));
  VsockPacket p;
  __builtin_memcpy(&p.header, bytes.data(), VSOCK_HDR_LEN);
  if (bytes.size() - VSOCK_HDR_LEN < p.header.len)
    return lib::Err(SockError(SocketError::BufferTooShort));
  p.body = {bytes.data() + VSOCK_HDR_LEN, p.header.len};
  return p;
}

// A receive queue whose N buffers of B bytes are its own; buffer i is posted under token i.
template <Hal H, uint16_t N, size_t B>
class OwningQueue {
 public:
  using Queue = VirtQueue<H, N>;
  using Handler = lib::Slice<const uint8_t>;

  static VResult<OwningQueue> create(Queue queue) {
    OwningQueue q(std::move(queue));
    for (uint16_t i = 0; i < N; ++i) {
      auto* b = static_cast<uint8_t*>(lib::try_alloc(B, 8));
      if (b == nullptr) lib::alloc_failed();
      for (size_t k = 0; k < B; ++k) b[k] = 0;
      q.buffers_[i] = b;
      const uint16_t token = TRY(q.post(i));
      if (token != i) LIB_PANIC("assertion failed: token == i");
    }
    return q;
  }
  OwningQueue(OwningQueue&& o) noexcept : queue_(std::move(o.queue_)) {
    for (uint16_t i = 0; i < N; ++i) {
      buffers_[i] = o.buffers_[i];
      o.buffers_[i] = nullptr;
    }
  }
  ~OwningQueue() {
    for (auto* b : buffers_)
      if (b != nullptr) lib::dealloc(b, 8);
  }

  Queue& queue() { return queue_; }

  // Hands the next received packet's bytes to `handler` and posts its buffer again;
  // nothing when the device has completed nothing. A chain whose pop fails stays the
  // device's, so its buffer stays posted.
  template <Transport T, class R, class F>
  SResult<lib::Option<R>> poll(T& transport, F&& handler) {
    auto peeked = TRY(queue_.peek_used());
    if (peeked.is_none()) return lib::Option<R>(lib::None);
    (void)transport.ack_interrupt();
    const uint16_t token = *peeked;
    const lib::Slice<uint8_t> out[] = {{buffers_[token], B}};
    const uint32_t len = TRY(queue_.pop_used(token, {}, out));
    SResult<lib::Option<R>> result = handler(lib::Slice<const uint8_t>(buffers_[token], len));
    const uint16_t again = TRY(post(token));
    if (again != token) LIB_PANIC("assertion failed: token == again");
    if (queue_.should_notify()) transport.notify(queue_.queue_idx());
    return result;
  }

 private:
  explicit OwningQueue(Queue queue) : queue_(std::move(queue)) {}
  VResult<uint16_t> post(uint16_t i) {
    const lib::Slice<uint8_t> out[] = {{buffers_[i], B}};
    return queue_.add({}, out);
  }

  uint8_t* buffers_[N] = {};
  Queue queue_;
};

template <Hal H, Transport T, size_t B = SOCKET_RX_BUF_LEN>
class VirtIOSocket {
 public:
  using Queue = VirtQueue<H, SOCKET_QUEUE_SIZE>;
  using RxQueue = OwningQueue<H, SOCKET_QUEUE_SIZE, B>;

  static VResult<VirtIOSocket> create(T transport) {
    const SocketFeature negotiated =
        TRY(begin_init(transport, SocketFeature::from_bits_truncate(SocketFeature::SUPPORTED)));
    const uint64_t cid = TRY(read_consistent(transport, [&]() -> VResult<uint64_t> {
      const uint32_t low = TRY(transport.template read_config_space<uint32_t>(0));
      const uint32_t high = TRY(transport.template read_config_space<uint32_t>(4));
      return (uint64_t(high) << 32) | low;
    }));
    KLOG_DEBUG(kSocketTarget, "guest cid: {:?}", cid);
    const bool indirect = negotiated.contains(feature::RING_INDIRECT_DESC);
    const bool event_idx = negotiated.contains(feature::RING_EVENT_IDX);
    Queue rxq = TRY(Queue::create(transport, 0, indirect, event_idx));
    Queue tx = TRY(Queue::create(transport, 1, indirect, event_idx));
    Queue event = TRY(Queue::create(transport, 2, indirect, event_idx));
    RxQueue rx = TRY(RxQueue::create(std::move(rxq)));
    finish_init(transport);
    if (rx.queue().should_notify()) transport.notify(0);
    return VirtIOSocket(std::move(rx), std::move(tx), std::move(event), cid, std::move(transport));
  }
  VirtIOSocket(VirtIOSocket&&) noexcept = default;

  uint64_t guest_cid() const { return guest_cid_; }
  T& transport() { return transport_; }
  RxQueue& rx() { return rx_; }

  // One Rw packet of `data`, if the peer has room for it; otherwise one credit request
  // (at most one outstanding) and InsufficientBufferSpaceInPeer. The bytes count against
  // the peer's credit only once they are sent.
  SResult<void> send(lib::Slice<const uint8_t> data, ConnectionInfo& info) {
    if (data.size() > info.peer_free()) {
      if (!info.has_pending_credit_request) {
        TRY(send_op(VirtioVsockOp::CreditRequest, info));
        info.has_pending_credit_request = true;
      }
      return lib::Err(SockError(SocketError::InsufficientBufferSpaceInPeer));
    }
    TRY(send_packet(header(VirtioVsockOp::Rw, info, uint32_t(data.size())), data));
    info.tx_cnt += uint32_t(data.size());
    return lib::Ok();
  }

  SResult<void> force_close(const ConnectionInfo& info) {
    return send_op(VirtioVsockOp::Rst, info);
  }
  // A header-only packet of `op`; a Shutdown carries `flags` (both directions unless said).
  SResult<void> send_op(VirtioVsockOp op, const ConnectionInfo& info, uint32_t flags = 0) {
    if (op == VirtioVsockOp::Shutdown && flags == 0) flags = SHUTDOWN_BOTH;
    return send_packet(header(op, info, 0, flags), {});
  }

 private:
  VirtIOSocket(RxQueue rx, Queue tx, Queue event, uint64_t cid, T transport)
      : rx_(std::move(rx)),
        tx_(std::move(tx)),
        event_(std::move(event)),
        guest_cid_(cid),
        transport_(std::move(transport)) {}

  VirtioVsockHdr header(VirtioVsockOp op, const ConnectionInfo& info, uint32_t len,
                        uint32_t flags = 0) const {
    VirtioVsockHdr h;
    h.src_cid = guest_cid_;
    h.dst_cid = info.dst.cid;
    h.src_port = info.src_port;
    h.dst_port = info.dst.port;
    h.len = len;
    h.socket_type = VSOCK_TYPE_STREAM;
    h.op = uint16_t(op);
    h.flags = flags;
    h.buf_alloc = info.buf_alloc;
    h.fwd_cnt = info.fwd_cnt;
    return h;
  }

  SResult<void> send_packet(const VirtioVsockHdr& h, lib::Slice<const uint8_t> body) {
    const lib::Slice<const uint8_t> in[] = {{reinterpret_cast<const uint8_t*>(&h), VSOCK_HDR_LEN},
                                            body};
    const size_t n = body.size() == 0 ? 1 : 2;
    auto r = tx_.add_notify_wait_pop({in, n}, {}, transport_);
    (void)transport_.ack_interrupt();
    TRY(r);
    return lib::Ok();
  }

  // The transport is declared after the queues: the device is reset before the queues
  // free their rings and the receive buffers go.
  RxQueue rx_;
  Queue tx_;
  Queue event_;
  uint64_t guest_cid_;
  T transport_;
};

}  // namespace virtio_devices
