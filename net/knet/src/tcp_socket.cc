// TCP sockets: a connection endpoint or listener in front of one stack TCP socket in
// `SOCKET_SET`. Every operation is a short step on the stack socket with the set locked;
// waits go through the one blocking convention (socket_wait.h), driving the stack before
// each attempt. A connection lost to a reset or a time-out keeps its error pending until a
// call (send, receive, SO_ERROR) reports it once, as Linux does.
#include <atomic>

#include "inet_util.h"
#include "kalloc/kalloc.h"
#include "klogger/klogger.h"
#include "knet/state_lock.h"
#include "kpoll/poll_set.h"
#include "ktask/api.h"

namespace knet {

namespace {

using namespace inet;
using kerrno::KErrorKind;
using kpoll::IoEvents;
using StackState = ostrel::tcp::State;
using StackTcp = ostrel::tcp::Socket;

constexpr const char* T = "knet::tcp";
constexpr int32_t ERRNO_PIPE = 32;
constexpr int32_t ERRNO_CONNABORTED = 103;
// Linux's keep-alive defaults and limits (tcp(7); MAX_TCP_KEEPIDLE, MAX_TCP_KEEPINTVL,
// MAX_TCP_KEEPCNT).
constexpr uint32_t KEEP_IDLE_DEFAULT = 7200, KEEP_INTVL_DEFAULT = 75, KEEP_CNT_DEFAULT = 9;
constexpr uint32_t KEEP_IDLE_MAX = 32767, KEEP_INTVL_MAX = 32767, KEEP_CNT_MAX = 127;

bool in_handshake(StackState s) { return s == StackState::SynSent || s == StackState::SynReceived; }
// The peer may still send.
bool peer_open(StackState s) {
  return s == StackState::Established || s == StackState::FinWait1 || s == StackState::FinWait2 ||
         in_handshake(s);
}

// A ring of the size an option value asks for.
size_t ring_for(size_t option) { return option / 2; }

class TcpSocket final : public SocketOps {
 public:
  TcpSocket(SocketHandle h, State s) : state_(s), handle_(h) {}
  ~TcpSocket() override;

  KResult<void> bind(SocketAddrEx addr) override;
  KResult<void> connect(SocketAddrEx addr) override;
  KResult<void> listen(uint32_t backlog) override;
  KResult<Socket> accept() override;
  KResult<size_t> send(kio::ReadBuf& src, SendOptions opts) override;
  KResult<size_t> recv(kio::WriteBuf& dst, RecvOptions opts) override;
  KResult<SocketAddrEx> local_addr() override;
  KResult<SocketAddrEx> peer_addr() override;
  KResult<void> shutdown(Shutdown how) override;
  KResult<bool> get_option_inner(GetSocketOption opt) override;
  KResult<bool> set_option_inner(SetSocketOption opt) override;
  IoEvents poll() override;
  void register_waker(ktask::Context& cx, IoEvents events) override;

  // Takes ownership of the stack socket `h` (a new object owns none until then).
  // Its rings' storage is charged to the socket from then on.
  void adopt(SocketHandle h) {
    handle_ = h;
    owns_ = true;
    socket_set().with_socket<StackTcp>(h, [&](StackTcp& s) { s.set_ring_account(&ring_bytes_); });
  }
  // The storage of the connection's rings, or of the unaccepted connections' of a listener.
  size_t held_bytes() override { return ring_bytes_.load(std::memory_order_relaxed); }

