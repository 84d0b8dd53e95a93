// The socket driver, the connection manager and the vsock adapter against a fake peer
// speaking the virtio vsock packet format over a fake transport.
#include "virtio/vsock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "../../virtio-devices/test/fakes.h"
#include "virtio_devices/socket.h"
#include "virtio_devices/vsock.h"

using namespace vtest;
using driver_base::DriverError;
using driver_base::VsockConnId;
using driver_base::VsockDriverEvent;
using Sock = VirtIOSocket<FakeHal, FakeTransport>;
using Manager = VsockConnectionManager<FakeHal, FakeTransport>;
using SockDev = virtio::VirtIoSocketDev<FakeHal, FakeTransport>;
using K = VsockEventType::Kind;

// Checked at build time: an adapter that stops meeting the driver interface fails here, before a
// test can run.
static_assert(driver_base::VsockDriverOps<SockDev>);

namespace {

// The guest's own CID. The fake device puts it in its configuration space, and the driver must use
// it as the source of what it sends.
constexpr uint64_t GUEST = 3;
constexpr VsockAddr HOST{2, 5000};

// One packet the guest transmitted. The body stays empty when the chain held only a header buffer.
struct Sent {
  VirtioVsockHdr hdr;
  std::vector<uint8_t> body;
};

// The host side: records what the guest sends and delivers packets into posted buffers.
struct Peer {
  std::vector<Sent> sent;
  // Receive chains taken off the ring but not yet filled, in posting order. A test that calls
  // take_chains(0) itself must put the chains back here if deliver is to use them.
  std::deque<Chain> posted;

  // Builds the transport whose notify callback records and completes guest packets. The callback
  // captures this Peer, so the Peer must outlive the transport and must not move.
  FakeTransport device() {
    FakeTransport t(DeviceType::Socket);
    t.device_features = SocketFeature::SUPPORTED;
    // The CID fills the first eight bytes of the configuration space; the copy uses the host's
    // byte order, which must be little-endian to match the device layout.
    std::memcpy(t.config.data(), &GUEST, 8);
    t.on_notify = [this](FakeTransport& tr, uint16_t q) {
      // Only the transmit queue is served here. Receive buffers on queue 0 wait until deliver
      // takes them.
      if (q != 1) return;
      for (const Chain& c : tr.take_chains(1)) {
        Sent s;
        std::memcpy(&s.hdr, c.bufs[0].p, VSOCK_HDR_LEN);
        // A chain with a second buffer carries its payload there, behind the header in the first.
        if (c.bufs.size() > 1) s.body.assign(c.bufs[1].p, c.bufs[1].p + c.bufs[1].len);
        sent.push_back(s);
        // The packet is completed inside the notification, so a sender that looks at the used ring
        // afterwards already finds it done.
        tr.push_used(1, c.head, 0);
      }
    };
    return t;
  }
  // Header of a packet travelling from host to guest, hence HOST as source. The length is whatever
  // the caller passes and is not tied to a body, so tests can build packets that disagree with
  // themselves.
  static VirtioVsockHdr hdr(VirtioVsockOp op, uint32_t dst_port = 1234, uint32_t len = 0) {
    VirtioVsockHdr h;
    h.src_cid = HOST.cid;
    h.src_port = HOST.port;
    h.dst_cid = GUEST;
    h.dst_port = dst_port;
    h.len = len;
    h.socket_type = 1;
    h.op = uint16_t(op);
    // These two credit values come back in later checks: HeaderChecks expects 4096 and 7, and the
    // adapter test derives its send limit from them.
    h.buf_alloc = 4096;
    h.fwd_cnt = 7;
    return h;
  }
  // Writes header and body into the next posted receive buffer; `reported` overrides
  // the used length.
  uint16_t deliver(FakeTransport& t, const VirtioVsockHdr& h, std::vector<uint8_t> body = {},
                   long reported = -1) {
    // Newly posted chains join the back of the queue first, so buffers are used in the order the
    // driver posted them.
    for (auto& c : t.take_chains(0)) posted.push_back(c);
    // At least one buffer must be posted by now, as front() on an empty deque is undefined. Tests
    // keep to this by polling after each delivery, which lets the driver post the buffer again.
    Chain c = posted.front();
    posted.pop_front();
    std::vector<uint8_t> bytes(VSOCK_HDR_LEN);
    std::memcpy(bytes.data(), &h, VSOCK_HDR_LEN);
    bytes.insert(bytes.end(), body.begin(), body.end());
    // The copy stops at the buffer's end, while the used length below still reports the full
    // packet, or the override.
    std::memcpy(c.bufs[0].p, bytes.data(), std::min<size_t>(bytes.size(), c.bufs[0].len));
    t.push_used(0, c.head, reported >= 0 ? uint32_t(reported) : uint32_t(bytes.size()));
    return c.head;
  }
  // The operations sent so far, in order, so a test can compare a whole exchange at once. Tests
  // clear `sent` first to look at one step alone.
  std::vector<VirtioVsockOp> ops() const {
    std::vector<VirtioVsockOp> v;
    for (const auto& s : sent) v.push_back(VirtioVsockOp(s.hdr.op));
    return v;
  }
};

class VsockTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_hal(); }
  // Runs after the test body's locals are gone, so the manager has been destroyed and each bounce
  // buffer and page must have been returned.
  void TearDown() override {
    EXPECT_EQ(hal_state().live_bounces, 0u);
    EXPECT_EQ(hal_state().live_pages, 0u);
  }
  Manager manager() {
    auto s = Sock::create(peer.device());
    // EXPECT and not ASSERT, because ASSERT needs a function returning void.
    EXPECT_TRUE(s.is_ok());
    // 32768 is the receive capacity of each connection. It is advertised as buf_alloc in the
    // Request and is the limit the overflow test fills.
    return Manager(std::move(*s), 32768);
  }
  // A fixture member, so it outlives the managers and adapters local to a test, whose transports
  // call back into it.
  Peer peer;
};

