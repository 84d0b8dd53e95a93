// vsock: the connection manager, the device binding's non-blocking parts and the stream
// transport's attempts. The waits and the poll task live in vsock_kernel.cc.
#include "knet/vsock.h"

#include "kcpu/bulk.h"
#include "klogger/klogger.h"

namespace knet::vsock {

namespace {

using kerrno::KErrorKind;

// "Some(VsockAddr { .. })" or "None".
struct OptAddr {
  const lib::Option<DevAddr>& a;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    if (a.is_none()) return f.write_fmt("None");
    return f.write_fmt("Some({:?})", *a);
  }
};

struct AddrPair {
  DevAddr local;
  lib::Option<DevAddr> peer;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt("({:?}, {:?})", local, OptAddr{peer});
  }
};

}  // namespace

// ---- Receive ring ----

KResult<RxRing> RxRing::try_new(size_t capacity) {
  // Storage is sized once here; push and read_into never grow it, so a full ring shows as a short
  // push.
  RxRing r;
  if (r.buf_.try_resize(capacity, 0).is_err()) return lib::Err(KErrorKind::NoMemory);
  return r;
}

size_t RxRing::push(lib::Slice<const uint8_t> src) {
  const size_t cap = buf_.len();
  size_t n = free();
  if (n > src.size()) n = src.size();
  if (n == 0) return 0;
  // The free space starts len_ bytes after head_ and may wrap. With cap 8, head_ 6 and len_ 1,
  // three bytes go in at 7: one up to the end of the buffer, then two at index 0.
  const size_t at = (head_ + len_) % cap;
  const size_t first = n < cap - at ? n : cap - at;
  kcpu::copy_bytes(buf_.data() + at, src.data(), first);
  if (n > first) kcpu::copy_bytes(buf_.data(), src.data() + first, n - first);
  len_ += n;
  return n;
}

// Copies out at most room bytes in up to two runs, since the queued bytes may wrap. Peeking leaves
// head_ and len_ alone, so the next read gets the same bytes.
KResult<size_t> RxRing::read_into(kio::Write& dst, size_t room, bool peek) {
  const size_t cap = buf_.len();
  size_t want = len_ < room ? len_ : room;
  if (want == 0) return size_t{0};
  const size_t first = want < cap - head_ ? want : cap - head_;
  size_t done = TRY(dst.write(lib::Bytes(buf_.data() + head_, first)));
  // The second run follows only a first one taken whole; after a short write it would leave a gap
  // in dst.
  if (done == first && want > first) {
    done += TRY(dst.write(lib::Bytes(buf_.data(), want - first)));
  }
  if (!peek) {
    // Moves by what dst took, not by what was wanted: with cap 8, head_ 6 and 4 bytes taken, head_
    // becomes 2.
    head_ = (head_ + done) % cap;
    len_ -= done;
  }
  return done;
}

// ---- Accept queue ----

KResult<void> AcceptQueue::push(const VsockConnId& id) {
  if (len_ == ACCEPT_QUEUE_SIZE) {
    const KError e(KErrorKind::ResourceBusy);
    KLOG_WARN_RATELIMITED(MANAGER_TARGET, "[{}] accept queue full", "ResourceBusy");
    return lib::Err(e);
  }
  ids_[(head_ + len_) % ACCEPT_QUEUE_SIZE] = id;
  ++len_;
  return lib::Ok();
}

lib::Option<VsockConnId> AcceptQueue::pop() {
  if (len_ == 0) return lib::None;
  VsockConnId id = ids_[head_];
  head_ = (head_ + 1) % ACCEPT_QUEUE_SIZE;
  --len_;
  return id;
}

// ---- Connection manager ----

KResult<ConnectionRef> VsockConnectionManager::create_connection(const VsockConnId& id,
                                                                 DevAddr local,
                                                                 lib::Option<DevAddr> peer,
                                                                 ConnectionState state) {
  // A bound-only record receives nothing: its ring comes with the connection.
  RxRing ring;
  if (state != ConnectionState::Idle) ring = TRY(RxRing::try_new(RX_RING_SIZE));
  auto made = ConnectionRef::try_make();
  if (made.is_err()) return lib::Err(KErrorKind::NoMemory);
  ConnectionRef rec = std::move(made).unwrap();
  {
    auto c = rec->lock();
    c->state = state;
    c->local_addr = local;
    c->peer_addr = peer;
    c->rx = std::move(ring);
  }
  // An id that is already mapped has its port user and its poll user counted. Replacing the record
  // must not count them again, because remove_connection gives back only one of each.
  const bool present = has(id);
  if (!present) {
    auto users = port_users_.get(id.local_port);
    if (users.is_some()) {
      ++*users;
    } else if (port_users_.try_insert(id.local_port, size_t{1}).is_err()) {
      return lib::Err(KErrorKind::NoMemory);
    }
  }
  if (connections_.try_insert(ConnKey::of(id), rec).is_err()) {
    if (!present) drop_port_user(id.local_port);
    return lib::Err(KErrorKind::NoMemory);
  }
  if (present) {
    KLOG_INFO(MANAGER_TARGET, "Connection {:?} already exists, overwriting", id);
  } else {
    start_vsock_polling();
  }
  KLOG_DEBUG(MANAGER_TARGET, "Created connection {:?}: local={:?}, peer={:?}", id, local,
             OptAddr{peer});
  return rec;
}

// Undoes one create_connection: map entry, port user and poll user. An unknown id returns early,
// so the counts drop once per record. Whoever still holds a ConnectionRef can go on using the
// record after it has left the map.
void VsockConnectionManager::remove_connection(const VsockConnId& id) {
  auto rec = connections_.remove(ConnKey::of(id));
  if (rec.is_none()) return;
  drop_port_user(id.local_port);
  auto c = (*rec)->lock();
  stop_vsock_polling();
  KLOG_DEBUG(MANAGER_TARGET, "Removed connection {:?}: rx={} bytes, tx={} bytes, dropped={} bytes",
             id, c->rx_bytes, c->tx_bytes, c->dropped_bytes);
}

