// The driver-level vsock connection manager: the table of stream connections over one
// socket device, each with a ring buffer of received, unread bytes and its credit
// counters. It answers the peer's credit requests and disconnects on its own; the socket
// layer above calls it one operation at a time.
//
//   mgr.listen(5000);
//   auto ev = TRY(mgr.poll());                 // one packet at most
//   size_t n = TRY(mgr.recv(peer, 5000, buf));
//
// The peer is untrusted: a request to a port nobody listens on is reset before anything
// is allocated, and a payload the ring cannot take resets the connection (the stream
// would otherwise lose bytes silently).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "klogger/klogger.h"
#include "lib/alloc.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/vec.h"
#include "virtio_devices/relax.h"
#include "virtio_devices/socket.h"

namespace virtio_devices {

inline constexpr const char* kVsockTarget = "virtio_devices::device::socket::vsock";

// A byte ring of fixed capacity.
class RingBuffer {
 public:
  static lib::Option<RingBuffer> try_new(size_t capacity) {
    auto* p = static_cast<uint8_t*>(lib::try_alloc(capacity, 8));
    if (p == nullptr) return lib::None;
    for (size_t i = 0; i < capacity; ++i) p[i] = 0;
    return RingBuffer(p, capacity);
  }
  RingBuffer(RingBuffer&& o) noexcept
      : buf_(o.buf_), cap_(o.cap_), used_(o.used_), start_(o.start_) {
    o.buf_ = nullptr;
  }
  RingBuffer& operator=(RingBuffer&& o) noexcept {
    if (this != &o) {
      if (buf_ != nullptr) lib::dealloc(buf_, 8);
      buf_ = o.buf_;
      cap_ = o.cap_;
      used_ = o.used_;
      start_ = o.start_;
      o.buf_ = nullptr;
    }
    return *this;
  }
  ~RingBuffer() {
    if (buf_ != nullptr) lib::dealloc(buf_, 8);
  }

  size_t used() const { return used_; }
  size_t start() const { return start_; }
  size_t capacity() const { return cap_; }
  size_t free() const { return cap_ - used_; }
  bool is_empty() const { return used_ == 0; }

  // Appends all of `data`, or nothing when it does not fit.
  bool add(lib::Slice<const uint8_t> data) {
    if (data.size() > free()) return false;
    const size_t pos = (start_ + used_) % cap_;
    const size_t first = data.size() < cap_ - pos ? data.size() : cap_ - pos;
    bounce_copy(buf_ + pos, data.data(), first);
    bounce_copy(buf_, data.data() + first, data.size() - first);
    used_ += data.size();
    return true;
  }
  // Moves up to out.size() bytes out, oldest first; returns the count.
  size_t drain(lib::Slice<uint8_t> out) {
    const size_t n = out.size() < used_ ? out.size() : used_;
    const size_t first = n < cap_ - start_ ? n : cap_ - start_;
    bounce_copy(out.data(), buf_ + start_, first);
    bounce_copy(out.data() + first, buf_, n - first);
    used_ -= n;
    start_ = cap_ == 0 ? 0 : (start_ + n) % cap_;
    return n;
  }

  // For tests: place the window.
  void set_window(size_t start, size_t used) {
    start_ = start;
    used_ = used;
  }
  uint8_t* raw() { return buf_; }

 private:
  RingBuffer(uint8_t* p, size_t cap) : buf_(p), cap_(cap) {}
  uint8_t* buf_;
  size_t cap_;
  size_t used_ = 0;
  size_t start_ = 0;
};

struct Connection {
  RingBuffer buffer;
  ConnectionInfo info;
  bool peer_requested_shutdown = false;

