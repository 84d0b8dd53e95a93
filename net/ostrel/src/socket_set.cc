// The socket set, the per-socket neighbour back-off and what every socket kind shares.
#include "ostrel/iface/socket_set.h"

#include "klogger/klogger.h"

namespace ostrel {

lib::fmt::Result fmt_debug(const DispatchError& e, lib::fmt::Formatter& f) {
  return f.write_str(e == DispatchError::NoRoute ? "NoRoute" : "NeighborPending");
}

lib::fmt::Result EgressError::fmt_debug(lib::fmt::Formatter& f) const {
  if (kind == Kind::Exhausted) return f.write_str("Exhausted");
  return f.write_fmt("Dispatch({:?})", dispatch);
}

// Length of what follows the IP header, which is not counted itself.
size_t IpPayload::buffer_len() const {
  switch (kind) {
    case Kind::Icmpv4:
      return icmpv4.buffer_len();
    case Kind::Icmpv6:
      return icmpv6.buffer_len();
    case Kind::HopByHopIcmpv6:
      // The 2 bytes are the extension header's next-header and length fields, which stand before
      // the options.
      return 2 + hbh.buffer_len() + icmpv6.buffer_len();
    case Kind::Raw:
      return data.size();
    case Kind::Udp:
      return wire::udp::HEADER_LEN + data.size();
    case Kind::Tcp:
      return tcp.buffer_len();
  }
  return 0;
}

namespace socket {

namespace {

// A TCP socket sends one segment per dispatch; it is called again while it has sent
// something, up to a burst, so a window's worth of data leaves in one poll.
constexpr size_t TCP_BURST = 64;

// Passes packets through and counts those that were accepted. A failed emit returns before the
// count rises, so sent means really handed on.
class CountingEmitter final : public Emitter {
 public:
  explicit CountingEmitter(Emitter& inner) : inner_(inner) {}
  lib::Result<void, EgressError> emit(const wire::ip::Repr& header,
                                      const IpPayload& payload) override {
    TRY(inner_.emit(header, payload));
    ++sent;
    return lib::Ok();
  }
  size_t sent = 0;

