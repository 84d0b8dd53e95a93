// Network start-up and the one routine that drives the stack.
//
//   knet::init_network(std::move(nics));   // start-up step 17
//   knet::poll_interfaces();               // before each socket attempt
//   knet::register_rx_waker(mask, waker);  // before a socket operation sleeps
//
// Globals, created by `init_network` and never destroyed: `SERVICE` (the service),
// `SOCKET_SET` (the stack's sockets). Lock order everywhere: `SERVICE`, then `SOCKET_SET`,
// then a listen-table slot; device masks and source addresses are computed under
// `SERVICE` alone, before `SOCKET_SET` is taken.
#pragma once

#include "kdriver/kdriver.h"
#include "klogger/klogger.h"
#include "knet/service.h"
#include "knet/socket_set.h"
#include "ksync/mutex.h"
#include "lib/option.h"
#include "ostrel/iface/socket_set.h"

namespace knet {

// The service is a sleeping mutex around an optional `Service`: empty until start-up.
using ServiceCell = ksync::Mutex<lib::Option<Service>>;
// Every TCP and UDP socket of the system lives in the stack's one socket set, reached only
// through this wrapper: each operation is a short step on one stack socket with the set
// locked. The listen table and the orphans live under the same lock.
struct SocketSetWrapper {
  ksync::Mutex<NetSockets> inner;

  // The socket added to the set, or dropped when the set cannot grow.
  template <class S>
  lib::Result<ostrel::SocketHandle, lib::AllocError> try_add(S&& s) {
    lib::Result<ostrel::SocketHandle, lib::AllocError> h = lib::Err(lib::AllocError{});
    {
      ksync::MutexLock<NetSockets> g(inner);
      h = g->set.try_add(std::forward<S>(s));
    }
    if (h.is_ok()) KLOG_DEBUG("knet::wrapper", "socket {}: created", *h);
    return h;
  }
  void remove(ostrel::SocketHandle h) {
    {
      ksync::MutexLock<NetSockets> g(inner);
      g->set.erase(h);
      g->set.trim();
    }
    KLOG_DEBUG("knet::wrapper", "socket {}: destroyed", h);
  }
  kerrno::KResult<void> bind_check(Proto p, const ostrel::wire::ip::ListenEndpoint& ep) {
    ksync::MutexLock<NetSockets> g(inner);
    return knet::bind_check(*g, p, ep);
  }
  // f(NetSockets&) with the set locked.
  template <class F>
  auto with(F&& f) -> decltype(f(std::declval<NetSockets&>())) {
    ksync::MutexLock<NetSockets> g(inner);
    return f(*g);
  }
  // f(T&) on the socket of `h` (a stack TCP or UDP socket) with the set locked.
  template <class T, class F>
  auto with_socket(ostrel::SocketHandle h, F&& f) -> decltype(f(std::declval<T&>())) {
    ksync::MutexLock<NetSockets> g(inner);
    return f(g->set.get<T>(h));
  }
  // Hands a stack TCP socket whose close has begun to the driver task.
  void orphan(ostrel::SocketHandle h);
  // Has the driver task take in the frames of the stack TCP socket's handshake while it
  // lasts (a non-blocking connect, whose owner may not call again before it ends).
  void drive_handshake(ostrel::SocketHandle h);
  // Starts the driver task, which runs the stack's deadlines (the keep-alive probes of the
  // stack TCP socket among them) while nobody else drives the stack.
  void drive_keep_alive(ostrel::SocketHandle h);
};

ServiceCell& service();
SocketSetWrapper& socket_set();

// Start-up: the router with "lo" and, over the last card probed, "eth0"; the interface,
// the service and the socket set. The other cards are released.
void init_network(kdriver::DeviceContainer<kdriver::NetDev> nics);
// Start-up step 17: binds the vsock device probed last (knet/vsock.h).
void init_vsock(kdriver::DeviceContainer<kdriver::VsockDev> devs);
// The same with the interface seed and the TCP key given (24 bytes).
void init_network_seeded(kdriver::DeviceContainer<kdriver::NetDev> nics,
                         lib::Slice<const uint8_t> seed);
bool network_ready();
// 24 unpredictable bytes from the kernel's random source.
void fill_network_seed(lib::Slice<uint8_t> out);

// Drives the stack until no device asks for another pass, then arms the service's timer at
// the stack's next deadline (starting the driver task, which wakes then, on the first).
void poll_interfaces();
// Wakes `waker` when a device of `mask` may have received something or the stack is due.
void register_rx_waker(uint32_t mask, const ktask::Waker& waker);
// The route-chosen source for `dst` and the device mask of an endpoint (under `SERVICE`).
lib::Option<IpAddress> get_source_address(const IpAddress& dst);
uint32_t device_mask_for(const ostrel::wire::ip::ListenEndpoint& ep);

// f(Service&, NetSockets&) with both locked in the one order.
template <class F>
auto with_service_and_sockets(F&& f)
    -> decltype(f(std::declval<Service&>(), std::declval<NetSockets&>())) {
  ksync::MutexLock<lib::Option<Service>> svc(service());
  if (svc->is_none()) LIB_PANIC("network service used before start-up");
  ksync::MutexLock<NetSockets> g(socket_set().inner);
  return f(**svc, *g);
}
// True when `a` is one of the interface's own addresses.
bool is_local_address(const IpAddress& a);

// The card behind eth0 lent to the driver's own self-test, and given back.
lib::Option<kdriver::NetDev> lend_net_card();
void return_net_card(kdriver::NetDev dev);

}  // namespace knet
