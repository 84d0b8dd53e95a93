// vsock sockets over a scripted device: the connection manager, the device binding's poll
// pass and the stream transport's non-blocking attempts.
#include "knet/vsock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "../../../core/ktask/test/counting_waker.h"

namespace knet::vsock {

// The host's poll task: counted, never run.
static int g_spawned = 0;
// Sits outside the unnamed namespace so that calls from the device binding link to it. Tests read
// the counter to see when a new task would have been started.
void spawn_poll_task() { ++g_spawned; }

// The host has no task to wait on: each blocking operation is its one attempt.
KResult<void> VsockStreamTransport::connect(DevAddr peer) {
  // No poll pass runs between the two calls, so a request that the device accepts normally reports
  // WouldBlock here. Tests that need a finished connection queue the device's event and run a pass
  // themselves.
  TRY(start_connect(peer));
  return connect_status();
}
KResult<std::pair<lib::Box<VsockStreamTransport>, DevAddr>> VsockStreamTransport::accept() {
  return try_accept();
}
KResult<size_t> VsockStreamTransport::send(kio::ReadBuf& src, uint32_t) {
  // At most SEND_CHUNK bytes leave the source per call, so a longer source gets a short count. The
  // flags argument is ignored.
  uint8_t chunk[SEND_CHUNK];
  const size_t n = TRY(src.read(lib::MutBytes(chunk, SEND_CHUNK)));
  return try_send_chunk({chunk, n});
}
KResult<size_t> VsockStreamTransport::recv(kio::WriteBuf& dst, uint32_t flags) {
  return try_recv(dst, flags);
}

namespace {

using kerrno::KErrorKind;
using T = VsockDriverEvent::Type;
// The CID that the fake device reports as its own, and so the one expected in local addresses.
constexpr uint64_t kGuest = 3;
constexpr DevAddr kHost{2, 5000};

// The meeting point of a test and the fake device. The test fills events and pending and sets the
// two switches; the device consumes those and logs what it was asked to do in sent, disconnects
// and listened. It lives in the fixture, so the log survives a change of device.
struct Script {
  std::deque<VsockDriverEvent> events;
  std::map<uint32_t, std::vector<uint8_t>> pending;  // by local port
  // While false, send answers WouldBlock and logs nothing, as if the peer had no buffer space
  // left.
  bool credit = true;
  bool refuse_connect = false;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::pair<VsockConnId, uint32_t>> disconnects;
  std::vector<uint32_t> listened;
};

class FakeDevice final : public VsockDevice {
 public:
  explicit FakeDevice(Script& s) : s_(s) {}
  lib::StrView name() const override { return "fake-vsock"; }
  uint64_t guest_cid() const override { return kGuest; }
  void listen(uint32_t port) override { s_.listened.push_back(port); }
  driver_base::DevResult<void> connect(VsockConnId) override {
    if (s_.refuse_connect) return lib::Err(DriverError::Io);
    // Success means only that the request went out. The connection is up once a test queues a
    // Connected event and a poll pass delivers it.
    return lib::Ok();
  }
  driver_base::DevResult<size_t> send(VsockConnId, lib::Slice<const uint8_t> d) override {
    if (!s_.credit) return lib::Err(DriverError::WouldBlock);
    s_.sent.emplace_back(d.data(), d.data() + d.size());
    return d.size();
  }
  driver_base::DevResult<size_t> recv(VsockConnId id, lib::Slice<uint8_t> buf) override {
    // Looked up by local port alone, so two connections on one port would share these bytes. A
    // port without an entry gets an empty one, and the read returns 0.
    auto& p = s_.pending[id.local_port];
    const size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    // Removes only what was copied. The rest stays for later reads, which is how one Received
    // event can take several passes.
    p.erase(p.begin(), p.begin() + long(n));
    return n;
  }
  driver_base::DevResult<void> disconnect(VsockConnId id, uint32_t flags) override {
    s_.disconnects.emplace_back(id, flags);
    return lib::Ok();
  }
  driver_base::DevResult<lib::Option<VsockDriverEvent>> poll_event() override {
    // None tells the poll pass that the device has nothing more to report, which is different from
    // an error.
    if (s_.events.empty()) return lib::Option<VsockDriverEvent>(lib::None);
    auto e = s_.events.front();
    s_.events.pop_front();
    return lib::Option<VsockDriverEvent>(e);
  }