// The id may by now map to a newer record, since create_connection overwrites. Comparing the
// pointers keeps an old owner from removing its successor's record.
void VsockConnectionManager::remove_connection_if(const VsockConnId& id, const ConnectionRef& rec) {
  auto it = connections_.find(ConnKey::of(id));
  if (it == connections_.end() || !ConnectionRef::ptr_eq(it.value(), rec)) return;
  remove_connection(id);
}

lib::Option<ConnectionRef> VsockConnectionManager::get(const VsockConnId& id) {
  auto it = connections_.find(ConnKey::of(id));
  if (it == connections_.end()) return lib::None;
  return ConnectionRef(it.value());
}

// The entry goes at zero rather than staying with a zero count, because port_in_use only asks
// whether the port is present.
void VsockConnectionManager::drop_port_user(uint32_t port) {
  auto users = port_users_.get(port);
  if (users.is_none()) return;
  if (--*users == 0) (void)port_users_.remove(port);
}

// A port counts as used while it has a listen queue or at least one record. Connections accepted
// on one port share it, which is why users are counted.
bool VsockConnectionManager::port_in_use(uint32_t port) const {
  return has_listen_queue(port) || port_users_.find(port) != port_users_.end();
}

// Tries each ephemeral port once, starting where the last search stopped, and wraps from
// EPHEMERAL_LAST to EPHEMERAL_FIRST. The port is only chosen, not reserved: the caller must keep
// the manager locked until create_connection has counted it.
KResult<uint32_t> VsockConnectionManager::allocate_port() {
  const uint32_t start = next_ephemeral_port_;
  uint32_t candidate = start;
  for (;;) {
    next_ephemeral_port_ = candidate >= EPHEMERAL_LAST ? EPHEMERAL_FIRST : candidate + 1;
    if (!port_in_use(candidate)) return candidate;
    candidate = next_ephemeral_port_;
    // Back at the first candidate: the whole range has been tried.
    if (candidate == start) {
      const KError e(KErrorKind::AddrInUse);
      KLOG_DEBUG_RATELIMITED(MANAGER_TARGET, "[{:?}] no available ports", e);
      return lib::Err(e);
    }
  }
}

KResult<void> VsockConnectionManager::listen(DevAddr local) {
  if (has_listen_queue(local.port)) {
    const KError e(KErrorKind::AddrInUse);
    KLOG_DEBUG_RATELIMITED(MANAGER_TARGET, "[{:?}] port already in use", e);
    return lib::Err(e);
  }
  auto q = ListenQueueRef::try_make();
  if (q.is_err()) return lib::Err(KErrorKind::NoMemory);
  ListenQueueRef queue = std::move(q).unwrap();
  queue->lock()->local_addr = local;
  if (listen_queues_.try_insert(local.port, std::move(queue)).is_err())
    return lib::Err(KErrorKind::NoMemory);
  return lib::Ok();
}

// Takes the queue out of the map first, so no new request can join it, then drains it and removes
// the records of connections nobody accepted. Their ids go back to the caller, which tells the
// device once the manager is unlocked.
lib::Vec<VsockConnId> VsockConnectionManager::unlisten(uint32_t port) {
  lib::Vec<VsockConnId> pending;
  auto q = listen_queues_.remove(port);
  if (q.is_some()) {
    {
      auto g = (*q)->lock();
      while (auto id = g->accept_queue.pop()) {
        if (pending.try_push(*id).is_ok()) {
          // Taken out below; the caller disconnects them.
        }
      }
      // Sleeping acceptors wake to find the queue gone and get InvalidInput from try_accept.
      g->wakers.wake();
    }
    for (const auto& id : pending) remove_connection(id);
  }
  KLOG_DEBUG(MANAGER_TARGET, "Vsock unlisten on port {}", port);
  return pending;
}

bool VsockConnectionManager::can_accept(uint32_t port) {
  auto q = listen_queue(port);
  if (q.is_none()) return false;
  return (*q)->lock()->accept_queue.len() > 0;
}

lib::Option<ListenQueueRef> VsockConnectionManager::listen_queue(uint32_t port) {
  auto it = listen_queues_.find(port);
  if (it == listen_queues_.end()) return lib::None;
  return ListenQueueRef(it.value());
}

// Hands out the oldest waiting id; its record stays in the manager. An id whose record has gone,
// or that has no peer, is used up and reported as NotFound.
KResult<std::pair<VsockConnId, DevAddr>> VsockConnectionManager::accept(uint32_t port) {
  auto q = listen_queue(port);
  if (q.is_none()) return lib::Err(KErrorKind::InvalidInput);
  lib::Option<VsockConnId> id = (*q)->lock()->accept_queue.pop();
  if (id.is_none()) return lib::Err(KErrorKind::WouldBlock);
  auto rec = get(*id);
  if (rec.is_none()) return lib::Err(KErrorKind::NotFound);
  lib::Option<DevAddr> peer = (*rec)->lock()->peer_addr;
  if (peer.is_none()) return lib::Err(KErrorKind::NotFound);
  KLOG_DEBUG(MANAGER_TARGET, "Accepted connection: {:?} from {:?}", *id, *peer);
  return std::pair<VsockConnId, DevAddr>(*id, *peer);
}

