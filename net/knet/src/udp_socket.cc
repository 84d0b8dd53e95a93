// UDP sockets: a datagram endpoint in front of one stack UDP socket in `SOCKET_SET`, with
// its local endpoint, default peer, ephemeral port and route-chosen source address.
#include <atomic>

#include "inet_util.h"
#include "klogger/klogger.h"
#include "ksync/mutex.h"
#include "ktask/api.h"

namespace knet {

namespace {

using namespace inet;
using kerrno::KErrorKind;
using kpoll::IoEvents;
using StackUdp = ostrel::udp::Socket;

constexpr const char* T = "knet::udp";
// 256 datagrams and 128 KiB of payload each way (the send and receive limits, SO_SNDBUF
// and SO_RCVBUF, stay below).
constexpr size_t UDP_SLOTS = 256;
constexpr size_t UDP_BYTES = 131072;
// Linux's default SO_SNDBUF and SO_RCVBUF of a datagram socket.
constexpr size_t UDP_DEFAULT_BUFFER = 212992;
// The largest UDP payload over IPv4 (65535 - 20 - 8).
constexpr size_t UDP_MAX_PAYLOAD = 65507;

struct Peer {
  Endpoint remote;
  IpAddress src;
};

lib::Option<ostrel::udp::PacketBuffer> try_packet_buffer() {
  lib::Vec<ostrel::storage::PacketMetadata<ostrel::udp::UdpMetadata>> meta;
  if (meta.try_resize(UDP_SLOTS).is_err()) return lib::None;
  lib::Vec<uint8_t> payload;
  if (payload.try_resize(UDP_BYTES, 0).is_err()) return lib::None;
  return ostrel::udp::PacketBuffer(std::move(meta), std::move(payload));
}

class UdpSocket final : public SocketOps {
 public:
  explicit UdpSocket(SocketHandle h) : handle_(h) {}
  ~UdpSocket() override {
    socket_set().with_socket<StackUdp>(handle_, [](StackUdp& s) { s.close(); });
    socket_set().remove(handle_);
  }

  KResult<void> bind(SocketAddrEx addr) override {
    const IpSocketAddr ip = TRY(std::move(addr).into_ip());
    ksync::MutexLock<lib::Option<ListenEndpoint>> local(local_);
    if (local->is_some()) {
      KLOG_DEBUG_RATELIMITED(T, "[{:?}] already bound", KError(KErrorKind::InvalidInput));
      return lib::Err(KErrorKind::InvalidInput);
    }
    return bind_locked(*local, to_listen(ip));
  }

  KResult<void> connect(SocketAddrEx addr) override {
    const IpSocketAddr ip = TRY(std::move(addr).into_ip());
    Endpoint remote = to_endpoint(ip);
    ksync::MutexLock<lib::Option<Peer>> peer(peer_);
    ListenEndpoint local = TRY(bound_or_bind());
    remote.addr = local_if_any(remote.addr, local.addr);
    IpAddress src;
    if (local.addr.is_some()) {
      src = *local.addr;
    } else {
      auto s = get_source_address(remote.addr);
      if (s.is_none()) return lib::Err(raw(ERRNO_NETUNREACH));
      src = *s;
    }
    *peer = Peer{remote, src};
    KLOG_DEBUG(T, "UDP socket {}: connected to {}", handle_, remote);
    return lib::Ok();
  }

  KResult<void> listen(uint32_t) override { return lib::Err(KErrorKind::OperationNotSupported); }
  KResult<Socket> accept() override { return lib::Err(KErrorKind::OperationNotSupported); }