 private:
  Script& s_;
};

// A destination with a fixed amount of room. Bytes beyond it are not taken and the count comes
// back short, so tests can stop a read part-way.
class Sink final : public kio::WriteBuf {
 public:
  explicit Sink(size_t room) : room_(room) {}
  KResult<size_t> write(lib::Bytes b) override {
    const size_t n = std::min(b.size(), room_ - got.size());
    got.insert(got.end(), b.data(), b.data() + n);
    return n;
  }
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return room_ - got.size(); }
  std::vector<uint8_t> got;

 private:
  size_t room_;
};

// Copies the count out and gives the lock back at the end of the statement, so it can be called
// between operations that change the count.
size_t users() { return *POLL_USERS.lock(); }

VsockDriverEvent ev(T t, VsockConnId id, size_t len = 0) {
  VsockDriverEvent e;
  e.type = t;
  e.conn = id;
  e.length = len;
  return e;
}

// A repeating pattern, for example 0, 7, 14 for seed 0. As 7 is odd, the values repeat only every
// 256 bytes, so a loss or shift of fewer bytes changes the content.
std::vector<uint8_t> bytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

class Vsock : public ::testing::Test {
 protected:
  // The manager, the event queue and the poll counters are global and outlive a test. Port numbers
  // such as 49152 and spawn counts such as 1 hold only from this fresh start: no records, no users
  // and no active task.
  void SetUp() override {
    *VSOCK_CONN_MANAGER.lock() = VsockConnectionManager();
    *VSOCK_EVENT_QUEUE.lock() = lib::VecDeque<VsockDriverEvent>();
    *POLL_USERS.lock() = 0;
    POLL_ACTIVE.store(false);
    POLL_BACKOFF.store(0);
    g_spawned = 0;
    (void)replace_vsock_dev(lib::Box<VsockDevice>(lib::Box<FakeDevice>::make(script)));
  }
  // The device holds a reference to script, a member of this fixture, so it has to go before the
  // fixture is destroyed.
  void TearDown() override { (void)replace_vsock_dev(lib::None); }
  // One poll pass that must succeed. A failed assertion here leaves only this helper; the calling
  // test is marked as failed but carries on.
  void pass() { ASSERT_TRUE(poll_vsock_devices().is_ok()); }

