// The network service: the stack's one interface over the router. Socket operations drive
// the stack (`poll_interfaces`) and, before sleeping, ask the service to wake them when
// something may have changed: the devices their endpoint concerns, and a timer at the
// stack's next deadline. After every pass series the timer is armed at the stack's next
// deadline (`arm_next`), so the kernel's driver task, a timer waiter, runs the stack's
// timers on time while no program makes a socket call.
//
// Lock order everywhere: `SERVICE`, then `SOCKET_SET`, then a listen-table slot. The
// service's operations that need the socket set take it as an argument, locked by the
// caller after `SERVICE`.
#pragma once

#include "knet/router.h"
#include "kpoll/poll_set.h"
#include "ostrel/iface/interface.h"

namespace knet {

// The one-shot timer the service arms at the stack's next deadline (the kernel's timer
// list; a fake in host tests).
class TimerPort {
 public:
  virtual ~TimerPort() = default;
  virtual Instant now() const = 0;
  // Arms the timer at `at`, replacing an earlier one; when it fires it calls
  // `Service::timer_fired`. False when `at` has already passed (nothing armed).
  virtual bool arm(Instant at) = 0;
};

// Bit n stands for router device n (n mod 32); all bits for an endpoint without address.
inline constexpr uint32_t ALL_DEVICES = 0xFFFFFFFFu;
// Waiters on a device that cannot signal reception look again this often.
inline constexpr int64_t REPOLL_US = 10'000;

class Service {
 public:
  // `seed` and `isn_key` come from the kernel's random generator.
  Service(Router router, TimerPort& timer, uint64_t seed, const ostrel::SipKey& isn_key);

  // The interface, knowing each route's MTU through the router (set on every use: the
  // service may have moved since it was built).
  ostrel::Interface& iface() {
    iface_.inner().path_mtu = &router_;
    return iface_;
  }
  Router& router() { return router_; }

  uint32_t device_mask_for(const ostrel::wire::ip::ListenEndpoint& ep) const;
  lib::Option<IpAddress> get_source_address(const IpAddress& dst) const;

  // Wakes `waker` when a device in `mask` may have received something or when the stack
  // (or a device's own timer) is next due. A deadline already past wakes it at once and
  // registers nothing.
  // `stay` keeps the waker among the timer waiters even when nothing is due, so the next
  // deadline armed (`arm_next`) wakes it (the driver task).
  void register_rx_waker(uint32_t mask, const ktask::Waker& waker, ostrel::SocketSet& sockets,
                         bool stay = false);

  // Arms the timer at the stack's (or a device's) next deadline when that comes before
  // the one armed; a deadline already due counts as `REPOLL_US` from now (what is due
  // after a pass series waits for transmit room). Wakes nobody itself.
  void arm_next(Instant now, ostrel::SocketSet& sockets);

  // One pass: device receive polls, the stack's poll, dispatch; true asks for another.
  bool poll_once(Instant now, ostrel::SocketSet& sockets);

  // What the timer does when it fires (interrupt context): wakes every waiter of the
  // deadline. An armed deadline that has passed counts as fired.
  void timer_fired() { (void)timer_wakers_.wake(); }
  size_t timer_waiters() { return timer_wakers_.len(); }
  // The timer's own waker wakes this set (it has its own spin lock).
  kpoll::PollSet& timer_wakers() { return timer_wakers_; }
  lib::Option<Instant> armed_at() const { return armed_at_; }

 private:
  ostrel::Interface iface_;
  Router router_;
  TimerPort& timer_;
  // Every waiter of the armed deadline; the timer wakes them all, so a later registration
  // never leaves an earlier waiter without its wake-up.
  kpoll::PollSet timer_wakers_;
  lib::Option<Instant> armed_at_;

  // Arms the timer at `due` unless an earlier future deadline is armed; a time already
  // passed wakes the timer waiters at once.
  void arm_at(Instant now, Instant due);
};

}  // namespace knet
