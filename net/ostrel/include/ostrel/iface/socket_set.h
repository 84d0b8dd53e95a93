// Every socket of the stack in numbered slots; a handle is the slot number.
#pragma once

#include "lib/vec.h"
#include "ostrel/socket/datagram.h"
#include "ostrel/socket/dns.h"
#include "ostrel/socket/tcp.h"

namespace ostrel {

// A slot index; its text is "#12".
struct SocketHandle {
  size_t index = 0;
  bool operator==(const SocketHandle&) const = default;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const { return f.write_fmt("#{}", index); }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

namespace socket {

// One stack socket of any kind, stored by value.
class Socket {
 public:
  enum class Kind : uint8_t { Raw, Icmp, Udp, Dns, Tcp };

  Socket(raw::Socket s) : kind_(Kind::Raw), raw_(std::move(s)) {}
  Socket(icmp::Socket s) : kind_(Kind::Icmp), icmp_(std::move(s)) {}
  Socket(udp::Socket s) : kind_(Kind::Udp), udp_(std::move(s)) {}
  Socket(dns::Socket s) : kind_(Kind::Dns), dns_(std::move(s)) {}
  Socket(tcp::Socket s) : kind_(Kind::Tcp), tcp_(std::move(s)) {}

  Kind kind() const { return kind_; }
  raw::Socket* as_raw() { return raw_ ? &*raw_ : nullptr; }
  icmp::Socket* as_icmp() { return icmp_ ? &*icmp_ : nullptr; }
  udp::Socket* as_udp() { return udp_ ? &*udp_ : nullptr; }
  const udp::Socket* as_udp() const { return udp_ ? &*udp_ : nullptr; }
  dns::Socket* as_dns() { return dns_ ? &*dns_ : nullptr; }
  tcp::Socket* as_tcp() { return tcp_ ? &*tcp_ : nullptr; }
  const tcp::Socket* as_tcp() const { return tcp_ ? &*tcp_ : nullptr; }

  template <class T>
  T* as();

  PollAt poll_at(const InterfaceInner& cx) const;
  lib::Result<void, EgressError> dispatch(const InterfaceInner& cx, Emitter& emit);

 private:
  Kind kind_;
  lib::Option<raw::Socket> raw_;
  lib::Option<icmp::Socket> icmp_;
  lib::Option<udp::Socket> udp_;
  lib::Option<dns::Socket> dns_;
  lib::Option<tcp::Socket> tcp_;
};

template <>
inline raw::Socket* Socket::as<raw::Socket>() {
  return as_raw();
}
template <>
inline icmp::Socket* Socket::as<icmp::Socket>() {
  return as_icmp();
}
template <>
inline udp::Socket* Socket::as<udp::Socket>() {
  return as_udp();
}
template <>
inline tcp::Socket* Socket::as<tcp::Socket>() {
  return as_tcp();
}

template <>
inline dns::Socket* Socket::as<dns::Socket>() {
  return as_dns();
}

}  // namespace socket

// Per-socket neighbour back-off: a socket whose packet found no neighbour stays quiet
// until the neighbour is known or a second has passed.
struct NeighborState {
  enum class Kind : uint8_t { Active = 0, Waiting = 1 };
  Kind kind = Kind::Active;
  wire::ip::Address neighbor;
  Instant silent_until;
};

struct Meta {
  SocketHandle handle;
  NeighborState neighbor_state;
  // Set by egress when a TCP socket had nothing to send: its own poll time then (a time or
  // ingress). Until that time egress passes it by, unless something changed the socket
  // since (`touch`): every access by handle (`get`) and every ingress that reaches it. A
  // reference to a socket is therefore taken anew after a poll, as the socket layer does
  // (it holds one only under the set's lock).
  lib::Option<PollAt> quiet;

  void touch() { quiet = lib::None; }
  bool quiet_at(Instant now) const {
    return quiet && (quiet->kind == PollAt::Kind::Ingress || now < quiet->at);
  }

  bool egress_permitted(Instant now, const InterfaceInner& cx);
  void neighbor_missing(Instant now, const wire::ip::Address& neighbor);
  PollAt poll_at(PollAt socket_poll_at, const InterfaceInner& cx) const;
};

struct Item {
  socket::Socket socket;
  Meta meta;
};

class SocketSet {
 public:
  // An owned, growing set.
  SocketSet() = default;

  SocketHandle add(socket::Socket s);
  socket::Socket remove(SocketHandle h);

  // The socket as the requested kind; an empty slot or another kind is a caller fault.
  // Marks the socket changed (Meta::touch), so the next egress pass visits it.
  template <class T>
  T& get(SocketHandle h) {
    Item& it = slot(h);
    it.meta.touch();
    T* s = it.socket.template as<T>();
    if (!s) LIB_PANIC("handle refers to a socket of a wrong type");
    return *s;
  }
  // The same without the mark, for a change that gives the socket nothing to send.
  template <class T>
  T& get_untouched(SocketHandle h) {
    T* s = slot(h).socket.template as<T>();
    if (!s) LIB_PANIC("handle refers to a socket of a wrong type");
    return *s;
  }
  template <class T>
  T& get_mut(SocketHandle h) {
    return get<T>(h);
  }

  // Occupied slots in ascending order: f(Item&) returns false to stop. The walk ends at the
  // last occupied slot; f must not add or remove sockets, and calls `meta.touch()` on an
  // item whose socket it changes.
  template <class F>
  void for_each(F&& f) {
    size_t left = count_;
    for (size_t i = 0; left != 0 && i < slots_.size(); ++i) {
      if (slots_[i].is_none()) continue;
      --left;
      if (!f(*slots_[i])) return;
    }
  }
  size_t len() const { return count_; }
  size_t slot_count() const { return slots_.size(); }

 private:
  Item& slot(SocketHandle h);
  lib::Vec<lib::Option<Item>> slots_;
  size_t count_ = 0;
};

}  // namespace ostrel