  // A connected transport: connect started, the device says Connected.
  lib::Box<VsockStreamTransport> connected(VsockConnId* out = nullptr) {
    auto t = lib::Box<VsockStreamTransport>::make();
    EXPECT_TRUE(t->start_connect(kHost).is_ok());
    // The id carries the peer and the local port chosen by start_connect. The event must use the
    // same pair, or it would not reach this connection's record.
    const VsockConnId id = *t->conn_id();
    script.events.push_back(ev(T::Connected, id));
    pass();
    EXPECT_TRUE(t->connect_status().is_ok());
    if (out) *out = id;
    return t;
  }
  Script script;
};

TEST_F(Vsock, EphemeralPortsAndExhaustion) {
  auto& mgr = *VSOCK_CONN_MANAGER.lock();
  // A fresh manager hands out ports from 49152 upwards; after 65535 the search goes back to 49152.
  EXPECT_EQ(*mgr.allocate_port(), 49152u);
  EXPECT_EQ(*mgr.allocate_port(), 49153u);
  mgr.set_next_ephemeral_port(65535);
  EXPECT_EQ(*mgr.allocate_port(), 65535u);
  EXPECT_EQ(mgr.next_ephemeral_port(), 49152u);
  // A listen queue or a record with any peer takes the port.
  ASSERT_TRUE(mgr.listen({kGuest, 49152}).is_ok());
  ASSERT_TRUE(mgr.create_connection({{9, 9}, 49153}, {kGuest, 49153}, DevAddr{9, 9},
                                    ConnectionState::Connected)
                  .is_ok());
  // The search starts at 49152, which the listen queue holds, passes 49153, which the record
  // holds, and stops at 49154.
  EXPECT_EQ(*mgr.allocate_port(), 49154u);
  // Fills the 16382 ports from 49154 to 65535 with bound-only records, whose peer is {0, 0}.
  // Together with the two ports taken above, the whole range is in use.
  for (uint32_t p = 49154; p <= 65535; ++p)
    ASSERT_TRUE(
        mgr.create_connection({{0, 0}, p}, {kGuest, p}, lib::None, ConnectionState::Idle).is_ok());
  const uint32_t start = mgr.next_ephemeral_port();
  EXPECT_EQ(mgr.allocate_port().unwrap_err(), KError(KErrorKind::AddrInUse));
  // A search that fails has gone once round the range and leaves the start position where it was.
  EXPECT_EQ(mgr.next_ephemeral_port(), start);
  // 16382 records from the loop plus the connected one. The listen queue made directly in the
  // manager adds no user.
  EXPECT_EQ(users(), 16383u);
  // Only the first user starts the poll task; the later ones find it active.
  EXPECT_EQ(g_spawned, 1);
}

TEST_F(Vsock, BindRecordsAndDrop) {
  {
    VsockStreamTransport a, b;
    // Port 0 asks for an ephemeral port, so the chosen number has to be read back from local_addr.
    ASSERT_TRUE(a.bind({kGuest, 0}).is_ok());
    EXPECT_EQ(a.local_addr()->port, 49152u);
    ASSERT_TRUE(a.bind({kGuest, 7000}).is_err());  // second bind: EINVAL
    EXPECT_EQ(a.bind({kGuest, 7000}).unwrap_err(), KError(KErrorKind::InvalidInput));
    EXPECT_EQ(b.bind({kGuest, 49152}).unwrap_err(), KError(KErrorKind::AddrInUse));
    // The refused bind above left b unbound, so it can still bind. The search continues after the
    // port that a holds.
    ASSERT_TRUE(b.bind({kGuest, 0}).is_ok());
    EXPECT_EQ(b.local_addr()->port, 49153u);
    EXPECT_TRUE(b.peer_addr().is_none());
    EXPECT_EQ(users(), 2u);
    // Connect after bind keeps the port and drops the bound-only record.
    ASSERT_TRUE(a.start_connect(kHost).is_ok());
    EXPECT_EQ(a.local_addr()->port, 49152u);
    EXPECT_EQ(a.local_addr()->cid, kGuest);
    // Still two: the connection's record takes the place of the bound-only one instead of adding
    // to it.
    EXPECT_EQ(users(), 2u);
    EXPECT_FALSE(VSOCK_CONN_MANAGER.lock()->has({{0, 0}, 49152}));
  }
  // Both transports have left their scope, and their records and poll users went with them.
  EXPECT_EQ(users(), 0u);
  EXPECT_EQ(VSOCK_CONN_MANAGER.lock()->len(), 0u);
}

TEST_F(Vsock, SetUpStatesAndUndo) {
  VsockStreamTransport t;
  EXPECT_EQ(t.listen().unwrap_err(), KError(KErrorKind::NotConnected));
  // The failed listen put the state back, so the same transport can bind and listen next.
  EXPECT_EQ(t.state(), State::Idle);
  ASSERT_TRUE(t.bind({kGuest, 6000}).is_ok());
  ASSERT_TRUE(t.listen().is_ok());
  EXPECT_EQ(script.listened, std::vector<uint32_t>{6000});
  EXPECT_EQ(t.listen().unwrap_err(), KError(KErrorKind::InvalidInput));
  EXPECT_EQ(t.start_connect(kHost).unwrap_err(), KError(KErrorKind::InvalidInput));
  EXPECT_EQ(t.try_accept().unwrap_err(), KError(KErrorKind::WouldBlock));

  // Without a device, listen leaves no queue behind and connect fails cleanly.
  auto dev = replace_vsock_dev(lib::None);
  VsockStreamTransport u, w;
  ASSERT_TRUE(u.bind({kGuest, 6001}).is_ok());
  // u was bound, so this fails at the device step. The queue entered for port 6001 must be taken
  // out again, or the port would look as if it were listening.
  EXPECT_EQ(u.listen().unwrap_err(), KError(KErrorKind::NotFound));
  EXPECT_FALSE(VSOCK_CONN_MANAGER.lock()->has_listen_queue(6001));
  EXPECT_EQ(w.start_connect(kHost).unwrap_err(), KError(KErrorKind::NotFound));
  EXPECT_EQ(w.state(), State::Idle);
  (void)replace_vsock_dev(std::move(dev));

  // A refused request removes its record; a bound socket keeps its binding.
  script.refuse_connect = true;
  const size_t before = users();
  // This also shows that the failed listen left u in a state from which it can connect. The failed
  // connect in turn must keep port 6001 and the poll user.
  EXPECT_EQ(u.start_connect(kHost).unwrap_err(), KError(KErrorKind::Io));
  EXPECT_EQ(users(), before);
  EXPECT_EQ(u.local_addr()->port, 6001u);
  EXPECT_TRUE(VSOCK_CONN_MANAGER.lock()->has({{0, 0}, 6001}));
  script.refuse_connect = false;

  // Connecting, then refused by the peer's reset.
  VsockStreamTransport c;
  ASSERT_TRUE(c.start_connect(kHost).is_ok());
  EXPECT_EQ(c.connect_status().unwrap_err(), KError(KErrorKind::WouldBlock));
  EXPECT_EQ(c.start_connect(kHost).unwrap_err(), KError(KErrorKind::InProgress));
  // No event is ready while the request is pending. In particular OUT stays off, as nothing can be
  // sent yet.
  EXPECT_EQ(c.poll(), kpoll::IoEvents());
  script.events.push_back(ev(T::Disconnected, *c.conn_id()));
  pass();
  EXPECT_EQ(c.connect_status().unwrap_err(), KError(KErrorKind::ConnectionRefused));
  // After the refusal a reader is told to look and finds the end. OUT stays off.
  EXPECT_EQ(c.poll(), kpoll::IoEvents::IN | kpoll::IoEvents::RDHUP);
}

TEST_F(Vsock, AcceptQueueLimitAndUnlisten) {
  VsockStreamTransport l;
  ASSERT_TRUE(l.bind({kGuest, 6000}).is_ok());
  ASSERT_TRUE(l.listen().is_ok());
  for (uint32_t i = 0; i < 129; ++i)
    script.events.push_back(ev(T::ConnectionRequest, {{2, 1000 + i}, 6000}));
  // One pass takes all 129 events. The peers use ports 1000 to 1128, and the request that finds
  // 128 already waiting is turned away with a disconnect.
  pass();
  EXPECT_EQ(users(), 129u);  // the listener and 128 pending; the 129th is gone again
  ASSERT_EQ(script.disconnects.size(), 1u);
  EXPECT_EQ(script.disconnects[0].first, (VsockConnId{{2, 1128}, 6000}));
  EXPECT_TRUE(l.poll().contains(kpoll::IoEvents::IN));

  auto [t, peer] = std::move(l.try_accept()).unwrap();
  // The oldest request comes out first: peer port 1000 was the first one queued.
  EXPECT_EQ(peer, (DevAddr{2, 1000}));
  EXPECT_EQ(t->state(), State::Connected);
  EXPECT_EQ(*t->local_addr(), (DevAddr{kGuest, 6000}));
  EXPECT_FALSE(t->general().nonblocking());
  // Stopping to listen disconnects and removes the 127 still pending.
  ASSERT_TRUE(l.shutdown(Shutdown::Both).is_ok());
  // The one turned away earlier plus the 127 that were still pending.
  EXPECT_EQ(script.disconnects.size(), 128u);
  // Of the 129 users 127 are gone, which leaves the listener and the accepted connection.
  EXPECT_EQ(users(), 2u);
  EXPECT_EQ(l.try_accept().unwrap_err(), KError(KErrorKind::InvalidInput));
}

TEST_F(Vsock, ReceivePathPartialReadsAndFullRing) {
  VsockConnId id;
  auto t = connected(&id);
  // 10000 bytes pending, one Received event: read 4096 per pass until done.
  auto data = bytes(10000);
  script.pending[id.local_port] = data;
  // A single event stands for all 10000 bytes. The passes read 4096, 4096 and 1808, so the event
  // has to stay queued until the third is done.
  script.events.push_back(ev(T::Received, id, 10000));
  pass();
  pass();
  pass();
  Sink all(20000);
  ASSERT_EQ(*t->try_recv(all, 0), 10000u);
  EXPECT_EQ(all.got, data);
  EXPECT_TRUE(VSOCK_EVENT_QUEUE.lock()->is_empty());

  // A full ring keeps the event queued until the reader frees room; nothing is lost.
  auto big = bytes(70000, 3);
  script.pending[id.local_port] = big;
  script.events.push_back(ev(T::Received, id, 70000));
  // Twenty passes could move 81920 bytes, more than the 70000 pending, so the ring's free space is
  // the limit here and not the number of passes.
  for (int i = 0; i < 20; ++i) pass();
  EXPECT_EQ(VSOCK_EVENT_QUEUE.lock()->len(), 1u);
  std::vector<uint8_t> got;
  // Each round reads up to 50000 bytes and then lets the passes refill the ring. The limit of ten
  // rounds ends the loop even if bytes stop arriving.
  for (int i = 0; i < 10 && got.size() < big.size(); ++i) {
    Sink s(50000);
    auto r = t->try_recv(s, 0);
    if (r.is_ok()) got.insert(got.end(), s.got.begin(), s.got.end());
    for (int k = 0; k < 20; ++k) pass();
  }
  EXPECT_EQ(got, big);

  // Bytes the ring cannot hold reset the connection.
  auto& mgr = *VSOCK_CONN_MANAGER.lock();
  auto filler = bytes(RX_RING_SIZE);
  // The reads above emptied the ring, so exactly RX_RING_SIZE bytes fit. The single byte after
  // them is the one that cannot be held.
  ASSERT_TRUE(mgr.on_data_received(id, {filler.data(), filler.size()}).is_ok());
  EXPECT_EQ(mgr.on_data_received(id, {filler.data(), 1}).unwrap_err(),
            KError(KErrorKind::ResourceBusy));
  EXPECT_EQ(t->poll(), kpoll::IoEvents::IN | kpoll::IoEvents::RDHUP);
}

TEST_F(Vsock, RecvPeekWrapAndEnd) {
  VsockConnId id;
  auto t = connected(&id);
  // The cell is a handle to the connection's shared record. It stays usable after the manager's
  // lock is released at the end of this statement.
  auto cell = *VSOCK_CONN_MANAGER.lock()->get(id);
  // Move the ring's positions near the end so the next bytes wrap.
  {
    auto pad = bytes(RX_RING_SIZE - 10);
    // The record stays locked only within this block. It must be free again before
    // on_data_received and try_recv work on the same record.
    auto c = cell->lock();
    c->rx.push({pad.data(), pad.size()});
    Sink s(RX_RING_SIZE);
    // Reading the padding back empties the ring but leaves its positions 10 bytes before the end.
    // The next 100 bytes are then split into 10 at the end and 90 at the start.
    ASSERT_EQ(*c->rx.read_into(s, RX_RING_SIZE, false), RX_RING_SIZE - 10);
  }
  auto data = bytes(100, 5);
  ASSERT_TRUE(VSOCK_CONN_MANAGER.lock()->on_data_received(id, {data.data(), 100}).is_ok());
  Sink peek(1000), small(30), rest(1000);
  EXPECT_EQ(*t->try_recv(peek, RecvFlags::PEEK), 100u);
  EXPECT_EQ(peek.got, data);
  // The peek took nothing away, so this read still begins at byte 0. It stops when the sink's 30
  // bytes are full and leaves 70.
  EXPECT_EQ(*t->try_recv(small, 0), 30u);
  EXPECT_EQ(*t->try_recv(rest, 0), 70u);
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 30, data.end()), rest.got);
  Sink empty(10);
  EXPECT_EQ(t->try_recv(empty, 0).unwrap_err(), KError(KErrorKind::WouldBlock));
  EXPECT_EQ(t->poll(), kpoll::IoEvents::OUT);
  ASSERT_TRUE(VSOCK_CONN_MANAGER.lock()->on_data_received(id, {data.data(), 3}).is_ok());
  EXPECT_EQ(t->poll(), kpoll::IoEvents::IN | kpoll::IoEvents::OUT);
  script.events.push_back(ev(T::Disconnected, id));
  pass();
  // The peer has gone but 3 bytes are still queued. IN covers both those bytes and the end that
  // follows them.
  EXPECT_EQ(t->poll(), kpoll::IoEvents::IN | kpoll::IoEvents::RDHUP);
  Sink last(10), eof(10);
  EXPECT_EQ(*t->try_recv(last, 0), 3u);
  // A count of 0 means end of stream, unlike the WouldBlock given above while the connection was
  // open and empty.
  EXPECT_EQ(*t->try_recv(eof, 0), 0u);
  EXPECT_EQ(t->try_send_chunk({data.data(), 1}).unwrap_err(), KError(KErrorKind::NotConnected));
}