 private:
  // Notes a connection lost (stack Closed on its own while we still could send): its
  // error becomes pending, once.
  void note_loss(const StackTcp& s) {
    if (s.state() == StackState::CloseWait || s.fin_received()) peer_fin_.store(true);
    if (s.state() != StackState::Closed || lost_.load() || tx_closed_.load()) return;
    const State st = state_.get();
    if (st != State::Connected && st != State::Connecting) return;
    if (lost_.exchange(true)) return;
    int32_t e = ERRNO_CONNRESET;
    if (s.close_reason() == ostrel::tcp::CloseReason::TimedOut)
      e = ERRNO_TIMEDOUT;
    else if (st == State::Connecting)
      e = ERRNO_CONNREFUSED;
    else if (peer_fin_.load())
      e = ERRNO_PIPE;  // the peer had finished: the reset only ends our sending
    pending_.store(e);
  }
  lib::Option<KError> take_pending() {
    const int32_t e = pending_.exchange(0);
    if (e == 0) return lib::None;
    return error_of(e);
  }
  static KError error_of(int32_t e) {
    switch (e) {
      case ERRNO_CONNRESET:
        return KErrorKind::ConnectionReset;
      case ERRNO_CONNREFUSED:
        return KErrorKind::ConnectionRefused;
      case ERRNO_PIPE:
        return KErrorKind::BrokenPipe;
      default:
        return raw(e);
    }
  }
  // The connect check: WouldBlock during the handshake, else the outcome (the socket
  // becomes Connected or Closed).
  KResult<void> poll_connect();
  // Before a transfer on a socket whose non-blocking connect nobody checked since: a
  // handshake that ended makes the socket Connected (a connect then reports 0 once, as
  // after a readiness poll), so the transfer proceeds at once, as over Linux's loopback; a
  // failed one is its error (ECONNREFUSED). Still under way: Ok, and the step waits.
  KResult<void> settle_connect() {
    if (state_.get() != State::Connecting) return lib::Ok();
    auto r = poll_connect();
    if (r.is_ok()) {
      connect_unreported_.store(true);
      return lib::Ok();
    }
    if (is_would_block(r.unwrap_err())) return lib::Ok();
    return r;
  }
  KResult<size_t> recv_step(kio::WriteBuf& dst, uint32_t flags, bool& window_opened,
                            bool& wants_larger);
  KResult<size_t> send_step(kio::ReadBuf& src);
  IoEvents stream_events();
  ListenEndpoint bound() {
    return SOCKET_SET_REF().with_socket<StackTcp>(
        handle_, [](StackTcp& s) { return s.get_bound_endpoint(); });
  }
  static SocketSetWrapper& SOCKET_SET_REF() { return socket_set(); }
  // SO_SNDBUF/SO_RCVBUF: the value kept (socket(7)); before a connection the rings become
  // half of it each, as Linux charges about as much again for its bookkeeping.
  KResult<void> set_buffer(size_t value, bool send);
  // The ring of a direction: half the option's value once set, else the automatic size
  // (ListenTable::AUTO_RING).
  size_t ring_bytes(bool send) const {
    if (!(send ? sndbuf_set_ : rcvbuf_set_).load()) return ListenTable::AUTO_RING;
    return ring_for((send ? sndbuf_ : rcvbuf_).load());
  }
  // Before a connect: rings of the size `ring_bytes` says (automatic ones start small,
  // with the window scale of their full size); the current ones stay when memory is short.
  void size_rings_for_connect();
  // An automatic ring the stream has outgrown (the send ring full, the receive ring found
  // more than half full) moves into one of the full size, allocated outside the set's lock.
  // True when it grew.
  bool grow_ring(bool send) {
    if ((send ? sndbuf_set_ : rcvbuf_set_).load() || state_.get() != State::Connected) return false;
    const size_t target = automatic_ring_bytes();
    const bool room = socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) {
      return send ? s.send_capacity() < target && s.send_queue() == s.send_capacity()
                  : s.can_grow_rx(target);
    });
    if (!room) return false;
    auto ring = try_new_ring(target);
    if (ring.is_none()) return false;
    // `ring` leaves with the old storage (or, when the ring changed meanwhile, unused).
    return socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) {
      return send ? s.grow_tx_buffer(*ring) : s.grow_rx_buffer(*ring);
    });
  }
  void fill_tcp_info(TcpInfo& info);
  // The keep-alive times and count on the stack socket, probes on or off.
  void apply_keep_alive(StackTcp& s, bool on) const {
    if (!on) {
      s.set_keep_alive(lib::None);
      return;
    }
    s.set_keep_alive_idle(ostrel::Duration::from_secs(keep_idle_.load()));
    s.set_keep_alive_count(uint8_t(keep_cnt_.load()));
    s.set_keep_alive(ostrel::Duration::from_secs(keep_intvl_.load()));
  }
  // Ends the listen: the connections nobody accepted are reset (listen(2) as Linux), each
  // an orphan until its reset has left.
  void stop_listening() {
    auto resetting = socket_set().with([&](NetSockets& net) {
      return net.listen.unlisten(net.set.get<StackTcp>(handle_).get_bound_endpoint().port, net.set);
    });
    while (auto h = resetting.pop_front()) socket_set().orphan(*h);
  }

  StateLock state_;
  SocketHandle handle_;
  bool owns_ = false;
  GeneralOptions general_;
  std::atomic<bool> rx_closed_{false};
  std::atomic<bool> tx_closed_{false};
  std::atomic<bool> lost_{false};
  std::atomic<bool> peer_fin_{false};
  // The handshake's end was seen by a readiness poll; the next connect reports it (0).
  std::atomic<bool> connect_unreported_{false};
  // The last connect failed before the handshake ended: another connect may start over.
  std::atomic<bool> connect_failed_{false};
  std::atomic<int32_t> pending_{0};
  std::atomic<size_t> sndbuf_{2 * ListenTable::RING_BYTES};
  std::atomic<size_t> rcvbuf_{2 * ListenTable::RING_BYTES};
  std::atomic<bool> sndbuf_set_{false};
  std::atomic<bool> rcvbuf_set_{false};
  // TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT, Linux's defaults until set.
  std::atomic<uint32_t> keep_idle_{KEEP_IDLE_DEFAULT};
  std::atomic<uint32_t> keep_intvl_{KEEP_INTVL_DEFAULT};
  std::atomic<uint32_t> keep_cnt_{KEEP_CNT_DEFAULT};
  // A non-blocking connect is under way or ended without a connect call seeing its end
  // (Linux's SS_CONNECTING): the next connect reports that end.
  std::atomic<bool> connect_unobserved_{false};
  kpoll::PollSet poll_rx_closed_;
  std::atomic<size_t> ring_bytes_{0};
};

// Without the buffer options a connection's rings are 1 MiB each, about what Linux's
// buffers grow to for a bulk stream, so the window and what is in flight grow with the
// peer's; while less than a quarter of the kernel's pages are free they are 64 KiB.
constexpr size_t AUTOMATIC_RING_BYTES = 1 << 20;
size_t automatic_ring_by_free_memory() {
  auto& heap = kalloc::global_allocator();
  return heap.available_pages() * 4 >= heap.total_pages() ? AUTOMATIC_RING_BYTES
                                                          : ListenTable::RING_BYTES;
}

// The bound over all TCP rings' storage: 3/32 of the kernel's pages, about where Linux puts
// tcp_mem's hard limit.
size_t tcp_memory_limit() { return kalloc::global_allocator().total_pages() * 4096 / 32 * 3; }

KResult<void> TcpSocket::bind(SocketAddrEx addr) {
  const IpSocketAddr ip = TRY(std::move(addr).into_ip());
  ListenEndpoint ep = to_listen(ip);
  if (ep.addr.is_some() && !is_local_address(*ep.addr)) return lib::Err(raw(ERRNO_ADDRNOTAVAIL));
  auto g = state_.lock(State::Idle);
  if (g.is_err()) {
    KLOG_DEBUG_RATELIMITED(T, "[{:?}] already bound", KError(KErrorKind::InvalidInput));
    return lib::Err(KErrorKind::InvalidInput);
  }
  const uint32_t mask = device_mask_for(ep);
  const bool reuse = general_.reuse_address();
  return std::move(*g).transit(State::Idle, [&]() -> KResult<void> {
    TRY(socket_set().with([&](NetSockets& net) -> KResult<void> {
      auto& s = net.set.get<StackTcp>(handle_);
      if (s.get_bound_endpoint().port != 0) return lib::Err(KErrorKind::InvalidInput);
      if (ep.port == 0) ep.port = TRY(ephemeral_port(net, Proto::Tcp, net.tcp_port_counter));
      if (!reuse) TRY(bind_check(net, Proto::Tcp, ep));
      s.set_bound_endpoint(ep);
      note_tcp_port(net, ep.port);
      return lib::Ok();
    }));
    general_.set_device_mask(mask);
    KLOG_DEBUG(T, "TCP socket {}: binding to {}", handle_, ep);
    return lib::Ok();
  });
}