  KResult<size_t> send(kio::ReadBuf& src, SendOptions opts) override {
    opts.cmsg = AncillaryList();
    Endpoint remote;
    lib::Option<IpAddress> from;
    if (opts.to.is_some()) {
      const IpSocketAddr ip = TRY(std::move(*opts.to).into_ip());
      remote = to_endpoint(ip);
    } else {
      auto p = peer();
      if (p.is_none()) return lib::Err(KErrorKind::NotConnected);
      remote = p->remote;
      from = p->src;
    }
    if (remote.port == 0) {
      KLOG_DEBUG_RATELIMITED(T, "[{:?}] invalid address", KError(KErrorKind::InvalidInput));
      return lib::Err(KErrorKind::InvalidInput);
    }
    const ListenEndpoint local = TRY(bound_or_bind());
    remote.addr = local_if_any(remote.addr, local.addr);
    if (remote.addr.is_unspecified()) return lib::Err(KErrorKind::InvalidInput);
    if (from.is_none()) {
      if (local.addr.is_some()) {
        from = *local.addr;
      } else {
        from = get_source_address(remote.addr);
        if (from.is_none()) return lib::Err(raw(ERRNO_NETUNREACH));
      }
    }
    const size_t len = src.remaining();
    if (len > UDP_MAX_PAYLOAD) return lib::Err(raw(ERRNO_MSGSIZE));
    const ostrel::udp::UdpMetadata meta{remote, from};
    const bool connected = peer().is_some();
    auto r = send_poller(*this, general_, opts.flags, [&]() -> KResult<size_t> {
      return socket_set().with_socket<StackUdp>(handle_, [&](StackUdp& s) -> KResult<size_t> {
        if (!s.is_open()) {
          KLOG_DEBUG_RATELIMITED(T, "[{:?}]", KError(KErrorKind::NotConnected));
          return lib::Err(KErrorKind::NotConnected);
        }
        if (s.take_unreachable() && connected) return lib::Err(KErrorKind::ConnectionRefused);
        if (!s.can_send()) return lib::Err(KErrorKind::WouldBlock);
        auto buf = s.send(len, meta);
        if (buf.is_err()) {
          if (buf.unwrap_err() == ostrel::udp::SendError::BufferFull)
            return lib::Err(KErrorKind::WouldBlock);
          KLOG_DEBUG_RATELIMITED(T, "[{:?}] unaddressable", KError(KErrorKind::ConnectionRefused));
          return lib::Err(KErrorKind::ConnectionRefused);
        }
        size_t done = 0;
        while (done < len) {
          auto got = src.read(lib::MutBytes(buf->data() + done, len - done));
          if (got.is_err() || *got == 0) {
            s.withdraw_send(len);
            if (got.is_err()) return lib::Err(got.unwrap_err());
            return lib::Err(KErrorKind::BadAddress);
          }
          done += *got;
        }
        return len;
      });
    });
    // The datagram leaves now rather than with somebody's next pass. One for this host has
    // reached its receiver by then: the receiver gets the processor first, as a woken
    // reader does on Linux, so a sender in a loop does not overrun its queue. The sender goes
    // behind every ready task: a reader that used its turn waits in the expired band, and a
    // yield that kept the sender's turn would leave it there while the queue overflows.
    if (r.is_ok()) {
      poll_interfaces();
      if ((remote.addr.is_ipv4() && remote.addr.as_ipv4().is_loopback()) ||
          is_local_address(remote.addr))
        ktask::api::yield_now();
    }
    return r;
  }

  KResult<size_t> recv(kio::WriteBuf& dst, RecvOptions opts) override {
    if (local().is_none()) {
      KLOG_DEBUG_RATELIMITED(T, "[{:?}]", KError(KErrorKind::NotConnected));
      return lib::Err(KErrorKind::NotConnected);
    }
    // A connected socket takes datagrams from its peer only (udp(7)); others from anyone.
    const lib::Option<Peer> filter = peer();
    return recv_poller(*this, general_, opts.flags, [&]() -> KResult<size_t> {
      poll_interfaces();
      return socket_set().with_socket<StackUdp>(handle_, [&](StackUdp& s) -> KResult<size_t> {
        if (!s.is_open()) return lib::Err(KErrorKind::NotConnected);
        // A port-unreachable answer to an earlier datagram: a connected socket reports it
        // once (udp(7)), an unconnected one does not.
        if (s.take_unreachable() && filter.is_some())
          return lib::Err(KErrorKind::ConnectionRefused);
        for (;;) {
          auto head = s.peek();
          if (head.is_err()) return lib::Err(KErrorKind::WouldBlock);
          const Endpoint sender = head->second.endpoint;
          if (filter.is_some() && !matches(filter->remote, sender)) {
            (void)s.recv();  // not for this socket: discarded, even when peeking
            continue;
          }
          const lib::Bytes data = head->first;
          const size_t room = dst.remaining_mut();
          const size_t n = data.size() < room ? data.size() : room;
          auto w = dst.write(lib::Bytes(data.data(), n));
          if (w.is_err()) return lib::Err(w.unwrap_err());
          if (n < data.size())
            KLOG_DEBUG_RATELIMITED(T, "UDP message truncated: {} -> {} bytes", data.size(), n);
          if (!(opts.flags & RecvFlags::PEEK)) (void)s.recv();
          if (opts.from) *opts.from = addr_of(sender);
          return (opts.flags & RecvFlags::TRUNCATE) ? data.size() : *w;
        }
      });
    });
  }