// A run of n bytes counting up from `first`, wrapping after 255, so misplaced or reordered bytes
// show in a comparison.
std::vector<uint8_t> bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
  return v;
}

}  // namespace

TEST_F(VsockTest, CreditChecksAndCounterWrap) {
  auto m = manager();
  auto& d = m.driver();
  ConnectionInfo info;
  info.dst = HOST;
  info.src_port = 1234;
  // 100 advertised less 60 sent and none consumed leaves 40 bytes of credit: a send of 40 fits
  // exactly, and one of 41 is refused.
  info.peer_buf_alloc = 100;
  info.tx_cnt = 60;
  auto forty = bytes(40), more = bytes(41);
  ASSERT_TRUE(d.send({forty.data(), 40}, info).is_ok());
  EXPECT_EQ(info.tx_cnt, 100u);
  ASSERT_EQ(peer.sent.size(), 1u);
  EXPECT_EQ(peer.sent[0].hdr.op, uint16_t(VirtioVsockOp::Rw));
  EXPECT_EQ(peer.sent[0].hdr.len, 40u);
  EXPECT_EQ(peer.sent[0].body, forty);
  info.tx_cnt = 60;
  // Both attempts fail, but only the first sends a CreditRequest. The pending flag it sets keeps
  // the second from asking again.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_TRUE(d.send({more.data(), 41}, info)
                    .unwrap_err()
                    .is(SocketError::InsufficientBufferSpaceInPeer));
  EXPECT_EQ(peer.ops(),
            (std::vector<VirtioVsockOp>{VirtioVsockOp::Rw, VirtioVsockOp::CreditRequest}));
  EXPECT_TRUE(info.has_pending_credit_request);
  EXPECT_EQ(info.tx_cnt, 60u);

  // Wrapping counters: 0x10 bytes in flight of 32768.
  ConnectionInfo w;
  w.tx_cnt = 0xFFFF'FFF0;
  w.peer_fwd_cnt = 0xFFFF'FFE0;
  w.peer_buf_alloc = 32768;
  EXPECT_EQ(w.peer_free(), 32752u);

  // A send the device never gets keeps the peer's credit.
  info.has_pending_credit_request = false;
  hal_state().share_fail_after = 0;
  // Ten bytes are within the 40 of credit, so the failure comes from sharing memory alone, and
  // tx_cnt must not advance.
  EXPECT_EQ(d.send({forty.data(), 10}, info).unwrap_err(), SockError(Error::DmaError));
  hal_state().share_fail_after = -1;
  EXPECT_EQ(info.tx_cnt, 60u);
}