KResult<void> TcpSocket::poll_connect() {
  return socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) -> KResult<void> {
    if (in_handshake(s.state())) return lib::Err(KErrorKind::WouldBlock);
    if (s.state() != StackState::Closed) {
      state_.set(State::Connected);
      KLOG_DEBUG(T, "TCP socket {}: connected", handle_);
      return lib::Ok();
    }
    note_loss(s);
    connect_failed_.store(true);
    state_.set(State::Closed);
    return lib::Err(take_pending().unwrap_or(KError(KErrorKind::ConnectionRefused)));
  });
}

KResult<void> TcpSocket::connect(SocketAddrEx addr) {
  const IpSocketAddr ip = TRY(std::move(addr).into_ip());
  Endpoint remote = to_endpoint(ip);
  remote.addr = local_if_any(remote.addr, bound().addr);
  // A non-blocking connect that failed with no connect call seeing it: this one reports it,
  // the pending error or, once SO_ERROR took that, ECONNABORTED (Linux's
  // __inet_stream_connect); the next connect starts over.
  if (state_.get() == State::Closed && connect_failed_.load() &&
      connect_unobserved_.exchange(false)) {
    if (auto e = take_pending()) return lib::Err(*e);
    return lib::Err(raw(ERRNO_CONNABORTED));
  }
  auto g = [&] {
    auto idle = state_.lock(State::Idle);
    // A connect that failed (refused, timed out) and has reported its error leaves the
    // socket free for another attempt, as Linux's: the loss noted starts afresh.
    if (idle.is_ok() || idle.unwrap_err() != State::Closed || !connect_failed_.load() ||
        pending_.load() != 0)
      return idle;
    auto closed = state_.lock(State::Closed);
    if (closed.is_ok()) {
      connect_failed_.store(false);
      lost_.store(false);
      peer_fin_.store(false);
    }
    return closed;
  }();
  if (g.is_err()) {
    switch (g.unwrap_err()) {
      case State::Connecting: {
        poll_interfaces();
        auto r = poll_connect();
        if (r.is_ok() || !is_would_block(r.unwrap_err())) {
          connect_unobserved_.store(false);
          return r;
        }
        if (general_.nonblocking()) return lib::Err(raw(ERRNO_ALREADY));
        break;  // a blocking connect waits for the one under way
      }
      case State::Connected:
        if (connect_unreported_.exchange(false)) return lib::Ok();
        KLOG_DEBUG_RATELIMITED(T, "[{:?}]", KError(KErrorKind::AlreadyConnected));
        return lib::Err(KErrorKind::AlreadyConnected);
      case State::Closed:
        if (auto e = take_pending()) return lib::Err(*e);
        [[fallthrough]];
      default:
        KLOG_DEBUG_RATELIMITED(T, "[{:?}]", KError(KErrorKind::AlreadyConnected));
        return lib::Err(KErrorKind::AlreadyConnected);
    }
  } else {
    size_rings_for_connect();
    auto r = std::move(*g).transit(State::Connecting, [&]() -> KResult<void> {
      ListenEndpoint local = bound();
      if (local.addr.is_none()) {
        auto src = get_source_address(remote.addr);
        if (src.is_none()) return lib::Err(raw(ERRNO_NETUNREACH));
        local.addr = *src;
      }
      const uint32_t mask = device_mask_for(local);
      TRY(with_service_and_sockets([&](Service& svc, NetSockets& net) -> KResult<void> {
        if (local.port == 0) {
          auto port = ephemeral_port(net, Proto::Tcp, net.tcp_port_counter);
          // Over loopback a port whose connection waits in TIME-WAIT is taken again.
          auto lo = [](const ostrel::wire::ip::Address& a) {
            return a.is_ipv4() ? a.as_ipv4().is_loopback() : a.as_ipv6().is_loopback();
          };
          if (port.is_err() && lo(*local.addr) && lo(remote.addr))
            port = time_wait_port(net, *local.addr, remote);
          local.port = TRY(std::move(port));
        }
        auto& s = net.set.get<StackTcp>(handle_);
        auto c = s.connect(svc.iface().inner(), remote, local);
        if (c.is_err()) {
          if (c.unwrap_err() == ostrel::tcp::ConnectError::InvalidState) {
            KLOG_DEBUG_RATELIMITED(T, "[{:?}]", KError(KErrorKind::AlreadyConnected));
            return lib::Err(KErrorKind::AlreadyConnected);
          }
          KLOG_DEBUG_RATELIMITED(T, "[{:?}] unaddressable", KError(KErrorKind::ConnectionRefused));
          return lib::Err(KErrorKind::ConnectionRefused);
        }
        s.set_bound_endpoint(local);
        note_tcp_port(net, local.port);
        return lib::Ok();
      }));
      general_.set_device_mask(mask);
      KLOG_DEBUG(T, "TCP connection from {} to {}", local, remote);
      return lib::Ok();
    });
    TRY(std::move(r));
    poll_interfaces();
    // A non-blocking connect always reports the handshake under way (connect(2)).
    if (general_.nonblocking()) {
      connect_unobserved_.store(true);
      // A handshake still under way (over a card: a loopback one ends in the pass above)
      // goes on with no call of ours: the driver task takes its frames in as they come, so
      // a send once it has had time to end finds the connection made.
      const bool open = socket_set().with_socket<StackTcp>(
          handle_, [](StackTcp& s) { return in_handshake(s.state()); });
      if (open) socket_set().drive_handshake(handle_);
      return lib::Err(KErrorKind::WouldBlock);
    }
    ktask::api::yield_now();
  }
  auto r = send_poller(*this, general_, 0, [&]() -> KResult<void> {
    poll_interfaces();
    return poll_connect();
  });
  if (r.is_err() && r.unwrap_err() == KError(KErrorKind::ConnectionRefused))
    KLOG_DEBUG_RATELIMITED(T, "[{:?}] connection refused", r.unwrap_err());
  return r;
}