  KResult<SocketAddrEx> local_addr() override {
    auto l = local();
    if (l.is_none()) return addr_of(ListenEndpoint{});
    return addr_of(*l);
  }
  KResult<SocketAddrEx> peer_addr() override {
    auto p = peer();
    if (p.is_none()) return lib::Err(KErrorKind::NotConnected);
    return addr_of(p->remote);
  }

  KResult<void> shutdown(Shutdown) override {
    KLOG_DEBUG(T, "UDP socket {}: shutting down", handle_);
    poll_interfaces();
    socket_set().with_socket<StackUdp>(handle_, [](StackUdp& s) { s.close(); });
    return lib::Ok();
  }

  KResult<bool> get_option_inner(GetSocketOption opt) override {
    switch (opt.kind) {
      case SocketOptionKind::Error: {
        // A port-unreachable answer that has arrived is a connected socket's pending error:
        // SO_ERROR reports it once, so the next call goes ahead (socket(7)).
        poll_interfaces();
        const bool connected = peer().is_some();
        const bool refused = socket_set().with_socket<StackUdp>(
            handle_, [&](StackUdp& s) { return connected && s.take_unreachable(); });
        *opt.error = refused ? ERRNO_CONNREFUSED : 0;
        return true;
      }
      case SocketOptionKind::SendBuffer:
        *opt.size = sndbuf_.load();
        return true;
      case SocketOptionKind::ReceiveBuffer:
        *opt.size = rcvbuf_.load();
        return true;
      case SocketOptionKind::InQueue:
        // FIONREAD: the size of the next datagram, 0 with none (udp(7)).
        poll_interfaces();
        *opt.size = socket_set().with_socket<StackUdp>(handle_, [](StackUdp& s) -> size_t {
          auto next = s.peek();
          return next.is_ok() ? next->first.size() : 0;
        });
        return true;
      case SocketOptionKind::Ttl:
        *opt.byte = socket_set().with_socket<StackUdp>(
            handle_, [](StackUdp& s) { return s.hop_limit().unwrap_or(uint8_t{64}); });
        return true;
      default:
        return general_.get(opt);
    }
  }
  KResult<bool> set_option_inner(SetSocketOption opt) override {
    switch (opt.kind) {
      case SocketOptionKind::SendBuffer:
      case SocketOptionKind::ReceiveBuffer: {
        const bool send = opt.kind == SocketOptionKind::SendBuffer;
        (send ? sndbuf_ : rcvbuf_).store(buffer_option(*opt.size, send));
        apply_limits();
        return true;
      }
      case SocketOptionKind::Ttl: {
        const uint8_t v = *opt.byte;
        if (v == 0) return lib::Err(KErrorKind::InvalidInput);
        socket_set().with_socket<StackUdp>(handle_, [&](StackUdp& s) { (void)s.set_hop_limit(v); });
        return true;
      }
      default:
        return general_.set(opt);
    }
  }