TEST_F(VsockTest, HeaderChecks) {
  VirtioVsockHdr h = Peer::hdr(VirtioVsockOp::Rw, 1234, 10);
  std::vector<uint8_t> buf(60);
  std::memcpy(buf.data(), &h, VSOCK_HDR_LEN);
  // The header takes 44 bytes and announces 10 more. 43 bytes cut the header, 53 cut the body by
  // one, and 54 is the exact fit.
  EXPECT_TRUE(read_header_and_body({buf.data(), 43}).unwrap_err().is(SocketError::BufferTooShort));
  EXPECT_TRUE(read_header_and_body({buf.data(), 53}).unwrap_err().is(SocketError::BufferTooShort));
  auto ok = read_header_and_body({buf.data(), 54});
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(ok->body.size(), 10u);

  struct Case {
    uint16_t op;
    uint32_t len;
    bool ok;
    SockError err;
    VsockEventType type;
  };
  // Operation codes follow the virtio socket numbering. A Request must carry no data, an unknown
  // code is reported with its number, and code 0 is invalid. The row with length 77 passes without
  // a body because from_header sees only the header.
  const Case cases[] = {
      {1, 1, false, SockError(SocketError::UnexpectedDataInPacket), {}},
      {9, 0, false, SockError(SocketError::UnknownOperation, 9), {}},
      {0, 0, false, SockError(SocketError::InvalidOperation), {}},
      {1, 0, true, {}, {K::ConnectionRequest}},
      {2, 0, true, {}, {K::Connected}},
      {3, 0, true, {}, {K::Disconnected, DisconnectReason::Reset}},
      {4, 0, true, {}, {K::Disconnected, DisconnectReason::Shutdown}},
      {5, 77, true, {}, {K::Received, DisconnectReason::Reset, 77}},
      {6, 0, true, {}, {K::CreditUpdate}},
      {7, 0, true, {}, {K::CreditRequest}},
  };
  for (const auto& c : cases) {
    VirtioVsockHdr x = Peer::hdr(VirtioVsockOp(c.op), 1234, c.len);
    auto e = VsockEvent::from_header(x);
    ASSERT_EQ(e.is_ok(), c.ok) << c.op;
    if (!c.ok) {
      EXPECT_EQ(e.unwrap_err(), c.err) << c.op;
      // A refused header has no event, so the checks below must be skipped.
      continue;
    }
    EXPECT_EQ(e->event_type, c.type) << c.op;
    EXPECT_EQ(e->source, HOST);
    EXPECT_EQ(e->destination, (VsockAddr{GUEST, 1234}));
    EXPECT_EQ(e->buffer_status, (VsockBufferStatus{4096, 7}));
  }
}

TEST_F(VsockTest, ReceiveBuffersStayPostedUnderTheirTokens) {
  auto m = manager();
  auto& t = m.driver().transport();
  EXPECT_EQ(m.driver().guest_cid(), GUEST);
  auto chains = t.take_chains(0);
  ASSERT_EQ(chains.size(), 8u);
  for (uint16_t i = 0; i < 8; ++i) {
    EXPECT_EQ(chains[i].head, i);
    EXPECT_EQ(chains[i].bufs[0].len, 512u);
  }
  // These chains were taken off the ring above, so the peer gets them back to have buffers to
  // fill.
  peer.posted.assign(chains.begin(), chains.end());
  // A device claiming more than the buffer, and a malformed packet: refused, re-posted.
  m.listen(1234);
  // 468 bytes of body and 44 of header fill the 512-byte buffer exactly, while the used length
  // claims 9000.
  const uint16_t tok = peer.deliver(t, Peer::hdr(VirtioVsockOp::Rw, 1234, 468), bytes(468), 9000);
  EXPECT_TRUE(m.poll().is_ok());
  auto again = t.take_chains(0);
  ASSERT_EQ(again.size(), 1u);
  // The same head comes back, so the buffer and its token stay paired after a bad length.
  EXPECT_EQ(again[0].head, tok);
  peer.posted.push_back(again[0]);
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Request, 1234, 1), bytes(1));
  auto bad = m.poll();
  ASSERT_TRUE(bad.is_err());
  EXPECT_TRUE(bad.unwrap_err().is(SocketError::UnexpectedDataInPacket))
      << S(lib::format("{:?}", bad.unwrap_err()));
  // The error did not cost the buffer: it was posted again, and the next poll finds the bad packet
  // already consumed.
  EXPECT_EQ(t.take_chains(0).size(), 1u);
  EXPECT_TRUE(m.poll()->is_none());
}

