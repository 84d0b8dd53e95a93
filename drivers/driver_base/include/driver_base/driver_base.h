// The driver subsystem's shared vocabulary: device kinds, the one-byte driver error and
// the per-kind operations. Interfaces are bound at build time: each consumer is written
// against the one adapter type of its kind, so the operations are concepts, not tables.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/str.h"

namespace driver_base {

enum class DeviceKind : uint8_t { Block = 0, Char = 1, Net = 2, Display = 3, Input = 4, Vsock = 5 };
lib::fmt::Result fmt_debug(const DeviceKind& k, lib::fmt::Formatter& f);

enum class DriverError : uint8_t {
  AlreadyExists = 0,
  WouldBlock = 1,
  BadState = 2,
  InvalidInput = 3,
  Io = 4,
  NoMemory = 5,
  ResourceBusy = 6,
  Unsupported = 7,
};
lib::fmt::Result fmt_debug(const DriverError& e, lib::fmt::Formatter& f);

template <class T>
using DevResult = lib::Result<T, DriverError>;

// Operations of every adapter.
template <class D>
concept DriverOps = requires(const D& d) {
  { d.name() } -> std::same_as<lib::StrView>;
  { d.device_kind() } -> std::same_as<DeviceKind>;
  { d.irq() } -> std::same_as<lib::Option<size_t>>;
};

// Block devices.
template <class D>
concept BlockDriverOps = DriverOps<D> &&
    requires(D& d, const D& cd, uint64_t block, lib::Slice<uint8_t> buf,
             lib::Slice<const uint8_t> data) {
  { cd.num_blocks() } -> std::same_as<uint64_t>;
  { cd.block_size() } -> std::same_as<size_t>;
  { d.read_block(block, buf) } -> std::same_as<DevResult<void>>;
  { d.write_block(block, data) } -> std::same_as<DevResult<void>>;
  { d.flush() } -> std::same_as<DevResult<void>>;
};

// The station address of a network card.
struct MacAddress {
  uint8_t bytes[6] = {};
  friend bool operator==(const MacAddress&, const MacAddress&) = default;
};

// A vsock endpoint: context id and port.
struct VsockAddr {
  uint64_t cid = 0;
  uint32_t port = 0;
  friend bool operator==(const VsockAddr&, const VsockAddr&) = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt("VsockAddr {{ cid: {}, port: {} }}", cid, port);
  }
};

// One stream connection: the peer and the local port.
struct VsockConnId {
  VsockAddr peer_addr;
  uint32_t local_port = 0;
  friend bool operator==(const VsockConnId&, const VsockConnId&) = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt("VsockConnId {{ peer_addr: {:?}, local_port: {} }}", peer_addr, local_port);
  }
};

// What a vsock device reports to the socket layer; `Unknown` carries nothing.
struct VsockDriverEvent {
  enum class Type : uint8_t {
    ConnectionRequest = 0,
    Connected = 1,
    Received = 2,
    Disconnected = 3,
    CreditUpdate = 4,
    Unknown = 5,
  };
  Type type = Type::Unknown;
  VsockConnId conn;
  size_t length = 0;  // Received only
  friend bool operator==(const VsockDriverEvent&, const VsockDriverEvent&) = default;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

// Vsock devices. `disconnect` sends a shutdown with the directions of `flags` (receive 1,
// send 2).
template <class D>
concept VsockDriverOps = DriverOps<D> &&
    requires(D& d, const D& cd, uint32_t port, VsockConnId id, lib::Slice<const uint8_t> data,
             lib::Slice<uint8_t> buf, uint32_t flags) {
  { cd.guest_cid() } -> std::same_as<uint64_t>;
  { d.listen(port) } -> std::same_as<void>;
  { d.connect(id) } -> std::same_as<DevResult<void>>;
  { d.send(id, data) } -> std::same_as<DevResult<size_t>>;
  { d.recv(id, buf) } -> std::same_as<DevResult<size_t>>;
  { d.disconnect(id, flags) } -> std::same_as<DevResult<void>>;
  { d.poll_event() } -> std::same_as<DevResult<lib::Option<VsockDriverEvent>>>;
};

}  // namespace driver_base
