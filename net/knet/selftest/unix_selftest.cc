// Self-tests of Unix-domain sockets that need tasks: the credentials value, blocking
// transfers between two tasks, a receive time-out and a listener's blocking accept.
#include "knet/unix.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "unittest/unittest.h"

// Each blocking test puts one side of a connection on a second task and lets the other side wait
// on the test's own task. The helper tasks use the test's local variables by reference, so each
// test joins its helper before it checks the results or returns. Short sleeps in the helpers give
// the waiting side time to block first.
#define UNITTEST_MODULE "knet::unix"

using kerrno::KErrorKind;
using knet::Socket;
using knet::UnixCredentials;
using knet::unix_sock::BytesSink;
using knet::unix_sock::BytesSource;
using knet::unix_sock::UnixDomainSocket;
using unittest::TestResult;

namespace {

// The pid 9 differs from the listener's 3 in the accept test, so the two sides can be told apart.
constexpr UnixCredentials ME{9, 0, 0};

// Receives until `want` bytes arrived or the stream ended; the count.
size_t drain(Socket& s, uint8_t* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    // A new sink over the unfilled rest each time, so later pieces land behind earlier ones. If 10
    // bytes are wanted and 4 came, the next sink covers the last 6.
    BytesSink sink(lib::MutBytes(buf + got, want - got));
    auto r = s.recv(sink, knet::RecvOptions{});
    if (r.is_err() || *r == 0) break;
    got += *r;
  }
  return got;
}

}  // namespace

UNITTEST(test_unix_credentials_construction) {
  UnixCredentials c{1, 2, 3};
  UT_ASSERT_EQ(c.pid, 1u);
  UT_ASSERT_EQ(c.uid, 2u);
  UT_ASSERT_EQ(c.gid, 3u);
  UnixCredentials d;
  UT_ASSERT_EQ(d.pid, 0u);
  UT_ASSERT_EQ(d.uid, 0u);
  UT_ASSERT_EQ(d.gid, 0u);
  return TestResult::Ok;
}

UNITTEST(test_unix_credentials_clone) {
  UnixCredentials c{7, 8, 9};
  UnixCredentials d = c;
  // Changing the copy must leave the original's pid at 7.
  d.pid = 70;
  UT_ASSERT_EQ(c.pid, 7u);
  UT_ASSERT_EQ(d.pid, 70u);
  UT_ASSERT_EQ(d.uid, 8u);
  UT_ASSERT_EQ(d.gid, 9u);
  return TestResult::Ok;
}

// A blocking send larger than the ring returns the whole count once a reading task took
// what did not fit.
UNITTEST(test_unix_blocking_send_to_reader) {
  auto p = UnixDomainSocket::new_pair(true, ME);
  UT_ASSERT(p.is_ok());
  Socket a = std::move(p->first);
  Socket b = std::move(p->second);
  // Static, as 400000 bytes are too much for a task's stack.
  static uint8_t src[200000];
  static uint8_t dst[200000];
  for (size_t i = 0; i < sizeof(src); ++i) src[i] = uint8_t(i * 13 + 5);
  size_t got = 0;
  // The reader has to be started before the send: the data exceeds the ring, so without it the
  // send would wait forever.
  auto reader = ktask::api::spawn_task(
      ktask::TaskInner::make([&] { got = drain(b, dst, sizeof(dst)); }, "unix-reader", 0x10000));
  BytesSource s(lib::Bytes(src, sizeof(src)));
  auto r = a.send(s, knet::SendOptions{});
  (void)reader->join();
  // Checked only after the join, because a failing check returns at once and would destroy b and
  // got while the reader still used them.
  UT_ASSERT(r.is_ok());
  UT_ASSERT_EQ(*r, sizeof(src));
  UT_ASSERT_EQ(got, sizeof(src));
  for (size_t i = 0; i < sizeof(src); ++i) UT_ASSERT_EQ(dst[i], src[i]);
  return TestResult::Ok;
}

