// The socket object's shared vocabulary: the state lock's cycles, the general options'
// time-outs, address family checks, readiness registration and option fall-through by kind.
#include "knet/socket.h"

#include <gtest/gtest.h>
#include <linux/tcp.h>

#include <cstddef>

#include "knet/state_lock.h"

using namespace knet;
using kerrno::KErrorKind;

namespace {

// Stands in for the operation in each transit below. It succeeds at once, so the only effect left
// to check is the move to the new state.
KResult<void> ok() { return lib::Ok(); }

TEST(StateLock, ClaimCommitRestore) {
  StateLock l(State::Idle);
  // Idle → Connecting → Connected → Closed through three claims.
  const State path[] = {State::Idle, State::Connecting, State::Connected, State::Closed};
  // Three claims over four states: i stops at 2, so path[i + 1] ends at path[3], Closed. Each
  // claim expects the state that the one before it left behind.
  for (int i = 0; i < 3; ++i) {
    auto g = l.lock(path[i]);
    ASSERT_TRUE(g.is_ok());
    EXPECT_EQ(l.get(), State::Busy);
    // transit is called on the moved-out guard because it uses the claim up. The state goes from
    // Busy to the target only after ok has succeeded.
    ASSERT_TRUE(std::move(*g).transit(path[i + 1], ok).is_ok());
    EXPECT_EQ(l.get(), path[i + 1]);
  }
  // A claim expecting another state changes nothing and reports what it found.
  auto g = l.lock(State::Idle);
  ASSERT_TRUE(g.is_err());
  // The error of a failed claim is the State that was found, not a KError, so a caller can pick
  // its own error from it.
  EXPECT_EQ(g.unwrap_err(), State::Closed);
  EXPECT_EQ(l.get(), State::Closed);
  // A failing operation puts the expected state back and passes its error on.
  StateLock c(State::Connecting);
  auto cg = c.lock(State::Connecting);
  ASSERT_TRUE(cg.is_ok());
  auto r = std::move(*cg).transit(
      State::Connected, []() -> KResult<int> { return lib::Err(KErrorKind::ConnectionRefused); });
  EXPECT_EQ(r.unwrap_err(), kerrno::KError(KErrorKind::ConnectionRefused));
  EXPECT_EQ(c.get(), State::Connecting);
}

TEST(StateLock, BusyExcludesAllButBusy) {
  StateLock l(State::Idle);
  // This claim stays open until the transit near the end of the test, so both attempts in between
  // meet Busy.
  auto a = l.lock(State::Idle);
  ASSERT_TRUE(a.is_ok());
  auto b = l.lock(State::Idle);
  ASSERT_TRUE(b.is_err());
  EXPECT_EQ(b.unwrap_err(), State::Busy);
  // Busy is what the lock holds at this point, so a claim that expects Busy matches, even though a
  // has not finished.
  auto c = l.lock(State::Busy);
  ASSERT_TRUE(c.is_ok());
  // The second claim ends by storing Busy again. The first claim is still open, and its transit
  // must be the step that leaves Busy for Listening.
  std::move(*c).finish_with_set(State::Busy);
  auto r = std::move(*a).transit(State::Listening, []() -> KResult<int> { return 42; });
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(l.get(), State::Listening);
  // The counter is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and the loop
  // would never end. Values 0 to 5 convert to a state, the other 250 give none.
  for (unsigned v = 0; v < 256; ++v) EXPECT_EQ(state_try_from(uint8_t(v)).is_some(), v <= 5);
}

TEST(StateLockDeathTest, InvalidByteStops) {
  // A byte outside 0-5 can only come from a fault: get and a failed lock stop.
  alignas(StateLock) uint8_t raw[sizeof(StateLock)] = {9};
  auto* l = reinterpret_cast<StateLock*>(raw);
  // The death check runs the statement in a child process, so the stop does not end the test run
  // itself.
  EXPECT_DEATH((void)l->get(), "invalid state");
}

TEST(GeneralOptions, Timeouts) {
  GeneralOptions o;
  EXPECT_TRUE(o.recv_timeout().is_none());
  struct Case {
    Duration in;
    bool set;
    Duration out;
  } cases[] = {
      {{2, 500000000}, true, {2, 500000000}},
      {{0, 0}, false, {0, 0}},
      // Seconds × 10^9 past 64 bits means no time-out, never a wrapped short one.
      {{UINT64_MAX / 1000000000 + 1, 0}, false, {0, 0}},
      {{INT64_MAX, 999999}, false, {0, 0}},
      {{UINT64_MAX / 1000000000, 999999999}, false, {0, 0}},
  };
  // One object goes through all cases, so the zero case must also clear the 2.5 s set before it.
  // In the last case the seconds alone still fit: 18446744073 × 10^9 is below 2^64, but adding
  // 999999999 ns passes 18446744073709551615, so the sum needs its own overflow check.
  for (const Case& c : cases) {
    ASSERT_TRUE(o.set(SetSocketOption::of_time(SocketOptionKind::ReceiveTimeout, c.in)));
    EXPECT_EQ(o.recv_timeout().is_some(), c.set) << c.in.secs;
    if (c.set) EXPECT_EQ(*o.recv_timeout(), c.out);
    // Starts with a value that no case expects, so a get that leaves its target unwritten shows
    // up. An unset time-out must read back as zero.
    Duration back{7, 7};
    ASSERT_TRUE(o.get(GetSocketOption::of_time(SocketOptionKind::ReceiveTimeout, back)));
    EXPECT_EQ(back, c.out);
  }
  EXPECT_TRUE(o.send_timeout().is_none());
  const bool on = true;
  ASSERT_TRUE(o.set(SetSocketOption::non_blocking(on)));
  EXPECT_TRUE(o.nonblocking());
  int32_t err = 0;
  // False means that the general options do not handle this kind. It is an answer and not an
  // error, which leaves the caller free to try elsewhere.
  EXPECT_FALSE(o.get(GetSocketOption::of_error(err)));
}

TEST(SocketAddrEx, IntoIp) {
  IpSocketAddr ip;
  ip.port = 80;
  auto a = SocketAddrEx::of_ip(ip).into_ip();
  ASSERT_TRUE(a.is_ok());
  EXPECT_EQ(a->port, 80);
  UnixAddr u;
  u.kind = UnixAddr::Kind::Path;
  u.path = lib::Arc<lib::String>::make(lib::String::from("/x"));
  // Errno 97 is Linux's EAFNOSUPPORT. Unix and vsock addresses must both give it, whatever they
  // contain.
  EXPECT_EQ(SocketAddrEx::of_unix(u).into_ip().unwrap_err(), kerrno::KError(kerrno::Errno(97)));
  EXPECT_EQ(SocketAddrEx::of_vsock(VsockAddr{3, 9}).into_ip().unwrap_err(),
            kerrno::KError(kerrno::Errno(97)));
}

// A socket implementation with fixed answers. Only two things in it change: the caller's
// registration counter and the general options, so what the tests see beyond those comes from the
// Socket in front of it.
class FakeKind final : public SocketOps {
 public:
  // Borrowed from the test, which declares the counter before the Socket so that it outlives this
  // object.
  int* registrations;
  GeneralOptions opts;
  explicit FakeKind(int* r) : registrations(r) {}
  KResult<void> bind(SocketAddrEx) override { return lib::Ok(); }
  KResult<void> connect(SocketAddrEx) override { return lib::Ok(); }
  KResult<void> listen(uint32_t) override { return lib::Ok(); }
  KResult<Socket> accept() override { return lib::Err(KErrorKind::OperationNotSupported); }
  KResult<size_t> send(kio::ReadBuf&, SendOptions) override { return size_t(0); }
  KResult<size_t> recv(kio::WriteBuf&, RecvOptions) override { return size_t(0); }
  KResult<SocketAddrEx> local_addr() override { return SocketAddrEx{}; }
  KResult<SocketAddrEx> peer_addr() override { return lib::Err(KErrorKind::NotConnected); }
  KResult<void> shutdown(Shutdown) override { return lib::Ok(); }
  KResult<bool> get_option_inner(GetSocketOption o) override { return opts.get(o); }
  KResult<bool> set_option_inner(SetSocketOption o) override { return opts.set(o); }
  kpoll::IoEvents poll() override { return kpoll::IoEvents::OUT; }
  void register_waker(ktask::Context&, kpoll::IoEvents) override { ++*registrations; }
};

TEST(Socket, RegistrationByKind) {
  using kpoll::IoEvents;
  struct Case {
    SocketKind kind;
    IoEvents events;
    int registered;
  } cases[] = {
      {SocketKind::Udp, IoEvents::RDHUP, 0}, {SocketKind::Udp, IoEvents::IN, 1},
      {SocketKind::Udp, IoEvents::OUT, 1},   {SocketKind::Tcp, IoEvents::RDHUP, 1},
      {SocketKind::Tcp, IoEvents::PRI, 0},   {SocketKind::Unix, IoEvents::PRI, 1},
      {SocketKind::Vsock, IoEvents::HUP, 1},
  };
  for (const Case& c : cases) {
    int n = 0;
    // The kind is passed separately from the implementation, and the fake counts whatever reaches
    // it. A count of 0 therefore means that Socket itself held the registration back: RDHUP for
    // Udp and PRI for Tcp, while Unix lets PRI through.
    Socket s(c.kind, lib::Box<SocketOps>(lib::Box<FakeKind>::make(&n)));
    ktask::Waker w = ktask::Waker::noop();
    ktask::Context cx(w);
    s.register_waker(cx, c.events);
    EXPECT_EQ(n, c.registered) << int(c.kind) << " " << c.events.bits();
  }
  int n = 0;
  Socket udp(SocketKind::Udp, lib::Box<SocketOps>(lib::Box<FakeKind>::make(&n)));
  EXPECT_FALSE(udp.is_stream());
  bool flag = false;
  EXPECT_TRUE(udp.get_option(GetSocketOption::non_blocking(flag)).is_ok());
  // The general options answer false for DontRoute, the fake passes that on, and Socket turns it
  // into errno 92, Linux's ENOPROTOOPT.
  EXPECT_EQ(
      udp.get_option(GetSocketOption::of_flag(SocketOptionKind::DontRoute, flag)).unwrap_err(),
      kerrno::KError(kerrno::Errno(92)));
}

}  // namespace

