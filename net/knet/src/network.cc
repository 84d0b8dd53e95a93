// Network start-up, the service's globals and the stack driving loop (kernel only).
#include "knet/network.h"

#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kpoll/irq_waker.h"
#include "kspin/lock_rank.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "ktask/timeout.h"
#include "ostrel/parsers.h"

namespace knet {

namespace {

constexpr const char* T = "knet";

[[clang::no_destroy]] constinit ServiceCell SERVICE(ksync::raw_init,
                                                    ksync::MutexRank{kspin::rank::NET_SERVICE});
[[clang::no_destroy]] constinit SocketSetWrapper SOCKET_SET{
    ksync::Mutex<NetSockets>(ksync::raw_init, ksync::MutexRank{kspin::rank::NET_SOCKET_SET})};
constinit bool READY = false;

Instant now_instant() { return Instant{int64_t(kplat::timer::wall_ns() / 1000)}; }

// The virtio card as the Ethernet device sees it. While lent to the driver's self-test
// the card is absent and the device neither sends nor receives.
class VirtioCard final : public NetCard {
 public:
  explicit VirtioCard(kdriver::NetDev dev) : dev_(std::move(dev)), tso_max_(dev_->tso_max()) {
    const auto m = dev_->mac();
    for (int i = 0; i < 6; ++i) mac_.bytes[i] = m.bytes[i];
  }
  lib::StrView name() const override { return "virtio-net"; }
  MacAddr mac() const override { return mac_; }
  driver_base::DevResult<net::NetBufHandle> recv() override {
    if (dev_.is_none()) return lib::Err(driver_base::DriverError::WouldBlock);
    return dev_->recv();
  }
  driver_base::DevResult<void> recycle_rx(net::NetBufHandle h) override {
    if (dev_.is_none()) return lib::Err(driver_base::DriverError::BadState);
    return dev_->recycle_rx(h);
  }
  driver_base::DevResult<void> recycle_tx() override {
    if (dev_.is_none()) return lib::Err(driver_base::DriverError::BadState);
    return dev_->recycle_tx();
  }
  driver_base::DevResult<net::NetBufHandle> alloc_tx_buf(size_t size) override {
    if (dev_.is_none()) return lib::Err(driver_base::DriverError::BadState);
    return dev_->alloc_tx_buf(size);
  }
  void drop_tx_buf(net::NetBufHandle h) override {
    if (dev_.is_some()) dev_->drop_tx_buf(h);
  }
  driver_base::DevResult<void> send(net::NetBufHandle h) override {
    if (dev_.is_none()) return lib::Err(driver_base::DriverError::BadState);
    return dev_->send(h);
  }
  size_t tx_room() override {
    if (dev_.is_none()) return SIZE_MAX;  // lent out: what is sent is dropped anyway
    (void)dev_->recycle_tx();
    return dev_->tx_frames_now();
  }
  size_t tso_max() const override { return tso_max_; }
  size_t tso_room() override {
    if (dev_.is_none()) return SIZE_MAX;
    (void)dev_->recycle_tx();
    return dev_->tso_frames_now();
  }
  driver_base::DevResult<void> send_tso(net::NetBufHandle h, const net::TsoFrame& t) override {
    if (dev_.is_none()) return lib::Err(driver_base::DriverError::BadState);
    return dev_->send_tso(h, t);
  }
  bool register_irq_waker(const ktask::Waker& waker) override {
    if (dev_.is_none()) return false;
    // The waiter sleeps until the card's interrupt: a queue whose device still waits for a
    // notification would raise none.
    dev_->inner().notify_waiting();
    if (dev_->irq().is_none()) return false;
    kpoll::register_irq_waker(*dev_->irq(), waker);
    return true;
  }
  lib::Option<kdriver::NetDev>& slot() { return dev_; }

 private:
  lib::Option<kdriver::NetDev> dev_;
  // Fixed while the card is lent out, so the stack's segment sizes do not change.
  size_t tso_max_;
  MacAddr mac_;
};

VirtioCard* CARD = nullptr;  // owned by eth0, under SERVICE

// The stack-poll timer on the kernel's timer list. Its waker wakes the service's timer
// waiters (a poll set with its own spin lock, so the timer interrupt may wake it).
const ktask::RawWakerVTable TIMER_WAKER_VT{
    [](const void* d) { return d; },
    [](const void* d) { (void)static_cast<kpoll::PollSet*>(const_cast<void*>(d))->wake(); },
    [](const void* d) { (void)static_cast<kpoll::PollSet*>(const_cast<void*>(d))->wake(); },
    [](const void*) {}};

class KernelTimer final : public TimerPort {
 public:
  Instant now() const override { return now_instant(); }
  bool arm(Instant at) override {
    sleep_ = lib::None;  // dropping the sleep cancels its timer
    sleep_.emplace(kplat::Duration::from_nanos(uint64_t(at.micros) * 1000));
    ktask::Waker w = ktask::Waker::from_raw(wakers_, &TIMER_WAKER_VT);
    ktask::Context cx(w);
    if (sleep_->poll(cx).is_ready()) {
      sleep_ = lib::None;
      return false;
    }
    return true;
  }
  void set_wakers(kpoll::PollSet* w) { wakers_ = w; }