TEST_F(Vsock, SendChunksAndCredit) {
  VsockConnId id;
  auto t = connected(&id);
  auto data = bytes(2048);
  EXPECT_EQ(*t->try_send_chunk({data.data(), 2048}), 2048u);
  EXPECT_EQ(*t->try_send_chunk({}), 0u);
  // Still one entry: the empty chunk returned 0 without reaching the device.
  EXPECT_EQ(script.sent.size(), 1u);
  script.credit = false;
  EXPECT_EQ(t->try_send_chunk({data.data(), 10}).unwrap_err(), KError(KErrorKind::WouldBlock));
  // A credit update wakes the waiting sender's queue.
  auto cell = *VSOCK_CONN_MANAGER.lock()->get(id);
  // Counts only what the device accepted: the 2048 bytes of the first chunk, not the 10 that were
  // refused for lack of credit.
  EXPECT_EQ(cell->lock()->tx_bytes, 2048u);
}

TEST_F(Vsock, ShutdownDirections) {
  using E = kpoll::IoEvents;
  // One row is a sequence of shutdown calls, the flags the device must receive for each, and the
  // state afterwards. Read sends 1, Write 2 and Both 3. Read followed by Write ends like Both but
  // reaches the device as two requests, 1 and then 2. After Write alone nothing is ready: sending
  // is over and no data has come in.
  struct Case {
    std::vector<Shutdown> how;
    std::vector<uint32_t> flags;
    E events;
    bool can_send;
  };
  const Case cases[] = {
      {{Shutdown::Read}, {1}, E::IN | E::OUT | E::RDHUP, true},
      {{Shutdown::Write}, {2}, E(), false},
      {{Shutdown::Both}, {3}, E::IN | E::RDHUP, false},
      {{Shutdown::Read, Shutdown::Write}, {1, 2}, E::IN | E::RDHUP, false},
  };
  for (const auto& c : cases) {
    // The log is shared by all rows, so it is emptied before each one. The flags are copied out
    // while t still exists, so they hold only its shutdown calls.
    script.disconnects.clear();
    auto t = connected();
    for (auto h : c.how) ASSERT_TRUE(t->shutdown(h).is_ok());
    std::vector<uint32_t> flags;
    for (auto& d : script.disconnects) flags.push_back(d.second);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(t->poll(), c.events);
    auto data = bytes(4);
    EXPECT_EQ(t->try_send_chunk({data.data(), 4}).is_ok(), c.can_send);
  }
  // After a Write shutdown the socket still receives.
  VsockConnId id;
  auto t = connected(&id);
  ASSERT_TRUE(t->shutdown(Shutdown::Write).is_ok());
  auto data = bytes(5);
  ASSERT_TRUE(VSOCK_CONN_MANAGER.lock()->on_data_received(id, {data.data(), 5}).is_ok());
  Sink s(10);
  EXPECT_EQ(*t->try_recv(s, 0), 5u);
  VsockStreamTransport none;
  EXPECT_EQ(none.shutdown(Shutdown::Both).unwrap_err(), KError(KErrorKind::NotConnected));
}