TEST_F(VsockTest, ConnectAndListen) {
  auto m = manager();
  auto& t = m.driver().transport();
  ASSERT_TRUE(m.connect(HOST, 1234).is_ok());
  EXPECT_TRUE(m.connect(HOST, 1234).unwrap_err().is(SocketError::ConnectionExists));
  // Still one packet: the refused second connect sent nothing.
  ASSERT_EQ(peer.sent.size(), 1u);
  EXPECT_EQ(peer.sent[0].hdr.op, uint16_t(VirtioVsockOp::Request));
  EXPECT_EQ(peer.sent[0].hdr.buf_alloc, 32768u);
  EXPECT_EQ(peer.sent[0].hdr.src_cid, GUEST);
  EXPECT_EQ(peer.sent[0].hdr.dst_port, 5000u);
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Response, 1234));
  auto ev = m.poll();
  ASSERT_TRUE(ev.is_ok() && ev->is_some());
  EXPECT_EQ((*ev)->event_type.kind, K::Connected);
  // The peer's credit is learned from the header of its Response.
  EXPECT_EQ(m.connections()[0].info.peer_buf_alloc, 4096u);

  m.listen(80);
  // Listening twice on a port keeps a single entry.
  m.listen(80);
  EXPECT_EQ(m.listening_ports().len(), 1u);
  // A request to a closed port: one Rst, no entry.
  peer.sent.clear();
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Request, 81));
  EXPECT_TRUE(m.poll()->is_none());
  EXPECT_EQ(peer.ops(), std::vector<VirtioVsockOp>{VirtioVsockOp::Rst});
  // The reply swaps the ends: it goes to the requester's port 5000 and comes from the closed port
  // 81.
  EXPECT_EQ(peer.sent[0].hdr.dst_port, 5000u);
  EXPECT_EQ(peer.sent[0].hdr.src_port, 81u);
  EXPECT_EQ(m.connections().len(), 1u);
  // To a listening one: a Response and the event.
  peer.sent.clear();
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Request, 80));
  ev = m.poll();
  ASSERT_TRUE(ev.is_ok() && ev->is_some());
  EXPECT_EQ((*ev)->event_type.kind, K::ConnectionRequest);
  EXPECT_EQ((*ev)->source, HOST);
  EXPECT_EQ(peer.ops(), std::vector<VirtioVsockOp>{VirtioVsockOp::Response});
  EXPECT_EQ(m.connections().len(), 2u);
  // A packet for nobody is dropped.
  peer.sent.clear();
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Rw, 999, 3), bytes(3));
  EXPECT_TRUE(m.poll()->is_none());
  // Unlike the request to a closed port, stray data gets no Rst.
  EXPECT_TRUE(peer.sent.empty());
}

