// Unix-domain sockets: byte-slice buffers, names and their binding records, the byte rings
// of stream channels, listener and datagram queues.
#include "kcpu/bulk.h"
#include "knet/unix.h"
#include "lib/once.h"

namespace knet::unix_sock {

using kerrno::KErrorKind;

// Copies the smaller of the two lengths, then moves the view past it, so repeated reads walk the
// slice and a used-up source gives 0, not an error.
KResult<size_t> BytesSource::read(lib::MutBytes buf) {
  const size_t n = buf.size() < b_.size() ? buf.size() : b_.size();
  kcpu::copy_bytes(buf.data(), b_.data(), n);
  b_ = b_.slice_from(n);
  return n;
}

// n_ grows by at most the room left, so the subtraction cannot wrap. A 10-byte sink holding 8
// takes 2 bytes of a 5-byte buf, and a full one returns 0.
KResult<size_t> BytesSink::write(lib::Bytes buf) {
  const size_t room = b_.size() - n_;
  const size_t n = buf.size() < room ? buf.size() : room;
  kcpu::copy_bytes(b_.data() + n_, buf.data(), n);
  n_ += n;
  return n;
}

// ---- Names ----

bool same_name(const UnixAddr& a, const UnixAddr& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case UnixAddr::Kind::Unbound:
      return true;
    case UnixAddr::Kind::Abstract: {
      // An Abstract name must have its bytes set, since they are dereferenced unchecked.
      // Comparison is by length and raw bytes, so a zero byte counts like the others.
      const auto& x = *a.abstract_name;
      const auto& y = *b.abstract_name;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != y[i]) return false;
      return true;
    }
    case UnixAddr::Kind::Path:
      return a.path->as_str() == b.path->as_str();
  }
  return false;
}

// The copy shares the bytes of an abstract name through its Arc instead of duplicating them.
UnixAddr copy_name(const UnixAddr& a) {
  UnixAddr c;
  c.kind = a.kind;
  c.abstract_name = a.abstract_name;
  c.path = a.path;
  return c;
}