  static lib::Option<Connection> try_new(VsockAddr peer, uint32_t local_port, uint32_t capacity) {
    auto ring = RingBuffer::try_new(capacity);
    if (ring.is_none()) return lib::None;
    ConnectionInfo info;
    info.dst = peer;
    info.src_port = local_port;
    info.buf_alloc = capacity;
    return Connection{std::move(*ring), info, false};
  }
};

// The entry for (peer, local port), or none.
inline lib::Option<size_t> get_connection(const lib::Vec<Connection>& table, VsockAddr peer,
                                          uint32_t local_port) {
  for (size_t i = 0; i < table.len(); ++i)
    if (table[i].info.dst == peer && table[i].info.src_port == local_port) return i;
  return lib::None;
}

// The entry an event from the peer concerns; none for an event not addressed to us.
inline lib::Option<size_t> get_connection_for_event(const lib::Vec<Connection>& table,
                                                    const VsockEvent& e, uint64_t local_cid) {
  if (e.destination.cid != local_cid) return lib::None;
  return get_connection(table, e.source, e.destination.port);
}

template <Hal H, Transport T, size_t B = SOCKET_RX_BUF_LEN>
class VsockConnectionManager {
 public:
  using Driver = VirtIOSocket<H, T, B>;

  VsockConnectionManager(Driver driver, uint32_t capacity)
      : driver_(std::move(driver)), capacity_(capacity) {}
  VsockConnectionManager(VsockConnectionManager&&) noexcept = default;

  Driver& driver() { return driver_; }
  uint64_t guest_cid() const { return driver_.guest_cid(); }
  const lib::Vec<Connection>& connections() const { return connections_; }
  const lib::Vec<uint32_t>& listening_ports() const { return listening_; }

  SResult<void> connect(VsockAddr peer, uint32_t local_port) {
    if (get_connection(connections_, peer, local_port).is_some())
      return lib::Err(SockError(SocketError::ConnectionExists));
    auto conn = Connection::try_new(peer, local_port, capacity_);
    if (conn.is_none()) return lib::Err(Error::DmaError);
    if (connections_.try_reserve(1).is_err()) return lib::Err(Error::DmaError);
    TRY(driver_.send_op(VirtioVsockOp::Request, conn->info));
    KLOG_DEBUG(kVsockTarget, "Connection requested: {:?}", conn->info);
    connections_.push(std::move(*conn));
    return lib::Ok();
  }

  void listen(uint32_t port) {
    for (uint32_t p : listening_)
      if (p == port) return;
    listening_.push(port);
  }

  // Handles at most one received packet.
  SResult<lib::Option<VsockEvent>> poll() {
    using K = VsockEventType::Kind;
    bool overflow = false;
    auto polled = TRY((driver_.rx().template poll<T, VsockEvent>(
        driver_.transport(),
        [&](lib::Slice<const uint8_t> bytes) -> SResult<lib::Option<VsockEvent>> {
          return handle(bytes, overflow);
        })));
    if (polled.is_none()) return polled;
    VsockEvent event = *polled;
    auto idx = get_connection_for_event(connections_, event, guest_cid());
    if (idx.is_none()) return lib::Option<VsockEvent>(lib::None);
    Connection& c = connections_[*idx];
    switch (event.event_type.kind) {
      case K::ConnectionRequest:
        if (!is_listening(event.destination.port)) {
          auto sent = driver_.force_close(c.info);
          connections_.swap_remove(*idx);
          TRY(sent);
          return lib::Option<VsockEvent>(lib::None);
        }
        TRY(driver_.send_op(VirtioVsockOp::Response, c.info));
        return polled;
      case K::Disconnected:
        if (overflow) {
          // The stream lost bytes: reset it.
          auto sent = driver_.force_close(c.info);
          connections_.swap_remove(*idx);
          TRY(sent);
          return polled;
        }
        if (!c.buffer.is_empty()) {
          c.peer_requested_shutdown = true;
          return polled;
        }
        if (event.event_type.reason == DisconnectReason::Shutdown) {
          auto sent = driver_.force_close(c.info);
          connections_.swap_remove(*idx);
          TRY(sent);
          return polled;
        }
        connections_.swap_remove(*idx);
        return polled;
      case K::CreditRequest:
        TRY(driver_.send_op(VirtioVsockOp::CreditUpdate, c.info));
        return lib::Option<VsockEvent>(lib::None);
      default:
        return polled;
    }
  }

