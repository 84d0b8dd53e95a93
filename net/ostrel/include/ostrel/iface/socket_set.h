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

// One stack socket of any kind, stored by value: the kinds share their storage (a TCP
// socket, the largest, sets the size), so a slot and a socket moved on the kernel stack
// cost one socket, not one of each kind.
class Socket {
 public:
  enum class Kind : uint8_t { Raw, Icmp, Udp, Dns, Tcp };

  Socket(raw::Socket&& s) : kind_(Kind::Raw) { ::new (&raw_) raw::Socket(std::move(s)); }
  Socket(icmp::Socket&& s) : kind_(Kind::Icmp) { ::new (&icmp_) icmp::Socket(std::move(s)); }
  Socket(udp::Socket&& s) : kind_(Kind::Udp) { ::new (&udp_) udp::Socket(std::move(s)); }
  Socket(dns::Socket&& s) : kind_(Kind::Dns) { ::new (&dns_) dns::Socket(std::move(s)); }
  Socket(tcp::Socket&& s) : kind_(Kind::Tcp) { ::new (&tcp_) tcp::Socket(std::move(s)); }
  Socket(Socket&& o) noexcept : kind_(o.kind_) { take(std::move(o)); }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      destroy();
      kind_ = o.kind_;
      take(std::move(o));
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { destroy(); }

  Kind kind() const { return kind_; }
  raw::Socket* as_raw() { return kind_ == Kind::Raw ? &raw_ : nullptr; }
  icmp::Socket* as_icmp() { return kind_ == Kind::Icmp ? &icmp_ : nullptr; }
  udp::Socket* as_udp() { return kind_ == Kind::Udp ? &udp_ : nullptr; }
  const udp::Socket* as_udp() const { return kind_ == Kind::Udp ? &udp_ : nullptr; }
  dns::Socket* as_dns() { return kind_ == Kind::Dns ? &dns_ : nullptr; }
  tcp::Socket* as_tcp() { return kind_ == Kind::Tcp ? &tcp_ : nullptr; }
  const tcp::Socket* as_tcp() const { return kind_ == Kind::Tcp ? &tcp_ : nullptr; }

  template <class T>
  T* as();

  PollAt poll_at(const InterfaceInner& cx) const;
  lib::Result<void, EgressError> dispatch(const InterfaceInner& cx, Emitter& emit);

 private:
  // Moves `o`'s socket of kind `kind_` into this storage.
  void take(Socket&& o) {
    switch (kind_) {
      case Kind::Raw:
        ::new (&raw_) raw::Socket(std::move(o.raw_));
        break;
      case Kind::Icmp:
        ::new (&icmp_) icmp::Socket(std::move(o.icmp_));
        break;
      case Kind::Udp:
        ::new (&udp_) udp::Socket(std::move(o.udp_));
        break;
      case Kind::Dns:
        ::new (&dns_) dns::Socket(std::move(o.dns_));
        break;
      case Kind::Tcp:
        ::new (&tcp_) tcp::Socket(std::move(o.tcp_));
        break;
    }
  }
  template <class T>
  static void drop(T& t) {
    t.~T();
  }
  void destroy() {
    switch (kind_) {
      case Kind::Raw:
        drop(raw_);
        break;
      case Kind::Icmp:
        drop(icmp_);
        break;
      case Kind::Udp:
        drop(udp_);
        break;
      case Kind::Dns:
        drop(dns_);
        break;
      case Kind::Tcp:
        drop(tcp_);
        break;
    }
  }

  Kind kind_;
  union {
    raw::Socket raw_;
    icmp::Socket icmp_;
    udp::Socket udp_;
    dns::Socket dns_;
    tcp::Socket tcp_;
  };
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
  // since (`SocketSet::touch`): every access by handle (`get`) and every ingress that
  // reaches it. A reference to a socket is therefore taken anew after a poll, as the socket
  // layer does (it holds one only under the set's lock).
  lib::Option<PollAt> quiet;

  bool quiet_at(Instant now) const {
    return quiet && (quiet->kind == PollAt::Kind::Ingress || now < quiet->at);
  }