// The record is made before the id is queued, so accept finds it, and it is Connected at once, so
// data that arrives before accept is stored in its ring. An error tells handle_vsock_event to
// disconnect the peer.
KResult<void> VsockConnectionManager::on_connection_request(const VsockConnId& id) {
  auto q = listen_queue(id.local_port);
  if (q.is_none()) return lib::Err(KErrorKind::NotFound);
  const DevAddr local = (*q)->lock()->local_addr;
  // Ok rather than an error: an error would make the caller disconnect the connection that already
  // exists.
  if (has(id)) {
    KLOG_WARN_RATELIMITED(MANAGER_TARGET, "Connection {:?} already exists, ignoring request", id);
    return lib::Ok();
  }
  (void)TRY(create_connection(id, local, id.peer_addr, ConnectionState::Connected));
  {
    auto g = (*q)->lock();
    if (g->accept_queue.push(id).is_ok()) {
      g->wakers.wake();
      KLOG_TRACE(MANAGER_TARGET, "New connection request from {:?} on port {}", id.peer_addr,
                 id.local_port);
      return lib::Ok();
    }
    KLOG_INFO(MANAGER_TARGET, "Accept queue full for port {}, dropping connection from {:?}",
              id.local_port, id.peer_addr);
  }
  remove_connection(id);
  return lib::Err(KErrorKind::ResourceBusy);
}

void VsockConnectionManager::on_connected(const VsockConnId& id) {
  auto rec = get(id);
  if (rec.is_none()) return;
  auto c = (*rec)->lock();
  c->state = ConnectionState::Connected;
  c->connect_wakers.wake();
  KLOG_TRACE(MANAGER_TARGET, "Connection {:?} established", id);
}

// Stores the data, then wakes readers. An overflow ends the connection: with 100 bytes free and
// 150 received, 100 are kept, 50 are counted as dropped, and ResourceBusy makes handle_received
// disconnect it at the device.
KResult<void> VsockConnectionManager::on_data_received(const VsockConnId& id,
                                                       lib::Slice<const uint8_t> data) {
  auto rec = get(id);
  if (rec.is_none()) return lib::Err(KErrorKind::NotFound);
  auto c = (*rec)->lock();
  const size_t n = c->rx.push(data);
  c->rx_bytes += n;
  KLOG_TRACE(MANAGER_TARGET,
             "Received {} bytes for connection {:?} (written={}, buffer_used={}/{})", data.size(),
             id, n, c->rx.len(), RX_RING_SIZE);
  if (n < data.size()) {
    // The stream would lose bytes: close it rather than deliver it with a hole.
    c->dropped_bytes += data.size() - n;
    KLOG_INFO(MANAGER_TARGET, "Vsock connection {:?} rx buffer full, dropped {} bytes",
              AddrPair{c->local_addr, c->peer_addr}, data.size() - n);
    // The bytes that did fit can still be read: try_recv reports the end of the stream only once
    // the ring is empty.
    c->state = ConnectionState::Closed;
    c->rx_closed = true;
    c->tx_closed = true;
    c->rx_wakers.wake();
    c->tx_wait_queue.wake();
    return lib::Err(KErrorKind::ResourceBusy);
  }
  if (n > 0) c->rx_wakers.wake();
  // Every packet from the peer carries its credit: a waiting sender may go on.
  c->tx_wait_queue.wake();
  return lib::Ok();
}

void VsockConnectionManager::on_credit_update(const VsockConnId& id) {
  auto rec = get(id);
  if (rec.is_none()) return;
  auto c = (*rec)->lock();
  c->tx_wait_queue.wake();
  KLOG_TRACE(MANAGER_TARGET, "Connection {:?} tx wait queue notified", id);
}

// Wakes readers, connectors and senders alike: a reader drains the ring and then sees the end, a
// connector gets ConnectionRefused from connect_status. The record stays mapped; the destructor of
// its transport removes it.
void VsockConnectionManager::on_disconnected(const VsockConnId& id) {
  auto rec = get(id);
  if (rec.is_none()) return;
  auto c = (*rec)->lock();
  c->state = ConnectionState::Closed;
  c->rx_closed = true;
  c->tx_closed = true;
  c->rx_wakers.wake();
  c->connect_wakers.wake();
  c->tx_wait_queue.wake();
  KLOG_TRACE(MANAGER_TARGET, "Connection {:?} disconnected", id);
}

// ---- Device binding ----

[[clang::no_destroy]] constinit DeviceCell VSOCK_DEV;
// Where both are needed, VSOCK_DEV is locked first, as a poll pass does, so code that holds this
// lock must not call a vsock_ function. Locks of records and listen queues may be taken inside it,
// not the other way round.
[[clang::no_destroy]] constinit ksync::Mutex<VsockConnectionManager> VSOCK_CONN_MANAGER;
// Received events whose data is, or may be, still in the device. The next poll pass replays them
// before it asks for new ones.
[[clang::no_destroy]] constinit ksync::Mutex<lib::VecDeque<VsockDriverEvent>> VSOCK_EVENT_QUEUE;
[[clang::no_destroy]] constinit ksync::Mutex<size_t> POLL_USERS{size_t{0}};
constinit std::atomic<bool> POLL_ACTIVE{false};
// Poll passes without a new event since the last active one.
constinit std::atomic<size_t> POLL_BACKOFF{0};

// BadState, NoMemory, ResourceBusy and Unsupported all become BadState, so callers cannot tell
// these four apart.
KError map_dev_err(DriverError e) {
  switch (e) {
    case DriverError::AlreadyExists:
      return KErrorKind::AlreadyExists;
    case DriverError::WouldBlock:
      return KErrorKind::WouldBlock;
    case DriverError::InvalidInput:
      return KErrorKind::InvalidInput;
    case DriverError::Io:
      return KErrorKind::Io;
    case DriverError::BadState:
    case DriverError::NoMemory:
    case DriverError::ResourceBusy:
    case DriverError::Unsupported:
      break;
  }
  return KErrorKind::BadState;
}