  // Moves received bytes of (peer, local port) into `buf`; the last unread bytes after a
  // peer shutdown close the connection.
  SResult<size_t> recv(VsockAddr peer, uint32_t local_port, lib::Slice<uint8_t> buf) {
    auto idx = get_connection(connections_, peer, local_port);
    if (idx.is_none()) return lib::Err(SockError(SocketError::NotConnected));
    Connection& c = connections_[*idx];
    const size_t n = c.buffer.drain(buf);
    c.info.fwd_cnt += uint32_t(n);
    if (c.peer_requested_shutdown && c.buffer.is_empty()) {
      TRY(driver_.force_close(c.info));
      connections_.swap_remove(*idx);
    }
    return n;
  }

  SResult<void> send(VsockAddr peer, uint32_t local_port, lib::Slice<const uint8_t> data) {
    auto idx = get_connection(connections_, peer, local_port);
    if (idx.is_none()) return lib::Err(SockError(SocketError::NotConnected));
    return driver_.send(data, connections_[*idx].info);
  }
  SResult<void> update_credit(VsockAddr peer, uint32_t local_port) {
    return control(peer, local_port, VirtioVsockOp::CreditUpdate);
  }
  // A shutdown of the directions in `flags` (SHUTDOWN_RECEIVE, SHUTDOWN_SEND).
  SResult<void> shutdown(VsockAddr peer, uint32_t local_port, uint32_t flags = SHUTDOWN_BOTH) {
    return control(peer, local_port, VirtioVsockOp::Shutdown, flags);
  }
  SResult<void> force_close(VsockAddr peer, uint32_t local_port) {
    return control(peer, local_port, VirtioVsockOp::Rst);
  }

 private:
  SResult<void> control(VsockAddr peer, uint32_t local_port, VirtioVsockOp op,
                        uint32_t flags = 0) {
    auto idx = get_connection(connections_, peer, local_port);
    if (idx.is_none()) return lib::Err(SockError(SocketError::NotConnected));
    return driver_.send_op(op, connections_[*idx].info, flags);
  }

  bool is_listening(uint32_t port) const {
    for (uint32_t p : listening_)
      if (p == port) return true;
    return false;
  }

  // One received packet: the event it makes, with the table updated. A payload that
  // does not fit turns into a reset (`overflow`).
  SResult<lib::Option<VsockEvent>> handle(lib::Slice<const uint8_t> bytes, bool& overflow) {
    using K = VsockEventType::Kind;
    const VsockPacket p = TRY(read_header_and_body(bytes));
    VsockEvent e = TRY(VsockEvent::from_header(p.header));
    auto idx = get_connection_for_event(connections_, e, guest_cid());
    if (idx.is_some()) {
      Connection& c = connections_[*idx];
      c.info.peer_buf_alloc = e.buffer_status.buffer_allocation;
      c.info.peer_fwd_cnt = e.buffer_status.forward_count;
      if (e.event_type.kind == K::Received && !c.buffer.add(p.body)) {
        KLOG_WARN(kVsockTarget, "{} bytes from {:?} do not fit: resetting the connection",
                  p.body.size(), e.source);
        overflow = true;
        e.event_type = VsockEventType{K::Disconnected, DisconnectReason::Reset, 0};
      }
      if (e.event_type.kind == K::CreditUpdate) c.info.has_pending_credit_request = false;
      return lib::Option<VsockEvent>(e);
    }
    if (e.event_type.kind != K::ConnectionRequest || e.destination.cid != guest_cid())
      return lib::Option<VsockEvent>(lib::None);
    // A request: refuse it before anything is allocated unless someone listens and the
    // ring can be had.
    ConnectionInfo reply;
    reply.dst = e.source;
    reply.src_port = e.destination.port;
    lib::Option<Connection> conn;
    if (is_listening(e.destination.port)) {
      conn = Connection::try_new(e.source, e.destination.port, capacity_);
      if (conn.is_some() && connections_.try_reserve(1).is_err()) conn = lib::None;
    }
    if (conn.is_none()) {
      TRY(driver_.force_close(reply));
      return lib::Option<VsockEvent>(lib::None);
    }
    conn->info.peer_buf_alloc = e.buffer_status.buffer_allocation;
    conn->info.peer_fwd_cnt = e.buffer_status.forward_count;
    connections_.push(std::move(*conn));
    return lib::Option<VsockEvent>(e);
  }

  Driver driver_;
  lib::Vec<Connection> connections_;
  lib::Vec<uint32_t> listening_;
  uint32_t capacity_;
};

}  // namespace virtio_devices