  bool egress_permitted(Instant now, const InterfaceInner& cx);
  void neighbor_missing(Instant now, const wire::ip::Address& neighbor);
  PollAt poll_at(PollAt socket_poll_at, const InterfaceInner& cx) const;

 private:
  friend class SocketSet;
  static constexpr uint32_t NONE = UINT32_MAX;
  // The set's own filing, by slot index (NONE: none): the place in the deadline heap of
  // parked sockets, the TCP demultiplexing chain (a bucket, UNKEYED or NONE) and the next
  // slot on it, the next slot on the list of sockets to file again and on the list of
  // changed watched sockets.
  uint32_t heap_pos = NONE;
  // The heap entry's time: at or before the socket's quiet time while parked (see
  // `SocketSet::heap_`).
  Instant heap_at;
  uint32_t chain = NONE;
  uint32_t chain_next = NONE;
  uint32_t dirty_next = NONE;
  uint32_t changed_next = NONE;
  uint64_t watch_tag = 0;
  // The endpoints of a TCP socket filed in a bucket.
  tcp::Tuple filed;
  bool parked = false;
  // Parked while holding data to send or unacknowledged (`SocketSet::parked_sending`).
  bool sending = false;
  bool dirty = false;
  bool changed = false;
};

struct Item {
  // The socket built from `s` (a socket of one kind, or a `socket::Socket`) in place.
  template <class S>
  Item(S&& s, const Meta& m) : socket(std::forward<S>(s)), meta(m) {}

  socket::Socket socket;
  Meta meta;
};

// Besides the slots the set keeps, without allocating after `add`:
//  - the parked sockets: TCP sockets egress found with nothing to send until ingress or
//    a timer of theirs (`park`), out of the egress and poll-time walks until their time
//    (a heap by time) or a change (`touch`), so connections that wait (idle, in TIME-WAIT,
//    or with a timer running) by the thousand cost a pass nothing;
//  - a table of TCP sockets by their four-tuple, plus a chain of those without one
//    (listeners), for ingress (`find_tcp`);
//  - watched sockets (the socket layer's orphans): those changed since the last
//    `take_changed`.
class SocketSet {
 public:
  // An owned, growing set.
  SocketSet() = default;

  // The socket (of one kind, or a `socket::Socket`) moved straight into the lowest free
  // slot. try_add fails (the socket dropped, the set unchanged) when the set cannot grow;
  // add stops the kernel then (tests and benches). A socket is large: it is never passed
  // or kept by value on the way.
  template <class S>
  lib::Result<SocketHandle, lib::AllocError> try_add(S&& s) {
    const size_t i = TRY(free_slot());
    slots_[i].emplace(std::forward<S>(s), Meta{});
    return filled(i);
  }
  template <class S>
  LIB_INFALLIBLE SocketHandle add(S&& s) {
    auto h = try_add(std::forward<S>(s));
    if (h.is_err()) lib::alloc_failed();
    return *h;
  }
  // The socket of `h` leaves the set, handed back; `erase` ends it in its slot.
  socket::Socket remove(SocketHandle h);
  void erase(SocketHandle h);

  // The socket as the requested kind; an empty slot or another kind is a caller fault.
  // Marks the socket changed (`touch`), so the next egress pass visits it.
  template <class T>
  T& get(SocketHandle h) {
    Item& it = slot(h);
    touch(it);
    T* s = it.socket.template as<T>();
    if (!s) LIB_PANIC("handle refers to a socket of a wrong type");
    return *s;
  }
  // The same without the mark, for a change that gives the socket nothing to send and
  // leaves its endpoints alone.
  template <class T>
  T& get_untouched(SocketHandle h) {
    T* s = slot(h).socket.template as<T>();
    if (!s) LIB_PANIC("handle refers to a socket of a wrong type");
    return *s;
  }
  // The socket of `h` as the requested kind, without the mark; null for a handle past the
  // slots, an empty slot or another kind (a handle kept while its socket may have left).
  template <class T>
  T* find_untouched(SocketHandle h) {
    if (h.index >= slots_.size() || slots_[h.index].is_none()) return nullptr;
    return slots_[h.index]->socket.template as<T>();
  }
  template <class T>
  T& get_mut(SocketHandle h) {
    return get<T>(h);
  }