TEST_F(Vsock, WakeUps) {
  using E = kpoll::IoEvents;
  // Connecting: OUT waiters wake when the connection is up.
  auto c = lib::Box<VsockStreamTransport>::make();
  ASSERT_TRUE(c->start_connect(kHost).is_ok());
  const VsockConnId id = *c->conn_id();
  CountingWaker out, in, tx, quiet;
  {
    ktask::Waker w = out.make();
    ktask::Context cx(w);
    // The waker and the context end with this block, but the registration must last until the pass
    // below delivers the event.
    c->register_waker(cx, E::OUT);
  }
  script.events.push_back(ev(T::Connected, id));
  pass();
  EXPECT_EQ(out.wakes, 1);
  // Connected: IN waiters wake on data, credit waiters on credit (and on data, which carries
  // credit); OUT registers nothing, since poll() answers it.
  {
    ktask::Waker wi = in.make(), wt = tx.make(), wq = quiet.make();
    ktask::Context ci(wi), ct(wt), cq(wq);
    c->register_waker(ci, E::IN);
    c->register_tx_waker(ct);
    c->register_waker(cq, E::OUT);
  }
  script.events.push_back(ev(T::CreditUpdate, id));
  pass();
  // Credit lets a sender go on but brings no data, so the reader's waker stays at 0.
  EXPECT_EQ(tx.wakes, 1);
  EXPECT_EQ(in.wakes, 0);
  script.pending[id.local_port] = bytes(3);
  script.events.push_back(ev(T::Received, id, 3));
  pass();
  EXPECT_EQ(in.wakes, 1);
  EXPECT_EQ(quiet.wakes, 0);
  // A listener whose queue is gone wakes its accept waiter at once.
  VsockStreamTransport l;
  ASSERT_TRUE(l.bind({kGuest, 6000}).is_ok());
  ASSERT_TRUE(l.listen().is_ok());
  (void)VSOCK_CONN_MANAGER.lock()->unlisten(6000);
  CountingWaker acc;
  {
    ktask::Waker w = acc.make();
    ktask::Context cx(w);
    // With the queue gone, no later request could wake this waiter. Registration therefore wakes
    // it itself, so that it tries again and sees the error instead of sleeping on.
    l.register_waker(cx, E::IN);
  }
  EXPECT_EQ(acc.wakes, 1);
}