// knet::TcpInfo is Linux's struct tcp_info (the kernel header's) up to tcpi_snd_wnd.
#define TCP_INFO_AT(mine, linux) \
  static_assert(offsetof(knet::TcpInfo, mine) == offsetof(tcp_info, linux), #mine);
// Compared at compile time, so a shifted field stops the build with its name as the message. The
// fields before this one are covered only as a block, through the offset they add up to. The macro
// supplies the semicolon.
TCP_INFO_AT(total_retrans, tcpi_total_retrans)
TCP_INFO_AT(pacing_rate, tcpi_pacing_rate)
TCP_INFO_AT(max_pacing_rate, tcpi_max_pacing_rate)
TCP_INFO_AT(bytes_acked, tcpi_bytes_acked)
TCP_INFO_AT(bytes_received, tcpi_bytes_received)
TCP_INFO_AT(segs_out, tcpi_segs_out)
TCP_INFO_AT(segs_in, tcpi_segs_in)
TCP_INFO_AT(notsent_bytes, tcpi_notsent_bytes)
TCP_INFO_AT(min_rtt, tcpi_min_rtt)
TCP_INFO_AT(data_segs_in, tcpi_data_segs_in)
TCP_INFO_AT(data_segs_out, tcpi_data_segs_out)
TCP_INFO_AT(delivery_rate, tcpi_delivery_rate)
TCP_INFO_AT(delivered, tcpi_delivered)
TCP_INFO_AT(bytes_sent, tcpi_bytes_sent)
TCP_INFO_AT(bytes_retrans, tcpi_bytes_retrans)
TCP_INFO_AT(rcv_ooopack, tcpi_rcv_ooopack)
TCP_INFO_AT(snd_wnd, tcpi_snd_wnd)
static_assert(sizeof(knet::TcpInfo) == offsetof(tcp_info, tcpi_snd_wnd) + 4);
#undef TCP_INFO_AT
