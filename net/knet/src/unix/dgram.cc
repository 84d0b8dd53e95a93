// The Unix datagram transport: a bound socket or a pair member receives on its own bounded
// queue; senders deliver whole datagrams to a named receiver or to the connected one.
// Sending never waits.
#include "klogger/klogger.h"
#include "knet/unix.h"
#include "transports.h"

namespace knet::unix_sock {

using kerrno::KErrorKind;
using kpoll::IoEvents;

namespace {
constexpr char LOG[] = "knet::unix::dgram";
}

// Lets go of the peer first, then of the receiving side. Each is moved out under its lock and
// dropped outside it, so wakes and releases run without peer_ or rx_ held.
DgramTransport::~DgramTransport() {
  lib::Option<DgramSender> peer;
  {
    auto g = peer_.lock();
    peer = std::move(*g);
    *g = lib::None;
  }
  if (peer) {
    // The extra reference keeps the peer's queue alive for the wake after this sender is gone.
    lib::Arc<DgramQueue> q = peer->arc();
    peer = lib::None;
    q->poll().wake();
  }
  lib::Option<Receiving> rx;
  {
    auto g = rx_.lock();
    rx = std::move(*g);
    *g = lib::None;
  }
  if (rx) {
    if (rx->entry) {
      lib::Arc<BindEntry> e = *rx->entry;
      {
        auto slot = e->dgram.lock();
        // Clears the slot only if it still refers to this socket's queue, so another socket's
        // binding survives. The slot lock must be released before forget_abstract_if_empty, which
        // takes it again.
        if (*slot && (**slot).arc().get() == rx->queue.get()) *slot = lib::None;
      }
      forget_abstract_if_empty(rx->name, e);
    }
    // Senders that still hold this queue get ConnectionRefused from now on.
    rx->queue->close();
  }
}

// A pair member has no binding entry and an unbound name, so its destructor has no slot to clear
// and its datagrams carry no sender address.
void DgramTransport::set_pair(lib::Arc<DgramQueue> own, DgramSender peer) {
  *rx_.lock() = Receiving{std::move(own), lib::None, UnixAddr{}};
  *peer_.lock() = std::move(peer);
}

// A name already taken is AddrInUse; a socket that already receives, bound or paired, is
// InvalidInput. The queue is allocated before either side is written, so a failure changes
// nothing.
KResult<void> DgramTransport::bind(const lib::Arc<BindEntry>& entry, const UnixAddr& name) {
  auto slot = entry->dgram.lock();
  if (slot->is_some()) return lib::Err(KErrorKind::AddrInUse);
  auto g = rx_.lock();
  if (g->is_some()) return lib::Err(KErrorKind::InvalidInput);
  auto q = lib::Arc<DgramQueue>::try_make();
  if (q.is_err()) return lib::Err(KErrorKind::NoMemory);
  *slot = DgramSender(*q);
  *g = Receiving{std::move(q).unwrap(), lib::Option<lib::Arc<BindEntry>>(entry), copy_name(name)};
  // A poller that registered before the queue existed is only on poll_state_; the wake lets it
  // come back and register with the queue.
  poll_state_.wake();
  return lib::Ok();
}

// Binds to the queue now in the slot, not to the name: if the receiver closes and another socket
// takes the name, sends still go to the closed queue and are refused until the next connect.
KResult<void> DgramTransport::connect(BindEntry& entry, const UnixAddr&) {
  auto g = peer_.lock();
  auto slot = entry.dgram.lock();
  if (slot->is_none()) return lib::Err(KErrorKind::ConnectionRefused);
  // Connecting again replaces the default destination (Linux).
  *g = (**slot).clone();
  return lib::Ok();
}

KResult<size_t> DgramTransport::send(kio::ReadBuf& src, SendOptions opts, const UnixAddr& own) {
  const size_t len = src.remaining();
  if (len > DGRAM_MAX) return lib::Err(kerrno::KError(kerrno::Errno(ERRNO_MSGSIZE)));
  // The destination first, so nothing is read for a send that cannot go anywhere.
  lib::Option<DgramSender> named;
  // An explicit destination wins over the connected one, and is used without touching peer_.
  if (opts.to.is_some()) {
    SocketAddrEx& to = (*opts.to);
    if (to.kind != SocketAddrEx::Kind::Unix) return lib::Err(af_not_supported());
    if (to.unix_addr.kind == UnixAddr::Kind::Unbound) return lib::Err(KErrorKind::InvalidInput);
    lib::Arc<BindEntry> e = TRY(lookup_bind_entry(to.unix_addr));
    auto slot = e->dgram.lock();
    if (slot->is_none()) return lib::Err(KErrorKind::ConnectionRefused);
    named = (**slot).clone();
  }
  Datagram d;
  if (d.data.try_reserve_exact(len).is_err()) return lib::Err(KErrorKind::NoMemory);
  (void)d.data.try_resize(len, 0);  // room reserved
  size_t got = 0;
  while (got < len) {
    const size_t n = TRY(src.read(lib::MutBytes(d.data.data() + got, len - got)));
    // The source may end before its announced length; the datagram is then cut to what was read.
    if (n == 0) break;
    got += n;
  }
  d.data.truncate(got);
  d.cmsg = std::move(opts.cmsg);
  d.sender = copy_name(own);
  if (named) {
    // A full queue's WouldBlock goes straight back to the caller.
    TRY(named->queue().push(std::move(d)));
    return got;
  }
  auto g = peer_.lock();
  if (g->is_none()) return lib::Err(KErrorKind::NotConnected);
  TRY((**g).queue().push(std::move(d)));
  return got;
}

// Takes its own reference to the queue so that rx_ is not held during a wait. The step reports
// WouldBlock while the queue is empty and senders remain, which is what unix_wait waits on.
KResult<size_t> DgramTransport::recv(kio::WriteBuf& dst, RecvOptions opts) {
  lib::Arc<DgramQueue> q;
  {
    auto g = rx_.lock();
    if (g->is_none()) return lib::Err(KErrorKind::NotConnected);
    q = (**g).queue;
  }
  const bool peek = (opts.flags & RecvFlags::PEEK) != 0;
  const bool nonblock = options_.nonblocking() || (opts.flags & RecvFlags::DONT_WAIT) != 0;
  auto step = [&]() -> KResult<size_t> {
    lib::Option<Datagram> taken;
    size_t full = 0;
    size_t copied = 0;
    KResult<void> err = lib::Ok();
    auto copy_out = [&](Datagram& d) {
      full = d.data.size();
      size_t n = full < dst.remaining_mut() ? full : dst.remaining_mut();
      // An empty datagram is still written, as zero bytes, while a non-empty one skips the write
      // when dst has no room.
      if (n > 0 || full == 0) {
        auto r = dst.write(lib::Bytes(d.data.data(), n));
        if (r.is_err()) {
          err = lib::Err(r.unwrap_err());
          return;
        }
        copied = *r;
      }
      // An unnamed sender gives no address (a name length of 0, as Linux).
      if (opts.from && d.sender.kind != UnixAddr::Kind::Unbound)
        *opts.from = SocketAddrEx::of_unix(copy_name(d.sender));
    };
    if (peek) {
      if (!q->with_front(copy_out)) {
        // Empty with no sender left is the end, returned as 0. A bound socket's own slot holds a
        // sender, so it does not get here while its name is held.
        if (q->senders.load() == 0) return size_t{0};
        return lib::Err(KErrorKind::WouldBlock);
      }
      TRY(err);
    } else {
      taken = q->pop();
      if (taken.is_none()) {
        if (q->senders.load() == 0) return size_t{0};
        return lib::Err(KErrorKind::WouldBlock);
      }
      copy_out(*taken);
      TRY(err);
      // Only a consuming receive hands over objects; those not taken are released with the
      // datagram.
      if (opts.cmsg != nullptr) {
        for (auto& c : taken->cmsg) {
          if (opts.cmsg->try_push(std::move(c)).is_err()) break;
        }
      }
    }
    if (copied < full)
      KLOG_DEBUG_RATELIMITED(LOG, "UDP message truncated: {} -> {} bytes", full, copied);
    // For a 100-byte datagram and a 60-byte buffer, TRUNCATE returns 100 and a plain receive 60.
    return (opts.flags & RecvFlags::TRUNCATE) != 0 ? full : copied;
  };
  return unix_wait(*this, IoEvents::IN, nonblock, options_.recv_timeout(),
                   lib::FnRef<KResult<size_t>()>(step));
}

// Never waits for rx_: a lock held elsewhere counts as 0, so the figure is a momentary estimate.
size_t DgramTransport::held_bytes() {
  lib::Arc<DgramQueue> q;
  {
    auto g = rx_.try_lock();
    if (g.is_none() || (*g)->is_none()) return 0;
    q = (***g).queue;
  }
  return q->queued_bytes();
}

// rx_ is released before f runs, but the queue's own lock is held, so f must not use this queue.
void DgramTransport::for_each_queued_ancillary(lib::FnRef<void(Ancillary&)> f) {
  lib::Arc<DgramQueue> q;
  {
    auto g = rx_.lock();
    if (g->is_none()) return;
    q = (**g).queue;
  }
  q->for_each_ancillary(f);
}

AncillaryList DgramTransport::take_queued_ancillary() {
  lib::Arc<DgramQueue> q;
  {
    auto g = rx_.lock();
    if (g->is_none()) return AncillaryList();
    q = (**g).queue;
  }
  return q->take_ancillary();
}

IoEvents DgramTransport::poll() {
  // Always writable, because send answers at once instead of waiting for room.
  IoEvents ev = IoEvents::OUT;
  auto g = rx_.lock();
  if (g->is_some() && (**g).queue->has_data()) ev |= IoEvents::IN;
  return ev;
}

void DgramTransport::register_waker(ktask::Context& cx, IoEvents events) {
  if (events.contains(IoEvents::IN)) {
    auto g = rx_.lock();
    if (g->is_some()) (**g).queue->poll().register_waker(cx.waker());
  }
  // Registered whatever the events, since bind wakes this set; arriving datagrams wake the queue's
  // own.
  poll_state_.register_waker(cx.waker());
}

KResult<bool> DgramTransport::get_option(GetSocketOption opt) {
  if (options_.get(opt)) return true;
  switch (opt.kind) {
    case SocketOptionKind::Error:
      *opt.error = 0;
      return true;
    case SocketOptionKind::PassCredentials:
      return true;
    case SocketOptionKind::PeerCredentials:
      *opt.cred = creds_;
      return true;
    default:
      return false;
  }
}

}  // namespace knet::unix_sock