TEST_F(VsockTest, ReceivingDisconnectsAndCredit) {
  auto m = manager();
  auto& t = m.driver().transport();
  m.listen(1234);
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Request, 1234));
  ASSERT_TRUE(m.poll().is_ok());
  peer.sent.clear();

  // Credit requests are answered and not reported.
  peer.deliver(t, Peer::hdr(VirtioVsockOp::CreditRequest, 1234));
  EXPECT_TRUE(m.poll()->is_none());
  EXPECT_EQ(peer.ops(), std::vector<VirtioVsockOp>{VirtioVsockOp::CreditUpdate});

  // 10 bytes, then a shutdown: kept until the bytes are read.
  peer.sent.clear();
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Rw, 1234, 10), bytes(10, 40));
  auto ev = m.poll();
  ASSERT_TRUE(ev.is_ok() && ev->is_some());
  EXPECT_EQ((*ev)->event_type, (VsockEventType{K::Received, DisconnectReason::Reset, 10}));
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Shutdown, 1234));
  ev = m.poll();
  ASSERT_TRUE(ev.is_ok() && ev->is_some());
  EXPECT_EQ((*ev)->event_type.reason, DisconnectReason::Shutdown);
  // No Rst yet: the ten unread bytes keep the connection alive although the peer has shut down.
  EXPECT_TRUE(peer.sent.empty());
  EXPECT_TRUE(m.connections()[0].peer_requested_shutdown);
  std::vector<uint8_t> out(4);
  EXPECT_EQ(*m.recv(HOST, 1234, {out.data(), 4}), 4u);
  EXPECT_EQ(out, bytes(4, 40));
  // fwd_cnt counts bytes the reader has taken, not bytes received: 4 of 10.
  EXPECT_EQ(m.connections()[0].info.fwd_cnt, 4u);
  out.resize(16);
  // Asking for 16 yields the 6 left. That empties the buffer, so this read also sends the Rst and
  // removes the connection, and the next recv finds none.
  EXPECT_EQ(*m.recv(HOST, 1234, {out.data(), 16}), 6u);
  EXPECT_EQ(peer.ops(), std::vector<VirtioVsockOp>{VirtioVsockOp::Rst});
  EXPECT_TRUE(m.recv(HOST, 1234, {out.data(), 16}).unwrap_err().is(SocketError::NotConnected));

  // A reset with nothing unread: removed, nothing sent.
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Request, 1234));
  ASSERT_TRUE(m.poll().is_ok());
  peer.sent.clear();
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Rst, 1234));
  ev = m.poll();
  ASSERT_TRUE(ev.is_ok() && ev->is_some());
  EXPECT_EQ(m.connections().len(), 0u);
  EXPECT_TRUE(peer.sent.empty());
}

TEST_F(VsockTest, OverflowResetsTheConnection) {
  auto m = manager();
  auto& t = m.driver().transport();
  m.listen(1234);
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Request, 1234));
  ASSERT_TRUE(m.poll().is_ok());
  // Fill to 32700 unread bytes with 468-byte packets and one remainder.
  size_t filled = 0;
  // 69 full packets make 32292 bytes and a last one of 408 reaches 32700. Polling each time frees
  // the receive buffer, as only 8 are posted.
  while (filled < 32700) {
    const size_t n = std::min<size_t>(468, 32700 - filled);
    peer.deliver(t, Peer::hdr(VirtioVsockOp::Rw, 1234, uint32_t(n)), bytes(n));
    ASSERT_TRUE(m.poll().is_ok());
    filled += n;
  }
  EXPECT_EQ(m.connections()[0].buffer.used(), 32700u);
  peer.sent.clear();
  // Only 68 bytes are free, so 100 overflow. The connection is reset rather than losing part of
  // the stream.
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Rw, 1234, 100), bytes(100));
  auto ev = m.poll();
  ASSERT_TRUE(ev.is_ok() && ev->is_some());
  EXPECT_EQ((*ev)->event_type, (VsockEventType{K::Disconnected, DisconnectReason::Reset, 0}));
  EXPECT_EQ(peer.ops(), std::vector<VirtioVsockOp>{VirtioVsockOp::Rst});
  EXPECT_EQ(m.connections().len(), 0u);

  // 68 bytes fit exactly.
  auto ring = *RingBuffer::try_new(32768);
  auto big = bytes(32700), tail = bytes(68);
  EXPECT_TRUE(ring.add({big.data(), big.size()}));
  EXPECT_FALSE(ring.add({tail.data(), 69}));
  // The refused add stored nothing, so 68 bytes still bring the ring to exactly 32768.
  EXPECT_TRUE(ring.add({tail.data(), 68}));
  EXPECT_EQ(ring.free(), 0u);
}