KResult<void> TcpSocket::listen(uint32_t backlog) {
  auto g = state_.lock(State::Idle);
  if (g.is_err()) {
    // Listening already: a new backlog. A connected or connecting socket cannot listen.
    const State st = state_.get();
    if (st == State::Connecting || st == State::Connected || st == State::Closed) {
      KLOG_DEBUG_RATELIMITED(T, "[{:?}] connected", KError(KErrorKind::InvalidInput));
      return lib::Err(KErrorKind::InvalidInput);
    }
    if (st == State::Listening) {
      const uint16_t port = bound().port;
      socket_set().with([&](NetSockets& net) { net.listen.set_backlog(port, backlog); });
    }
    return lib::Ok();
  }
  return std::move(*g).transit(State::Listening, [&]() -> KResult<void> {
    bool picked = false;
    ListenEndpoint at;
    TRY(socket_set().with([&](NetSockets& net) -> KResult<void> {
      auto& s = net.set.get<StackTcp>(handle_);
      ListenEndpoint ep = s.get_bound_endpoint();
      // An unbound socket listens on a free ephemeral port of every address (Linux's
      // automatic bind).
      if (ep.port == 0) {
        ep.port = TRY(ephemeral_port(net, Proto::Tcp, net.tcp_port_counter));
        picked = true;
      }
      TRY(net.listen.listen(ep, backlog, ring_bytes(false), &ring_bytes_));
      if (picked) {
        s.set_bound_endpoint(ep);
        note_tcp_port(net, ep.port);
      }
      at = ep;
      KLOG_DEBUG(T, "listening on {}", ep);
      return lib::Ok();
    }));
    if (picked) general_.set_device_mask(device_mask_for(at));
    return lib::Ok();
  });
}

KResult<Socket> TcpSocket::accept() {
  if (state_.get() != State::Listening) {
    KLOG_DEBUG_RATELIMITED(T, "[{:?}] not listening", KError(KErrorKind::InvalidInput));
    return lib::Err(KErrorKind::InvalidInput);
  }
  const uint16_t port = bound().port;
  if (port == 0) {
    KLOG_DEBUG_RATELIMITED(T, "[{:?}] not bound", KError(KErrorKind::InvalidInput));
    return lib::Err(KErrorKind::InvalidInput);
  }
  // The new socket object is made before the connection is taken, so a short memory
  // never loses an established connection.
  auto conn = lib::Box<TcpSocket>::try_make(SocketHandle{}, State::Connected);
  if (conn.is_err()) return lib::Err(KErrorKind::NoMemory);
  // So is its transmit ring: a queued connection has none, to keep pending ones small.
  auto tx = try_new_ring(first_ring(ring_bytes(true)));
  if (tx.is_none()) return lib::Err(KErrorKind::NoMemory);
  Endpoint remote;
  ListenEndpoint local;
  // The listener's TCP_NODELAY, TCP_CORK and SO_KEEPALIVE go to its connections, as with
  // Linux.
  struct Inherited {
    bool nagle, cork;
    lib::Option<ostrel::Duration> keep_alive;
  };
  const Inherited inherited = socket_set().with_socket<StackTcp>(handle_, [](StackTcp& s) {
    return Inherited{s.nagle_enabled(), s.corked(), s.keep_alive()};
  });
  const SocketHandle h = TRY(recv_poller(*this, general_, 0, [&]() -> KResult<SocketHandle> {
    poll_interfaces();
    return socket_set().with([&](NetSockets& net) -> KResult<SocketHandle> {
      const SocketHandle got = TRY(net.listen.accept(port, net.set));
      auto& s = net.set.get<StackTcp>(got);
      (void)s.grow_tx_buffer(*tx);
      s.set_nagle_enabled(inherited.nagle);
      s.set_cork(inherited.cork);
      s.set_keep_alive(inherited.keep_alive);
      auto l = s.local_endpoint();
      auto r = s.remote_endpoint();
      if (l.is_some()) local = ListenEndpoint{l->addr, l->port};
      if (r.is_some()) remote = *r;
      s.set_bound_endpoint(local);
      note_tcp_port(net, local.port);
      return got;
    });
  }));
  (*conn)->adopt(h);
  (*conn)->general_.inherit_from(general_);
  (*conn)->general_.set_device_mask(device_mask_for(local));
  (*conn)->keep_idle_.store(keep_idle_.load());
  (*conn)->keep_intvl_.store(keep_intvl_.load());
  (*conn)->keep_cnt_.store(keep_cnt_.load());
  if (inherited.keep_alive.is_some()) {
    socket_set().with_socket<StackTcp>(h, [&](StackTcp& s) { (*conn)->apply_keep_alive(s, true); });
    socket_set().drive_keep_alive(h);
  }
  (*conn)->sndbuf_.store(sndbuf_.load());
  (*conn)->rcvbuf_.store(rcvbuf_.load());
  (*conn)->sndbuf_set_.store(sndbuf_set_.load());
  (*conn)->rcvbuf_set_.store(rcvbuf_set_.load());
  KLOG_DEBUG(T, "accepted connection from {} {}", remote, h);
  KLOG_DEBUG("knet::wrapper", "socket {}: created", h);
  return Socket(SocketKind::Tcp, lib::Box<SocketOps>(std::move(*conn)));
}