  IoEvents poll() override {
    poll_interfaces();
    // Unbound: writable (a send binds it), nothing to read.
    if (local().is_none()) return IoEvents::OUT;
    const bool connected = peer().is_some();
    return socket_set().with_socket<StackUdp>(handle_, [&](StackUdp& s) {
      IoEvents ev;
      if (!s.is_open()) return ev;
      if (s.can_recv()) ev = ev | IoEvents::IN;
      if (s.can_send()) ev = ev | IoEvents::OUT;
      if (connected && s.unreachable_noted()) ev = ev | IoEvents::ERR;
      return ev;
    });
  }
  void register_waker(ktask::Context& cx, IoEvents events) override {
    if (events.intersects(IoEvents::IN | IoEvents::OUT)) general_.register_rx_waker(cx.waker());
  }

 private:
  static bool matches(const Endpoint& want, const Endpoint& got) {
    if (!want.addr.is_unspecified() && !(want.addr == got.addr)) return false;
    return want.port == 0 || want.port == got.port;
  }
  lib::Option<ListenEndpoint> local() {
    ksync::MutexLock<lib::Option<ListenEndpoint>> l(local_);
    return *l;
  }
  lib::Option<Peer> peer() {
    ksync::MutexLock<lib::Option<Peer>> p(peer_);
    return *p;
  }
  // The local endpoint, bound to an ephemeral port on any address first when unbound.
  KResult<ListenEndpoint> bound_or_bind() {
    ksync::MutexLock<lib::Option<ListenEndpoint>> local(local_);
    if (local->is_none()) TRY(bind_locked(*local, ListenEndpoint{}));
    return **local;
  }
  KResult<void> bind_locked(lib::Option<ListenEndpoint>& local, ListenEndpoint ep) {
    if (ep.addr.is_some() && !is_local_address(*ep.addr) && !ep.addr->is_broadcast())
      return lib::Err(raw(ERRNO_ADDRNOTAVAIL));
    const uint32_t mask = device_mask_for(ep);
    const bool reuse = general_.reuse_address();
    TRY(socket_set().with([&](NetSockets& net) -> KResult<void> {
      if (ep.port == 0) ep.port = TRY(ephemeral_port(net, Proto::Udp, net.udp_port_counter));
      if (!reuse) TRY(bind_check(net, Proto::Udp, ep));
      if (net.set.get<StackUdp>(handle_).bind(ep).is_err())
        return lib::Err(KErrorKind::InvalidInput);
      return lib::Ok();
    }));
    local = ep;
    general_.set_device_mask(mask);
    KLOG_INFO(T, "UDP socket {}: bound on {}", handle_, ep);
    return lib::Ok();
  }

 public:
  // Half the option values in payload bytes, as Linux charges about as much again per
  // datagram for its bookkeeping.
  void apply_limits() {
    const size_t rx = rcvbuf_.load() / 2, tx = sndbuf_.load() / 2;
    socket_set().with_socket<StackUdp>(handle_, [&](StackUdp& s) { s.set_limits(rx, tx); });
  }

 private:
  SocketHandle handle_;
  std::atomic<size_t> sndbuf_{UDP_DEFAULT_BUFFER};
  std::atomic<size_t> rcvbuf_{UDP_DEFAULT_BUFFER};
  ksync::Mutex<lib::Option<ListenEndpoint>> local_{lib::None};
  ksync::Mutex<lib::Option<Peer>> peer_{lib::None};
  GeneralOptions general_;
};

}  // namespace

KResult<Socket> new_udp_socket() {
  auto rx = try_packet_buffer();
  auto tx = try_packet_buffer();
  if (rx.is_none() || tx.is_none()) return lib::Err(KErrorKind::NoMemory);
  auto added = socket_set().try_add(StackUdp(std::move(*rx), std::move(*tx)));
  if (added.is_err()) return lib::Err(KErrorKind::NoMemory);
  const SocketHandle h = *added;
  auto obj = lib::Box<UdpSocket>::try_make(h);
  if (obj.is_err()) {
    socket_set().remove(h);
    return lib::Err(KErrorKind::NoMemory);
  }
  (*obj)->apply_limits();
  return Socket(SocketKind::Udp, lib::Box<SocketOps>(std::move(*obj)));
}

}  // namespace knet
