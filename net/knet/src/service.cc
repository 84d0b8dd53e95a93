#include "knet/service.h"

namespace knet {

namespace {
ostrel::Config make_config(uint64_t seed, const ostrel::SipKey& key) {
  ostrel::Config c;
  c.random_seed = seed;
  c.hardware_addr = ostrel::HardwareAddress::ip();
  c.isn_key = key;
  return c;
}
}  // namespace

Service::Service(Router router, TimerPort& timer, uint64_t seed, const ostrel::SipKey& isn_key)
    : iface_(make_config(seed, isn_key), router, timer.now()),
      router_(std::move(router)),
      timer_(timer) {}

uint32_t Service::device_mask_for(const ostrel::wire::ip::ListenEndpoint& ep) const {
  if (ep.addr.is_none() || ep.addr->is_unspecified()) return ALL_DEVICES;
  const Rule* r = router_.lookup(*ep.addr);
  if (!r) return 0;
  return 1u << (r->dev % 32);
}

lib::Option<IpAddress> Service::get_source_address(const IpAddress& dst) const {
  const Rule* r = router_.lookup(dst);
  if (!r) return lib::None;
  return r->src;
}

void Service::register_rx_waker(uint32_t mask, const ktask::Waker& waker,
                                ostrel::SocketSet& sockets, bool stay) {
  const Instant now = timer_.now();
  lib::Option<Instant> due = iface().poll_at(now, sockets);
  bool repoll = false;
  if (router_.tx_blocked()) {
    // Whatever is due waits for transmit room: the end of a transmission (every device's
    // signal) or, failing that, a short timer.
    mask = ALL_DEVICES;
    due = Instant{now.micros + REPOLL_US};
  }
  for (size_t i = 0; i < router_.device_count(); ++i) {
    if (!(mask & (1u << (i % 32)))) continue;
    auto at = router_.device(i).poll_at();
    if (at.is_some() && (due.is_none() || *at < *due)) due = at;
  }
  if (due.is_some() && *due <= now) {
    waker.wake_by_ref();
    return;
  }
  for (size_t i = 0; i < router_.device_count(); ++i)
    if (mask & (1u << (i % 32))) repoll |= !router_.device(i).register_rx_waker(waker);
  if (repoll) {
    const Instant soon{now.micros + REPOLL_US};
    if (due.is_none() || soon < *due) due = soon;
  }
  if (due.is_none() && !stay) return;
  timer_wakers_.register_waker(waker);
  if (due.is_some()) arm_at(now, *due);
}

void Service::arm_at(Instant now, Instant due) {
  if (armed_at_.is_some() && *armed_at_ > now && *armed_at_ <= due) return;
  if (timer_.arm(due)) {
    armed_at_ = due;
  } else {
    // Passed while we looked: everyone waiting for it goes again.
    armed_at_ = lib::None;
    (void)timer_wakers_.wake();
  }
}

void Service::arm_next(Instant now, ostrel::SocketSet& sockets) {
  lib::Option<Instant> due = iface().poll_at(now, sockets);
  for (size_t i = 0; i < router_.device_count(); ++i) {
    auto at = router_.device(i).poll_at();
    if (at.is_some() && (due.is_none() || *at < *due)) due = at;
  }
  if (due.is_none()) return;
  if (*due <= now) due = Instant{now.micros + REPOLL_US};
  arm_at(now, *due);
}

bool Service::poll_once(Instant now, ostrel::SocketSet& sockets) {
  // A device that still holds packets when the receive ring is full gets another pass
  // once the stack has emptied the ring: its packets never wait for a signal that has
  // already come (a card out of receive buffers raises no new one).
  bool more = false;
  for (size_t i = 0; i < router_.device_count(); ++i) {
    while (router_.rx_has_slot() && router_.poll_device_rx(i, now)) {
    }
    more |= !router_.rx_has_slot() || router_.device(i).rx_waiting();
  }
  router_.begin_pass();
  (void)iface().poll(now, router_, sockets);
  const bool again = router_.dispatch(now);
  // Packets left in the ring or with a lending device (the pass's budget or the transmit
  // ring's room ran out) are taken in the next pass too, unless a device is out of
  // transmit room: then its end-of-transmission signal comes.
  if ((more || router_.rx_len() > 0 || router_.lend_cut_short()) && !router_.tx_blocked())
    return true;
  return again;
}

}  // namespace knet
