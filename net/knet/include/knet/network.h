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
#include "knet/service.h"
#include "ksync/mutex.h"
#include "lib/option.h"
#include "ostrel/iface/socket_set.h"

namespace knet {

// The service is a sleeping mutex around an optional `Service`: empty until start-up.
using ServiceCell = ksync::Mutex<lib::Option<Service>>;
struct SocketSetWrapper {
  ksync::Mutex<ostrel::SocketSet> inner;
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

// Drives the stack until no device asks for another pass.
void poll_interfaces();
// Wakes `waker` when a device of `mask` may have received something or the stack is due.
void register_rx_waker(uint32_t mask, const ktask::Waker& waker);
// The route-chosen source for `dst` and the device mask of an endpoint (under `SERVICE`).
lib::Option<IpAddress> get_source_address(const IpAddress& dst);
uint32_t device_mask_for(const ostrel::wire::ip::ListenEndpoint& ep);

// The card behind eth0 lent to the driver's own self-test, and given back.
lib::Option<kdriver::NetDev> lend_net_card();
void return_net_card(kdriver::NetDev dev);

}  // namespace knet
