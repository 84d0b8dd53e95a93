// The kernel side of the socket settings: waiting on the router's devices.
#include "knet/network.h"
#include "knet/socket.h"

namespace knet {

void GeneralOptions::register_rx_waker(const ktask::Waker& waker) const {
  knet::register_rx_waker(device_mask(), waker);
}

}  // namespace knet