// A receive time-out ends an empty wait with TimedOut; a waiting receiver wakes when its
// peer goes and reads end of stream.
UNITTEST(test_unix_recv_timeout_and_peer_close) {
  auto p = UnixDomainSocket::new_pair(true, ME);
  UT_ASSERT(p.is_ok());
  Socket a = std::move(p->first);
  Socket b = std::move(p->second);
  // 50 milliseconds; nothing has been sent to a, so the wait must run to its end.
  const knet::Duration d = knet::Duration::from_nanos(50000000);
  UT_ASSERT(a.set_option(knet::SetSocketOption::of_time(knet::SocketOptionKind::ReceiveTimeout, d))
                .is_ok());
  uint8_t buf[8];
  BytesSink sink(lib::MutBytes(buf, sizeof(buf)));
  auto r = a.recv(sink, knet::RecvOptions{});
  UT_ASSERT(r.is_err());
  UT_ASSERT(r.unwrap_err() == kerrno::KError(KErrorKind::TimedOut));
  // Held in an Option so that the closing task can destroy the socket at a moment of its choosing,
  // by assigning None.
  lib::Option<Socket> peer(std::move(b));
  auto closer = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        // 20 milliseconds, so that the receive below is most likely already waiting when the peer
        // goes.
        ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(20000000)));
        peer = lib::None;
      },
      "unix-closer", 0x10000));
  // The zero duration replaces the 50 ms limit, so that the peer's close is what ends the next
  // wait.
  const knet::Duration none{};
  UT_ASSERT(
      a.set_option(knet::SetSocketOption::of_time(knet::SocketOptionKind::ReceiveTimeout, none))
          .is_ok());
  BytesSink sink2(lib::MutBytes(buf, sizeof(buf)));
  auto r2 = a.recv(sink2, knet::RecvOptions{});
  (void)closer->join();
  UT_ASSERT(r2.is_ok());
  // Success with a count of 0 is end of stream, unlike the TimedOut error above.
  UT_ASSERT_EQ(*r2, 0u);
  return TestResult::Ok;
}

// A blocking accept waits for a connecting task.
UNITTEST(test_unix_blocking_accept) {
  auto l = UnixDomainSocket::new_stream(UnixCredentials{3, 0, 0});
  UT_ASSERT(l.is_ok());
  knet::UnixAddr name;
  name.kind = knet::UnixAddr::Kind::Abstract;
  lib::Vec<uint8_t> bytes;
  // The loop stops before the terminating zero, so the name is exactly the 15 characters.
  for (const char* c = "selftest-accept"; *c; ++c) bytes.push(uint8_t(*c));
  name.abstract_name = lib::Arc<lib::Vec<uint8_t>>::make(std::move(bytes));
  // Taken before bind, which is given the original by move; the client needs the same name to
  // connect.
  const knet::UnixAddr copy = knet::unix_sock::copy_name(name);
  UT_ASSERT(l->bind(knet::SocketAddrEx::of_unix(std::move(name))).is_ok());
  // Binding and listening come before the client is started, so its connect finds the name in
  // place.
  UT_ASSERT(l->listen(8).is_ok());
  bool connected = false;
  auto client = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        // Gives accept time to block first, which is the case under test.
        ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(20000000)));
        auto c = UnixDomainSocket::new_stream(ME);
        if (c.is_err()) return;
        connected =
            c->connect(knet::SocketAddrEx::of_unix(knet::unix_sock::copy_name(copy))).is_ok();
        BytesSource s(lib::Bytes(reinterpret_cast<const uint8_t*>("hi"), 2));
        (void)c->send(s, knet::SendOptions{});
      },
      "unix-client", 0x10000));
  auto s = l->accept();
  (void)client->join();
  UT_ASSERT(connected);
  UT_ASSERT(s.is_ok());
  uint8_t buf[4];
  // The client has already sent its two bytes and dropped its socket by now, so they must stay
  // readable after it has gone.
  UT_ASSERT_EQ(drain(*s, buf, 2), 2u);
  knet::UnixCredentials cr;
  UT_ASSERT(s->get_option(knet::GetSocketOption::of_cred(cr)).is_ok());
  // The accepted socket reports the connecting side's pid, 9, and not the listener's 3.
  UT_ASSERT_EQ(cr.pid, 9u);
  return TestResult::Ok;
}
