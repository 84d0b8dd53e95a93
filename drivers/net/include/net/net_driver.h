// The network-driver operations a card adapter offers the socket layer. Buffers travel as
// handles: `recv` hands one out, `recycle_rx` takes it back; `alloc_tx_buf` hands out a
// transmit buffer whose payload the caller fills, `send` takes it back and `recycle_tx`
// collects what the device has sent.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "driver_base/driver_base.h"
#include "net/netbuf.h"

namespace net {

template <class D>
concept NetDriverOps = driver_base::DriverOps<D> &&
    requires(D& d, const D& cd, NetBufHandle h, size_t size) {
  { cd.mac() } -> std::same_as<driver_base::MacAddress>;
  { d.recv() } -> std::same_as<DevResult<NetBufHandle>>;
  { d.recycle_rx(h) } -> std::same_as<DevResult<void>>;
  { d.recycle_tx() } -> std::same_as<DevResult<void>>;
  { d.send(h) } -> std::same_as<DevResult<void>>;
  { d.alloc_tx_buf(size) } -> std::same_as<DevResult<NetBufHandle>>;
};

}  // namespace net