KResult<void> register_vsock_dev(lib::Box<VsockDevice> dev) {
  {
    auto g = VSOCK_DEV.lock();
    if (g->is_none()) {
      *g = std::move(dev);
      return lib::Ok();
    }
  }
  const KError e(KErrorKind::AlreadyExists);
  KLOG_WARN(DEVICE_TARGET, "[{:?}] vsock device already registered", e);
  return lib::Err(e);
}

// Returns the old device instead of destroying it here, which leaves its destruction to the
// caller, after VSOCK_DEV is unlocked. None empties the slot.
lib::Option<lib::Box<VsockDevice>> replace_vsock_dev(lib::Option<lib::Box<VsockDevice>> dev) {
  auto g = VSOCK_DEV.lock();
  auto old = std::move(*g);
  *g = std::move(dev);
  return old;
}

KResult<uint64_t> vsock_guest_cid() {
  auto g = VSOCK_DEV.lock();
  if (g->is_none()) return lib::Err(KErrorKind::NotFound);
  return (**g)->guest_cid();
}

KResult<void> vsock_listen(uint32_t port) {
  auto g = VSOCK_DEV.lock();
  if (g->is_none()) return lib::Err(KErrorKind::NotFound);
  (**g)->listen(port);
  return lib::Ok();
}

KResult<void> vsock_connect(const VsockConnId& id) {
  auto g = VSOCK_DEV.lock();
  if (g->is_none()) return lib::Err(KErrorKind::NotFound);
  return (**g)->connect(id).map_err(map_dev_err);
}

KResult<size_t> vsock_try_send(const VsockConnId& id, lib::Slice<const uint8_t> data) {
  auto g = VSOCK_DEV.lock();
  if (g->is_none()) return lib::Err(KErrorKind::NotFound);
  return (**g)->send(id, data).map_err(map_dev_err);
}

KResult<void> vsock_disconnect(const VsockConnId& id, uint32_t flags) {
  auto g = VSOCK_DEV.lock();
  if (g->is_none()) return lib::Err(KErrorKind::NotFound);
  return (**g)->disconnect(id, flags).map_err(map_dev_err);
}

namespace {

// Saves an event for the next pass. poll_vsock_devices empties the queue before it handles
// anything, so an event put back waits for that pass instead of looping in this one.
void put_back(const VsockDriverEvent& ev) {
  auto q = VSOCK_EVENT_QUEUE.lock();
  // One queued read per connection is enough: it reads all the device holds, in turns.
  for (size_t i = 0; i < q->len(); ++i)
    if ((*q)[i].conn == ev.conn) return;
  if (q->try_push_back(ev).is_err()) KLOG_WARN(DEVICE_TARGET, "Event queue full, lost {:?}", ev);
}

// The receive path of a Received event.
void handle_received(VsockDevice& dev, const VsockDriverEvent& ev, lib::Slice<uint8_t> scratch) {
  const VsockConnId& id = ev.conn;
  // Held through the device read and the store, so the record cannot be removed or replaced in
  // between.
  auto mgr = VSOCK_CONN_MANAGER.lock();
  auto rec = mgr->get(id);
  if (rec.is_none()) {
    KLOG_INFO(DEVICE_TARGET, "Received data for unknown connection: {:?}", id);
    return;
  }
  // Readers can only make this grow, and the manager's lock keeps other writers out, so a read of
  // at most this many bytes fits.
  const size_t room = (*rec)->lock()->rx.free();
  // The bytes stay in the device until a reader makes room; storing them now would take the
  // overflow path and close the connection.
  if (room == 0) {
    put_back(ev);
    return;
  }
  const size_t want = room < scratch.size() ? room : scratch.size();
  auto got = dev.recv(id, scratch.slice_to(want));
  if (got.is_err()) {
    KLOG_INFO(DEVICE_TARGET, "Failed to receive vsock data: conn_id={:?}, error={:?}", id,
              got.unwrap_err());
    return;
  }
  const size_t n = *got;
  if (auto r = mgr->on_data_received(id, lib::Slice<const uint8_t>(scratch.data(), n));
      r.is_err()) {
    KLOG_INFO(DEVICE_TARGET, "Failed to handle received data: conn_id={:?}, error={:?}", id,
              r.unwrap_err());
    if (r.unwrap_err() == KError(KErrorKind::ResourceBusy))
      (void)dev.disconnect(id, SHUT_FLAG_BOTH);
    return;
  }
  // A full scratch buffer may have left bytes in the device: read them at the next pass.
  if (n == want) put_back(ev);
}

}  // namespace

// poll_vsock_devices calls this with VSOCK_DEV locked, so it works on dev directly; the vsock_
// functions would wait for the same lock. A Received event branches off before the manager is
// locked, because handle_received locks it itself.
void handle_vsock_event(VsockDevice& dev, const VsockDriverEvent& ev, lib::Slice<uint8_t> scratch) {
  using T = VsockDriverEvent::Type;
  KLOG_DEBUG(DEVICE_TARGET, "Handling vsock event: {:?}", ev);
  if (ev.type == T::Received) return handle_received(dev, ev, scratch);
  auto mgr = VSOCK_CONN_MANAGER.lock();
  switch (ev.type) {
    case T::ConnectionRequest:
      if (auto r = mgr->on_connection_request(ev.conn); r.is_err()) {
        KLOG_INFO(DEVICE_TARGET, "Connection request failed: {:?}, error={:?}", ev.conn,
                  r.unwrap_err());
        // Turned away: the peer must not keep a connection nobody will accept.
        (void)dev.disconnect(ev.conn, SHUT_FLAG_BOTH);
      }
      break;
    case T::Connected:
      mgr->on_connected(ev.conn);
      break;
    case T::Disconnected:
      mgr->on_disconnected(ev.conn);
      break;
    case T::CreditUpdate:
      mgr->on_credit_update(ev.conn);
      break;
    case T::Received:
      break;
    case T::Unknown:
      KLOG_WARN_RATELIMITED(DEVICE_TARGET, "Received unknown vsock event");
      break;
  }
}

