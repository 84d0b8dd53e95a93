// The Unix stream transport: a connected side owns its half of a duplex channel; a bound
// side is a listener whose queue takes connection requests (each with the acceptor's half
// of a fresh channel). Connecting never waits for the acceptor.
#include "knet/unix.h"
#include "transports.h"

namespace knet::unix_sock {

using kerrno::KErrorKind;
using kpoll::IoEvents;

StreamTransport::~StreamTransport() {
  lib::Option<Channel> ch;
  {
    auto g = channel_.lock();
    ch = std::move(*g);
    *g = lib::None;
  }
  // What waits to be received goes with the receiver, the descriptors in it too: a socket
  // passed over its own connection and never received would otherwise keep the ring (its
  // sending side holds it), and so itself, alive for good.
  AncillaryList unreceived;
  if (ch) {
    lib::Arc<kpoll::PollSet> p = ch->poll;
    unreceived = ch->rx.ring().take_queued();
    ch = lib::None;
    p->wake();
  }
  lib::Option<Listening> l;
  {
    auto g = listen_.lock();
    l = std::move(*g);
    *g = lib::None;
  }
  if (l) {
    {
      auto slot = l->entry->stream.lock();
      if (*slot && (**slot).get() == l->queue.get()) *slot = lib::None;
    }
    l->queue->close();
    forget_abstract_if_empty(l->name, l->entry);
  }
}

KResult<void> StreamTransport::bind(const lib::Arc<BindEntry>& entry, const UnixAddr& name) {
  // A connected socket cannot listen (Linux: EINVAL).
  if (channel_.lock()->is_some()) return lib::Err(KErrorKind::InvalidInput);
  auto slot = entry->stream.lock();
  if (slot->is_some()) return lib::Err(KErrorKind::AddrInUse);
  auto lg = listen_.lock();
  if (lg->is_some()) return lib::Err(KErrorKind::InvalidInput);
  auto q = lib::Arc<ListenQueue>::try_make(creds_);
  if (q.is_err()) return lib::Err(KErrorKind::NoMemory);
  *slot = *q;
  *lg = Listening{std::move(q).unwrap(), entry, copy_name(name)};
  poll_state_.wake();
  return lib::Ok();
}

KResult<void> StreamTransport::connect(BindEntry& entry, const UnixAddr& own) {
  auto cg = channel_.lock();
  if (cg->is_some()) return lib::Err(KErrorKind::AlreadyConnected);
  // A listening socket cannot connect (Linux: EINVAL); one that is only bound can, and its
  // name stays taken (a connect to it is refused: it never listens).
  {
    auto lg = listen_.lock();
    if (lg->is_some() && (**lg).queue->is_listening()) return lib::Err(KErrorKind::InvalidInput);
  }
  lib::Arc<ListenQueue> q;
  {
    auto slot = entry.stream.lock();
    if (slot->is_none()) return lib::Err(KErrorKind::ConnectionRefused);
    q = (**slot);
  }
  // Each side sees the other's credentials as of connect and listen (unix(7)).
  auto [mine, theirs] = TRY(new_duplex_channel(caller_credentials_or(creds_), q->owner()));
  // `mine`'s peer is the listener, `theirs`' peer this side. A full queue: a blocking
  // connect waits for room (SO_SNDTIMEO bounds the wait), a non-blocking one is EAGAIN.
  ConnRequest req{std::move(theirs), copy_name(own)};
  auto step = [&]() -> KResult<size_t> {
    TRY(q->push(req));
    return size_t{0};
  };
  TRY(unix_wait_event(q->connectors(), options().nonblocking(), options().send_timeout(),
                      lib::FnRef<KResult<size_t>()>(step)));
  *cg = std::move(mine);
  poll_state_.wake();
  return lib::Ok();
}

KResult<void> StreamTransport::listen(uint32_t backlog) {
  // Unbound or connected: EINVAL, as Linux.
  if (channel_.lock()->is_some()) return lib::Err(KErrorKind::InvalidInput);
  {
    auto lg = listen_.lock();
    if (lg->is_none()) return lib::Err(KErrorKind::InvalidInput);
    (**lg).queue->listen(caller_credentials_or(creds_), backlog);
  }
  poll_state_.wake();
  return lib::Ok();
}

void StreamTransport::set_channel(Channel c) { *channel_.lock() = std::move(c); }

lib::Option<lib::Arc<ListenQueue>> StreamTransport::listen_queue() {
  auto lg = listen_.lock();
  if (lg->is_none()) return lib::None;
  return (**lg).queue;
}

KResult<std::pair<lib::Box<StreamTransport>, UnixAddr>> StreamTransport::try_accept() {
  lib::Arc<ListenQueue> q;
  {
    auto lg = listen_.lock();
    if (lg->is_none()) return lib::Err(KErrorKind::InvalidInput);
    q = (**lg).queue;
  }
  // Bound but not listening: EINVAL at once, as Linux (no request can ever arrive).
  if (!q->is_listening()) return lib::Err(KErrorKind::InvalidInput);
  auto r = q->pop();
  if (r.is_none()) return lib::Err(KErrorKind::WouldBlock);
  auto t = lib::Box<StreamTransport>::try_make(r->channel.peer);
  if (t.is_err()) return lib::Err(KErrorKind::NoMemory);
  // The accepted side is the listener's process.
  (*t)->creds_ = q->owner();
  (*t)->set_channel(std::move(r->channel));
  return std::pair<lib::Box<StreamTransport>, UnixAddr>(std::move(t).unwrap(), std::move(r->addr));
}

KResult<size_t> StreamTransport::send(kio::ReadBuf& src, SendOptions opts, const UnixAddr&) {
  // A stream takes no address; ancillary objects travel with the first bytes stored.
  if (opts.to.is_some()) return lib::Err(KErrorKind::InvalidInput);
  const size_t len = src.remaining();
  size_t total = 0;
  const bool nonblock = options_.nonblocking() || (opts.flags & SendFlags::DONT_WAIT) != 0;
  auto step = [&]() -> KResult<size_t> {
    auto cg = channel_.lock();
    if (cg->is_none()) return lib::Err(KErrorKind::NotConnected);
    Channel& ch = (**cg);
    if (ch.tx.is_none() || tx_closed_.load()) return lib::Err(KErrorKind::BrokenPipe);
    RingProducer& tx = (*ch.tx);
    if (!tx.peer_held()) return lib::Err(KErrorKind::BrokenPipe);
    if (total < len) {
      auto r = opts.cmsg.is_empty() ? tx.ring().push(src, len - total)
                                    : tx.ring().push_with(src, len - total, opts.cmsg);
      if (r.is_err()) {
        if (total > 0) return total;
        return lib::Err(r.unwrap_err());
      }
      if (*r > 0) {
        total += *r;
        ch.poll->wake();
      }
    }
    if (total == len) return total;
    return lib::Err(KErrorKind::WouldBlock);
  };
  auto r = unix_wait(*this, IoEvents::OUT, nonblock, options_.send_timeout(),
                     lib::FnRef<KResult<size_t>()>(step));
  if (r.is_err()) {
    // Bytes already stored are reported, so a retry never sends them twice.
    if (total > 0) return total;
    return lib::Err(r.unwrap_err());
  }
  return *r;
}

KResult<size_t> StreamTransport::recv(kio::WriteBuf& dst, RecvOptions opts) {
  const bool peek = (opts.flags & RecvFlags::PEEK) != 0;
  const bool nonblock = options_.nonblocking() || (opts.flags & RecvFlags::DONT_WAIT) != 0;
  const bool wait_all = (opts.flags & RecvFlags::WAIT_ALL) != 0 && !peek && !nonblock;
  size_t total = 0;
  auto step = [&]() -> KResult<size_t> {
    auto cg = channel_.lock();
    if (cg->is_none()) return lib::Err(KErrorKind::NotConnected);
    Channel& ch = (**cg);
    const size_t before = opts.cmsg ? opts.cmsg->len() : 0;
    const size_t n = TRY(ch.rx.ring().pop_with(dst, !peek, opts.cmsg));
    if (n > 0) {
      if (!peek) ch.poll->wake();
      total += n;
      // A read that took passed objects ends with their bytes (as Linux's).
      const bool took = opts.cmsg && opts.cmsg->len() != before;
      if (!wait_all || took || dst.remaining_mut() == 0) return total;
    }
    if (rx_closed_.load() || !ch.rx.peer_held() || dst.remaining_mut() == 0) return total;
    return lib::Err(KErrorKind::WouldBlock);
  };
  auto r = unix_wait(*this, IoEvents::IN, nonblock, options_.recv_timeout(),
                     lib::FnRef<KResult<size_t>()>(step));
  if (r.is_err() && total > 0) return total;
  return r;
}

KResult<void> StreamTransport::shutdown(Shutdown how) {
  if (how != Shutdown::Write) rx_closed_.store(true);
  if (how != Shutdown::Read) tx_closed_.store(true);
  lib::Arc<kpoll::PollSet> wake;
  {
    auto cg = channel_.lock();
    if (cg->is_none()) {
      if (listen_.lock()->is_none()) return lib::Err(KErrorKind::NotConnected);
    } else {
      Channel& ch = (**cg);
      // The peer reads what is queued, then end of file.
      if (tx_closed_.load()) ch.tx = lib::None;
      wake = ch.poll;
    }
  }
  if (wake) wake->wake();
  poll_state_.wake();
  return lib::Ok();
}

IoEvents StreamTransport::poll() {
  {
    auto cg = channel_.lock();
    if (cg->is_some()) {
      Channel& ch = (**cg);
      IoEvents ev;
      const bool peer_writes = ch.rx.peer_held();
      const bool peer_reads = ch.tx.is_some() && (*ch.tx).peer_held();
      const bool rd_shut = rx_closed_.load() || !peer_writes;
      const bool wr_shut = tx_closed_.load() || ch.tx.is_none() || !peer_reads;
      if (ch.rx.ring().len() > 0 || rd_shut) ev |= IoEvents::IN;
      if (rd_shut) ev |= IoEvents::RDHUP;
      if (rd_shut && wr_shut) ev |= IoEvents::HUP;
      // Room to write, as Linux reports it: also once either side shut the direction.
      if (ch.tx.is_none() || !peer_reads || (*ch.tx).ring().free() > 0) ev |= IoEvents::OUT;
      return ev;
    }
  }
  auto lg = listen_.lock();
  if (lg->is_some()) return (**lg).queue->has_pending() ? IoEvents::IN : IoEvents();
  // Neither connected nor listening (fresh, or shut down both ways).
  IoEvents ev = IoEvents::OUT | IoEvents::HUP;
  if (rx_closed_.load()) ev |= IoEvents::IN | IoEvents::RDHUP;
  return ev;
}

void StreamTransport::register_waker(ktask::Context& cx, IoEvents) {
  {
    auto cg = channel_.lock();
    if (cg->is_some()) (**cg).poll->register_waker(cx.waker());
  }
  {
    auto lg = listen_.lock();
    if (lg->is_some()) (**lg).queue->poll().register_waker(cx.waker());
  }
  poll_state_.register_waker(cx.waker());
}

size_t StreamTransport::held_bytes() {
  auto cg = channel_.try_lock();
  return cg.is_none() || (*cg)->is_some() ? RING_SIZE : 0;
}

void StreamTransport::for_each_queued_ancillary(lib::FnRef<void(Ancillary&)> f) {
  auto cg = channel_.lock();
  if (cg->is_some()) (**cg).rx.ring().for_each_queued(f);
}

AncillaryList StreamTransport::take_queued_ancillary() {
  auto cg = channel_.lock();
  if (cg->is_none()) return AncillaryList();
  return (**cg).rx.ring().take_queued();
}

KResult<bool> StreamTransport::get_option(GetSocketOption opt) {
  if (options_.get(opt)) return true;
  switch (opt.kind) {
    case SocketOptionKind::Error:
      *opt.error = 0;
      return true;
    case SocketOptionKind::SendBuffer:
    case SocketOptionKind::ReceiveBuffer:
      *opt.size = RING_SIZE;
      return true;
    case SocketOptionKind::PassCredentials:
      return true;
    case SocketOptionKind::PeerCredentials: {
      auto cg = channel_.lock();
      if (cg->is_some()) {
        *opt.cred = (**cg).peer;
      } else {
        *opt.cred = creds_;  // not connected: the own process
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace knet::unix_sock
