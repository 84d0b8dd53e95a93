// Sockets as the rest of the kernel sees them: `Socket`, one socket of a kind (UDP, TCP,
// Unix domain, vsock), and `SocketOps`, the operations each kind implements. This holds the
// part that descriptors use (send and receive on a descriptor transfer's byte source and
// sink, the option interface, readiness); addressing, connection set-up and the kinds
// themselves come with the socket calls.
#pragma once

#include <cstdint>
#include <utility>

#include "kerrno/kerror.h"
#include "kio/rw_buf.h"
#include "kpoll/pollable.h"
#include "lib/box.h"

namespace knet {

using kerrno::KError;
using kerrno::KResult;

enum class SocketKind : uint8_t { Udp = 0, Tcp = 1, Unix = 2, Vsock = 3 };

// The per-call options of send and receive. A descriptor's write and read pass them empty:
// no destination or source address, no ancillary data, no flags.
struct SendOptions {
  uint32_t flags = 0;
};
struct RecvOptions {
  uint32_t flags = 0;
};

// The option kinds, numbered as the option interface numbers them.
enum class SocketOptionKind : uint8_t {
  ReuseAddress = 0,
  Error = 1,
  DontRoute = 2,
  SendBuffer = 3,
  ReceiveBuffer = 4,
  KeepAlive = 5,
  SendTimeout = 6,
  ReceiveTimeout = 7,
  SendBufferForce = 8,
  PassCredentials = 9,
  PeerCredentials = 10,
  NoDelay = 11,
  MaxSegment = 12,
  TcpInfo = 13,
  Ttl = 14,
  NonBlocking = 15,
};

// An option query or change with a reference to the caller's value. Only the flag options
// are spelled out here; the others come with the kinds that answer them.
struct GetSocketOption {
  SocketOptionKind kind;
  bool* flag;
  static GetSocketOption non_blocking(bool& out) {
    return GetSocketOption{SocketOptionKind::NonBlocking, &out};
  }
};
struct SetSocketOption {
  SocketOptionKind kind;
  const bool* flag;
  static SetSocketOption non_blocking(const bool& v) {
    return SetSocketOption{SocketOptionKind::NonBlocking, &v};
  }
};

// ENOPROTOOPT: an option the socket's kind does not handle.
inline KError no_such_option() { return KError(kerrno::Errno(92)); }

// The operations every socket kind implements (and the option interface): a kind waits per
// its own non-blocking option and time-outs.
class SocketOps : public kpoll::Pollable {
 public:
  // Bytes taken from `src`.
  virtual KResult<size_t> send(kio::ReadBuf& src, SendOptions opts) = 0;
  // Bytes delivered into `dst`.
  virtual KResult<size_t> recv(kio::WriteBuf& dst, RecvOptions opts) = 0;
  // True when the kind handled the option (and filled or took the value).
  virtual KResult<bool> get_option_inner(GetSocketOption opt) = 0;
  virtual KResult<bool> set_option_inner(SetSocketOption opt) = 0;
};

// One socket: its kind and the kind's object, which it owns. Closed when it goes.
class Socket final : public kpoll::Pollable {
 public:
  Socket(SocketKind kind, lib::Box<SocketOps> inner) : kind_(kind), inner_(std::move(inner)) {}

  SocketKind kind() const { return kind_; }
  KResult<size_t> send(kio::ReadBuf& src, SendOptions opts) { return inner_->send(src, opts); }
  KResult<size_t> recv(kio::WriteBuf& dst, RecvOptions opts) { return inner_->recv(dst, opts); }
  KResult<bool> get_option_inner(GetSocketOption opt) { return inner_->get_option_inner(opt); }
  KResult<bool> set_option_inner(SetSocketOption opt) { return inner_->set_option_inner(opt); }
  // The inner forms, with an option the kind does not handle failing with ENOPROTOOPT.
  KResult<void> get_option(GetSocketOption opt) {
    if (!TRY(get_option_inner(opt))) return lib::Err(no_such_option());
    return lib::Ok();
  }
  KResult<void> set_option(SetSocketOption opt) {
    if (!TRY(set_option_inner(opt))) return lib::Err(no_such_option());
    return lib::Ok();
  }

  kpoll::IoEvents poll() override { return inner_->poll(); }
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override {
    inner_->register_waker(cx, events);
  }

 private:
  SocketKind kind_;
  lib::Box<SocketOps> inner_;
};

}  // namespace knet