TEST_F(Vsock, PollUsersAndBackoff) {
  start_vsock_polling();
  EXPECT_EQ(g_spawned, 1);
  // The count drops to 0, but POLL_ACTIVE stays set until the task itself ends. That flag is what
  // keeps the next start from spawning a second task.
  stop_vsock_polling();
  start_vsock_polling();  // the old task has not ended yet: it carries on
  EXPECT_EQ(g_spawned, 1);
  stop_vsock_polling();
  POLL_ACTIVE.store(false);  // the task ended
  start_vsock_polling();
  EXPECT_EQ(g_spawned, 2);
  stop_vsock_polling();
  stop_vsock_polling();  // unbalanced: warned, stays 0
  EXPECT_EQ(users(), 0u);

  const std::pair<size_t, uint64_t> table[] = {{0, 100},   {3, 100},   {4, 500},    {10, 500},
                                               {11, 2000}, {20, 2000}, {21, 10000}, {500, 10000}};
  // The rows sit on both sides of each step: the wait grows from 100 to 500 µs at 4 idle passes,
  // to 2000 at 11 and to 10000 at 21.
  for (auto [idle, us] : table) EXPECT_EQ(poll_interval_us(idle), us) << idle;
  for (int i = 0; i < 5; ++i) note_poll_pass(false);
  // Five idle passes came before, so this one returns 6. A pass with events sets the count back to
  // 0, and with it the shortest wait.
  EXPECT_EQ(note_poll_pass(false), 6u);
  EXPECT_EQ(note_poll_pass(true), 0u);
  // A pass reports only new device events.
  script.events.push_back(ev(T::CreditUpdate, {{2, 1}, 1}));
  // The event names a connection without a record, yet the pass reports activity, because what
  // counts is that the device had something new.
  EXPECT_TRUE(*poll_vsock_devices());
  EXPECT_FALSE(*poll_vsock_devices());
  (void)replace_vsock_dev(lib::None);
  EXPECT_EQ(poll_vsock_devices().unwrap_err(), KError(KErrorKind::NotFound));
}