 private:
  Emitter& inner_;
};

// Repeats dispatch until a round sends nothing, an error occurs or the burst is used up. An error
// is returned even if earlier rounds have sent segments, and those stay sent.
lib::Result<void, EgressError> dispatch_tcp(tcp::Socket& s, const InterfaceInner& cx,
                                            Emitter& emit) {
  CountingEmitter counting(emit);
  for (size_t i = 0; i < TCP_BURST; ++i) {
    size_t before = counting.sent;
    TRY(s.dispatch(cx, counting));
    if (counting.sent == before) break;
  }
  return lib::Ok();
}

}  // namespace

PollAt Socket::poll_at(const InterfaceInner& cx) const {
  switch (kind_) {
    case Kind::Tcp:
      return tcp_.poll_at(cx);
    case Kind::Raw:
      return raw_.poll_at();
    case Kind::Icmp:
      return icmp_.poll_at();
    case Kind::Udp:
      return udp_.poll_at();
    case Kind::Dns:
      return dns_.poll_at();
  }
  return PollAt::ingress();
}

lib::Result<void, EgressError> Socket::dispatch(const InterfaceInner& cx, Emitter& emit) {
  switch (kind_) {
    case Kind::Tcp:
      return dispatch_tcp(tcp_, cx, emit);
    case Kind::Raw:
      return raw_.dispatch(cx, emit);
    case Kind::Icmp:
      return icmp_.dispatch(cx, emit);
    case Kind::Udp:
      return udp_.dispatch(cx, emit);
    case Kind::Dns:
      return dns_.dispatch(cx, emit);
  }
  return lib::Ok();
}

}  // namespace socket

// Tells whether a socket may send now. A waiting socket becomes active as soon as its neighbour is
// known. When the silence has merely run out it may try once more but stays in the waiting state,
// so another miss has to go through neighbor_missing to start a new silence.
bool Meta::egress_permitted(Instant now, const InterfaceInner& cx) {
  if (neighbor_state.kind == NeighborState::Kind::Active) return true;
  if (cx.has_neighbor(neighbor_state.neighbor)) {
    KLOG_TRACE("ostrel", "{}: neighbor {} discovered, unsilencing", handle,
               neighbor_state.neighbor);
    neighbor_state.kind = NeighborState::Kind::Active;
    return true;
  }
  if (now >= neighbor_state.silent_until) {
    KLOG_TRACE("ostrel", "{}: neighbor {} silence timer expired, rediscovering", handle,
               neighbor_state.neighbor);
    return true;
  }
  return false;
}

void Meta::neighbor_missing(Instant now, const wire::ip::Address& neighbor) {
  KLOG_TRACE("ostrel", "{}: neighbor {} missing, silencing until t+{}", handle, neighbor,
             neighbor::SILENT_TIME);
  neighbor_state =
      NeighborState{NeighborState::Kind::Waiting, neighbor, now + neighbor::SILENT_TIME};
}

// While the neighbour is missing, the end of the silence replaces the socket's own poll time, as
// it couldn't send earlier anyway. Once the neighbour is known the socket's own time counts again,
// even before egress_permitted has updated the state.
PollAt Meta::poll_at(PollAt socket_poll_at, const InterfaceInner& cx) const {
  if (neighbor_state.kind == NeighborState::Kind::Waiting &&
      !cx.has_neighbor(neighbor_state.neighbor))
    return PollAt::time(neighbor_state.silent_until);
  return socket_poll_at;
}

// Returns the index of a slot to fill, growing the set if none is free. The slot is not marked as
// taken here: the caller must put the item into it and then call filled.
lib::Result<size_t, lib::AllocError> SocketSet::free_slot() {
  // The lowest free slot: the first word of the occupancy bits with a zero.
  size_t i = slots_.size();
  for (size_t w = 0; w < occupied_.size(); ++w) {
    // A full word has no zero bit, and __builtin_ctzll is undefined for the zero its complement
    // would give.
    if (occupied_[w] == ~uint64_t{0}) continue;
    // The lowest zero bit is the lowest set bit of the complement: for a first word of 0b1011 that
    // is bit 2, hence slot 2.
    const size_t j = w * 64 + size_t(__builtin_ctzll(~occupied_[w]));
    // Bits past the last slot are zero too. With three slots all taken the word is 0b111 and j is
    // 3, which is no slot, so the set must grow.
    if (j < slots_.size()) i = j;
    break;
  }
  if (i == slots_.size()) {
    // Every growth is had before anything changes, so a failure leaves the set as it was
    // (room reserved beyond its use does no harm).
    const size_t n = slots_.size() + 1;
    TRY(slots_.try_reserve(1));
    if (occupied_.size() * 64 < n) {
      TRY(occupied_.try_reserve(1));
      TRY(awake_.try_reserve(1));
      // awake_words_ has one bit for each word of awake_, which is about to gain a word: at 64
      // words the 65th needs a second summary word, hence "<=" before the push and "<" after it.
      if (awake_words_.size() * 64 <= awake_.size()) TRY(awake_words_.try_reserve(1));
      for (auto& k : kinds_) TRY(k.try_reserve(1));
    }
    if (heap_.capacity() < n) TRY(heap_.try_reserve(n - heap_.len()));
    // The bucket count starts at 64 and doubles, so there is at least one bucket per slot and the
    // count stays a power of two, which the mask in bucket_of needs. This is the last step that
    // can fail.
    if (buckets_.size() < n) TRY(rehash(buckets_.is_empty() ? 64 : 2 * buckets_.size()));
    (void)slots_.try_emplace_back();
    if (occupied_.size() * 64 < slots_.size()) {
      (void)occupied_.try_push(0);
      (void)awake_.try_push(0);
      if (awake_words_.size() * 64 < awake_.size()) (void)awake_words_.try_push(0);
      for (auto& k : kinds_) (void)k.try_push(0);
    }
  }
  return i;
}

// Enters a slot that already holds its socket into the indexes. The fresh Meta must come first,
// because file_tcp reads the old filing from it and the lists take the index from its handle.
SocketHandle SocketSet::filled(size_t i) {
  KLOG_TRACE("ostrel", "[{}]: adding", i);
  SocketHandle h{i};
  slots_[i]->meta = Meta{};
  slots_[i]->meta.handle = h;
  occupied_[i / 64] |= uint64_t{1} << (i % 64);
  // One bitmap per socket kind, laid out like occupied_: slot 70 is bit 6 of word 1.
  kinds_[unsigned(slots_[i]->socket.kind())][i / 64] |= uint64_t{1} << (i % 64);
  set_awake(i, true);
  ++count_;
  file_tcp(uint32_t(i));
  return h;
}

// Panics on an index past the end and on an empty slot. The check goes by index alone, so a handle
// must not be used after its socket was removed: the slot may by then hold another one.
Item& SocketSet::slot(SocketHandle h) {
  if (h.index >= slots_.size()) LIB_PANIC("index out of bounds");
  if (slots_[h.index].is_none()) LIB_PANIC("handle does not refer to a valid socket");
  return *slots_[h.index];
}

// Takes the socket out of the heap, lists, chains and bitmaps. The slot must still be filled while
// this runs, since the links and the socket's kind are read from it; remove and erase clear it
// afterwards.
void SocketSet::unfile(SocketHandle h) {
  KLOG_TRACE("ostrel", "[{}]: removing", h.index);
  Item& it = slot(h);
  const uint32_t i = uint32_t(h.index);
  if (it.meta.heap_pos != Meta::NONE) heap_remove(i);
  if (it.meta.sending) --parked_sending_;
  unchain(i);
  if (it.meta.dirty) unlist(dirty_, i, [](Meta& m) -> uint32_t& { return m.dirty_next; });
  if (it.meta.changed) unlist(changed_, i, [](Meta& m) -> uint32_t& { return m.changed_next; });
  kinds_[unsigned(it.socket.kind())][i / 64] &= ~(uint64_t{1} << (i % 64));
  occupied_[i / 64] &= ~(uint64_t{1} << (i % 64));
  set_awake(i, false);
  --count_;
}

socket::Socket SocketSet::remove(SocketHandle h) {
  unfile(h);
  socket::Socket s = std::move(slots_[h.index]->socket);
  slots_[h.index] = lib::None;
  return s;
}

void SocketSet::erase(SocketHandle h) {
  unfile(h);
  slots_[h.index] = lib::None;
}

void SocketSet::trim() {
  // Only empty slots at the end are dropped, as moving a live one would change the index in its
  // handle. The occupancy bits are not shortened, so they may cover more slots than exist.
  size_t n = slots_.size();
  while (n != 0 && slots_[n - 1].is_none()) --n;
  slots_.truncate(n);
  // Memory is given back only when a quarter or less is in use, so adding and removing around one
  // size doesn't reallocate each time. A capacity of 256 shrinks at 64 slots or fewer.
  if (slots_.capacity() >= 64 && n * 4 <= slots_.capacity()) slots_.shrink_to_fit();
}

template <class L>
void SocketSet::unlist(uint32_t& head, uint32_t i, L next) {
  // p points at the link that leads to the current entry, be it the head or another entry's next
  // field, so removing the first needs no special case. An index that isn't listed changes
  // nothing.
  for (uint32_t* p = &head; *p != Meta::NONE; p = &next(slots_[*p]->meta)) {
    if (*p != i) continue;
    *p = next(slots_[i]->meta);
    next(slots_[i]->meta) = Meta::NONE;
    return;
  }
}

// To be called when a socket may have changed: it forgets the noted poll time, puts the socket
// back into the walk and queues it for refiling and for its watcher.
void SocketSet::touch(Item& it) {
  it.meta.quiet = lib::None;
  if (it.meta.parked) unpark(it.meta.handle.index);
  mark_dirty(it);
  mark_changed(it);
}

void SocketSet::dispatched(Item& it) {
  // Egress may only clear a TCP socket's endpoints (it then takes nothing), so the socket
  // need not be filed again.
  mark_changed(it);
}

void SocketSet::mark_dirty(Item& it) {
  // The flag tells that the socket is already listed; adding it twice would corrupt the list,
  // whose links lie in the Meta itself. Only TCP sockets are filed by endpoints.
  if (it.meta.dirty || it.socket.kind() != socket::Socket::Kind::Tcp) return;
  it.meta.dirty = true;
  it.meta.dirty_next = dirty_;
  dirty_ = uint32_t(it.meta.handle.index);
}

void SocketSet::mark_changed(Item& it) {
  // A tag of 0 means that nobody watches the socket.
  if (it.meta.changed || it.meta.watch_tag == 0) return;
  it.meta.changed = true;
  it.meta.changed_next = changed_;
  changed_ = uint32_t(it.meta.handle.index);
}

// Each entry is unlinked and its flag cleared before it is filed, so the socket can be listed
// again later.
void SocketSet::flush_dirty() {
  while (dirty_ != Meta::NONE) {
    const uint32_t i = dirty_;
    Meta& m = slots_[i]->meta;
    dirty_ = m.dirty_next;
    m.dirty = false;
    m.dirty_next = Meta::NONE;
    file_tcp(i);
  }
}

void SocketSet::park(Item& it, PollAt p) {
  it.meta.quiet = p;
  // A neighbour wait makes its own poll time: such a socket stays in the walk. A TCP
  // socket leaves it until its time (the heap, by time) or a touch, whatever its timers
  // (another kind only while it waits for ingress): the walks after each pass then cost
  // nothing for connections that wait, by the thousand or not.
  if (it.meta.parked || it.meta.neighbor_state.kind != NeighborState::Kind::Active) return;
  const tcp::Socket* s = it.socket.as_tcp();
  // A socket of another kind with a timer stays in the walk; only TCP sockets use the heap.
  if (!s && p.kind == PollAt::Kind::Time) return;
  it.meta.parked = true;
  const uint32_t i = uint32_t(it.meta.handle.index);
  set_awake(i, false);
  if (p.kind == PollAt::Kind::Time) {
    // An entry may be left from an earlier parking. It moves only if the new time is sooner; with
    // a later one it stays early, and settle_heap_top corrects it at the top. So an entry at 100
    // for a socket now parked until 500 stays at 100 for the time being. No heap time is ever
    // later than the socket's real one.
    if (it.meta.heap_pos == Meta::NONE) {
      it.meta.heap_at = p.at;
      heap_push(i);
    } else if (p.at < it.meta.heap_at) {
      it.meta.heap_at = p.at;
      heap_up(it.meta.heap_pos, i);
    }
  }
  // The flag records that this socket was counted, so unpark and unfile take it off
  // parked_sending_ just once, even if its queue has changed meanwhile.
  if (s && s->send_queue() > 0) {
    it.meta.sending = true;
    ++parked_sending_;
  }
}

void SocketSet::unpark(size_t i) {
  // The heap entry stays (see `heap_`).
  Meta& m = slots_[i]->meta;
  m.parked = false;
  if (m.sending) {
    m.sending = false;
    --parked_sending_;
  }
  set_awake(i, true);
}

// Brings the top of the heap up to date. An entry whose socket is no longer parked with a time is
// dropped, and one that stands too early is put back at its real time. Entries are never too late,
// so an exact top is the earliest of all.
void SocketSet::settle_heap_top() {
  while (!heap_.is_empty()) {
    const uint32_t i = heap_[0];
    Meta& m = slots_[i]->meta;
    const bool timed = m.parked && m.quiet && m.quiet->kind == PollAt::Kind::Time;
    if (timed && !(m.heap_at < m.quiet->at)) return;  // exact
    heap_remove(i);
    if (timed) {
      m.heap_at = m.quiet->at;
      heap_push(i);
    }
  }
}

void SocketSet::wake_due(Instant now) {
  // The quiet mark stays: its time has come, so egress visits the socket.
  for (;;) {
    // Needed in each round, because removing the top may bring up a stale entry. A socket due
    // exactly now is woken.
    settle_heap_top();
    if (heap_.is_empty() || now < heap_key(heap_[0])) return;
    const uint32_t i = heap_[0];
    heap_remove(i);
    unpark(i);
  }
}

// Settling first makes the result the true next time and not a leftover early one, which is why
// this call may change the heap.
lib::Option<Instant> SocketSet::parked_until() {
  settle_heap_top();
  if (heap_.is_empty()) return lib::None;
  return heap_key(heap_[0]);
}

// Writes the heap cell and the socket's heap_pos together. All moves go through here, as
// heap_remove trusts heap_pos to find the entry.
void SocketSet::heap_place(size_t pos, uint32_t i) {
  heap_[pos] = i;
  slots_[i]->meta.heap_pos = uint32_t(pos);
}

void SocketSet::heap_push(uint32_t i) {
  heap_.push(i);  // never grows: room for every slot is reserved at `add`
  heap_up(heap_.len() - 1, i);
}

// Larger parents move down into the hole and i is written once at the end. The parent of position
// 5 is 2.
void SocketSet::heap_up(size_t pos, uint32_t i) {
  while (pos > 0) {
    const size_t up = (pos - 1) / 2;
    if (!(heap_key(i) < heap_key(heap_[up]))) break;
    heap_place(pos, heap_[up]);
    pos = up;
  }
  heap_place(pos, i);
}

void SocketSet::heap_remove(uint32_t i) {
  size_t pos = slots_[i]->meta.heap_pos;
  slots_[i]->meta.heap_pos = Meta::NONE;
  // The last entry is popped to fill the gap. If it is the one being removed, nothing is left to
  // move.
  const uint32_t last = *heap_.pop();
  if (last == i) return;
  // `last` takes the hole: up while smaller than its parent, else down.
  while (pos > 0 && heap_key(last) < heap_key(heap_[(pos - 1) / 2])) {
    heap_place(pos, heap_[(pos - 1) / 2]);
    pos = (pos - 1) / 2;
  }
  for (;;) {
    size_t c = 2 * pos + 1;
    if (c >= heap_.len()) break;
    if (c + 1 < heap_.len() && heap_key(heap_[c + 1]) < heap_key(heap_[c])) ++c;
    if (!(heap_key(heap_[c]) < heap_key(last))) break;
    heap_place(pos, heap_[c]);
    pos = c;
  }
  heap_place(pos, last);
}

size_t SocketSet::bucket_of(const wire::ip::Endpoint& local,
                            const wire::ip::Endpoint& remote) const {
  // The address's last four bytes, as they lie.
  auto low32 = [](const wire::ip::Address& a) {
    lib::Bytes b = a.as_bytes();
    uint32_t v;
    __builtin_memcpy(&v, b.data() + b.size() - 4, 4);
    return v;
  };
  // The ports fill the low 32 bits and the remote address the high 32, so connections that differ
  // in one of them start from different values. An IPv6 address counts with its last four bytes
  // only; sockets that share a bucket are told apart by their full endpoints.
  uint64_t x = (uint64_t(local.port) << 16 | remote.port) ^ uint64_t(low32(remote.addr)) << 32 ^
               uint64_t(low32(local.addr)) * 0xD1B54A32D192ED03ULL;
  x *= 0x9E3779B97F4A7C15ULL;
  // The multiplication carries the mixing upwards, so the high half is used. The mask works as a
  // remainder only because the bucket count is a power of two.
  return size_t(x >> 32) & (buckets_.size() - 1);
}

// Moves a socket to the chain its endpoints call for: a bucket if it has a tuple, the UNKEYED
// chain for a TCP socket without one, and none for other kinds.
void SocketSet::file_tcp(uint32_t i) {
  Item& it = *slots_[i];
  uint32_t want = Meta::NONE;
  if (const tcp::Socket* s = it.socket.as_tcp()) {
    const auto& t = s->tuple();
    // Filed under these endpoints already: the common case after a touch.
    if (t && it.meta.chain < UNKEYED && *t == it.meta.filed) return;
    want = t ? uint32_t(bucket_of(t->local, t->remote)) : UNKEYED;
    if (t) it.meta.filed = *t;
  }
  // New endpoints may hash to the same bucket; then only the filed copy had to change.
  if (want == it.meta.chain) return;
  // Must run before chain is overwritten, since it finds the old list through that field.
  unchain(i);
  if (want == Meta::NONE) return;
  uint32_t& head = chain_head(want);
  it.meta.chain = want;
  it.meta.chain_next = head;
  head = i;
}

void SocketSet::unchain(uint32_t i) {
  Meta& m = slots_[i]->meta;
  if (m.chain == Meta::NONE) return;
  unlist(chain_head(m.chain), i, [](Meta& x) -> uint32_t& { return x.chain_next; });
  m.chain = Meta::NONE;
}

// A new bucket count changes the mask and so the place of each keyed socket. The buckets are
// emptied and the sockets filed anew, while the UNKEYED chain doesn't depend on the count and
// stays.
lib::Result<void, lib::AllocError> SocketSet::rehash(size_t buckets) {
  TRY(buckets_.try_resize(buckets, Meta::NONE));
  for (auto& b : buckets_) b = Meta::NONE;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].is_none() || slots_[i]->meta.chain == Meta::NONE ||
        slots_[i]->meta.chain == UNKEYED)
      continue;
    // The old lists are gone, so the link is cleared first; otherwise file_tcp would try to
    // unchain the socket from them.
    slots_[i]->meta.chain = Meta::NONE;
    slots_[i]->meta.chain_next = Meta::NONE;
    file_tcp(uint32_t(i));
  }
  return lib::Ok();
}

bool SocketSet::has_tcp_tuple(const tcp::Tuple& t) {
  return find_tcp(t.local, t.remote,
                  [&](const tcp::Socket& s) { return s.tuple() && *s.tuple() == t; }) != nullptr;
}

// Also reports the socket as changed at once, so a new watcher learns its present state without
// waiting for the next event. A tag of 0 ends further reports.
void SocketSet::watch(SocketHandle h, uint64_t tag) {
  Item& it = slot(h);
  it.meta.watch_tag = tag;
  mark_changed(it);
}

// Unlike slot, this answers 0 for a handle without a socket instead of panicking.
uint64_t SocketSet::watch_tag(SocketHandle h) const {
  if (h.index >= slots_.size() || slots_[h.index].is_none()) return 0;
  return slots_[h.index]->meta.watch_tag;
}

}  // namespace ostrel