KResult<size_t> TcpSocket::recv_step(kio::WriteBuf& dst, uint32_t flags, bool& window_opened,
                                     bool& wants_larger) {
  return socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) -> KResult<size_t> {
    note_loss(s);
    // What arrived before a reset is read first; the error comes with the empty ring
    // (Linux). A stream the peer had ended before the reset just ends: the error (EPIPE)
    // stays for SO_ERROR and send.
    if (s.recv_queue() == 0) {
      if (lost_.load() && peer_fin_.load()) return size_t{0};
      if (auto e = take_pending()) return lib::Err(*e);
      if (lost_.load()) return size_t{0};
    }
    // After shutdown(SHUT_RD) what the ring holds is still read, then the end of the
    // stream, never a wait (Linux).
    if (rx_closed_.load() && s.recv_queue() == 0) return size_t{0};
    const State st = state_.get();
    if (st == State::Idle || st == State::Listening) return lib::Err(KErrorKind::NotConnected);
    if (st == State::Connecting || in_handshake(s.state())) return lib::Err(KErrorKind::WouldBlock);
    if (s.recv_queue() == 0) {
      if (peer_open(s.state())) return lib::Err(KErrorKind::WouldBlock);
      return size_t{0};
    }
    if (dst.remaining_mut() == 0) return size_t{0};
    if (flags & RecvFlags::PEEK) {
      auto run = s.peek(dst.remaining_mut());
      if (run.is_err()) return size_t{0};
      return dst.write(*run);
    }
    // A ring more than half full may have shrunk the peer's window: the update should leave
    // at once rather than with the next pass.
    window_opened = s.recv_queue() * 2 > s.recv_capacity();
    // A stream that has filled half its ring, or moved twice its size, is one that a larger
    // window serves (a reader that keeps up never finds the ring full).
    wants_larger = s.recv_capacity() < AUTOMATIC_RING_BYTES &&
                   (window_opened || s.counters().bytes_received >= 2 * s.recv_capacity());
    size_t total = 0;
    for (int piece = 0; piece < 2 && s.recv_queue() != 0 && dst.remaining_mut() != 0; ++piece) {
      auto r = s.recv([&](lib::MutBytes run) -> std::pair<size_t, KResult<size_t>> {
        const size_t n = run.size() < dst.remaining_mut() ? run.size() : dst.remaining_mut();
        auto w = dst.write(lib::Bytes(run.data(), n));
        if (w.is_err()) return {0, w};
        return {*w, *w};
      });
      if (r.is_err()) break;
      if (r->is_err()) {
        if (total == 0) return lib::Err(r->unwrap_err());
        break;
      }
      total += **r;
    }
    // The read may have opened the window enough for an update of its own.
    window_opened = window_opened || s.window_to_update();
    return total;
  });
}

KResult<size_t> TcpSocket::recv(kio::WriteBuf& dst, RecvOptions opts) {
  TRY(settle_connect());
  size_t total = 0;
  const bool all = (opts.flags & RecvFlags::WAIT_ALL) && !(opts.flags & RecvFlags::PEEK);
  for (;;) {
    bool window_opened = false, wants_larger = false;
    // Data already in the ring is taken without a stack pass first (whoever delivered it
    // ran one); only a step that would block drives the stack and tries again. A blocking
    // receive skips that pass once, on its very first step: the wait tries again right
    // after registering its waker, and that step drives the stack.
    bool drive = general_.nonblocking() || (opts.flags & RecvFlags::DONT_WAIT) != 0;
    auto r = recv_poller(*this, general_, opts.flags, [&]() -> KResult<size_t> {
      auto first = recv_step(dst, opts.flags, window_opened, wants_larger);
      if (first.is_ok() || !is_would_block(first.unwrap_err())) return first;
      if (!drive) {
        drive = true;
        return first;
      }
      poll_interfaces();
      TRY(settle_connect());
      return recv_step(dst, opts.flags, window_opened, wants_larger);
    });
    if (r.is_err()) {
      if (total != 0) return total;
      return r;
    }
    total += *r;
    if (*r != 0 && wants_larger) (void)grow_ring(false);
    if (*r != 0 && window_opened) poll_interfaces();
    if (!all || *r == 0 || dst.remaining_mut() == 0) return total;
  }
}

KResult<size_t> TcpSocket::send_step(kio::ReadBuf& src) {
  return socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) -> KResult<size_t> {
    note_loss(s);
    if (auto e = take_pending()) return lib::Err(*e);
    if (tx_closed_.load() || lost_.load()) return lib::Err(KErrorKind::BrokenPipe);
    const State st = state_.get();
    // A socket never connected, or listening, has no stream to write to: EPIPE with its
    // SIGPIPE, as Linux answers (not ENOTCONN).
    if (st == State::Idle || st == State::Listening) return lib::Err(KErrorKind::BrokenPipe);
    if (st == State::Connecting || in_handshake(s.state())) return lib::Err(KErrorKind::WouldBlock);
    if (!s.may_send()) return lib::Err(KErrorKind::BrokenPipe);
    if (s.send_queue() == s.send_capacity()) return lib::Err(KErrorKind::WouldBlock);
    // A source that lends its bytes (a cached file's pages) is queued by reference; what
    // it cannot lend is copied by the next step.
    auto take = [&](const kio::LentRun& r) {
      return s.send_lent(ostrel::storage::LentRun{r.data, r.len, r.release, r.ctx});
    };
    const size_t lent = src.lend(take);
    if (lent != 0) return lent;
    // Storage for the whole write at once (the ring otherwise grows a chunk per run).
    const size_t want = src.remaining() < s.send_capacity() ? src.remaining() : s.send_capacity();
    (void)s.reserve_send(s.send_queue() + want);
    size_t total = 0;
    for (int piece = 0; piece < 2 && src.remaining() != 0; ++piece) {
      auto r = s.send([&](lib::MutBytes run) -> std::pair<size_t, KResult<size_t>> {
        const size_t n = run.size() < src.remaining() ? run.size() : src.remaining();
        if (n == 0) return {0, size_t{0}};
        auto got = src.read(lib::MutBytes(run.data(), n));
        if (got.is_err()) return {0, got};
        return {*got, *got};
      });
      if (r.is_err()) break;
      if (r->is_err()) {
        if (total == 0) return lib::Err(r->unwrap_err());
        break;
      }
      if (**r == 0) break;
      total += **r;
    }
    // No storage for the bytes (TCP's memory bound reached): the send waits, as Linux's
    // does for memory.
    if (total == 0 && src.remaining() != 0) return lib::Err(KErrorKind::WouldBlock);
    return total;
  });
}

