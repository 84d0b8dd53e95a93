// Unix-domain sockets over kernel byte slices: names and their release, the stream channel
// (ring limits, end of stream, shutdown, peek, readiness, credentials, the pending-request
// limit) and the datagram queues (order, truncation, peek, sender names, limits).
#include "knet/unix.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace knet;
using namespace knet::unix_sock;
using kerrno::KError;
using kerrno::KErrorKind;
using kpoll::IoEvents;

namespace {

constexpr UnixCredentials ME{42, 0, 0};

UnixAddr abstract_name(const char* s) {
  UnixAddr a;
  a.kind = UnixAddr::Kind::Abstract;
  lib::Vec<uint8_t> v;
  for (const char* p = s; *p; ++p) v.push(uint8_t(*p));
  a.abstract_name = lib::Arc<lib::Vec<uint8_t>>::make(std::move(v));
  return a;
}
SocketAddrEx addr(const char* s) { return SocketAddrEx::of_unix(abstract_name(s)); }

void nonblock(Socket& s) {
  const bool on = true;
  ASSERT_TRUE(s.set_option(SetSocketOption::non_blocking(on)).is_ok());
}

KResult<size_t> send_bytes(Socket& s, const void* p, size_t n, SendOptions o = {}) {
  BytesSource src(lib::Bytes(static_cast<const uint8_t*>(p), n));
  return s.send(src, std::move(o));
}
KResult<size_t> recv_bytes(Socket& s, void* p, size_t n, uint32_t flags = 0,
                           lib::Option<SocketAddrEx>* from = nullptr) {
  BytesSink dst(lib::MutBytes(static_cast<uint8_t*>(p), n));
  RecvOptions o;
  o.flags = flags;
  o.from = from;
  return s.recv(dst, o);
}
KError err(KErrorKind k) { return KError(k); }

Socket stream() {
  auto s = UnixDomainSocket::new_stream(ME);
  EXPECT_TRUE(s.is_ok());
  Socket r = std::move(s).unwrap();
  nonblock(r);
  return r;
}
Socket dgram() {
  auto s = UnixDomainSocket::new_dgram(ME);
  EXPECT_TRUE(s.is_ok());
  Socket r = std::move(s).unwrap();
  nonblock(r);
  return r;
}
std::pair<Socket, Socket> pair(bool is_stream) {
  auto p = UnixDomainSocket::new_pair(is_stream, ME);
  EXPECT_TRUE(p.is_ok());
  auto r = std::move(p).unwrap();
  nonblock(r.first);
  nonblock(r.second);
  return r;
}

TEST(UnixStream, RingFillsThenEagainThenDrains) {
  auto [a, b] = pair(true);
  static uint8_t big[100000];
  for (size_t i = 0; i < sizeof(big); ++i) big[i] = uint8_t(i * 7);
  EXPECT_EQ(*send_bytes(a, big, sizeof(big)), RING_SIZE);
  EXPECT_EQ(send_bytes(a, big, 10).unwrap_err(), err(KErrorKind::WouldBlock));
  EXPECT_FALSE(a.poll().contains(IoEvents::OUT));
  EXPECT_TRUE(b.poll().contains(IoEvents::IN));
  static uint8_t got[RING_SIZE];
  // Peek copies without consuming.
  EXPECT_EQ(*recv_bytes(b, got, 100, RecvFlags::PEEK), 100u);
  EXPECT_EQ(*recv_bytes(b, got, sizeof(got)), RING_SIZE);
  EXPECT_EQ(memcmp(got, big, RING_SIZE), 0);
  EXPECT_EQ(recv_bytes(b, got, 1).unwrap_err(), err(KErrorKind::WouldBlock));
  // Wrapping: the rest arrives in order across the ring's end.
  EXPECT_EQ(*send_bytes(a, big + RING_SIZE, 1000), 1000u);
  EXPECT_EQ(*recv_bytes(b, got, sizeof(got)), 1000u);
  EXPECT_EQ(memcmp(got, big + RING_SIZE, 1000), 0);
}

TEST(UnixStream, PeerCloseAndShutdown) {
  {
    auto [a, b] = pair(true);
    EXPECT_EQ(*send_bytes(a, "abc", 3), 3u);
    { Socket gone = std::move(a); }
    uint8_t buf[8];
    EXPECT_TRUE(b.poll().contains(IoEvents::IN | IoEvents::RDHUP | IoEvents::HUP));
    EXPECT_EQ(*recv_bytes(b, buf, 8), 3u);
    EXPECT_EQ(*recv_bytes(b, buf, 8), 0u);
    EXPECT_EQ(send_bytes(b, "x", 1).unwrap_err(), err(KErrorKind::BrokenPipe));
  }
  {
    // A write shutdown: the peer reads what is queued, then 0; later sends fail.
    auto [a, b] = pair(true);
    EXPECT_EQ(*send_bytes(a, "abc", 3), 3u);
    ASSERT_TRUE(a.shutdown(Shutdown::Write).is_ok());
    EXPECT_EQ(send_bytes(a, "x", 1).unwrap_err(), err(KErrorKind::BrokenPipe));
    uint8_t buf[8];
    EXPECT_EQ(*recv_bytes(b, buf, 8), 3u);
    EXPECT_EQ(*recv_bytes(b, buf, 8), 0u);
    EXPECT_TRUE(b.poll().contains(IoEvents::RDHUP));
    // The other direction still works.
    EXPECT_EQ(*send_bytes(b, "yz", 2), 2u);
    EXPECT_EQ(*recv_bytes(a, buf, 8), 2u);
  }
}

TEST(UnixStream, ReadThenWriteShutdownIsBoth) {
  for (bool two_steps : {false, true}) {
    auto [a, b] = pair(true);
    EXPECT_EQ(*send_bytes(b, "in", 2), 2u);
    if (two_steps) {
      ASSERT_TRUE(a.shutdown(Shutdown::Read).is_ok());
      ASSERT_TRUE(a.shutdown(Shutdown::Write).is_ok());
    } else {
      ASSERT_TRUE(a.shutdown(Shutdown::Both).is_ok());
    }
    uint8_t buf[8];
    // Queued bytes still arrive, then end of file; sends fail; the peer sees the end.
    EXPECT_EQ(*recv_bytes(a, buf, 8), 2u) << two_steps;
    EXPECT_EQ(*recv_bytes(a, buf, 8), 0u) << two_steps;
    EXPECT_EQ(send_bytes(a, "x", 1).unwrap_err(), err(KErrorKind::BrokenPipe)) << two_steps;
    EXPECT_EQ(*recv_bytes(b, buf, 8), 0u) << two_steps;
    EXPECT_EQ(a.poll(), IoEvents::IN | IoEvents::OUT | IoEvents::RDHUP | IoEvents::HUP)
        << two_steps;
  }
}

// A client bound to a name of its own connects and keeps the name (nobody can connect to
// it); a listener cannot connect; the family alone binds an unused automatic name.
TEST(UnixStream, BoundClientsAndAutomaticNames) {
  const size_t before = abstract_binding_count();
  {
    Socket l = stream();
    ASSERT_TRUE(l.bind(addr("bsrv")).is_ok());
    ASSERT_TRUE(l.listen(4).is_ok());
    Socket c = stream();
    ASSERT_TRUE(c.bind(addr("bcli")).is_ok());
    ASSERT_TRUE(c.connect(addr("bsrv")).is_ok());
    EXPECT_EQ(c.connect(addr("bsrv")).unwrap_err(), err(KErrorKind::AlreadyConnected));
    EXPECT_EQ(stream().connect(addr("bcli")).unwrap_err(), err(KErrorKind::ConnectionRefused));
    EXPECT_EQ(stream().bind(addr("bcli")).unwrap_err(), err(KErrorKind::AddrInUse));
    EXPECT_EQ(l.connect(addr("bsrv")).unwrap_err(), err(KErrorKind::InvalidInput));
    Socket s = std::move(l.accept()).unwrap();
    auto peer = s.peer_addr();
    ASSERT_TRUE(peer.is_ok());
    EXPECT_TRUE(same_name(peer->unix_addr, abstract_name("bcli")));
    EXPECT_EQ(*send_bytes(c, "hi", 2), 2u);
    uint8_t buf[4];
    EXPECT_EQ(*recv_bytes(s, buf, 4), 2u);

    Socket a = stream();
    ASSERT_TRUE(a.bind(SocketAddrEx::of_unix(UnixAddr{})).is_ok());
    auto name = a.local_addr();
    ASSERT_TRUE(name.is_ok());
    ASSERT_EQ(name->unix_addr.kind, UnixAddr::Kind::Abstract);
    EXPECT_EQ(name->unix_addr.abstract_name->len(), 5u);
    // Bound already: the family alone changes nothing, a name is refused.
    EXPECT_TRUE(a.bind(SocketAddrEx::of_unix(UnixAddr{})).is_ok());
    EXPECT_EQ(a.bind(addr("other")).unwrap_err(), err(KErrorKind::InvalidInput));
    ASSERT_TRUE(a.listen(1).is_ok());
    EXPECT_TRUE(stream().connect(SocketAddrEx::of_unix(copy_name(name->unix_addr))).is_ok());
    Socket b = dgram();
    ASSERT_TRUE(b.bind(SocketAddrEx::of_unix(UnixAddr{})).is_ok());
    EXPECT_FALSE(same_name(b.local_addr()->unix_addr, name->unix_addr));
  }
  EXPECT_EQ(abstract_binding_count(), before);
}

TEST(UnixStream, ListenConnectAcceptCredentialsAndRelease) {
  const size_t before = abstract_binding_count();
  UnixCredentials server_creds{7, 0, 0};
  auto ls = UnixDomainSocket::new_stream(server_creds);
  Socket l = std::move(ls).unwrap();
  nonblock(l);
  ASSERT_TRUE(l.bind(addr("srv")).is_ok());
  EXPECT_EQ(l.bind(addr("other")).unwrap_err(), err(KErrorKind::InvalidInput));
  Socket dup = stream();
  EXPECT_EQ(dup.bind(addr("srv")).unwrap_err(), err(KErrorKind::AddrInUse));
  // A datagram socket may hold the same name.
  Socket d = dgram();
  ASSERT_TRUE(d.bind(addr("srv")).is_ok());
  // Bound but not listening: refused; a datagram socket cannot listen.
  Socket early = stream();
  EXPECT_EQ(early.connect(addr("srv")).unwrap_err(), err(KErrorKind::ConnectionRefused));
  // ... and accept is InvalidInput, not WouldBlock (a blocking accept would wait forever).
  EXPECT_EQ(l.accept().unwrap_err(), err(KErrorKind::InvalidInput));
  EXPECT_EQ(d.listen(5).unwrap_err(), err(KErrorKind::OperationNotSupported));
  EXPECT_EQ(stream().listen(5).unwrap_err(), err(KErrorKind::InvalidInput));
  ASSERT_TRUE(l.listen(4096).is_ok());
  EXPECT_EQ(l.accept().unwrap_err(), err(KErrorKind::WouldBlock));
  Socket c = stream();
  ASSERT_TRUE(c.connect(addr("srv")).is_ok());
  // Bytes sent before the accept arrive after it.
  static uint8_t data[1000];
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = uint8_t(i);
  EXPECT_EQ(*send_bytes(c, data, sizeof(data)), 1000u);
  EXPECT_TRUE(l.poll().contains(IoEvents::IN));
  Socket s = std::move(l.accept()).unwrap();
  nonblock(s);
  uint8_t got[2000];
  EXPECT_EQ(*recv_bytes(s, got, sizeof(got)), 1000u);
  EXPECT_EQ(memcmp(got, data, 1000), 0);
  UnixCredentials cr;
  ASSERT_TRUE(c.get_option(GetSocketOption::of_cred(cr)).is_ok());
  EXPECT_EQ(cr.pid, 7u);
  ASSERT_TRUE(s.get_option(GetSocketOption::of_cred(cr)).is_ok());
  EXPECT_EQ(cr.pid, 42u);
  // The accepted side names the listener's name; the connecting side was unnamed.
  EXPECT_EQ(s.local_addr()->unix_addr.kind, UnixAddr::Kind::Abstract);
  EXPECT_EQ(s.peer_addr()->unix_addr.kind, UnixAddr::Kind::Unbound);

  // 128 pending requests, then EAGAIN.
  lib::Vec<Socket> pending;
  for (size_t i = 0; i < MAX_PENDING; ++i) {
    pending.push(stream());
    ASSERT_TRUE(pending[i].connect(addr("srv")).is_ok()) << i;
  }
  Socket extra = stream();
  EXPECT_EQ(extra.connect(addr("srv")).unwrap_err(), err(KErrorKind::WouldBlock));
  // A smaller backlog: backlog + 1 wait.
  ASSERT_TRUE(l.listen(1).is_ok());
  for (;;) {
    if (l.accept().is_err()) break;
  }
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(stream().connect(addr("srv")).is_ok());
  EXPECT_EQ(extra.connect(addr("srv")).unwrap_err(), err(KErrorKind::WouldBlock));
  // A closing listener releases them: connecting sides read 0 and get EPIPE; the name is
  // refused, then free for a new listener.
  { Socket gone = std::move(l); }
  EXPECT_EQ(*recv_bytes(pending[0], got, 10), 0u);
  EXPECT_EQ(send_bytes(pending[0], "x", 1).unwrap_err(), err(KErrorKind::BrokenPipe));
  EXPECT_EQ(extra.connect(addr("srv")).unwrap_err(), err(KErrorKind::ConnectionRefused));
  Socket again = stream();
  EXPECT_TRUE(again.bind(addr("srv")).is_ok());
  { Socket g1 = std::move(again), g2 = std::move(d); }
  EXPECT_EQ(abstract_binding_count(), before);
}

TEST(UnixDgram, OrderTruncationPeekNamesAndLimits) {
  Socket r = dgram();
  ASSERT_TRUE(r.bind(addr("dg")).is_ok());
  Socket named = dgram();
  ASSERT_TRUE(named.bind(addr("dg-sender")).is_ok());
  Socket anon = dgram();
  static uint8_t big[300000];
  SendOptions to;
  to.to = addr("dg");
  EXPECT_EQ(*send_bytes(named, big, 10, SendOptions{addr("dg"), 0, {}}), 10u);
  EXPECT_EQ(*send_bytes(anon, big, 20, SendOptions{addr("dg"), 0, {}}), 20u);
  EXPECT_EQ(*send_bytes(anon, big, 100, SendOptions{addr("dg"), 0, {}}), 100u);
  uint8_t buf[64];
  lib::Option<SocketAddrEx> from;
  EXPECT_EQ(*recv_bytes(r, buf, 64, RecvFlags::PEEK, &from), 10u);
  EXPECT_EQ(from->unix_addr.kind, UnixAddr::Kind::Abstract);
  EXPECT_EQ(*recv_bytes(r, buf, 64, 0, &from), 10u);
  from = lib::None;
  EXPECT_EQ(*recv_bytes(r, buf, 64, 0, &from), 20u);
  EXPECT_TRUE(from.is_none());  // an unnamed sender gives no address
  EXPECT_EQ(*recv_bytes(r, buf, 10, RecvFlags::TRUNCATE), 100u);
  EXPECT_EQ(recv_bytes(r, buf, 10).unwrap_err(), err(KErrorKind::WouldBlock));
  // Limits: an oversized datagram before anything is read, then the 129th.
  EXPECT_EQ(send_bytes(anon, big, DGRAM_MAX + 1, SendOptions{addr("dg"), 0, {}}).unwrap_err(),
            KError(kerrno::Errno(ERRNO_MSGSIZE)));
  for (size_t i = 0; i < DGRAM_QUEUE_LEN; ++i)
    ASSERT_TRUE(send_bytes(anon, big, 1, SendOptions{addr("dg"), 0, {}}).is_ok()) << i;
  EXPECT_EQ(send_bytes(anon, big, 1, SendOptions{addr("dg"), 0, {}}).unwrap_err(),
            err(KErrorKind::WouldBlock));
  // An explicit name beats the connected peer.
  ASSERT_TRUE(anon.connect(addr("dg-sender")).is_ok());
  EXPECT_EQ(*send_bytes(anon, big, 5), 5u);
  EXPECT_EQ(*recv_bytes(named, buf, 64), 5u);
  // The receiver goes: its name is refused.
  { Socket gone = std::move(r); }
  EXPECT_EQ(send_bytes(anon, big, 1, SendOptions{addr("dg"), 0, {}}).unwrap_err(),
            err(KErrorKind::ConnectionRefused));
}

TEST(UnixDgram, PairMemberReadsRestThenZero) {
  auto [a, b] = pair(false);
  EXPECT_EQ(*send_bytes(a, "hello", 5), 5u);
  UnixCredentials cr;
  ASSERT_TRUE(b.get_option(GetSocketOption::of_cred(cr)).is_ok());
  EXPECT_EQ(cr.pid, 42u);
  { Socket gone = std::move(a); }
  uint8_t buf[8];
  EXPECT_EQ(*recv_bytes(b, buf, 8), 5u);
  EXPECT_EQ(*recv_bytes(b, buf, 8), 0u);
}

}  // namespace