TEST_F(Vsock, SocketFrontAndOptions) {
  auto s = std::move(new_vsock_socket()).unwrap();
  EXPECT_EQ(s.kind(), SocketKind::Vsock);
  // The wrong address family is refused without binding the socket; the vsock bind further down
  // still succeeds.
  EXPECT_EQ(s.bind(SocketAddrEx::of_ip({})).unwrap_err(), af_not_supported());
  EXPECT_EQ(s.local_addr().unwrap_err(), KError(KErrorKind::NotFound));
  size_t sz = 0;
  EXPECT_EQ(s.get_option(GetSocketOption::of_size(SocketOptionKind::SendBuffer, sz)).unwrap_err(),
            no_such_option());
  const size_t big = 1 << 20;
  // Setting the buffer size is accepted although reading it back is refused above, so a caller
  // cannot confirm the value.
  EXPECT_TRUE(s.set_option(SetSocketOption::of_size(SocketOptionKind::SendBuffer, big)).is_ok());
  const Duration d{2, 500000000};
  ASSERT_TRUE(s.set_option(SetSocketOption::of_time(SocketOptionKind::ReceiveTimeout, d)).is_ok());
  Duration back;
  ASSERT_TRUE(
      s.get_option(GetSocketOption::of_time(SocketOptionKind::ReceiveTimeout, back)).is_ok());
  EXPECT_EQ(back, d);
  ASSERT_TRUE(s.bind(SocketAddrEx::of_vsock({kGuest, 0})).is_ok());
  // Port 0 became 49152, the first ephemeral port of the manager that SetUp created.
  EXPECT_EQ(s.local_addr()->vsock, (VsockAddr{kGuest, 49152}));
  EXPECT_EQ(s.peer_addr().unwrap_err(), KError(KErrorKind::NotFound));
}

}  // namespace
}  // namespace knet::vsock