TEST_F(VsockTest, DrainAcrossTheEnd) {
  auto ring = *RingBuffer::try_new(8);
  for (uint8_t i = 0; i < 8; ++i) ring.raw()[i] = i;
  // Start 6 with 4 bytes used covers indices 6, 7, 0 and 1. Draining them moves the start to (6 +
  // 4) % 8 = 2.
  ring.set_window(6, 4);
  uint8_t out[4];
  EXPECT_EQ(ring.drain({out, 4}), 4u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{6, 7, 0, 1}));
  EXPECT_EQ(ring.start(), 2u);
  // Adding wraps the same way.
  const uint8_t in[7] = {10, 11, 12, 13, 14, 15, 16};
  // From index 2 the seven bytes fill 2 to 7 and then index 0.
  EXPECT_TRUE(ring.add({in, 7}));
  uint8_t all[8];
  EXPECT_EQ(ring.drain({all, 8}), 7u);
  EXPECT_EQ(std::vector<uint8_t>(all, all + 7), std::vector<uint8_t>(in, in + 7));
}

TEST_F(VsockTest, AdapterMapsEventsAndErrors) {
  auto made = SockDev::try_new(peer.device());
  ASSERT_TRUE(made.is_ok());
  SockDev dev = std::move(*made);
  // Taken from `dev` after the move, since a reference into `made` would point at the moved-from
  // adapter.
  auto& t = dev.inner().driver().transport();
  EXPECT_EQ(dev.guest_cid(), GUEST);
  EXPECT_EQ(dev.irq(), lib::Option<size_t>(lib::None));
  const VsockConnId id{HOST, 1234};
  ASSERT_TRUE(dev.connect(id).is_ok());
  EXPECT_EQ(dev.connect(id).unwrap_err(), DriverError::AlreadyExists);
  EXPECT_EQ(dev.send(VsockConnId{HOST, 9}, {}).unwrap_err(), DriverError::BadState);
  // No Response came first: data for a connection still being opened is accepted, and its header
  // supplies the peer's credit.
  peer.deliver(t, Peer::hdr(VirtioVsockOp::Rw, 1234, 5), bytes(5));
  auto ev = dev.poll_event();
  ASSERT_TRUE(ev.is_ok() && ev->is_some());
  EXPECT_EQ(**ev, (VsockDriverEvent{VsockDriverEvent::Type::Received, id, 5}));
  EXPECT_EQ(S(lib::format("{:?}", **ev)),
            "Received(VsockConnId { peer_addr: VsockAddr { cid: 2, port: 5000 }, local_port: "
            "1234 }, 5)");
  peer.sent.clear();
  uint8_t out[8];
  EXPECT_EQ(*dev.recv(id, {out, 8}), 5u);
  // On a connection that stays open, a read that empties the buffer sends a CreditUpdate, where
  // the shut-down one above got a Rst.
  ASSERT_EQ(peer.ops(), std::vector<VirtioVsockOp>{VirtioVsockOp::CreditUpdate});
  EXPECT_EQ(peer.sent[0].hdr.fwd_cnt, 5u);
  // The peer advertised 4096 with 7 consumed: 4103 bytes of credit.
  auto big = bytes(4104);
  // Nothing has been sent yet, so the limit is 4096 + 7 = 4103, and 4104 is one byte too many. The
  // adapter reports this as WouldBlock, and the smaller send after it goes through.
  EXPECT_EQ(dev.send(id, {big.data(), 4104}).unwrap_err(), DriverError::WouldBlock);
  EXPECT_EQ(*dev.send(id, {big.data(), 468}), 468u);
  ASSERT_TRUE(dev.disconnect(id, virtio_devices::SHUTDOWN_BOTH).is_ok());
  EXPECT_EQ(peer.sent.back().hdr.op, uint16_t(VirtioVsockOp::Shutdown));
  // Both shutdown bits are set, 1 for receiving and 2 for sending.
  EXPECT_EQ(peer.sent.back().hdr.flags, 3u);
  // The mapping is called directly for errors the exchange above does not produce.
  EXPECT_EQ(virtio::as_driver_error(SockError(SocketError::OutputBufferTooShort, 100)),
            DriverError::InvalidInput);
  EXPECT_EQ(virtio::as_driver_error(SockError(SocketError::UnexpectedDataInPacket)),
            DriverError::Io);
}