KResult<size_t> TcpSocket::send(kio::ReadBuf& src, SendOptions opts) {
  opts.cmsg = AncillaryList();
  TRY(settle_connect());
  const bool once = general_.nonblocking() || (opts.flags & SendFlags::DONT_WAIT);
  size_t total = 0;
  for (;;) {
    // Room in the ring takes the bytes without a stack pass first (the pass below sends
    // them); only a step that would block drives the stack and tries again.
    auto r = send_poller(*this, general_, opts.flags, [&]() -> KResult<size_t> {
      auto first = send_step(src);
      // A write the ring could not take whole: a ring that may grow takes the rest in the
      // larger one now, as Linux's send buffer takes a response a slow reader cannot yet
      // accept. (A writer told of a partial write waits until a third of the ring is free,
      // which behind a shut window never comes.)
      if (first.is_ok() && *first != 0 && src.remaining() != 0 && grow_ring(true)) {
        auto more = send_step(src);
        if (more.is_ok()) return *first + *more;
      }
      if (first.is_ok() || !is_would_block(first.unwrap_err())) return first;
      // A full ring that may grow takes the bytes in the larger one.
      if (grow_ring(true)) {
        auto grown = send_step(src);
        if (grown.is_ok() || !is_would_block(grown.unwrap_err())) return grown;
      }
      poll_interfaces();
      // The pass may have finished a non-blocking connect's handshake (its SYN-ACK still
      // in the device): the send goes ahead, as Linux's, whose handshake ended on arrival.
      TRY(settle_connect());
      return send_step(src);
    });
    if (r.is_err()) {
      if (total != 0) return total;
      return r;
    }
    total += *r;
    // Stored bytes leave now rather than with somebody's next pass.
    poll_interfaces();
    if (once || src.remaining() == 0 || *r == 0) return total;
  }
}

KResult<SocketAddrEx> TcpSocket::local_addr() { return addr_of(bound()); }

KResult<SocketAddrEx> TcpSocket::peer_addr() {
  auto r =
      socket_set().with_socket<StackTcp>(handle_, [](StackTcp& s) { return s.remote_endpoint(); });
  if (r.is_none() || state_.get() != State::Connected) return lib::Err(KErrorKind::NotConnected);
  return addr_of(*r);
}

KResult<void> TcpSocket::shutdown(Shutdown how) {
  if (how != Shutdown::Write) {
    rx_closed_.store(true);
    (void)poll_rx_closed_.wake();
  }
  if (auto g = state_.lock(State::Connected); g.is_ok()) {
    bool ended = false;
    socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) {
      // A connection already over (reset, timed out, closed both ways) is ENOTCONN.
      ended = s.state() == StackState::Closed;
      if (how != Shutdown::Read && !tx_closed_.exchange(true)) {
        KLOG_DEBUG(T, "TCP socket {}: shutting down", handle_);
        s.close();
      }
    });
    std::move(*g).finish_with_set(State::Connected);
    poll_interfaces();
    if (ended) return lib::Err(KErrorKind::NotConnected);
    return lib::Ok();
  }
  if (auto g = state_.lock(State::Listening); g.is_ok()) {
    return std::move(*g).transit(State::Closed, [&]() -> KResult<void> {
      stop_listening();
      poll_interfaces();
      return lib::Ok();
    });
  }
  if (state_.get() == State::Idle) return lib::Err(KErrorKind::NotConnected);
  return lib::Ok();
}

TcpSocket::~TcpSocket() {
  if (!owns_) return;
  if (state_.get() == State::Listening) stop_listening();
  // An open connection closes in the background (FIN after the queued data, TIME-WAIT);
  // its endpoint stays taken until it ends. One with unread data is aborted: its reset
  // leaves with the pass below (tcp(7)), so it stays until then.
  // SO_LINGER on with a time of 0 resets the connection at once (socket(7)) where Linux
  // does: the peer may still be sending to it (not in SYN-SENT or after both FINs).
  const bool reset = general_.linger_resets();
  const bool keep = socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) {
    // An orphan's rings are charged to nobody (the bound over all TCP memory still holds).
    s.set_ring_account(nullptr);
    const StackState st = s.state();
    if (st == StackState::Closed || st == StackState::Listen) return false;
    s.abandon();
    if (reset && (st == StackState::SynReceived || peer_open(st) || st == StackState::CloseWait) &&
        st != StackState::SynSent && s.state() != StackState::Closed)
      s.abort();
    return s.state() != StackState::Closed || s.reset_pending();
  });
  if (keep) {
    socket_set().orphan(handle_);
  } else {
    socket_set().remove(handle_);
  }
  poll_interfaces();
}

IoEvents TcpSocket::stream_events() {
  return socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) {
    note_loss(s);
    const StackState st = s.state();
    IoEvents ev;
    const bool rx_done = rx_closed_.load() || !peer_open(st);
    if (s.recv_queue() != 0 || rx_done) ev = ev | IoEvents::IN;
    // Writable as Linux reports a stream: a third of the ring free, so a poll that says OUT
    // is followed by a send that makes real progress (no wake-up per freed byte), and
    // storage for the bytes to be had under TCP's memory bound (else the send would get
    // EAGAIN, and a blocking one would spin on OUT).
    const size_t free = s.send_capacity() - s.send_queue();
    if (!in_handshake(st) &&
        (!s.may_send() || (free * 3 >= s.send_capacity() && s.send_takes_writes())))
      ev = ev | IoEvents::OUT;
    if (rx_done) ev = ev | IoEvents::RDHUP;
    if (st == StackState::Closed || (rx_done && tx_closed_.load())) ev = ev | IoEvents::HUP;
    if (pending_.load() != 0) ev = ev | IoEvents::ERR;
    return ev;
  });
}