// Handles the events put back earlier, then the device's own until it has none. VSOCK_DEV stays
// locked for the whole pass. The result is true only if the device gave a new event; replayed ones
// do not count, and a poll error ends the pass without being returned.
KResult<bool> poll_vsock_devices() {
  auto dev = VSOCK_DEV.lock();
  if (dev->is_none()) return lib::Err(KErrorKind::NotFound);
  VsockDevice& d = ***dev;
  lib::Vec<uint8_t> scratch;
  if (scratch.try_resize(RECV_CHUNK, 0).is_err()) return lib::Err(KErrorKind::NoMemory);
  lib::VecDeque<VsockDriverEvent> replay;
  {
    auto q = VSOCK_EVENT_QUEUE.lock();
    replay = std::move(*q);
  }
  while (auto ev = replay.pop_front()) handle_vsock_event(d, *ev, scratch.as_slice());
  bool active = false;
  for (;;) {
    auto ev = d.poll_event();
    if (ev.is_err()) {
      KLOG_INFO(DEVICE_TARGET, "Failed to poll vsock event: {:?}", ev.unwrap_err());
      break;
    }
    if (ev->is_none()) break;
    active = true;
    handle_vsock_event(d, **ev, scratch.as_slice());
  }
  return active;
}

void start_vsock_polling() {
  bool spawn = false;
  {
    auto users = POLL_USERS.lock();
    *users += 1;
    KLOG_DEBUG(DEVICE_TARGET, "start_vsock_polling: ref_count -> {}", *users);
    if (*users == 1) {
      // The flag may still be set from an earlier start although the count had fallen to zero; no
      // second task is spawned then.
      if (!POLL_ACTIVE.exchange(true)) {
        spawn = true;
      } else {
        KLOG_WARN_RATELIMITED(DEVICE_TARGET, "Poll task already running!");
      }
    }
  }
  if (spawn) {
    KLOG_DEBUG(DEVICE_TARGET, "Starting vsock poll task");
    spawn_poll_task();
  }
}

void stop_vsock_polling() {
  auto users = POLL_USERS.lock();
  // Without this check the unsigned count would wrap to its largest value.
  if (*users == 0) {
    KLOG_WARN(DEVICE_TARGET, "stop_vsock_polling called but ref_count already 0");
    return;
  }
  *users -= 1;
  KLOG_DEBUG(DEVICE_TARGET, "stop_vsock_polling: ref_count -> {}", *users);
}

// Interval in microseconds, growing with the run of idle passes: 3 gives 100, 4 to 10 give 500, 11
// to 20 give 2000, and 21 onwards 10000.
uint64_t poll_interval_us(size_t idle) {
  if (idle < 4) return 100;
  if (idle < 11) return 500;
  if (idle < 21) return 2000;
  return 10000;
}