  // Occupied slots in ascending order: f(Item&) returns false to stop. The walk ends at the
  // last occupied slot; f must not add or remove sockets, and calls `touch` on an item
  // whose socket it changes.
  template <class F>
  void for_each(F&& f) {
    size_t left = count_;
    for (size_t i = 0; left != 0 && i < slots_.size(); ++i) {
      if (slots_[i].is_none()) continue;
      --left;
      if (!f(*slots_[i])) return;
    }
  }
  // The sockets of the kinds in `kinds` (a mask of `kind_bit`s) in ascending order, as
  // `for_each`; the walk skips 64 slots of other kinds at a time.
  static constexpr unsigned kind_bit(socket::Socket::Kind k) { return 1u << unsigned(k); }
  template <class F>
  void for_each_of(unsigned kinds, F&& f) {
    for (size_t w = 0; w < occupied_.size(); ++w) {
      uint64_t bits = 0;
      for (unsigned k = 0; k < KINDS; ++k)
        if (kinds & (1u << k)) bits |= kinds_[k][w];
      for (; bits != 0; bits &= bits - 1) {
        const size_t i = w * 64 + size_t(__builtin_ctzll(bits));
        if (!f(*slots_[i])) return;
      }
    }
  }
  // The sockets that are not parked, in ascending order, after waking those parked until
  // `now` or earlier: f(Item&) returns false to stop. f may park or touch the item it has.
  template <class F>
  void for_each_awake(Instant now, F&& f) {
    wake_due(now);
    walk_awake(f);
  }
  // The same without waking anybody.
  template <class F>
  void for_each_awake(F&& f) {
    walk_awake(f);
  }
  size_t len() const { return count_; }
  size_t slot_count() const { return slots_.size(); }
  // Drops the free slots at the end and, once most of the room is unused, gives it back:
  // a burst of connections leaves no table of its size behind. Moves the sockets, so no
  // reference into the set may be held.
  void trim();

  // The socket changed: it leaves the parked ones (its quiet mark cleared), is filed again
  // by its endpoints before the next lookup and, when watched, reported by `take_changed`.
  void touch(Item& it);
  // Egress ran the socket: filed again before the next lookup, reported when watched.
  void dispatched(Item& it);
  // Sets the item's quiet mark to `p`; a TCP socket without a neighbour wait then leaves
  // the awake ones until `p`'s time (never for an ingress mark) or a touch.
  void park(Item& it, PollAt p);
  // The earliest poll time among the parked sockets.
  lib::Option<Instant> parked_until();
  // Whether a parked TCP socket holds data to send or unacknowledged (as it was parked:
  // a change of that touches it).
  bool parked_sending() const { return parked_sending_ != 0; }

  // The TCP socket of the lowest slot for which `accepts(tcp::Socket&)` holds among those
  // filed under the four-tuple, else among those without one (listeners: a connection's
  // own socket comes before any listener); null when none.
  template <class F>
  Item* find_tcp(const wire::ip::Endpoint& local, const wire::ip::Endpoint& remote, F&& accepts) {
    flush_dirty();
    uint32_t best = Meta::NONE;
    auto walk = [&](uint32_t i) {
      for (; i != Meta::NONE; i = slots_[i]->meta.chain_next)
        if (i < best && accepts(*slots_[i]->socket.as_tcp())) best = i;
    };
    if (!buckets_.is_empty()) walk(buckets_[bucket_of(local, remote)]);
    if (best == Meta::NONE) walk(unkeyed_);
    return best == Meta::NONE ? nullptr : &*slots_[best];
  }
  // Whether a TCP socket (in any state) holds this four-tuple.
  bool has_tcp_tuple(const tcp::Tuple& t);

  // Reports changes of the socket through `take_changed` until it leaves the set; `tag` is
  // the caller's (non-zero) to tell this socket from a later one in the same slot.
  void watch(SocketHandle h, uint64_t tag);
  // The watch tag of the slot's socket: 0 for an empty slot or an unwatched socket.
  uint64_t watch_tag(SocketHandle h) const;
  // f(SocketHandle) for each watched socket touched or run by egress since the last call;
  // f may remove the socket.
  template <class F>
  void take_changed(F&& f) {
    while (changed_ != Meta::NONE) {
      const uint32_t i = changed_;
      Meta& m = slots_[i]->meta;
      changed_ = m.changed_next;
      m.changed = false;
      m.changed_next = Meta::NONE;
      f(SocketHandle{i});
    }
  }