namespace {

struct AbstractRecord {
  lib::Arc<lib::Vec<uint8_t>> name;
  lib::Arc<BindEntry> entry;
};

// The abstract names with a record: few, so a plain table searched in order.
using AbstractTable = ksync::Mutex<lib::Vec<AbstractRecord>>;
// Made on first use and never destroyed.
constinit lib::Lazy<AbstractTable*> ABSTRACT_BINDINGS([] { return new AbstractTable(); });
// Null until set_path_names runs; path lookups answer NotFound till then. The pointer is borrowed,
// so the object must outlive the lookups that use it.
constinit std::atomic<PathNames*> PATH_NAMES{nullptr};

bool same_bytes(const lib::Vec<uint8_t>& a, const lib::Vec<uint8_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Search and insert happen under one hold of the table lock, so two callers creating the same name
// end up with the same entry. Without create, a missing name is ConnectionRefused, as for a
// connect with nobody there.
KResult<lib::Arc<BindEntry>> abstract_entry(const UnixAddr& name, bool create) {
  auto g = (*ABSTRACT_BINDINGS)->lock();
  for (const AbstractRecord& r : *g)
    if (same_bytes(*r.name, *name.abstract_name)) return r.entry;
  if (!create) return lib::Err(KErrorKind::ConnectionRefused);
  auto e = lib::Arc<BindEntry>::try_make();
  if (e.is_err()) return lib::Err(KErrorKind::NoMemory);
  if (g->try_push(AbstractRecord{name.abstract_name, *e}).is_err())
    return lib::Err(KErrorKind::NoMemory);
  return std::move(e).unwrap();
}

KResult<lib::Arc<BindEntry>> entry_of(const UnixAddr& name, bool create) {
  switch (name.kind) {
    case UnixAddr::Kind::Unbound:
      break;
    case UnixAddr::Kind::Abstract:
      return abstract_entry(name, create);
    case UnixAddr::Kind::Path: {
      PathNames* p = PATH_NAMES.load(std::memory_order_acquire);
      if (p == nullptr) return lib::Err(KErrorKind::NotFound);
      return p->entry(*name.path, create);
    }
  }
  // Reached by an unbound name, which has no record to find or create.
  return lib::Err(KErrorKind::InvalidInput);
}

}  // namespace

// The release store pairs with the acquire load in entry_of, so a lookup that sees the pointer
// also sees the object it points to fully set up.
void set_path_names(PathNames* names) { PATH_NAMES.store(names, std::memory_order_release); }

namespace {
constinit std::atomic<CallerCredentials> CALLER_CREDENTIALS{nullptr};
}  // namespace

void set_caller_credentials(CallerCredentials f) {
  CALLER_CREDENTIALS.store(f, std::memory_order_release);
}
UnixCredentials caller_credentials_or(const UnixCredentials& fallback) {
  CallerCredentials f = CALLER_CREDENTIALS.load(std::memory_order_acquire);
  // With no hook installed the fallback stands in, so sockets work before process credentials can
  // be asked for.
  if (f == nullptr) return fallback;
  // A kernel task outside any process (pid 0) acts for the socket's owner.
  const UnixCredentials c = f();
  return c.pid == 0 ? fallback : c;
}

KResult<lib::Arc<BindEntry>> lookup_bind_entry(const UnixAddr& name) {
  return entry_of(name, false);
}
KResult<lib::Arc<BindEntry>> lookup_or_create_bind_entry(const UnixAddr& name) {
  return entry_of(name, true);
}

// Finds the record by entry identity, not by name bytes, so a newer record under the same name is
// left alone. The table lock is taken before the entry's slot locks; a caller must not hold either
// slot when it comes here.
void forget_abstract_if_empty(const UnixAddr& name, const lib::Arc<BindEntry>& entry) {
  if (name.kind != UnixAddr::Kind::Abstract) return;
  auto g = (*ABSTRACT_BINDINGS)->lock();
  for (size_t i = 0; i < g->size(); ++i) {
    if ((*g)[i].entry.get() != entry.get()) continue;
    // One entry can carry a stream and a datagram binding for the same name, so the record goes
    // only when both slots are empty.
    const bool empty = entry->stream.lock()->is_none() && entry->dgram.lock()->is_none();
    if (empty) g->remove(i);
    return;
  }
}

size_t abstract_binding_count() { return (*ABSTRACT_BINDINGS)->lock()->size(); }

// ---- Byte rings ----

KResult<void> ByteRing::init() {
  // push and pop index the buffer without a length check, so init must succeed before the ring is
  // used.
  if (buf_.try_reserve_exact(RING_SIZE).is_err()) return lib::Err(KErrorKind::NoMemory);
  (void)buf_.try_resize(RING_SIZE, 0);  // room reserved
  return lib::Ok();
}

// head_ and tail_ are running counts that are reduced modulo RING_SIZE only to index, so tail -
// head is the number of queued bytes and a full ring differs from an empty one. The relaxed load
// of tail_ relies on there being one producer at a time; the acquire of head_ ensures the consumer
// has finished with the room being reused.
KResult<size_t> ByteRing::push(kio::ReadBuf& src, size_t n) {
  const size_t tail = tail_.load(std::memory_order_relaxed);
  const size_t room = RING_SIZE - (tail - head_.load(std::memory_order_acquire));
  if (n > room) n = room;
  size_t done = 0;
  while (done < n) {
    // A copy that crosses the end of the buffer is done in two pieces. With a ring of 8, tail 14
    // and n 5, the first piece is 2 bytes at index 6 and the second 3 bytes at index 0.
    const size_t at = (tail + done) % RING_SIZE;
    size_t piece = RING_SIZE - at;
    if (piece > n - done) piece = n - done;
    auto r = src.read(lib::MutBytes(buf_.data() + at, piece));
    if (r.is_err()) {
      // An error after some bytes went in is reported as a short count, since those bytes are
      // about to be published.
      if (done == 0) return lib::Err(r.unwrap_err());
      break;
    }
    done += *r;
    if (*r < piece) break;
  }
  // Publishes the bytes: the release makes them visible to a consumer that loads the new tail_.
  tail_.store(tail + done, std::memory_order_release);
  return done;
}

// The mirror of push: here head_ belongs to the caller and tail_ is acquired. Without consume,
// head_ stays put and the next pop sees the same bytes; max lets pop_with stop at the end of a
// mark.
KResult<size_t> ByteRing::pop(kio::WriteBuf& dst, bool consume, size_t max) {
  const size_t head = head_.load(std::memory_order_relaxed);
  size_t n = tail_.load(std::memory_order_acquire) - head;
  if (n > dst.remaining_mut()) n = dst.remaining_mut();
  if (n > max) n = max;
  size_t done = 0;
  while (done < n) {
    const size_t at = (head + done) % RING_SIZE;
    size_t piece = RING_SIZE - at;
    if (piece > n - done) piece = n - done;
    auto r = dst.write(lib::Bytes(buf_.data() + at, piece));
    if (r.is_err()) {
      if (done == 0) return lib::Err(r.unwrap_err());
      break;
    }
    done += *r;
    if (*r < piece) break;
  }
  if (consume) head_.store(head + done, std::memory_order_release);
  return done;
}

// Queues bytes together with objects by recording a Mark over the byte positions they travel with.
// marks_ stays locked throughout, so pop_with cannot meet the bytes before their mark is settled.
KResult<size_t> ByteRing::push_with(kio::ReadBuf& src, size_t n, AncillaryList& objects) {
  auto g = marks_.lock();
  const size_t tail = tail_.load(std::memory_order_relaxed);
  const size_t room = RING_SIZE - (tail - head_.load(std::memory_order_acquire));
  if (n > room) n = room;
  // No room, or nothing to send: the objects stay in the caller's list.
  if (n == 0) return size_t{0};
  if (g->try_push_back(Mark{tail, tail + n, std::move(objects)}).is_err()) {
    return lib::Err(KErrorKind::NoMemory);
  }
  auto r = push(src, n);
  Mark& m = (*g)[g->len() - 1];
  // No byte went in, so there is nothing for the objects to travel with: they return to the caller
  // and the mark, still the last one, is removed.
  if (r.is_err() || *r == 0) {
    objects = std::move(m.objects);
    (void)g->pop_back();
    return r;
  }
  // A short read shrinks the run to what arrived: with tail 100 and n 50, reading 30 moves end
  // from 150 to 130.
  m.end = tail + *r;
  return r;
}

KResult<size_t> ByteRing::pop_with(kio::WriteBuf& dst, bool consume, AncillaryList* out) {
  auto g = marks_.lock();
  if (g->is_empty()) return pop(dst, consume);
  const size_t head = head_.load(std::memory_order_relaxed);
  const size_t avail = tail_.load(std::memory_order_acquire) - head;
  size_t reach = dst.remaining_mut() < avail ? dst.remaining_mut() : avail;
  Mark& m = (*g)[0];
  // Short of the run: plain bytes only.
  if (head + reach <= m.pos) return pop(dst, consume);
  // Stopping at the mark's end keeps one read from mixing the objects of two sends. For a mark
  // over 100 to 130 and head 90, a 10-byte read is plain, while a 50-byte one is cut to 40.
  const size_t n = TRY(pop(dst, consume, m.end - head));
  // The objects go with the first consuming read that reaches the run; its remaining bytes then
  // read as plain ones. A peek keeps the mark, and with a null out the objects are released.
  if (consume && n > 0) {
    Mark taken = std::move(*g->pop_front());
    if (out != nullptr) {
      for (auto& o : taken.objects)
        if (out->try_push(std::move(o)).is_err()) break;
    }
  }
  return n;
}

// f runs with marks_ locked, so it must not call back into the functions that lock it.
void ByteRing::for_each_queued(lib::FnRef<void(Ancillary&)> f) {
  auto g = marks_.lock();
  for (size_t i = 0; i < g->len(); ++i)
    for (auto& o : (*g)[i].objects) f(*o);
}

// Strips the objects but leaves bytes and marks queued, so later reads still stop at each mark's
// end and find no objects there.
AncillaryList ByteRing::take_queued() {
  AncillaryList all;
  auto g = marks_.lock();
  for (size_t i = 0; i < g->len(); ++i) {
    for (auto& o : (*g)[i].objects)
      if (all.try_push(std::move(o)).is_err()) break;
    (*g)[i].objects = AncillaryList();
  }
  return all;
}

RingProducer& RingProducer::operator=(RingProducer&& o) noexcept {
  // Moving onto itself must not release the ring it is about to keep.
  if (this != &o) {
    release();
    r_ = std::move(o.r_);
  }
  return *this;
}
RingConsumer& RingConsumer::operator=(RingConsumer&& o) noexcept {
  if (this != &o) {
    release();
    r_ = std::move(o.r_);
  }
  return *this;
}

// The rings are crossed: x writes a and reads b, y the reverse. Both halves share one PollSet, so
// a wake reaches either side, and each carries the other side's credentials.
KResult<std::pair<Channel, Channel>> new_duplex_channel(const UnixCredentials& first,
                                                        const UnixCredentials& second) {
  auto a = lib::Arc<ByteRing>::try_make();
  auto b = lib::Arc<ByteRing>::try_make();
  auto poll = lib::Arc<kpoll::PollSet>::try_make();
  if (a.is_err() || b.is_err() || poll.is_err()) return lib::Err(KErrorKind::NoMemory);
  TRY((*a)->init());
  TRY((*b)->init());
  Channel x{lib::Option<RingProducer>(RingProducer(*a)), RingConsumer(*b), *poll, second};
  Channel y{lib::Option<RingProducer>(RingProducer(*b)), RingConsumer(*a), *poll, first};
  return std::pair<Channel, Channel>(std::move(x), std::move(y));
}

// ---- Listener queue ----

void ListenQueue::listen(const UnixCredentials& owner, size_t backlog) {
  auto g = inner_.lock();
  g->listening = true;
  // One more than the backlog is allowed, so a backlog of 0 still admits one request and 5 admits
  // six. Comparing before adding keeps a huge backlog from wrapping.
  g->limit = backlog >= MAX_PENDING ? MAX_PENDING : backlog + 1;
  owner_ = owner;
}

// r is moved from only once the checks pass, so after ConnectionRefused or WouldBlock the caller
// still holds the request and can try again.
KResult<void> ListenQueue::push(ConnRequest& r) {
  {
    auto g = inner_.lock();
    if (g->closed || !g->listening) return lib::Err(KErrorKind::ConnectionRefused);
    if (g->q.len() >= g->limit) return lib::Err(KErrorKind::WouldBlock);
    if (g->q.try_push_back(std::move(r)).is_err()) return lib::Err(KErrorKind::NoMemory);
  }
  // Woken with inner_ released, so an acceptor can take the lock at once.
  poll_.wake();
  (void)acceptors_.notify(1);
  return lib::Ok();
}

bool ListenQueue::is_listening() { return inner_.lock()->listening; }

lib::Option<ConnRequest> ListenQueue::pop() {
  lib::Option<ConnRequest> r;
  bool left;
  {
    auto g = inner_.lock();
    r = g->q.pop_front();
    left = !g->q.is_empty();
  }
  // The one acceptor a request woke hands the rest to the next; a connect waiting for room
  // gets it.
  if (r.is_some() && left) (void)acceptors_.notify(1);
  if (r.is_some()) (void)connectors_.notify(1);
  return r;
}

bool ListenQueue::has_pending() { return !inner_.lock()->q.is_empty(); }

void ListenQueue::close() {
  lib::VecDeque<ConnRequest> dropped;
  {
    auto g = inner_.lock();
    g->closed = true;
    // Taken out under the lock but released after it, so dropping the channels does not run with
    // inner_ held.
    dropped = std::move(g->q);
  }
  // Each released half wakes its channel, so connecting sides see the end.
  while (auto r = dropped.pop_front()) {
    // Keeps the PollSet alive past the request that refers to it; the wake must follow the drop
    // for the other side to find the channel ended.
    lib::Arc<kpoll::PollSet> p = r->channel.poll;
    r = lib::None;
    p->wake();
  }
  poll_.wake();
  (void)acceptors_.notify_all();
  (void)connectors_.notify_all();
}

// ---- Datagram queue ----

DgramSender::DgramSender(lib::Arc<DgramQueue> q) : q_(std::move(q)) {
  q_->senders.fetch_add(1, std::memory_order_relaxed);
}
DgramSender& DgramSender::operator=(DgramSender&& o) noexcept {
  if (this != &o) {
    release();
    q_ = std::move(o.q_);
  }
  return *this;
}
DgramSender::~DgramSender() { release(); }
// The last sender to go wakes the queue, so a waiting receiver looks again and reads the end.
// Clearing q_ makes a second call do nothing.
void DgramSender::release() {
  if (!q_) return;
  if (q_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) q_->poll().wake();
  q_ = lib::Arc<DgramQueue>();
}

KResult<void> DgramQueue::push(Datagram d) {
  {
    auto g = inner_.lock();
    if (g->closed) return lib::Err(KErrorKind::ConnectionRefused);
    size_t n = d.data.size();
    for (const auto& a : d.cmsg) n += a->footprint();
    if (g->q.len() >= DGRAM_QUEUE_LEN || g->bytes + n > DGRAM_QUEUE_BYTES)
      return lib::Err(KErrorKind::WouldBlock);
    // Stored so that pop gives back exactly what was charged, even if take_ancillary has emptied
    // cmsg in between.
    d.charged = n;
    if (g->q.try_push_back(std::move(d)).is_err()) return lib::Err(KErrorKind::NoMemory);
    g->bytes += n;
  }
  poll_.wake();
  return lib::Ok();
}

lib::Option<Datagram> DgramQueue::pop() {
  auto g = inner_.lock();
  auto d = g->q.pop_front();
  if (d) g->bytes -= d->charged;
  return d;
}

bool DgramQueue::has_data() { return !inner_.lock()->q.is_empty(); }

void DgramQueue::for_each_ancillary(lib::FnRef<void(Ancillary&)> f) {
  auto g = inner_.lock();
  for (size_t i = 0; i < g->q.len(); ++i) {
    for (auto& a : g->q[i].cmsg) f(*a);
  }
}

// The datagrams stay queued with their data and charge. If the reservation fails the result is
// empty and the queue is unchanged.
AncillaryList DgramQueue::take_ancillary() {
  AncillaryList out;
  auto g = inner_.lock();
  size_t n = 0;
  for (size_t i = 0; i < g->q.len(); ++i) n += g->q[i].cmsg.len();
  // Room for all first, so that every datagram gives up all of its objects or none.
  if (n == 0 || out.try_reserve_exact(n).is_err()) return out;
  for (size_t i = 0; i < g->q.len(); ++i) {
    AncillaryList& l = g->q[i].cmsg;
    for (size_t j = 0; j < l.len(); ++j) (void)out.try_push(std::move(l[j]));
    l.clear();
  }
  return out;
}

void DgramQueue::close() {
  // Declared outside the locked block, so the datagrams and their objects are destroyed after
  // inner_ is released.
  lib::VecDeque<Datagram> dropped;
  {
    auto g = inner_.lock();
    g->closed = true;
    g->bytes = 0;
    dropped = std::move(g->q);
  }
  poll_.wake();
}

}  // namespace knet::unix_sock