size_t note_poll_pass(bool active) {
  size_t idle;
  if (active) {
    POLL_BACKOFF.store(0, std::memory_order_relaxed);
    idle = 0;
  } else {
    // fetch_add returns the value before the addition, hence the + 1: the first idle pass after an
    // active one returns 1.
    idle = POLL_BACKOFF.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  if (idle != 0 && idle % 10 == 0)
    KLOG_TRACE(DEVICE_TARGET, "Poll frequency: idle_count={}, interval={}μs", idle,
               poll_interval_us(idle));
  return idle;
}

// ---- Stream transport ----

VsockStreamTransport::~VsockStreamTransport() {
  (void)shutdown(Shutdown::Both);
  auto id = conn_id();
  if (id.is_none()) return;
  // Taken out in a statement of its own, so connection_ is unlocked before the manager is locked;
  // bind and start_connect lock the manager first.
  lib::Option<ConnectionRef> rec = connection_.lock()->take();
  if (rec.is_none()) return;
  VSOCK_CONN_MANAGER.lock()->remove_connection_if(*id, *rec);
}

lib::Option<VsockConnId> VsockStreamTransport::conn_id() { return *conn_id_.lock(); }

// Returns a counted reference and unlocks connection_, so the caller can lock the record without
// holding it. NotConnected means that no bind or connect has made a record.
KResult<ConnectionRef> VsockStreamTransport::get_connection() {
  auto g = connection_.lock();
  if (g->is_none()) return lib::Err(KErrorKind::NotConnected);
  return ConnectionRef(**g);
}

KResult<void> VsockStreamTransport::bind(DevAddr local) {
  auto guard = state_.lock(State::Idle);
  if (guard.is_err()) {
    const KError e(KErrorKind::InvalidInput);
    KLOG_DEBUG_RATELIMITED(STREAM_TARGET, "[{:?}] already bound", e);
    return lib::Err(e);
  }
  return std::move(*guard).transit(State::Idle, [&]() -> KResult<void> {
    // Held from the port check until create_connection has counted the port, so no other socket
    // can take it in between.
    auto mgr = VSOCK_CONN_MANAGER.lock();
    // A bound socket is still Idle: its record tells it from a new one (EINVAL as Linux).
    if (connection_.lock()->is_some()) return lib::Err(KErrorKind::InvalidInput);
    if (local.port == 0) {
      local.port = TRY(mgr->allocate_port());
    } else if (mgr->port_in_use(local.port)) {
      return lib::Err(KErrorKind::AddrInUse);
    }
    // With no peer yet, the id uses a zero peer address; start_connect later swaps this record for
    // one keyed by the real peer.
    const VsockConnId id{{0, 0}, local.port};
    auto rec = TRY(mgr->create_connection(id, local, lib::None, ConnectionState::Idle));
    *conn_id_.lock() = id;
    *connection_.lock() = std::move(rec);
    KLOG_TRACE(STREAM_TARGET, "Vsock binding to {:?}", local);
    return lib::Ok();
  });
}

KResult<void> VsockStreamTransport::listen() {
  auto guard = state_.lock(State::Idle);
  if (guard.is_err()) {
    const KError e(KErrorKind::InvalidInput);
    KLOG_DEBUG_RATELIMITED(STREAM_TARGET, "[{:?}] invalid state for listen", e);
    return lib::Err(e);
  }
  return std::move(*guard).transit(State::Listening, [&]() -> KResult<void> {
    ConnectionRef rec = TRY(get_connection());
    const DevAddr local = rec->lock()->local_addr;
    // The queue exists before the device starts to listen; a request that came in without it would
    // be turned away with NotFound.
    TRY(VSOCK_CONN_MANAGER.lock()->listen(local));
    if (auto r = vsock_listen(local.port); r.is_err()) {
      // Undo: the port must not stay taken by a queue nobody serves.
      (void)VSOCK_CONN_MANAGER.lock()->unlisten(local.port);
      return r;
    }
    rec->lock()->state = ConnectionState::Listening;
    KLOG_TRACE(STREAM_TARGET, "Vsock listening on {:?}", local);
    return lib::Ok();
  });
}

KResult<void> VsockStreamTransport::start_connect(DevAddr peer) {
  auto guard = state_.lock(State::Idle);
  if (guard.is_err()) {
    const State s = guard.unwrap_err();
    // A socket still connecting gives InProgress, a listening one InvalidInput, and the remaining
    // states AlreadyConnected.
    KError e(KErrorKind::AlreadyConnected);
    if (s == State::Connecting) e = KErrorKind::InProgress;
    if (s == State::Listening) {
      e = KErrorKind::InvalidInput;
      KLOG_DEBUG_RATELIMITED(STREAM_TARGET, "[{:?}] already listening", e);
    } else {
      KLOG_DEBUG_RATELIMITED(STREAM_TARGET, "[{:?}]", e);
    }
    return lib::Err(e);
  }
  return std::move(*guard).transit(State::Connecting, [&]() -> KResult<void> {
    const uint64_t cid = TRY(vsock_guest_cid());
    lib::Option<ConnectionRef> old;
    VsockConnId id;
    ConnectionRef rec;
    {
      auto mgr = VSOCK_CONN_MANAGER.lock();
      uint32_t port;
      {
        auto slot = connection_.lock();
        if (slot->is_some()) {
          auto c = (**slot)->lock();
          if (c->state != ConnectionState::Idle) {
            const KError e(KErrorKind::InvalidInput);
            KLOG_DEBUG_RATELIMITED(STREAM_TARGET, "[{:?}] already connected or listening", e);
            return lib::Err(e);
          }
          // A bound socket keeps its port; old is remembered so that a failed attempt can restore
          // it.
          port = c->local_addr.port;
          old = ConnectionRef(**slot);
        } else {
          port = TRY(mgr->allocate_port());
        }
      }
      id = VsockConnId{peer, port};
      if (mgr->has(id)) return lib::Err(KErrorKind::AddrInUse);
      // Registered before the device is asked, so that the Connected event finds a record;
      // on_connected ignores ids it does not know.
      rec = TRY(mgr->create_connection(id, DevAddr{cid, port}, peer, ConnectionState::Connecting));
      *conn_id_.lock() = id;
      *connection_.lock() = rec;
    }
    if (auto r = vsock_connect(id); r.is_err()) {
      // Undo: the socket keeps its bound record (if any), not the failed one.
      auto mgr = VSOCK_CONN_MANAGER.lock();
      mgr->remove_connection_if(id, rec);
      if (old.is_some()) {
        *conn_id_.lock() = VsockConnId{{0, 0}, (*old)->lock()->local_addr.port};
        *connection_.lock() = std::move(*old);
      } else {
        *conn_id_.lock() = lib::None;
        *connection_.lock() = lib::None;
      }
      return r;
    }
    if (old.is_some()) {
      // The bound-only record has served its purpose.
      auto mgr = VSOCK_CONN_MANAGER.lock();
      const uint32_t port = (*old)->lock()->local_addr.port;
      // Until here the port had two users, the bound record and the new one. Removing the first
      // leaves a count of one, so the port stays taken throughout.
      mgr->remove_connection_if(VsockConnId{{0, 0}, port}, *old);
    }
    KLOG_DEBUG(STREAM_TARGET, "Vsock connecting from {} to {:?}", id.local_port, peer);
    return lib::Ok();
  });
}

// One look at the record: WouldBlock while connecting, Ok once connected, and ConnectionRefused in
// every other state, such as Closed after on_disconnected.
KResult<void> VsockStreamTransport::connect_status() {
  ConnectionRef rec = TRY(get_connection());
  const ConnectionState s = rec->lock()->state;
  if (s == ConnectionState::Connecting) return lib::Err(KErrorKind::WouldBlock);
  if (s == ConnectionState::Connected) return lib::Ok();
  const KError e(KErrorKind::ConnectionRefused);
  KLOG_DEBUG_RATELIMITED(STREAM_TARGET, "[{:?}]", e);
  return lib::Err(e);
}

KResult<std::pair<lib::Box<VsockStreamTransport>, DevAddr>> VsockStreamTransport::try_accept() {
  if (state_.get() != State::Listening) {
    const KError e(KErrorKind::InvalidInput);
    KLOG_DEBUG_RATELIMITED(STREAM_TARGET, "[{:?}] not listening", e);
    return lib::Err(e);
  }
  ConnectionRef rec = TRY(get_connection());
  const uint32_t port = rec->lock()->local_addr.port;
  // Held from the check to the end, so another acceptor cannot take the id after can_accept has
  // seen it.
  auto mgr = VSOCK_CONN_MANAGER.lock();
  if (!mgr->has_listen_queue(port)) return lib::Err(KErrorKind::InvalidInput);
  if (!mgr->can_accept(port)) return lib::Err(KErrorKind::WouldBlock);
  auto [id, peer] = TRY(mgr->accept(port));
  auto accepted = mgr->get(id);
  if (accepted.is_none()) return lib::Err(KErrorKind::NotFound);
  auto t = lib::Box<VsockStreamTransport>::try_make();
  if (t.is_err()) {
    // The id has left the queue and no transport owns the record, so nothing else would remove it.
    mgr->remove_connection(id);
    return lib::Err(KErrorKind::NoMemory);
  }
  lib::Box<VsockStreamTransport> out = std::move(t).unwrap();
  *out->conn_id_.lock() = id;
  *out->connection_.lock() = std::move(*accepted);
  out->state_.set(State::Connected);
  return std::pair<lib::Box<VsockStreamTransport>, DevAddr>(std::move(out), peer);
}

lib::Option<DevAddr> VsockStreamTransport::local_addr() {
  auto rec = get_connection();
  if (rec.is_err()) return lib::None;
  return (*rec)->lock()->local_addr;
}

lib::Option<DevAddr> VsockStreamTransport::peer_addr() {
  auto rec = get_connection();
  if (rec.is_err()) return lib::None;
  return (*rec)->lock()->peer_addr;
}

KResult<size_t> VsockStreamTransport::try_send_chunk(lib::Slice<const uint8_t> chunk) {
  ConnectionRef rec = TRY(get_connection());
  VsockConnId id;
  {
    // Unlocked before the device call: a poll pass locks VSOCK_DEV first and the record after it,
    // so the opposite order could deadlock.
    auto c = rec->lock();
    if (c->state != ConnectionState::Connected || c->tx_closed)
      return lib::Err(KErrorKind::NotConnected);
    auto slot = conn_id_.lock();
    if (slot->is_none()) return lib::Err(KErrorKind::NotConnected);
    id = **slot;
  }
  if (chunk.size() == 0) return size_t{0};
  const size_t n = TRY(vsock_try_send(id, chunk));
  rec->lock()->tx_bytes += n;
  return n;
}

KResult<size_t> VsockStreamTransport::try_recv(kio::WriteBuf& dst, uint32_t recv_flags) {
  ConnectionRef rec = TRY(get_connection());
  auto c = rec->lock();
  // Comes before the state check: a closed receive side with bytes left falls through and delivers
  // them, and the end of the stream shows only when the ring is empty.
  if (c->rx_closed && c->rx.len() == 0) return size_t{0};
  if (c->state == ConnectionState::Idle || c->state == ConnectionState::Listening ||
      c->state == ConnectionState::Connecting)
    return lib::Err(KErrorKind::NotConnected);
  if (c->rx.len() == 0) return lib::Err(KErrorKind::WouldBlock);
  const size_t n =
      TRY(c->rx.read_into(dst, dst.remaining_mut(), (recv_flags & RecvFlags::PEEK) != 0));
  // Zero would read as the end of the stream, so a dst that took nothing gives WouldBlock.
  if (n == 0) return lib::Err(KErrorKind::WouldBlock);
  KLOG_TRACE(STREAM_TARGET, "Recv {} bytes from connection (buffer_remaining={}/{})", n,
             c->rx.len(), RX_RING_SIZE);
  return n;
}

// Closes the directions in the record, tells the device about the newly closed ones, then settles
// the state and wakes readers. A listening socket instead gives up its queue and disconnects the
// connections nobody accepted.
KResult<void> VsockStreamTransport::shutdown(Shutdown how) {
  ConnectionRef rec = TRY(get_connection());
  uint32_t flags = 0;
  ConnectionState state;
  bool was_rx, was_tx;
  {
    auto c = rec->lock();
    // Kept to find what this call changes and to undo it. After Shutdown::Write, a call with
    // Shutdown::Both sends only SHUT_FLAG_RECEIVE; a further call leaves flags at 0 and skips the
    // device.
    was_rx = c->rx_closed;
    was_tx = c->tx_closed;
    if (how != Shutdown::Write) c->rx_closed = true;
    if (how != Shutdown::Read) c->tx_closed = true;
    if (c->rx_closed && !was_rx) flags |= SHUT_FLAG_RECEIVE;
    if (c->tx_closed && !was_tx) flags |= SHUT_FLAG_SEND;
    state = c->state;
  }
  auto id = conn_id();
  if (id.is_some()) {
    if (state == ConnectionState::Listening) {
      auto pending = VSOCK_CONN_MANAGER.lock()->unlisten(id->local_port);
      for (const auto& p : pending) (void)vsock_disconnect(p, SHUT_FLAG_BOTH);
    } else if (state == ConnectionState::Connected && flags != 0) {
      if (auto r = vsock_disconnect(*id, flags); r.is_err()) {
        auto c = rec->lock();
        // The device call failed, so the directions closed by this call must not look shut.
        c->rx_closed = was_rx;
        c->tx_closed = was_tx;
        return r;
      }
    }
  }
  auto c = rec->lock();
  // A connected record closes once both directions are shut; the others at once.
  if (state != ConnectionState::Connected || (c->rx_closed && c->tx_closed))
    c->state = ConnectionState::Closed;
  // A reader of a shut receive side gets its end of stream now.
  if (how != Shutdown::Write) c->rx_wakers.wake();
  return lib::Ok();
}

kpoll::IoEvents VsockStreamTransport::poll() {
  using E = kpoll::IoEvents;
  auto rec = get_connection();
  if (rec.is_err()) return E();
  // Copied under the record's lock and judged after it, because the listening case locks the
  // manager, whose own methods lock records while it is held.
  ConnectionState s;
  bool rx_closed, tx_closed;
  size_t len;
  {
    auto c = (*rec)->lock();
    s = c->state;
    rx_closed = c->rx_closed;
    tx_closed = c->tx_closed;
    len = c->rx.len();
  }
  E ev;
  switch (s) {
    case ConnectionState::Connected:
    case ConnectionState::Closed:
      if (len > 0 || rx_closed) ev |= E::IN;
      // Means that the sending side is open, not that the peer has credit: a send may still give
      // WouldBlock, and register_tx_waker serves that wait.
      if (!tx_closed) ev |= E::OUT;
      break;
    case ConnectionState::Listening: {
      auto id = conn_id();
      if (id.is_some() && VSOCK_CONN_MANAGER.lock()->can_accept(id->local_port)) ev |= E::IN;
      break;
    }
    case ConnectionState::Idle:
    case ConnectionState::Connecting:
      break;
  }
  if (rx_closed) ev |= E::RDHUP;
  return ev;
}

void VsockStreamTransport::register_waker(ktask::Context& cx, kpoll::IoEvents events) {
  using E = kpoll::IoEvents;
  auto rec = get_connection();
  if (rec.is_err()) return;
  ConnectionState s;
  DevAddr local;
  {
    // State and wakers are handled under one lock, so on_connected or on_disconnected cannot slip
    // in between the check and the registration and leave the waiter asleep.
    auto c = (*rec)->lock();
    s = c->state;
    local = c->local_addr;
    if ((s == ConnectionState::Connected || s == ConnectionState::Closed) &&
        events.intersects(E::IN | E::RDHUP)) {
      c->rx_wakers.register_waker(cx.waker());
    }
    if (s == ConnectionState::Connecting && events.intersects(E::OUT))
      c->connect_wakers.register_waker(cx.waker());
    // OUT of a connected record is answered by poll() from the record itself.
  }
  if (s == ConnectionState::Listening && events.intersects(E::IN)) {
    auto q = VSOCK_CONN_MANAGER.lock()->listen_queue(local.port);
    if (q.is_none()) {
      // The port stopped listening: let the waiter see that at once.
      cx.waker().wake_by_ref();
      return;
    }
    (*q)->lock()->wakers.register_waker(cx.waker());
  }
}

// For senders that got WouldBlock. The queue is woken by received data, credit updates and
// disconnection. Without a record there is no queue to wait on, so the task is woken at once to
// try again and see the error.
void VsockStreamTransport::register_tx_waker(ktask::Context& cx) {
  auto rec = get_connection();
  if (rec.is_err()) {
    cx.waker().wake_by_ref();
    return;
  }
  (*rec)->lock()->tx_wait_queue.register_waker(cx.waker());
}

// ---- Socket front ----

KResult<void> VsockSocket::bind(SocketAddrEx addr) {
  if (addr.kind != SocketAddrEx::Kind::Vsock) return lib::Err(af_not_supported());
  return transport_->bind(DevAddr{addr.vsock.cid, addr.vsock.port});
}

KResult<void> VsockSocket::connect(SocketAddrEx addr) {
  if (addr.kind != SocketAddrEx::Kind::Vsock) return lib::Err(af_not_supported());
  return transport_->connect(DevAddr{addr.vsock.cid, addr.vsock.port});
}

// The backlog is ignored: the accept queue has the fixed size ACCEPT_QUEUE_SIZE.
KResult<void> VsockSocket::listen(uint32_t) { return transport_->listen(); }

KResult<Socket> VsockSocket::accept() {
  auto [t, peer] = TRY(transport_->accept());
  (void)peer;
  auto s = lib::Box<VsockSocket>::try_make(std::move(t));
  if (s.is_err()) return lib::Err(KErrorKind::NoMemory);
  return Socket(SocketKind::Vsock, lib::Box<SocketOps>(std::move(s).unwrap()));
}

KResult<size_t> VsockSocket::send(kio::ReadBuf& src, SendOptions opts) {
  return transport_->send(src, opts.flags);
}

KResult<size_t> VsockSocket::recv(kio::WriteBuf& dst, RecvOptions opts) {
  return transport_->recv(dst, opts.flags);
}

KResult<SocketAddrEx> VsockSocket::local_addr() {
  auto a = transport_->local_addr();
  if (a.is_none()) return lib::Err(KErrorKind::NotFound);
  return SocketAddrEx::of_vsock(VsockAddr{a->cid, a->port});
}

KResult<SocketAddrEx> VsockSocket::peer_addr() {
  auto a = transport_->peer_addr();
  if (a.is_none()) return lib::Err(KErrorKind::NotFound);
  return SocketAddrEx::of_vsock(VsockAddr{a->cid, a->port});
}

KResult<void> VsockSocket::shutdown(Shutdown how) { return transport_->shutdown(how); }

KResult<bool> VsockSocket::get_option_inner(GetSocketOption opt) {
  if (opt.kind == SocketOptionKind::Error) {
    *opt.error = 0;
    return true;
  }
  return transport_->general().get(opt);
}

// Buffer sizes are accepted but not applied, since a connection's ring is made with RX_RING_SIZE.
KResult<bool> VsockSocket::set_option_inner(SetSocketOption opt) {
  if (opt.kind == SocketOptionKind::SendBuffer || opt.kind == SocketOptionKind::ReceiveBuffer)
    return true;
  return transport_->general().set(opt);
}

// No device is looked up here; without one, a later connect fails with NotFound.
KResult<Socket> new_vsock_socket() {
  auto t = TRY(lib::Box<VsockStreamTransport>::try_make());
  auto s = lib::Box<VsockSocket>::try_make(std::move(t));
  if (s.is_err()) return lib::Err(KErrorKind::NoMemory);
  return Socket(SocketKind::Vsock, lib::Box<SocketOps>(std::move(s).unwrap()));
}

}  // namespace knet::vsock