 private:
  static constexpr uint32_t UNKEYED = Meta::NONE - 1;
  Item& slot(SocketHandle h);
  template <class F>
  void walk_awake(F& f) {
    for (size_t v = 0; v < awake_words_.size(); ++v) {
      for (uint64_t words = awake_words_[v]; words != 0; words &= words - 1) {
        const size_t w = v * 64 + size_t(__builtin_ctzll(words));
        for (uint64_t bits = awake_[w]; bits != 0; bits &= bits - 1) {
          const size_t i = w * 64 + size_t(__builtin_ctzll(bits));
          if (!f(*slots_[i])) return;
        }
      }
    }
  }
  void set_awake(size_t i, bool on) {
    const size_t w = i / 64;
    if (on) {
      awake_[w] |= uint64_t{1} << (i % 64);
      awake_words_[w / 64] |= uint64_t{1} << (w % 64);
    } else {
      awake_[w] &= ~(uint64_t{1} << (i % 64));
      if (awake_[w] == 0) awake_words_[w / 64] &= ~(uint64_t{1} << (w % 64));
    }
  }
  void wake_due(Instant now);
  void unpark(size_t i);
  void heap_push(uint32_t i);
  // Moves `i`, at `pos`, up to its place (its key only came earlier).
  void heap_up(size_t pos, uint32_t i);
  void heap_remove(uint32_t i);
  void heap_place(size_t pos, uint32_t i);
  const Instant& heap_key(uint32_t i) const { return slots_[i]->meta.heap_at; }
  // Drops or moves the heap's top entries that are no longer exact (see `heap_`) until the
  // top is a parked socket's own time.
  void settle_heap_top();
  size_t bucket_of(const wire::ip::Endpoint& local, const wire::ip::Endpoint& remote) const;
  uint32_t& chain_head(uint32_t chain) { return chain == UNKEYED ? unkeyed_ : buckets_[chain]; }
  void file_tcp(uint32_t i);
  void unchain(uint32_t i);
  lib::Result<void, lib::AllocError> rehash(size_t buckets);
  void mark_dirty(Item& it);
  void mark_changed(Item& it);
  void flush_dirty();
  template <class L>
  void unlist(uint32_t& head, uint32_t i, L next);

  lib::Vec<lib::Option<Item>> slots_;
  size_t count_ = 0;
  // One bit per slot: occupied, and occupied and not parked.
  lib::Vec<uint64_t> occupied_;
  lib::Vec<uint64_t> awake_;
  // One bit per word of `awake_` that has a bit set: the walks skip 4096 parked or free
  // slots at a time (a server's thousands of connections in TIME-WAIT).
  lib::Vec<uint64_t> awake_words_;
  // One bit per slot holding a socket of each kind.
  static constexpr unsigned KINDS = 5;
  lib::Vec<uint64_t> kinds_[KINDS];
  // The lowest free slot, the set grown for one more socket when none is free (nothing
  // changed when that fails); `filled` files the socket just put there.
  lib::Result<size_t, lib::AllocError> free_slot();
  SocketHandle filled(size_t i);
  // Takes the socket of `h` out of every filing (the slot still holds it).
  void unfile(SocketHandle h);

  // Parked sockets with a poll time, a binary heap on it (room for every slot). An entry
  // stays when its socket is touched, and a socket parked again keeps its entry unless
  // its new time comes earlier (`Meta::heap_at`, then, is at or before its time): a busy
  // connection parked and touched at every segment costs the heap nothing, however many
  // connections wait in it. An entry found inexact at the top is dropped (the socket is
  // awake, or waits for ingress alone) or goes back at the socket's own time.
  lib::Vec<uint32_t> heap_;
  size_t parked_sending_ = 0;
  // Heads of the TCP chains (a power of two of them, at least the slots).
  lib::Vec<uint32_t> buckets_;
  uint32_t unkeyed_ = Meta::NONE;
  uint32_t dirty_ = Meta::NONE;
  uint32_t changed_ = Meta::NONE;
};

}  // namespace ostrel
