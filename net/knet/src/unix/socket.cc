// UnixDomainSocket: the socket's own and peer names around one transport.
#include "knet/unix.h"
#include "transports.h"

namespace knet::unix_sock {

using kerrno::KErrorKind;

// Fronts a stream or datagram transport with the socket operations and keeps two names, the
// socket's own and its peer's, each under its own lock. An address is resolved to a bind entry,
// the transport acts on that entry, and a name is stored only once the transport has succeeded, so
// a failed bind or connect leaves the stored names as they were. Accepting runs attempts on the
// stream transport under a wait, then wraps the transport it yields in a new socket. Sockets are
// built either alone or as a connected pair.
KResult<Socket> UnixDomainSocket::new_stream(const UnixCredentials& creds) {
  auto t = lib::Box<StreamTransport>::try_make(creds);
  if (t.is_err()) return lib::Err(KErrorKind::NoMemory);
  auto s = lib::Box<UnixDomainSocket>::try_make(lib::Box<UnixTransport>(std::move(t).unwrap()));
  if (s.is_err()) return lib::Err(KErrorKind::NoMemory);
  return Socket(SocketKind::Unix, true, lib::Box<SocketOps>(std::move(s).unwrap()));
}

KResult<Socket> UnixDomainSocket::new_dgram(const UnixCredentials& creds) {
  auto t = lib::Box<DgramTransport>::try_make(creds);
  if (t.is_err()) return lib::Err(KErrorKind::NoMemory);
  auto s = lib::Box<UnixDomainSocket>::try_make(lib::Box<UnixTransport>(std::move(t).unwrap()));
  if (s.is_err()) return lib::Err(KErrorKind::NoMemory);
  return Socket(SocketKind::Unix, false, lib::Box<SocketOps>(std::move(s).unwrap()));
}

KResult<std::pair<Socket, Socket>> UnixDomainSocket::new_pair(bool stream,
                                                              const UnixCredentials& creds) {
  Socket a = TRY(stream ? new_stream(creds) : new_dgram(creds));
  Socket b = TRY(stream ? new_stream(creds) : new_dgram(creds));
  // The casts hold because both sockets were built above by new_stream or new_dgram with these
  // very types.
  auto& ta = static_cast<UnixDomainSocket&>(a.ops()).transport();
  auto& tb = static_cast<UnixDomainSocket&>(b.ops()).transport();
  if (stream) {
    auto [x, y] = TRY(new_duplex_channel(creds, creds));
    static_cast<StreamTransport&>(ta).set_channel(std::move(x));
    static_cast<StreamTransport&>(tb).set_channel(std::move(y));
  } else {
    auto qa = lib::Arc<DgramQueue>::try_make();
    auto qb = lib::Arc<DgramQueue>::try_make();
    if (qa.is_err() || qb.is_err()) return lib::Err(KErrorKind::NoMemory);
    // The queues are crossed: a receives on qa and sends to qb, while b receives on qb and sends
    // to qa.
    static_cast<DgramTransport&>(ta).set_pair(*qa, DgramSender(*qb));
    static_cast<DgramTransport&>(tb).set_pair(*qb, DgramSender(*qa));
  }
  return std::pair<Socket, Socket>(std::move(a), std::move(b));
}

namespace {

// The next candidate of the automatic names: five hexadecimal digits, as Linux's.
constinit std::atomic<uint32_t> NEXT_AUTO_NAME{0};
constexpr uint32_t AUTO_NAMES = 0x100000;

// An abstract name that no socket holds: "\0" and five hexadecimal digits (unix(7)
// autobind). AddrInUse once every name is taken.
KResult<UnixAddr> unused_auto_name() {
  constexpr char HEX[] = "0123456789abcdef";
  for (uint32_t tries = 0; tries < AUTO_NAMES; ++tries) {
    // fetch_add hands concurrent callers different numbers. AUTO_NAMES is 2^20, which divides
    // 2^32, so the sequence runs on evenly when the counter wraps.
    const uint32_t n = NEXT_AUTO_NAME.fetch_add(1, std::memory_order_relaxed) % AUTO_NAMES;
    auto v = lib::Arc<lib::Vec<uint8_t>>::try_make();
    if (v.is_err() || (*v)->try_reserve(5).is_err()) return lib::Err(KErrorKind::NoMemory);
    // Highest digit first, with leading zeros: n = 0x2a gives "0002a". The pushes cannot fail
    // after the reserve.
    for (int i = 4; i >= 0; --i) (void)(*v)->try_push(uint8_t(HEX[(n >> (4 * i)) & 0xf]));
    UnixAddr a;
    a.kind = UnixAddr::Kind::Abstract;
    a.abstract_name = std::move(v).unwrap();
    // A failed lookup is taken to mean that no socket holds the name. It is only checked here;
    // bind claims it through the entry.
    if (lookup_bind_entry(a).is_err()) return a;
  }
  return lib::Err(KErrorKind::AddrInUse);
}

}  // namespace

KResult<void> UnixDomainSocket::bind(SocketAddrEx addr) {
  if (addr.kind != SocketAddrEx::Kind::Unix) return lib::Err(af_not_supported());
  // Held to the end, so two binds of one socket cannot both find it unbound.
  auto g = local_.lock();
  // An address of the family alone: the socket gets an unused abstract name, or keeps the
  // name it has (Linux answers 0 then).
  if (addr.unix_addr.kind == UnixAddr::Kind::Unbound) {
    if (g->kind != UnixAddr::Kind::Unbound) return lib::Ok();
    addr.unix_addr = TRY(unused_auto_name());
  }
  if (g->kind != UnixAddr::Kind::Unbound) return lib::Err(KErrorKind::InvalidInput);
  lib::Arc<BindEntry> e = TRY(lookup_or_create_bind_entry(addr.unix_addr));
  auto r = transport_->bind(e, addr.unix_addr);
  if (r.is_err()) {
    // The lookup may have created this entry just now; without this call an abstract name could
    // stay behind with no socket on it.
    forget_abstract_if_empty(addr.unix_addr, e);
    return r;
  }
  *g = std::move(addr.unix_addr);
  return lib::Ok();
}

KResult<void> UnixDomainSocket::connect(SocketAddrEx addr) {
  if (addr.kind != SocketAddrEx::Kind::Unix) return lib::Err(af_not_supported());
  // Copied in its own statement, so local_ is free again before peer_ is locked.
  const UnixAddr own = copy_name(*local_.lock());
  auto g = peer_.lock();
  // Only a stream is tied to its first peer; a datagram socket may connect again, which replaces
  // the stored peer name.
  if (transport_->is_stream() && g->kind != UnixAddr::Kind::Unbound)
    return lib::Err(KErrorKind::AlreadyConnected);
  if (addr.unix_addr.kind == UnixAddr::Kind::Unbound) return lib::Err(KErrorKind::InvalidInput);
  lib::Arc<BindEntry> e = TRY(lookup_bind_entry(addr.unix_addr));
  TRY(transport_->connect(*e, own));
  *g = std::move(addr.unix_addr);
  return lib::Ok();
}

KResult<Socket> UnixDomainSocket::accept() {
  if (!transport_->is_stream()) return lib::Err(KErrorKind::OperationNotSupported);
  auto& t = static_cast<StreamTransport&>(*transport_);
  // SO_RCVTIMEO bounds the wait, as for TCP (socket(7)).
  lib::Option<std::pair<lib::Box<StreamTransport>, UnixAddr>> got;
  auto step = [&]() -> KResult<size_t> {
    // Kept outside the step because the wait passes only a byte count back; a step that succeeds
    // has filled it.
    got = TRY(t.try_accept());
    return size_t{0};
  };
  // Blocked acceptors sleep on the queue: a request wakes one of them, not all.
  auto q = t.listen_queue();
  if (q.is_some())
    TRY(unix_wait_event((*q)->acceptors(), t.options().nonblocking(), t.options().recv_timeout(),
                        lib::FnRef<KResult<size_t>()>(step)));
  else
    TRY(unix_wait(t, kpoll::IoEvents::IN, t.options().nonblocking(), t.options().recv_timeout(),
                  lib::FnRef<KResult<size_t>()>(step)));
  auto [nt, from] = std::move(*got);
  // The new socket takes the listener's name as its own and the connecting side's name as its
  // peer.
  auto s = lib::Box<UnixDomainSocket>::try_make(lib::Box<UnixTransport>(std::move(nt)));
  if (s.is_err()) return lib::Err(KErrorKind::NoMemory);
  *(*s)->local_.lock() = copy_name(*local_.lock());
  *(*s)->peer_.lock() = std::move(from);
  return Socket(SocketKind::Unix, true, lib::Box<SocketOps>(std::move(s).unwrap()));
}

KResult<size_t> UnixDomainSocket::send(kio::ReadBuf& src, SendOptions opts) {
  if (opts.to.is_some() && opts.to->kind != SocketAddrEx::Kind::Unix)
    return lib::Err(af_not_supported());
  const UnixAddr own = transport_->is_stream() ? UnixAddr{} : copy_name(*local_.lock());
  return transport_->send(src, std::move(opts), own);
}

KResult<size_t> UnixDomainSocket::recv(kio::WriteBuf& dst, RecvOptions opts) {
  return transport_->recv(dst, opts);
}

KResult<SocketAddrEx> UnixDomainSocket::local_addr() {
  return SocketAddrEx::of_unix(copy_name(*local_.lock()));
}

KResult<SocketAddrEx> UnixDomainSocket::peer_addr() {
  auto g = peer_.lock();
  // Linux: a stream socket that is not connected has no peer.
  return SocketAddrEx::of_unix(copy_name(*g));
}

KResult<bool> UnixDomainSocket::get_option_inner(GetSocketOption opt) {
  return transport_->get_option(opt);
}

// True means the option was accepted, false that it is unknown here. Buffer sizes and credential
// passing are accepted without storing anything in this function.
KResult<bool> UnixDomainSocket::set_option_inner(SetSocketOption opt) {
  if (transport_->options().set(opt)) return true;
  switch (opt.kind) {
    case SocketOptionKind::SendBuffer:
    case SocketOptionKind::ReceiveBuffer:
    case SocketOptionKind::PassCredentials:
      return true;
    default:
      return false;
  }
}

}  // namespace knet::unix_sock