 private:
  lib::Option<ktask::SleepUntil> sleep_;
  kpoll::PollSet* wakers_ = nullptr;
};

KernelTimer* TIMER = nullptr;

}  // namespace

// How long an ARP answer keeps a neighbour reachable. Test images may take it from the
// boot command line, so a short check sees entries go stale.
extern "C" __attribute__((weak)) int64_t talvex_neighbor_reachable_us() {
  return EthernetDevice::REACHABLE_US;
}

namespace {

ostrel::wire::ipv4::Address parse_v4(lib::StrView s, const char* what) {
  auto a = ostrel::parsers::parse_ipv4_address(s);
  if (a.is_none()) LIB_PANIC(what);
  return *a;
}

}  // namespace

ServiceCell& service() { return SERVICE; }
SocketSetWrapper& socket_set() { return SOCKET_SET; }
bool network_ready() { return READY; }

void init_network(kdriver::DeviceContainer<kdriver::NetDev> nics) {
  uint8_t seed[24];
  fill_network_seed(lib::Slice<uint8_t>(seed, sizeof(seed)));
  init_network_seeded(std::move(nics), lib::Slice<const uint8_t>(seed, sizeof(seed)));
  for (auto& b : seed) *static_cast<volatile uint8_t*>(&b) = 0;
}

void init_network_seeded(kdriver::DeviceContainer<kdriver::NetDev> nics,
                         lib::Slice<const uint8_t> seed) {
  KLOG_INFO(T, "Initialize network subsystem...");
  Router router;
  router.add_device(lib::Box<NetDevice>(lib::Box<LoopbackDevice>::make()));
  const auto lo = parse_v4("127.0.0.1", "Invalid IPv4 address");
  router.add_rule(Rule{IpCidr(Ipv4Cidr::new_(lo, 8)), lib::None, 0, IpAddress(lo)});
  lib::Option<kdriver::NetDev> nic = nics.take_one();
  const auto ip = parse_v4("10.0.2.15", "Invalid IPv4 address");
  const auto gw = parse_v4("10.0.2.2", "Invalid gateway address");
  const Ipv4Cidr eth_cidr = Ipv4Cidr::new_(ip, 24);
  if (nic.is_none()) {
    KLOG_WARN(T, "  No network device found!");
  } else {
    KLOG_INFO(T, "  use NIC 0: {:?}", nic->name());
    auto card = lib::Box<VirtioCard>::make(std::move(*nic.take()));
    CARD = &*card;
    auto eth = lib::Box<EthernetDevice>::make(lib::String::from("eth0"),
                                              lib::Box<NetCard>(std::move(card)), eth_cidr,
                                              talvex_neighbor_reachable_us());
    const MacAddr mac = eth->mac();
    const size_t dev = router.add_device(lib::Box<NetDevice>(std::move(eth)));
    router.add_rule(Rule{IpCidr(Ipv4Cidr::new_(Ipv4Address::unspecified(), 0)), IpAddress(gw), dev,
                         IpAddress(ip)});
    KLOG_INFO(T, "eth0:");
    KLOG_INFO(T, "  mac:  {}", mac);
    KLOG_INFO(T, "  ip:   {}", eth_cidr);
  }
  for (size_t i = 0; i < router.device_count(); ++i)
    KLOG_INFO(T, "Device: {}", router.device(i).name());

  uint64_t iface_seed = 0;
  for (size_t i = 0; i < 8; ++i) iface_seed = iface_seed << 8 | seed[i];
  ostrel::SipKey key;
  for (size_t i = 0; i < 16; ++i) key.bytes[i] = seed[8 + i];

  [[clang::no_destroy]] static constinit lib::Option<KernelTimer> timer;
  timer.emplace();
  TIMER = &*timer;
  const bool eth = router.device_count() > 1;
  {
    ksync::MutexLock<NetSockets> g(SOCKET_SET.inner);
    router.set_listen_table(&g->listen);
  }
  {
    ksync::MutexLock<lib::Option<Service>> svc(SERVICE);
    if (svc->is_some()) LIB_PANIC("Already initialized");
    svc->emplace(std::move(router), *TIMER, iface_seed, key);
    TIMER->set_wakers(&(*svc)->timer_wakers());
    (*svc)->iface().update_ip_addrs([&](ostrel::IpAddrs& a) {
      a.push(IpCidr(Ipv4Cidr::new_(lo, 8)));
      if (eth) a.push(IpCidr(eth_cidr));
    });
  }
  for (auto& b : key.bytes) *static_cast<volatile uint8_t*>(&b) = 0;
  READY = true;
  // The remaining cards are released with `nics`.
}

void start_driver(lib::Option<Instant> deadline = lib::None);

namespace {
// Whether the driver task runs (it never ends once started).
constinit std::atomic<bool> DRIVER_STARTED{false};
}  // namespace

void poll_interfaces() {
  bool due = false;
  for (;;) {
    bool again;
    {
      ksync::MutexLock<lib::Option<Service>> svc(SERVICE);
      if (svc->is_none()) LIB_PANIC("network service used before start-up");
      ksync::MutexLock<NetSockets> sockets(SOCKET_SET.inner);
      const Instant now = now_instant();
      again = (*svc)->poll_once(now, sockets->set);
      // Orphans are reaped once the passes are done, not in every pass.
      if (!again && !sockets->orphans.is_empty()) (void)reap_orphans(*sockets, now);
      // The stack's next deadline goes on the timer, which wakes the driver task then.
      if (!again) {
        (*svc)->arm_next(now, sockets->set);
        due = (*svc)->armed_at().is_some();
      }
    }
    if (!again) break;
  }
  if (due && !DRIVER_STARTED.load(std::memory_order_relaxed)) start_driver();
}

void register_rx_waker(uint32_t mask, const ktask::Waker& waker) {
  ksync::MutexLock<lib::Option<Service>> svc(SERVICE);
  if (svc->is_none()) LIB_PANIC("network service used before start-up");
  ksync::MutexLock<NetSockets> sockets(SOCKET_SET.inner);
  (*svc)->register_rx_waker(mask, waker, sockets->set);
}

lib::Option<IpAddress> get_source_address(const IpAddress& dst) {
  ksync::MutexLock<lib::Option<Service>> svc(SERVICE);
  if (svc->is_none()) LIB_PANIC("network service used before start-up");
  return (*svc)->get_source_address(dst);
}

bool is_local_address(const IpAddress& a) {
  ksync::MutexLock<lib::Option<Service>> svc(SERVICE);
  if (svc->is_none()) LIB_PANIC("network service used before start-up");
  return (*svc)->iface().inner().has_ip_addr(a);
}

uint32_t device_mask_for(const ostrel::wire::ip::ListenEndpoint& ep) {
  ksync::MutexLock<lib::Option<Service>> svc(SERVICE);
  if (svc->is_none()) LIB_PANIC("network service used before start-up");
  return (*svc)->device_mask_for(ep);
}

// The driver task runs the stack's timers while no program makes a socket call: it
// sleeps as a timer waiter of the service, whose timer every pass series arms at the
// stack's next deadline (`Service::arm_next`), and with nothing due it sleeps until a
// deadline appears; it never polls on a period. It also takes frames from every device but
// "lo" as they arrive while abandoned connections finish their close (FIN,
// retransmissions, TIME-WAIT), while non-blocking connects over a card have their handshake
// under way (the ARP reply and the SYN-ACK taken in as Linux takes them, not at the owner's
// next call) and while a connection has data to send or unacknowledged (the peer's ACKs
// and window updates move a sleeping writer's data). A loopback packet is received in the
// very pass series that sent it (a pass that sends runs another), so waking for each one
// would only cost two task switches per packet. Started by the first deadline (or
// orphan, handshake or keep-alive), it runs until the machine stops.
constexpr uint32_t LOOPBACK_DEVICE = 1u << 0;

namespace {

// Wakes the driver when an orphan or handshake makes it wait for the devices.
[[clang::no_destroy]] constinit kpoll::SmallPollSet DRIVER_KICK;
constinit std::atomic<uint64_t> DRIVER_KICKS{0};
// What the driver waits for now: the devices or not, and until when at the latest (its
// first orphan's or handshake's deadline). A new orphan or handshake kicks it only when it
// must wait otherwise: a connection closed after another costs no driver pass.
constinit std::atomic<bool> DRIVER_ON_DEVICES{false};
constinit std::atomic<int64_t> DRIVER_UNTIL{0};

void kick_driver() {
  DRIVER_KICKS.fetch_add(1);
  (void)DRIVER_KICK.wake();
}

// Whether some TCP connection holds data to send or unacknowledged: a parked one is
// counted by the set, so the walk sees the awake sockets only (few once a pass is done).
bool tx_pending(NetSockets& net) {
  if (net.set.parked_sending()) return true;
  bool any = false;
  net.set.for_each_awake([&](ostrel::Item& it) {
    const ostrel::tcp::Socket* t = it.socket.as_tcp();
    any = t && t->send_queue() > 0;
    return !any;
  });
  return any;
}

}  // namespace

void driver_loop() {
  for (;;) {
    // Until its wait is known, every orphan or handshake kicks it.
    DRIVER_ON_DEVICES.store(false);
    const uint64_t kicks = DRIVER_KICKS.load();
    poll_interfaces();
    lib::Option<Instant> first;
    bool devices;
    {
      ksync::MutexLock<NetSockets> g(SOCKET_SET.inner);
      const lib::Option<Instant> orphan = first_orphan_deadline(*g);
      const lib::Option<Instant> handshake = handshakes_left(*g, now_instant());
      first =
          orphan.is_none() || (handshake.is_some() && *handshake < *orphan) ? handshake : orphan;
      devices = orphan.is_some() || handshake.is_some() || tx_pending(*g);
    }
    DRIVER_UNTIL.store(first.is_some() ? first->micros : INT64_MAX);
    DRIVER_ON_DEVICES.store(devices);
    lib::Option<ktask::Duration> wait;
    if (first.is_some()) {
      const Instant now = now_instant();
      const int64_t us = first->micros > now.micros ? first->micros - now.micros : 0;
      wait = ktask::Duration::from_nanos(uint64_t(us) * 1000 + 1000);
    }
    bool registered = false;
    (void)ktask::block_on(
        ktask::timeout(wait, ktask::poll_fn([&](ktask::Context& cx) -> ktask::Poll<ktask::Unit> {
                         if (registered) return ktask::Ready();
                         registered = true;
                         DRIVER_KICK.register_waker(cx.waker());
                         {
                           ksync::MutexLock<lib::Option<Service>> svc(SERVICE);
                           ksync::MutexLock<NetSockets> sockets(SOCKET_SET.inner);
                           (*svc)->register_rx_waker(devices ? ALL_DEVICES & ~LOOPBACK_DEVICE : 0,
                                                     cx.waker(), sockets->set, true);
                         }
                         // What arrived before the waker was in place is taken now; what comes
                         // after wakes it. A kick meanwhile goes round again.
                         poll_interfaces();
                         if (DRIVER_KICKS.load() != kicks) return ktask::Ready();
                         return ktask::Pending;
                       })));
  }
}

void start_driver(lib::Option<Instant> deadline) {
  if (DRIVER_STARTED.exchange(true)) {
    if (!DRIVER_ON_DEVICES.load() || (deadline.is_some() && deadline->micros < DRIVER_UNTIL.load()))
      kick_driver();
    return;
  }
  auto t = ktask::TaskInner::try_make([] { driver_loop(); }, "net-driver", 64 * 1024);
  if (t.is_err()) {
    DRIVER_STARTED.store(false);
    return;
  }
  (void)ktask::api::spawn_task(std::move(*t));
}

void SocketSetWrapper::orphan(ostrel::SocketHandle h) {
  const Instant deadline{now_instant().micros + ORPHAN_LIFETIME_US};
  {
    ksync::MutexLock<NetSockets> g(inner);
    if (!add_orphan(*g, h, deadline)) {
      // No room to remember it: end it now.
      g->set.get<ostrel::tcp::Socket>(h).abort();
      g->set.erase(h);
      return;
    }
  }
  start_driver(deadline);
}

void SocketSetWrapper::drive_keep_alive(ostrel::SocketHandle) {
  // The probes are stack deadlines: the driver runs them, and arms the first at its next
  // round, so it goes round now.
  start_driver(now_instant());
}

void SocketSetWrapper::drive_handshake(ostrel::SocketHandle h) {
  const Instant deadline{now_instant().micros + HANDSHAKE_DRIVE_US};
  {
    ksync::MutexLock<NetSockets> g(inner);
    // Without room the handshake still ends at the owner's next call.
    if (!add_handshake(*g, h, deadline)) return;
  }
  start_driver(deadline);
}

lib::Option<kdriver::NetDev> lend_net_card() {
  ksync::MutexLock<lib::Option<Service>> svc(SERVICE);
  if (!CARD || CARD->slot().is_none()) return lib::None;
  (void)CARD->slot()->recycle_tx();  // the frames eth0 sent last
  return CARD->slot().take();
}

void return_net_card(kdriver::NetDev dev) {
  ksync::MutexLock<lib::Option<Service>> svc(SERVICE);
  if (CARD) CARD->slot() = std::move(dev);
}

}  // namespace knet