IoEvents TcpSocket::poll() {
  poll_interfaces();
  IoEvents ev;
  switch (state_.get()) {
    case State::Busy:
      break;
    case State::Connecting: {
      auto r = poll_connect();
      if (r.is_ok()) {
        connect_unreported_.store(true);
        ev = stream_events();
      } else if (!is_would_block(r.unwrap_err())) {
        // Kept for SO_ERROR and the next connect.
        pending_.store(r.unwrap_err().to_errno().value());
        ev = stream_events();
      }
      break;
    }
    case State::Listening: {
      const uint16_t port = bound().port;
      auto r =
          socket_set().with([&](NetSockets& net) { return net.listen.can_accept(port, net.set); });
      if (r.is_ok() && *r) ev = IoEvents::IN;
      break;
    }
    case State::Idle:
      ev = IoEvents::OUT | IoEvents::HUP;
      break;
    case State::Connected:
    case State::Closed:
      ev = stream_events();
      break;
  }
  if (rx_closed_.load()) ev = ev | IoEvents::RDHUP;
  return ev;
}

void TcpSocket::register_waker(ktask::Context& cx, IoEvents events) {
  if (events.intersects(IoEvents::IN | IoEvents::OUT | IoEvents::RDHUP))
    general_.register_rx_waker(cx.waker());
  // shutdown(SHUT_RD) ends a receive that waits, as it ends a wait for RDHUP.
  if (events.intersects(IoEvents::IN | IoEvents::RDHUP)) poll_rx_closed_.register_waker(cx.waker());
}

KResult<bool> TcpSocket::get_option_inner(GetSocketOption opt) {
  switch (opt.kind) {
    case SocketOptionKind::Error:
      // What has arrived counts: a reset waiting in a device is the error to report.
      if (state_.get() == State::Connecting) {
        (void)poll();
      } else if (state_.get() == State::Connected) {
        poll_interfaces();
        socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) { note_loss(s); });
      }
      *opt.error = pending_.exchange(0);
      return true;
    case SocketOptionKind::SendBuffer:
      *opt.size = sndbuf_.load();
      return true;
    case SocketOptionKind::ReceiveBuffer:
      *opt.size = rcvbuf_.load();
      return true;
    case SocketOptionKind::KeepAlive:
      *opt.flag = socket_set().with_socket<StackTcp>(
          handle_, [](StackTcp& s) { return s.keep_alive().is_some(); });
      return true;
    case SocketOptionKind::NoDelay:
      *opt.flag = socket_set().with_socket<StackTcp>(
          handle_, [](StackTcp& s) { return !s.nagle_enabled(); });
      return true;
    case SocketOptionKind::Cork:
      *opt.flag =
          socket_set().with_socket<StackTcp>(handle_, [](StackTcp& s) { return s.corked(); });
      return true;
    case SocketOptionKind::MaxSegment:
      *opt.size = with_service_and_sockets([&](Service& svc, NetSockets& net) {
        return net.set.get<StackTcp>(handle_).mss(svc.iface().inner());
      });
      return true;
    case SocketOptionKind::TcpInfo:
      fill_tcp_info(*opt.tcp_info);
      return true;
    case SocketOptionKind::KeepIdle:
      *opt.size = keep_idle_.load();
      return true;
    case SocketOptionKind::KeepInterval:
      *opt.size = keep_intvl_.load();
      return true;
    case SocketOptionKind::KeepCount:
      *opt.size = keep_cnt_.load();
      return true;
    case SocketOptionKind::InQueue:
    case SocketOptionKind::OutQueue: {
      // A listener has no stream: EINVAL (tcp(7)).
      if (state_.get() == State::Listening) return lib::Err(KErrorKind::InvalidInput);
      // The stack's due work first (a delayed ACK), as a readiness poll does.
      poll_interfaces();
      const bool in = opt.kind == SocketOptionKind::InQueue;
      *opt.size = socket_set().with_socket<StackTcp>(
          handle_, [&](StackTcp& s) { return in ? s.recv_queue() : s.send_queue(); });
      return true;
    }
    default:
      return general_.get(opt);
  }
}

KResult<bool> TcpSocket::set_option_inner(SetSocketOption opt) {
  switch (opt.kind) {
    case SocketOptionKind::SendBuffer:
    case SocketOptionKind::ReceiveBuffer:
      TRY(set_buffer(*opt.size, opt.kind == SocketOptionKind::SendBuffer));
      return true;
    case SocketOptionKind::KeepAlive: {
      const bool on = *opt.flag;
      socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) { apply_keep_alive(s, on); });
      if (on) socket_set().drive_keep_alive(handle_);
      return true;
    }
    case SocketOptionKind::KeepIdle:
    case SocketOptionKind::KeepInterval:
    case SocketOptionKind::KeepCount: {
      // 1 to Linux's limit of each, else EINVAL; probes already on take the new value.
      const bool cnt = opt.kind == SocketOptionKind::KeepCount;
      const size_t max = cnt                                      ? KEEP_CNT_MAX
                         : opt.kind == SocketOptionKind::KeepIdle ? KEEP_IDLE_MAX
                                                                  : KEEP_INTVL_MAX;
      if (*opt.size < 1 || *opt.size > max) return lib::Err(KErrorKind::InvalidInput);
      (cnt                                      ? keep_cnt_
       : opt.kind == SocketOptionKind::KeepIdle ? keep_idle_
                                                : keep_intvl_)
          .store(uint32_t(*opt.size));
      socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) {
        if (s.keep_alive().is_some()) apply_keep_alive(s, true);
      });
      return true;
    }
    case SocketOptionKind::NoDelay: {
      // Setting it also sends what a cork holds (tcp(7)).
      const bool on = *opt.flag;
      socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) {
        s.set_nagle_enabled(!on);
        if (on) s.push();
      });
      if (on) poll_interfaces();
      return true;
    }
    case SocketOptionKind::Cork: {
      // Taking the cork out sends what it held now.
      const bool on = *opt.flag;
      socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) { s.set_cork(on); });
      if (!on) poll_interfaces();
      return true;
    }
    default:
      return general_.set(opt);
  }
}

KResult<void> TcpSocket::set_buffer(size_t value, bool send) {
  const size_t v = buffer_option(value, send);
  (send ? sndbuf_ : rcvbuf_).store(v);
  (send ? sndbuf_set_ : rcvbuf_set_).store(true);
  if (state_.get() != State::Idle) return lib::Ok();
  // Not connected yet: the rings take the new size (a connection keeps the rings it has).
  auto rx = try_new_ring(ring_for(rcvbuf_.load()));
  auto tx = try_new_ring(ring_for(sndbuf_.load()));
  if (rx.is_none() || tx.is_none()) return lib::Err(KErrorKind::NoMemory);
  socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) { (void)s.swap_buffers(*rx, *tx); });
  return lib::Ok();
}

void TcpSocket::size_rings_for_connect() {
  const size_t rx_bytes = first_ring(ring_bytes(false));
  const size_t tx_bytes = first_ring(ring_bytes(true));
  const size_t plan = resolve_ring(ring_bytes(false));
  const bool same = socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) {
    s.plan_rx_capacity(plan);
    return s.recv_capacity() == rx_bytes && s.send_capacity() == tx_bytes;
  });
  if (same) return;
  auto rx = try_new_ring(rx_bytes);
  auto tx = try_new_ring(tx_bytes);
  if (rx.is_none() || tx.is_none()) return;
  socket_set().with_socket<StackTcp>(handle_, [&](StackTcp& s) { (void)s.swap_buffers(*rx, *tx); });
}

// Linux's numbering of the states in tcp_info.
uint8_t linux_state(StackState s) {
  switch (s) {
    case StackState::Established:
      return 1;
    case StackState::SynSent:
      return 2;
    case StackState::SynReceived:
      return 3;
    case StackState::FinWait1:
      return 4;
    case StackState::FinWait2:
      return 5;
    case StackState::TimeWait:
      return 6;
    case StackState::Closed:
      return 7;
    case StackState::CloseWait:
      return 8;
    case StackState::LastAck:
      return 9;
    case StackState::Listen:
      return 10;
    case StackState::Closing:
      return 11;
  }
  return 7;
}

void TcpSocket::fill_tcp_info(TcpInfo& info) {
  info = TcpInfo{};
  const bool listening = state_.get() == State::Listening;
  with_service_and_sockets([&](Service& svc, NetSockets& net) {
    const auto& cx = svc.iface().inner();
    const StackTcp& s = net.set.get<StackTcp>(handle_);
    info.state = listening ? 10 : linux_state(s.state());
    info.retransmits = s.retransmissions();
    info.probes = s.keep_alive_probes();
    if (s.remote_has_sack()) info.options |= 2;  // TCPI_OPT_SACK
    if (s.remote_win_scale().is_some()) {
      info.options |= 4;  // TCPI_OPT_WSCALE
      info.wscale = uint8_t((*s.remote_win_scale() & 0xF) | (s.remote_win_shift() & 0xF) << 4);
    }
    const auto& rtt = s.rtte();
    info.rto = rtt.rto_us();
    info.ato = 10000;  // the delayed-ACK time-out
    const size_t mss = s.mss(cx);
    info.snd_mss = uint32_t(mss);
    info.rcv_mss =
        uint32_t(s.rcv_mss() < s.advertised_mss(cx) ? s.rcv_mss() : s.advertised_mss(cx));
    info.advmss = uint32_t(s.advertised_mss(cx));
    const size_t seg = mss ? mss : 1;
    info.unacked = uint32_t((s.bytes_in_flight() + seg - 1) / seg);
    info.retrans = info.retransmits ? info.unacked : 0;
    auto remote = s.remote_endpoint();
    info.pmtu = uint32_t(remote.is_some() ? cx.ip_mtu_to(remote->addr) : cx.ip_mtu());
    info.rcv_ssthresh = uint32_t(s.recv_capacity());
    info.rtt = rtt.srtt_us();
    info.rttvar = rtt.rttvar_us();
    info.snd_ssthresh = 0x7FFFFFFF;  // no slow start: never reached
    // No congestion window: the segments the sender puts in flight are the peer's window
    // or the transmit ring, whichever is smaller, in segments of the size it sends.
    size_t win = s.remote_win_len();
    if (win > s.send_capacity()) win = s.send_capacity();
    info.snd_cwnd = uint32_t(win / seg ? win / seg : 1);
    info.reordering = 3;
    info.rcv_space = uint32_t(s.recv_capacity());
    const auto& k = s.counters();
    // Every segment sent again over the connection's life.
    info.total_retrans = k.segs_retrans;
    info.max_pacing_rate = UINT64_MAX;  // no pacing
    info.bytes_acked = k.bytes_acked;
    info.bytes_received = k.bytes_received;
    info.segs_out = k.segs_out;
    info.segs_in = k.segs_in;
    info.data_segs_out = k.data_segs_out;
    info.data_segs_in = k.data_segs_in;
    info.bytes_sent = k.bytes_sent;
    info.bytes_retrans = k.bytes_retrans;
    info.notsent_bytes = uint32_t(s.send_queue() - s.bytes_in_flight());
    info.min_rtt = rtt.min_rtt_us();
    info.delivered = uint32_t(k.data_segs_out - info.unacked);
    info.snd_wnd = uint32_t(s.remote_win_len());
  });
}

}  // namespace

KResult<Socket> new_tcp_socket() {
  automatic_ring_hook = automatic_ring_by_free_memory;
  tcp_memory().limit.store(tcp_memory_limit(), std::memory_order_relaxed);
  auto stack = try_new_tcp_socket(ListenTable::RING_BYTES);
  if (stack.is_none()) return lib::Err(KErrorKind::NoMemory);
  auto obj = lib::Box<TcpSocket>::try_make(SocketHandle{}, State::Idle);
  if (obj.is_err()) return lib::Err(KErrorKind::NoMemory);
  auto h = socket_set().try_add(std::move(*stack));
  if (h.is_err()) return lib::Err(KErrorKind::NoMemory);
  (*obj)->adopt(*h);
  return Socket(SocketKind::Tcp, lib::Box<SocketOps>(std::move(*obj)));
}

}  // namespace knet
