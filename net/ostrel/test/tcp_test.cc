// The TCP socket over the fake device in virtual time: segment processing by state, the
// user operations, transmission and timers, the round-trip estimator, and the mends
// (keyed initial sequence numbers, retry limits, RFC 5961 resets, the MSS floor, abandoned
// sockets).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_hooks.h"
#include "klogger/klogger.h"
#include "ostrel/siphash.h"
#include "tcp_harness.h"

using namespace ostrel;
using namespace ostrel_test;
namespace ip = ostrel::wire::ip;
namespace wtcp = ostrel::wire::tcp;
using tcp::State;
using wtcp::Control;

namespace {

struct Quiet {
  Quiet() { klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Warn)); }
};

Seg data_seg(uint32_t seq, uint32_t ack, size_t n, uint8_t fill = 0x61) {
  Seg s;
  s.seq = seq;
  s.ack = ack;
  s.data.assign(n, fill);
  return s;
}

Seg ack_seg(uint32_t seq, uint32_t ack, uint16_t win = 0xFFFF) {
  Seg s;
  s.seq = seq;
  s.ack = ack;
  s.win = win;
  return s;
}

Seg ctl_seg(Control c, uint32_t seq, std::optional<uint32_t> ack) {
  Seg s;
  s.ctl = c;
  s.seq = seq;
  s.ack = ack;
  return s;
}

// Sequence positions of a connection: our next sequence number to send (SND.NXT) and the
// next one we expect from the peer (RCV.NXT).
struct Conn {
  uint32_t snd_nxt = 0;
  uint32_t rcv_nxt = 0;
};

// Brings the harness's socket into `st` (the peer's ISN is 1000).
Conn reach(TcpHarness& t, State st) {
  Conn c;
  switch (st) {
    case State::Listen:
      EXPECT_TRUE(t.s().listen(ip::ListenEndpoint{lib::None, kUsPort}).is_ok());
      return c;
    case State::SynSent: {
      EXPECT_TRUE(t.s()
                      .connect(t.iface.inner(), ip::Endpoint{kPeer, kPeerPort},
                               ip::ListenEndpoint{lib::None, kUsPort})
                      .is_ok());
      auto out = t.poll();
      c.snd_nxt = out.at(0).seq + 1;
      return c;
    }
    case State::SynReceived: {
      EXPECT_TRUE(t.s().listen(ip::ListenEndpoint{lib::None, kUsPort}).is_ok());
      Seg syn = ctl_seg(Control::Syn, 1000, std::nullopt);
      syn.mss = 1460;
      auto out = t.send(syn);
      c.snd_nxt = out.at(0).seq + 1;
      c.rcv_nxt = 1001;
      return c;
    }
    default:
      break;
  }
  c.snd_nxt = t.accept(1000) + 1;
  c.rcv_nxt = 1001;
  switch (st) {
    case State::Established:
      break;
    case State::FinWait1:
    case State::FinWait2:
    case State::Closing:
    case State::TimeWait:
      t.s().close();
      EXPECT_EQ(t.poll().at(0).ctl, Control::Fin);
      c.snd_nxt += 1;
      if (st == State::FinWait2 || st == State::TimeWait) t.send(ack_seg(c.rcv_nxt, c.snd_nxt));
      if (st == State::Closing) {
        t.send(ctl_seg(Control::Fin, c.rcv_nxt, c.snd_nxt - 1));
        c.rcv_nxt += 1;
      }
      if (st == State::TimeWait) {
        t.send(ctl_seg(Control::Fin, c.rcv_nxt, c.snd_nxt));
        c.rcv_nxt += 1;
      }
      break;
    case State::CloseWait:
    case State::LastAck:
      t.send(ctl_seg(Control::Fin, c.rcv_nxt, c.snd_nxt));
      c.rcv_nxt += 1;
      if (st == State::LastAck) {
        t.s().close();
        EXPECT_EQ(t.poll().at(0).ctl, Control::Fin);
        c.snd_nxt += 1;
      }
      break;
    default:
      ADD_FAILURE() << "no way to reach the state";
  }
  EXPECT_EQ(t.s().state(), st);
  return c;
}

enum class Reply { Nothing, Ack, Rst, SynAck, Fin };

Reply kind_of(const std::vector<Seg>& out) {
  if (out.empty()) return Reply::Nothing;
  const Seg& s = out[0];
  if (s.ctl == Control::Rst) return Reply::Rst;
  if (s.ctl == Control::Syn) return Reply::SynAck;
  if (s.ctl == Control::Fin) return Reply::Fin;
  return Reply::Ack;
}

const char* reply_name(Reply r) {
  switch (r) {
    case Reply::Nothing:
      return "nothing";
    case Reply::Ack:
      return "ACK";
    case Reply::Rst:
      return "RST";
    case Reply::SynAck:
      return "SYN|ACK";
    case Reply::Fin:
      return "FIN";
  }
  return "?";
}

}  // namespace

// ---- keyed initial sequence numbers ----

TEST(TcpIsn, SipHashMatchesThePapersVectors) {
  SipKey k;
  for (int i = 0; i < 16; ++i) k.bytes[i] = uint8_t(i);
  uint8_t msg[64];
  for (int i = 0; i < 64; ++i) msg[i] = uint8_t(i);
  EXPECT_EQ(siphash24(k, msg, 15), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash24(k, msg, 0), 0x726fdb47dd0e0e31ULL);
  // A message of exactly one word and one of more than one word.
  EXPECT_NE(siphash24(k, msg, 8), siphash24(k, msg, 9));
  EXPECT_NE(siphash24(k, msg, 63), siphash24(key_of(1, 0), msg, 63));
}

TEST(TcpIsn, TheTransfersDigestIsSha256) {
  Sha256 h;
  h.update(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 m;
  std::string a(1000001, 'a');
  m.update(reinterpret_cast<const uint8_t*>(a.data()), 1000000);
  EXPECT_EQ(m.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(TcpIsn, UnrelatedAcrossTuplesAndKeysAndTicksEvery4Microseconds) {
  Quiet q;
  TcpHarness t;
  InterfaceInner& cx = t.iface.inner();
  cx.now = Instant::from_secs(1000);
  tcp::Tuple a{ip::Endpoint{kUs, 40000}, ip::Endpoint{kPeer, 80}};
  tcp::Tuple b{ip::Endpoint{kUs, 40001}, ip::Endpoint{kPeer, 80}};
  uint32_t ia = tcp::initial_seq_number(cx, a).to_u32();
  uint32_t ib = tcp::initial_seq_number(cx, b).to_u32();
  // Neighbouring ports: the values share no structure (about half the bits differ).
  int differing = __builtin_popcount(ia ^ ib);
  EXPECT_GT(differing, 6);
  EXPECT_LT(differing, 26);
  EXPECT_GT(ib - ia, 1000000u);
  EXPECT_GT(ia - ib, 1000000u);
  // Another key, another value.
  TcpHarness other(65536, 65536, key_of(3, 4));
  other.iface.inner().now = cx.now;
  EXPECT_NE(tcp::initial_seq_number(other.iface.inner(), a).to_u32(), ia);
  // One second later the same tuple is 250000 (1 s / 4 µs) further.
  cx.now = Instant::from_secs(1001);
  EXPECT_EQ(tcp::initial_seq_number(cx, a).to_u32() - ia, 250000u);
}

TEST(TcpIsn, ConnectAndListenUseTheKeyedValue) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::SynSent);
  tcp::Tuple tu{ip::Endpoint{kUs, kUsPort}, ip::Endpoint{kPeer, kPeerPort}};
  EXPECT_EQ(c.snd_nxt - 1, tcp::initial_seq_number(t.iface.inner(), tu).to_u32());
  // A passive open one second later on the same tuple: 250000 further on.
  TcpHarness p;
  p.now = t.now + Duration::from_secs(1);
  Conn d = reach(p, State::SynReceived);
  EXPECT_EQ(d.snd_nxt - c.snd_nxt, 250000u);
}

// ---- processing by state ----

TEST(TcpProcess, AcceptabilityAndTransitionsByState) {
  Quiet q;
  struct Case {
    const char* name;
    State from;
    Seg (*seg)(const Conn&);
    Reply reply;
    State to;
  };
  const Case cases[] = {
      // SYN-SENT (step 2).
      {"rst without ack", State::SynSent,
       [](const Conn& c) { return ctl_seg(Control::Rst, 0, std::nullopt); }, Reply::Nothing,
       State::SynSent},
      {"rst|ack, wrong ack", State::SynSent,
       [](const Conn& c) { return ctl_seg(Control::Rst, 0, c.snd_nxt + 1); }, Reply::Nothing,
       State::SynSent},
      {"rst|ack, right ack", State::SynSent,
       [](const Conn& c) { return ctl_seg(Control::Rst, 0, c.snd_nxt); }, Reply::Nothing,
       State::Closed},
      {"syn|ack, wrong ack", State::SynSent,
       [](const Conn& c) { return ctl_seg(Control::Syn, 7000, c.snd_nxt + 5); }, Reply::Rst,
       State::SynSent},
      {"ack, right number", State::SynSent, [](const Conn& c) { return ack_seg(7000, c.snd_nxt); },
       Reply::Nothing, State::SynSent},
      {"ack, wrong number", State::SynSent,
       [](const Conn& c) { return ack_seg(7000, c.snd_nxt - 9); }, Reply::Rst, State::SynSent},
      {"fin", State::SynSent,
       [](const Conn& c) { return ctl_seg(Control::Fin, 7000, std::nullopt); }, Reply::Nothing,
       State::SynSent},
      {"syn (simultaneous open)", State::SynSent,
       [](const Conn& c) { return ctl_seg(Control::Syn, 7000, std::nullopt); }, Reply::SynAck,
       State::SynReceived},
      {"syn|ack", State::SynSent,
       [](const Conn& c) { return ctl_seg(Control::Syn, 7000, c.snd_nxt); }, Reply::Ack,
       State::Established},
      // SYN-RECEIVED.
      {"ack, wrong number", State::SynReceived,
       [](const Conn& c) { return ack_seg(c.rcv_nxt, c.snd_nxt + 1); }, Reply::Rst,
       State::SynReceived},
      {"ack, right number", State::SynReceived,
       [](const Conn& c) { return ack_seg(c.rcv_nxt, c.snd_nxt); }, Reply::Nothing,
       State::Established},
      {"no ack", State::SynReceived,
       [](const Conn& c) {
         Seg s;
         s.seq = c.rcv_nxt;
         return s;
       },
       Reply::Nothing, State::SynReceived},
      {"rst at rcv.nxt back to listen", State::SynReceived,
       [](const Conn& c) { return ctl_seg(Control::Rst, c.rcv_nxt, std::nullopt); }, Reply::Nothing,
       State::Listen},
      {"fin|ack", State::SynReceived,
       [](const Conn& c) { return ctl_seg(Control::Fin, c.rcv_nxt, c.snd_nxt); }, Reply::Ack,
       State::CloseWait},
      // ESTABLISHED.
      {"ack below snd.una", State::Established,
       [](const Conn& c) { return ack_seg(c.rcv_nxt, c.snd_nxt - 1); }, Reply::Nothing,
       State::Established},
      {"ack above snd.nxt", State::Established,
       [](const Conn& c) { return ack_seg(c.rcv_nxt, c.snd_nxt + 1); }, Reply::Ack,
       State::Established},
      {"no ack", State::Established,
       [](const Conn& c) {
         Seg s;
         s.seq = c.rcv_nxt;
         return s;
       },
       Reply::Nothing, State::Established},
      {"rst at rcv.nxt", State::Established,
       [](const Conn& c) { return ctl_seg(Control::Rst, c.rcv_nxt, std::nullopt); }, Reply::Nothing,
       State::Closed},
      {"rst off by one in window", State::Established,
       [](const Conn& c) { return ctl_seg(Control::Rst, c.rcv_nxt + 1, std::nullopt); }, Reply::Ack,
       State::Established},
      {"rst far in window", State::Established,
       [](const Conn& c) { return ctl_seg(Control::Rst, c.rcv_nxt + 60000, c.snd_nxt); },
       Reply::Ack, State::Established},
      {"rst outside the window", State::Established,
       [](const Conn& c) { return ctl_seg(Control::Rst, c.rcv_nxt + 70000, std::nullopt); },
       Reply::Nothing, State::Established},
      {"rst before the window", State::Established,
       [](const Conn& c) { return ctl_seg(Control::Rst, c.rcv_nxt - 1, std::nullopt); },
       Reply::Nothing, State::Established},
      // RFC 5961 section 4: any SYN on a synchronized connection earns a challenge ACK.
      {"syn in window", State::Established,
       [](const Conn& c) { return ctl_seg(Control::Syn, c.rcv_nxt, c.snd_nxt); }, Reply::Ack,
       State::Established},
      {"syn without ack below the window", State::Established,
       [](const Conn& c) { return ctl_seg(Control::Syn, c.rcv_nxt - 5000, std::nullopt); },
       Reply::Ack, State::Established},
      {"syn far above the window", State::CloseWait,
       [](const Conn& c) { return ctl_seg(Control::Syn, c.rcv_nxt + 900000, std::nullopt); },
       Reply::Ack, State::CloseWait},
      {"syn on a four-tuple in time-wait", State::TimeWait,
       [](const Conn& c) { return ctl_seg(Control::Syn, c.rcv_nxt + 10, std::nullopt); },
       Reply::Ack, State::TimeWait},
      // Unacceptable segments are answered with an ACK (RFC 9293 3.10.7.4), the sequence
      // number judged before the ACK field: old data with an ACK older than anything sent.
      {"old data", State::Established,
       [](const Conn& c) {
         Seg s = ack_seg(c.rcv_nxt - 10, c.snd_nxt);
         s.data.assign(10, 1);
         return s;
       },
       Reply::Ack, State::Established},
      {"old data with a stale ack", State::Established,
       [](const Conn& c) {
         Seg s = ack_seg(c.rcv_nxt - 10, c.snd_nxt - 500000);
         s.data.assign(10, 1);
         return s;
       },
       Reply::Ack, State::Established},
      {"data beyond the window", State::Established,
       [](const Conn& c) {
         Seg s = ack_seg(c.rcv_nxt + 70000, c.snd_nxt);
         s.data.assign(10, 1);
         return s;
       },
       Reply::Ack, State::Established},
      {"fin beyond the window", State::Established,
       [](const Conn& c) { return ctl_seg(Control::Fin, c.rcv_nxt + 70000, c.snd_nxt); },
       Reply::Ack, State::Established},
      {"in-window ack older than the peer could have seen", State::Established,
       [](const Conn& c) { return ack_seg(c.rcv_nxt, c.snd_nxt - 0x40000000); }, Reply::Ack,
       State::Established},
      {"fin", State::Established,
       [](const Conn& c) { return ctl_seg(Control::Fin, c.rcv_nxt, c.snd_nxt); }, Reply::Ack,
       State::CloseWait},
      {"fin beyond rcv.nxt", State::Established,
       [](const Conn& c) { return ctl_seg(Control::Fin, c.rcv_nxt + 10, c.snd_nxt); },
       Reply::Nothing, State::Established},
      // Closing states.
      {"ack of fin", State::FinWait1, [](const Conn& c) { return ack_seg(c.rcv_nxt, c.snd_nxt); },
       Reply::Nothing, State::FinWait2},
      {"ack short of fin", State::FinWait1,
       [](const Conn& c) { return ack_seg(c.rcv_nxt, c.snd_nxt - 1); }, Reply::Nothing,
       State::FinWait1},
      {"fin with ack of fin", State::FinWait1,
       [](const Conn& c) { return ctl_seg(Control::Fin, c.rcv_nxt, c.snd_nxt); }, Reply::Ack,
       State::TimeWait},
      {"fin without ack of fin", State::FinWait1,
       [](const Conn& c) { return ctl_seg(Control::Fin, c.rcv_nxt, c.snd_nxt - 1); }, Reply::Ack,
       State::Closing},
      {"fin", State::FinWait2,
       [](const Conn& c) { return ctl_seg(Control::Fin, c.rcv_nxt, c.snd_nxt); }, Reply::Ack,
       State::TimeWait},
      {"ack of fin", State::Closing, [](const Conn& c) { return ack_seg(c.rcv_nxt, c.snd_nxt); },
       Reply::Nothing, State::TimeWait},
      {"ack of fin", State::LastAck, [](const Conn& c) { return ack_seg(c.rcv_nxt, c.snd_nxt); },
       Reply::Nothing, State::Closed},
      {"ack short of fin", State::LastAck,
       [](const Conn& c) { return ack_seg(c.rcv_nxt, c.snd_nxt - 1); }, Reply::Nothing,
       State::LastAck},
      {"fin again in window", State::CloseWait,
       [](const Conn& c) { return ctl_seg(Control::Fin, c.rcv_nxt, c.snd_nxt); }, Reply::Nothing,
       State::CloseWait},
      {"retransmitted fin", State::TimeWait,
       [](const Conn& c) { return ctl_seg(Control::Fin, c.rcv_nxt - 1, c.snd_nxt); }, Reply::Ack,
       State::TimeWait},
      {"rst at rcv.nxt", State::TimeWait,
       [](const Conn& c) { return ctl_seg(Control::Rst, c.rcv_nxt, std::nullopt); }, Reply::Nothing,
       State::Closed},
      // LISTEN.
      {"syn with mss 0", State::Listen,
       [](const Conn&) {
         Seg s = ctl_seg(Control::Syn, 1000, std::nullopt);
         s.mss = 0;
         return s;
       },
       Reply::Nothing, State::Listen},
      {"plain segment", State::Listen,
       [](const Conn&) {
         Seg s;
         s.seq = 1000;
         return s;
       },
       Reply::Nothing, State::Listen},
      {"ack without a cookie", State::Listen, [](const Conn&) { return ack_seg(1000, 5000); },
       Reply::Rst, State::Listen},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " in " + std::to_string(int(k.from)));

    TcpHarness t;
    Conn c = reach(t, k.from);
    Seg seg = k.seg(c);
    auto out = t.send(seg);
    EXPECT_EQ(reply_name(kind_of(out)), std::string(reply_name(k.reply)));
    EXPECT_EQ(t.s().state(), k.to);
    if (k.reply == Reply::Rst && !out.empty()) {
      // A reset carries the offending segment's ACK as its sequence number.
      EXPECT_EQ(out[0].seq, seg.ack.value_or(0));
    }
  }
}

TEST(TcpProcess, SegmentsToNoSocketOrTheWrongOneGetAReset) {
  Quiet q;
  TcpHarness t;
  reach(t, State::Established);
  // Same address, another port: the closed-port answer.
  Seg s = ack_seg(1, 2);
  s.sport = kPeerPort + 1;
  auto out = t.send(s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ctl, Control::Rst);
  EXPECT_EQ(out[0].seq, 2u);
  EXPECT_EQ(t.s().state(), State::Established);
  // A listener takes no ACK: the SYN queue is not a target for stray ACKs.
  TcpHarness l;
  reach(l, State::Listen);
  out = l.send(ack_seg(5, 6));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ctl, Control::Rst);
  EXPECT_EQ(l.s().state(), State::Listen);
}

TEST(TcpProcess, SynAckCarriesOptionsAndWindowScaleOneFor64KiB) {
  Quiet q;
  TcpHarness t;
  reach(t, State::Listen);
  Seg syn = ctl_seg(Control::Syn, 1000, std::nullopt);
  syn.mss = 1400;
  syn.ws = 7;
  syn.sack_perm = true;
  auto out = t.send(syn);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ws, 1);
  EXPECT_TRUE(out[0].sack_perm);
  EXPECT_EQ(out[0].mss, 1460);
  EXPECT_EQ(out[0].win, 0xFFFF);
  EXPECT_EQ(t.s().remote_mss(), 1400u);
  // Without the peer's scale option, none is sent and our windows are unscaled.
  TcpHarness u;
  reach(u, State::Listen);
  syn.ws.reset();
  syn.sack_perm = false;
  out = u.send(syn);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].ws.has_value());
  EXPECT_FALSE(out[0].sack_perm);
  EXPECT_EQ(u.s().remote_win_shift(), 0);
  // An active open offers scale 1, SACK and the MSS.
  TcpHarness a;
  EXPECT_TRUE(a.s()
                  .connect(a.iface.inner(), ip::Endpoint{kPeer, kPeerPort},
                           ip::ListenEndpoint{lib::None, kUsPort})
                  .is_ok());
  out = a.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ws, 1);
  EXPECT_TRUE(out[0].sack_perm);
  EXPECT_EQ(out[0].mss, 1460);
  EXPECT_FALSE(out[0].ack.has_value());
  // 65535 bytes need no scaling.
  TcpHarness small(65535, 65535);
  EXPECT_EQ(small.s().remote_win_shift(), 0);
}

// Rings that start small: the handshake announces the scale of the planned receive ring,
// the receive ring grows (data in order kept) and the next window shows it, the send ring
// grows with unacknowledged data in it and that data still goes out whole; a receive ring
// holding data out of order does not grow.
TEST(TcpProcess, SmallRingsGrowMidStreamWithTheirDataInOrder) {
  Quiet q;
  TcpHarness t(16384, 4096);
  t.s().plan_rx_capacity(size_t{1} << 20);
  EXPECT_EQ(t.s().remote_win_shift(), 5);  // a MiB needs 21 bits
  const uint32_t isn = t.accept(1000, 7);
  Conn c{isn + 1, 1001};
  t.s().set_nagle_enabled(false);
  // Out-of-order data blocks the receive ring's growth.
  t.send(data_seg(c.rcv_nxt + 100, c.snd_nxt, 50, 0x7A));
  auto ring = [](size_t n) {
    lib::Vec<uint8_t> v;
    v.resize(n, 0);
    return ostrel::tcp::SocketBuffer(std::move(v));
  };
  ostrel::tcp::SocketBuffer big = ring(size_t{1} << 20);
  EXPECT_FALSE(t.s().can_grow_rx(size_t{1} << 20));
  EXPECT_FALSE(t.s().grow_rx_buffer(big));
  // The gap filled: 150 bytes in order; the ring grows with them and they read back.
  t.send(data_seg(c.rcv_nxt, c.snd_nxt, 100, 0x61));
  c.rcv_nxt += 150;
  ASSERT_TRUE(t.s().grow_rx_buffer(big));
  EXPECT_EQ(t.s().recv_capacity(), size_t{1} << 20);
  EXPECT_EQ(big.capacity(), 16384u);
  uint8_t got[200];
  ASSERT_EQ(t.s().recv_slice(lib::MutBytes(got, sizeof got)).unwrap(), 150u);
  EXPECT_EQ(got[0], 0x61);
  EXPECT_EQ(got[99], 0x61);
  EXPECT_EQ(got[100], 0x7A);
  EXPECT_EQ(got[149], 0x7A);
  auto out = t.poll();
  ASSERT_FALSE(out.empty());
  EXPECT_GT(size_t(out.back().win) << 5, 16384u);
  // The send ring: full with 4096 bytes, 1460 of them in flight, then grown to 16 KiB.
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  ASSERT_EQ(t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap(), 4096u);
  out = t.poll();
  ASSERT_FALSE(out.empty());
  ostrel::tcp::SocketBuffer tx = ring(16384);
  ASSERT_TRUE(t.s().grow_tx_buffer(tx));
  EXPECT_EQ(t.s().send_capacity(), 16384u);
  std::vector<uint8_t> more(2000, 0x55);
  ASSERT_EQ(t.s().send_slice(lib::Bytes(more.data(), more.size())).unwrap(), 2000u);
  // Everything leaves in sequence order, the bytes as written.
  std::vector<uint8_t> wire;
  for (const auto& g : out) wire.insert(wire.end(), g.data.begin(), g.data.end());
  for (int round = 0; round < 10 && wire.size() < 6096; ++round) {
    for (const auto& g : t.send(ack_seg(c.rcv_nxt, c.snd_nxt + uint32_t(wire.size()))))
      wire.insert(wire.end(), g.data.begin(), g.data.end());
    for (const auto& g : t.poll()) wire.insert(wire.end(), g.data.begin(), g.data.end());
  }
  ASSERT_EQ(wire.size(), 6096u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), wire.begin()));
  EXPECT_TRUE(std::all_of(wire.begin() + 4096, wire.end(), [](uint8_t b) { return b == 0x55; }));
}

TEST(TcpProcess, PeerMssOfZeroIsRefusedAndATinyOneRaisedTo64) {
  Quiet q;
  TcpHarness t;
  reach(t, State::Listen);
  Seg syn = ctl_seg(Control::Syn, 1000, std::nullopt);
  syn.mss = 1;
  auto out = t.send(syn);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(t.s().remote_mss(), 64u);
  uint32_t isn = out[0].seq;
  t.send(ack_seg(1001, isn + 1));
  ASSERT_EQ(t.s().state(), State::Established);
  std::vector<uint8_t> data(4096, 7);
  ASSERT_EQ(t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap(), 4096u);
  out = t.poll();
  ASSERT_FALSE(out.empty());
  for (const Seg& s : out) EXPECT_LE(s.data.size(), 64u);
  EXPECT_EQ(out[0].data.size(), 64u);
}

// Bare segments that earn an ACK (ACK above SND.NXT, out of window, RFC 5961 challenges)
// are answered at most every 500 ms per connection (tcp_invalid_ratelimit), so two ends never
// trade ACKs without end; data and FINs are answered every time (the sender's timer paces
// them, and an unanswered retransmission would repeat for ever).
TEST(TcpProcess, InvalidSegmentsAreAnsweredAtTheirPace) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  t.advance_ms(1500);
  auto out = t.send(ack_seg(c.rcv_nxt, c.snd_nxt + 100));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.rcv_nxt);
  EXPECT_EQ(out[0].seq, c.snd_nxt);
  t.advance_ms(499);
  EXPECT_TRUE(t.send(ack_seg(c.rcv_nxt, c.snd_nxt + 100)).empty());
  EXPECT_TRUE(t.send(ctl_seg(Control::Syn, c.rcv_nxt, std::nullopt)).empty());
  EXPECT_TRUE(t.send(ack_seg(c.rcv_nxt + 70000, c.snd_nxt)).empty());
  for (int i = 0; i < 3; ++i) {
    Seg old = ack_seg(c.rcv_nxt - 10, c.snd_nxt);
    old.data.assign(10, 1);
    EXPECT_EQ(t.send(old).size(), 1u);
    EXPECT_EQ(t.send(ctl_seg(Control::Fin, c.rcv_nxt + 70000, c.snd_nxt)).size(), 1u);
  }
  t.advance_ms(1);
  out = t.send(ctl_seg(Control::Syn, c.rcv_nxt + 3, std::nullopt));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.rcv_nxt);
  EXPECT_EQ(t.s().state(), State::Established);
}

// A listener whose SYN queue is full answers with a cookie and keeps nothing; the ACK
// that brings a good cookie back makes the connection, with the MSS the cookie carried.
TEST(TcpProcess, SynCookiesMakeTheConnectionFromTheReturningAck) {
  Quiet q;
  TcpHarness t;
  reach(t, State::Listen);
  t.s().set_syn_cookies(true);
  Seg syn = ctl_seg(Control::Syn, 7000, std::nullopt);
  syn.mss = 1460;
  syn.ws = 7;
  syn.sack_perm = true;
  auto out = t.send(syn);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ctl, Control::Syn);
  EXPECT_EQ(out[0].ack, 7001u);
  EXPECT_FALSE(out[0].ws.has_value());
  EXPECT_FALSE(out[0].sack_perm);
  EXPECT_EQ(t.s().state(), State::Listen);
  const uint32_t cookie = out[0].seq;
  // A second SYN of another peer port is answered the same way, still nothing kept.
  Seg other = syn;
  other.sport = kPeerPort + 1;
  ASSERT_EQ(t.send(other).size(), 1u);
  EXPECT_EQ(t.s().state(), State::Listen);

  struct Case {
    const char* name;
    Seg seg;
    bool good;
  };
  Seg wrong_cookie = ack_seg(7001, cookie + 2);
  Seg wrong_seq = ack_seg(7002, cookie + 1);
  Seg wrong_port = ack_seg(7001, cookie + 1);
  wrong_port.sport = kPeerPort + 2;
  for (const Seg& bad : {wrong_cookie, wrong_seq, wrong_port}) {
    out = t.send(bad);
    ASSERT_EQ(out.size(), 1u) << describe(bad);
    EXPECT_EQ(out[0].ctl, Control::Rst);
    EXPECT_EQ(t.s().state(), State::Listen);
  }
  Seg ack = ack_seg(7001, cookie + 1);
  ack.data.assign(5, 9);
  t.advance_ms(30000);
  out = t.send(ack);
  EXPECT_EQ(t.s().state(), State::Established);
  EXPECT_TRUE(t.s().was_established());
  EXPECT_EQ(t.s().remote_mss(), 1460u);
  EXPECT_EQ(t.s().recv_queue(), 5u);
  EXPECT_EQ(t.s().local_seq_no().to_u32(), cookie + 1);
}

TEST(TcpProcess, SynCookiesExpireAfterTwoPeriods) {
  Quiet q;
  TcpHarness t;
  reach(t, State::Listen);
  t.s().set_syn_cookies(true);
  Seg syn = ctl_seg(Control::Syn, 7000, std::nullopt);
  syn.mss = 536;
  auto out = t.send(syn);
  ASSERT_EQ(out.size(), 1u);
  const uint32_t cookie = out[0].seq;
  t.advance_ms(2 * 64 * 1000 + 1);
  out = t.send(ack_seg(7001, cookie + 1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ctl, Control::Rst);
  EXPECT_EQ(t.s().state(), State::Listen);
}

// RFC 6191: a SYN may end TIME-WAIT when its sequence number lies past the old
// connection's, or (both using timestamps) its timestamp is newer.
TEST(TcpProcess, TimeWaitYieldsToALaterSyn) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::TimeWait);
  ASSERT_EQ(t.s().state(), State::TimeWait);
  using tcp::SeqNumber;
  EXPECT_TRUE(t.s().yields_to_syn(SeqNumber::from_u32(c.rcv_nxt + 1), lib::None));
  EXPECT_TRUE(t.s().yields_to_syn(SeqNumber::from_u32(c.rcv_nxt + 1000000), lib::None));
  EXPECT_FALSE(t.s().yields_to_syn(SeqNumber::from_u32(c.rcv_nxt), lib::None));
  EXPECT_FALSE(t.s().yields_to_syn(SeqNumber::from_u32(c.rcv_nxt - 100), lib::None));
  // This connection did not use timestamps: the sequence number decides.
  EXPECT_FALSE(t.s().yields_to_syn(SeqNumber::from_u32(c.rcv_nxt - 100), 5u));
  t.s().retire();
  EXPECT_EQ(t.s().state(), State::Closed);
  EXPECT_TRUE(t.poll().empty());
  // Only TIME-WAIT yields.
  TcpHarness e;
  Conn ce = reach(e, State::Established);
  EXPECT_FALSE(e.s().yields_to_syn(SeqNumber::from_u32(ce.rcv_nxt + 100000), lib::None));
}

TEST(TcpProcess, KeepAliveProbeFromThePeerIsAcked) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  t.advance_ms(1500);
  auto out = t.send(ack_seg(c.rcv_nxt - 1, c.snd_nxt));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.rcv_nxt);
  // One with the garbage byte is answered the same way.
  t.advance_ms(1500);
  out = t.send(data_seg(c.rcv_nxt - 1, c.snd_nxt, 1, 0));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.rcv_nxt);
  EXPECT_EQ(t.s().recv_queue(), 0u);
}

TEST(TcpProcess, FinBeforeMissingDataIsIgnoredWithAnImmediateSackedAck) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  // 100 bytes at +100 with FIN: stored out of order, FIN not taken, ACK at once with SACK.
  Seg s = data_seg(c.rcv_nxt + 100, c.snd_nxt, 100);
  s.ctl = Control::Fin;
  auto out = t.send(s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.rcv_nxt);
  ASSERT_EQ(out[0].sacks.size(), 1u);
  EXPECT_EQ(out[0].sacks[0], std::make_pair(c.rcv_nxt + 100, c.rcv_nxt + 200));
  EXPECT_EQ(t.s().state(), State::Established);
  // The hole filled: all 200 bytes in order, ACKed at once (the assembler was not empty).
  out = t.send(data_seg(c.rcv_nxt, c.snd_nxt, 100));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.rcv_nxt + 200);
  EXPECT_TRUE(out[0].sacks.empty());
  EXPECT_EQ(t.s().recv_queue(), 200u);
  // The FIN again, now in order.
  s.data.clear();
  s.seq = c.rcv_nxt + 200;
  t.send(s);
  EXPECT_EQ(t.s().state(), State::CloseWait);
}

TEST(TcpProcess, FourOutOfOrderRunsThenAFifthIsDroppedWhileInOrderDataIsTaken) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  for (uint32_t i = 0; i < 4; ++i) t.send(data_seg(c.rcv_nxt + 100 + 200 * i, c.snd_nxt, 100));
  EXPECT_EQ(display(t.s().assembler()), "[ (100) 100 (100) 100 (100) 100 (100) 100 ]");
  // A fifth run in a new hole (past the fourth) is refused; the ACK still goes out.
  auto out = t.send(data_seg(c.rcv_nxt + 1000, c.snd_nxt, 50));
  EXPECT_EQ(display(t.s().assembler()), "[ (100) 100 (100) 100 (100) 100 (100) 100 ]");
  // In-order data shorter than the first hole needs no new run and is taken.
  out = t.send(data_seg(c.rcv_nxt, c.snd_nxt, 60));
  EXPECT_EQ(t.s().recv_queue(), 60u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.rcv_nxt + 60);
  // The SACK block names the run holding the segment's start, or the lowest run.
  EXPECT_EQ(out[0].sacks.at(0), std::make_pair(c.rcv_nxt + 100, c.rcv_nxt + 200));
  out = t.send(data_seg(c.rcv_nxt + 500, c.snd_nxt, 10));
  EXPECT_EQ(out.at(0).sacks.at(0), std::make_pair(c.rcv_nxt + 500, c.rcv_nxt + 600));
}

TEST(TcpProcess, DelayedAckWaitsTenMillisecondsOrTwoSegments) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  EXPECT_TRUE(t.send(data_seg(c.rcv_nxt, c.snd_nxt, 100)).empty());
  EXPECT_EQ(t.iface.poll_at(t.now, t.sockets).unwrap(), t.now + Duration::from_millis(10));
  t.advance_ms(10);
  auto out = t.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.rcv_nxt + 100);
  // Two segments unacknowledged: the ACK goes at once.
  EXPECT_TRUE(t.send(data_seg(c.rcv_nxt + 100, c.snd_nxt, 1460)).empty());
  out = t.send(data_seg(c.rcv_nxt + 1560, c.snd_nxt, 1460));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.rcv_nxt + 3020);
}

// A receiver ACKs at once when what it has not acknowledged reaches two full segments or
// half its ring, so a sender whose segments are half the window never waits for the
// delayed ACK (a loopback stream: 32 KiB segments into a 64 KiB ring).
TEST(TcpProcess, AckAtOnceForTwoSegmentsOrHalfTheRing) {
  Quiet q;
  // A path of the loopback's MTU, and one of Ethernet's.
  constexpr size_t LO = 65535, ETH = 1500;
  struct Case {
    const char* what;
    size_t mtu;
    size_t ring;
    std::vector<size_t> segs;
    bool at_once;
  } const cases[] = {
      {"a small segment", LO, 65536, {100}, false},
      {"a quarter of the ring", LO, 65536, {16384}, false},
      {"half the ring", LO, 65536, {32768}, true},
      {"half a small ring", LO, 4096, {2048}, true},
      {"below half a small ring", LO, 4096, {1000}, false},
      {"the second segment", ETH, 1 << 20, {1460, 1460}, true},
      {"one full segment", ETH, 1 << 20, {1460}, false},
      // Above the path's MSS a segment was merged from several on the way in.
      {"a segment merged from two", ETH, 1 << 20, {2920}, true},
      {"a segment filling the ring", LO, 4096, {4096}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TcpHarness t(k.ring, 65536);
    t.iface.inner().caps.max_transmission_unit = k.mtu;
    Conn c = reach(t, State::Established);
    uint32_t seq = c.rcv_nxt;
    std::vector<Seg> out;
    for (size_t n : k.segs) {
      out = t.send(data_seg(seq, c.snd_nxt, n));
      seq += uint32_t(n);
    }
    if (k.at_once) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].ack, seq);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(t.iface.poll_at(t.now, t.sockets).unwrap(), t.now + Duration::from_millis(10));
    }
  }
}

TEST(TcpProcess, ThirdDuplicateAckStartsFastRetransmitAndAFourthDoesNotRestartIt) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  std::vector<uint8_t> data(5 * 1460, 3);
  t.s().set_nagle_enabled(false);
  ASSERT_EQ(t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap(), data.size());
  auto out = t.poll();
  ASSERT_EQ(out.size(), 5u);
  // The first segment is lost; the others each draw a duplicate of the handshake's ACK.
  EXPECT_TRUE(t.send(ack_seg(c.rcv_nxt, c.snd_nxt)).empty());
  EXPECT_EQ(t.s().local_rx_dup_acks(), 1);
  EXPECT_TRUE(t.send(ack_seg(c.rcv_nxt, c.snd_nxt)).empty());
  EXPECT_EQ(t.s().local_rx_dup_acks(), 2);
  out = t.send(ack_seg(c.rcv_nxt, c.snd_nxt));
  EXPECT_EQ(t.s().local_rx_dup_acks(), 3);
  // The retransmission starts from SND.UNA at once.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].seq, c.snd_nxt);
  EXPECT_EQ(out[0].data.size(), 1460u);
  size_t resent = out.size();
  EXPECT_EQ(resent, 5u);
  out = t.send(ack_seg(c.rcv_nxt, c.snd_nxt));
  EXPECT_EQ(t.s().local_rx_dup_acks(), 4);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(t.s().timer().kind(), tcp::Timer::Kind::Retransmit);
  // The full ACK resets the count.
  t.send(ack_seg(c.rcv_nxt, c.snd_nxt + uint32_t(data.size())));
  EXPECT_EQ(t.s().local_rx_dup_acks(), 0);
  EXPECT_EQ(t.s().send_queue(), 0u);
  EXPECT_EQ(t.s().timer().kind(), tcp::Timer::Kind::Idle);
}

// A FIN that repeats the last acknowledgement is no duplicate ACK (RFC 5681 section 2): two
// duplicates and a FIN must not start a fast retransmission, and the count starts again.
TEST(TcpProcess, FinIsNotCountedAsDuplicateAck) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  std::vector<uint8_t> data(5 * 1460, 3);
  t.s().set_nagle_enabled(false);
  ASSERT_EQ(t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap(), data.size());
  ASSERT_EQ(t.poll().size(), 5u);
  t.send(ack_seg(c.rcv_nxt, c.snd_nxt));
  t.send(ack_seg(c.rcv_nxt, c.snd_nxt));
  ASSERT_EQ(t.s().local_rx_dup_acks(), 2);
  auto out = t.send(ctl_seg(Control::Fin, c.rcv_nxt, c.snd_nxt));
  EXPECT_EQ(t.s().state(), State::CloseWait);
  EXPECT_EQ(t.s().local_rx_dup_acks(), 0);
  EXPECT_EQ(t.s().timer().kind(), tcp::Timer::Kind::Retransmit);
  for (const Seg& s : out) EXPECT_TRUE(s.data.empty()) << describe(s);
  // The next plain duplicate is the first again.
  EXPECT_TRUE(t.send(ack_seg(c.rcv_nxt + 1, c.snd_nxt)).empty());
  EXPECT_EQ(t.s().local_rx_dup_acks(), 1);
}

// ---- user operations ----

TEST(TcpUser, ErrorsOfRecvSendListenConnect) {
  Quiet q;
  TcpHarness t;
  uint8_t buf[16];
  EXPECT_EQ(t.s().recv_slice(lib::MutBytes(buf, 16)).unwrap_err(), tcp::RecvError::InvalidState);
  EXPECT_EQ(t.s().send_slice(lib::Bytes(buf, 16)).unwrap_err(), tcp::SendError::InvalidState);
  EXPECT_EQ(t.s().listen(ip::ListenEndpoint{lib::None, 0}).unwrap_err(),
            tcp::ListenError::Unaddressable);
  auto cx = [&]() -> const InterfaceInner& { return t.iface.inner(); };
  EXPECT_EQ(
      t.s().connect(cx(), ip::Endpoint{kPeer, 0}, ip::ListenEndpoint{lib::None, 1}).unwrap_err(),
      tcp::ConnectError::Unaddressable);
  EXPECT_EQ(t.s()
                .connect(cx(), ip::Endpoint{ip::Address::v4(0, 0, 0, 0), 80},
                         ip::ListenEndpoint{lib::None, 1})
                .unwrap_err(),
            tcp::ConnectError::Unaddressable);
  EXPECT_EQ(
      t.s().connect(cx(), ip::Endpoint{kPeer, 80}, ip::ListenEndpoint{lib::None, 0}).unwrap_err(),
      tcp::ConnectError::Unaddressable);
  EXPECT_EQ(t.s()
                .connect(cx(), ip::Endpoint{kPeer, 80},
                         ip::ListenEndpoint{ip::Address::v4(0, 0, 0, 0), 1})
                .unwrap_err(),
            tcp::ConnectError::Unaddressable);
  ip::Address v6(wire::ipv6::Address::from_groups(0xfe80, 0, 0, 0, 0, 0, 0, 1));
  EXPECT_EQ(t.s().connect(cx(), ip::Endpoint{v6, 80}, ip::ListenEndpoint{kUs, 1}).unwrap_err(),
            tcp::ConnectError::Unaddressable);
  // send in SYN-SENT; connect or listen on an open socket.
  reach(t, State::SynSent);
  EXPECT_EQ(t.s().send_slice(lib::Bytes(buf, 16)).unwrap_err(), tcp::SendError::InvalidState);
  EXPECT_EQ(
      t.s().connect(cx(), ip::Endpoint{kPeer, 80}, ip::ListenEndpoint{lib::None, 2}).unwrap_err(),
      tcp::ConnectError::InvalidState);
  EXPECT_EQ(t.s().listen(ip::ListenEndpoint{lib::None, 80}).unwrap_err(),
            tcp::ListenError::InvalidState);
  // listen again on the same endpoint is fine.
  TcpHarness l;
  reach(l, State::Listen);
  EXPECT_TRUE(l.s().listen(ip::ListenEndpoint{lib::None, kUsPort}).is_ok());
}

TEST(TcpUser, RecvAfterThePeersFinReportsFinished) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  Seg s = data_seg(c.rcv_nxt, c.snd_nxt, 5, 'x');
  s.ctl = Control::Fin;
  t.send(s);
  EXPECT_EQ(t.s().state(), State::CloseWait);
  uint8_t buf[16];
  EXPECT_EQ(t.s().peek_slice(lib::MutBytes(buf, 16)).unwrap(), 5u);
  EXPECT_EQ(t.s().recv_slice(lib::MutBytes(buf, 16)).unwrap(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "xxxxx");
  EXPECT_EQ(t.s().recv_slice(lib::MutBytes(buf, 16)).unwrap_err(), tcp::RecvError::Finished);
}

TEST(TcpUser, ReadingReopensTheWindowWithAnUpdate) {
  Quiet q;
  TcpHarness t(4096, 4096);
  Conn c = reach(t, State::Established);
  // The segment that closes the window is acknowledged at once.
  auto out = t.send(data_seg(c.rcv_nxt, c.snd_nxt, 4096));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].win, 0);
  // A peer sending into the closed window gets only an ACK.
  out = t.send(data_seg(c.rcv_nxt + 4096, c.snd_nxt, 10));
  EXPECT_EQ(t.s().recv_queue(), 4096u);
  uint8_t buf[4096];
  ASSERT_EQ(t.s().recv_slice(lib::MutBytes(buf, 2048)).unwrap(), 2048u);
  out = t.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].win, 2048);
  EXPECT_EQ(out[0].ack, c.rcv_nxt + 4096);
}

// A read that opens the window by two full segments sends an update, less waits.
TEST(TcpUser, ReadingTwoFullSegmentsSendsAWindowUpdate) {
  Quiet q;
  TcpHarness t(1 << 20, 65536);
  Conn c = reach(t, State::Established);
  uint32_t seq = c.rcv_nxt;
  for (int i = 0; i < 2; ++i, seq += 1460) t.send(data_seg(seq, c.snd_nxt, 1460));
  uint8_t buf[1460];
  ASSERT_EQ(t.s().recv_slice(lib::MutBytes(buf, 1460)).unwrap(), 1460u);
  EXPECT_TRUE(t.poll().empty());
  ASSERT_EQ(t.s().recv_slice(lib::MutBytes(buf, 1460)).unwrap(), 1460u);
  EXPECT_TRUE(t.s().window_to_update());
  auto out = t.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, seq);
}

// ---- transmission and timers ----

TEST(TcpTx, NagleHoldsASmallSecondWriteUntilTheAck) {
  Quiet q;
  for (bool nagle : {true, false}) {
    SCOPED_TRACE(nagle ? "nagle on" : "nagle off");
    TcpHarness t;
    Conn c = reach(t, State::Established);
    t.s().set_nagle_enabled(nagle);
    uint8_t a[10] = {1}, b[20] = {2};
    t.s().send_slice(lib::Bytes(a, 10)).unwrap();
    auto out = t.poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ctl, Control::Psh);
    t.s().send_slice(lib::Bytes(b, 20)).unwrap();
    out = t.poll();
    if (nagle) {
      EXPECT_TRUE(out.empty());
      out = t.send(ack_seg(c.rcv_nxt, c.snd_nxt + 10));
      ASSERT_EQ(out.size(), 1u);
    } else {
      ASSERT_EQ(out.size(), 1u);
    }
    EXPECT_EQ(out[0].seq, c.snd_nxt + 10);
    EXPECT_EQ(out[0].data.size(), 20u);
  }
}

// TCP_CORK: a short segment waits for more data, the cork's removal or a FIN, at most
// 200 ms after it was first held; whole segments leave at once, and the ceiling starts
// again for data written after the held data left.
TEST(TcpTx, CorkHoldsShortSegments) {
  Quiet q;
  auto sizes = [](const std::vector<Seg>& out) {
    std::vector<size_t> n;
    for (const Seg& s : out)
      if (!s.data.empty()) n.push_back(s.data.size());
    return n;
  };
  std::vector<uint8_t> data(4000, 7);
  {
    SCOPED_TRACE("ceiling");
    TcpHarness t;
    Conn c = reach(t, State::Established);
    t.s().set_cork(true);
    t.advance_ms(500);  // the time the cork has been on does not count
    t.poll();
    t.s().send_slice(lib::Bytes(data.data(), 100)).unwrap();
    EXPECT_TRUE(t.poll().empty());
    const ostrel::Instant held = t.now;
    t.advance_ms(150);
    t.s().send_slice(lib::Bytes(data.data(), 50)).unwrap();
    EXPECT_TRUE(t.poll().empty());
    auto out = t.poll_next();
    EXPECT_EQ(t.now, held + ostrel::Duration::from_millis(200));
    EXPECT_EQ(sizes(out), std::vector<size_t>{150});
    // Still corked: the next short write waits its own 200 ms (the ACK lets nothing go).
    t.s().send_slice(lib::Bytes(data.data(), 10)).unwrap();
    EXPECT_TRUE(sizes(t.send(ack_seg(c.rcv_nxt, c.snd_nxt + 150))).empty());
    t.advance_ms(100);
    EXPECT_TRUE(sizes(t.poll()).empty());
    EXPECT_EQ(sizes(t.poll_next()), std::vector<size_t>{10});
  }
  struct Case {
    const char* what;
    std::vector<Seg> (*release)(TcpHarness&, Conn&);  // what the stack sends
    std::vector<size_t> released;                     // payload sizes in that
  } const cases[] = {
      {"uncorked",
       [](TcpHarness& t, Conn&) {
         t.s().set_cork(false);
         return t.poll();
       },
       {1080}},
      {"pushed while corked",
       [](TcpHarness& t, Conn&) {
         t.s().push();
         return t.poll();
       },
       {1080}},
      {"closed",
       [](TcpHarness& t, Conn&) {
         t.s().close();
         return t.poll();
       },
       {1080}},
      // Two segments of the peer's earn an ACK at once, which carries no held bytes.
      {"acknowledging",
       [](TcpHarness& t, Conn& c) {
         t.send(data_seg(c.rcv_nxt, c.snd_nxt, 10));
         return t.send(data_seg(c.rcv_nxt + 10, c.snd_nxt, 10));
       },
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TcpHarness t;
    Conn c = reach(t, State::Established);
    t.s().set_cork(true);
    t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap();
    EXPECT_EQ(sizes(t.poll()), (std::vector<size_t>{1460, 1460}));
    // Nagle would hold the rest too while data is in flight: a release still sends it.
    auto out = k.release(t, c);
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(sizes(out), k.released);
  }
}

// Segments are at most half the largest window the peer has offered (a window of at most
// 536 bytes whole), so the peer's ACK of one lets the next leave.
TEST(TcpTx, SegmentsAreAtMostHalfThePeersLargestWindow) {
  Quiet q;
  struct Case {
    uint16_t win;
    size_t seg;
  } const cases[] = {{400, 400}, {2000, 1000}, {0xFFFF, 1460}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.win);
    TcpHarness t;
    Conn c;
    c.snd_nxt = t.accept(1000, std::nullopt, true, k.win) + 1;
    c.rcv_nxt = 1001;
    t.s().set_nagle_enabled(false);
    std::vector<uint8_t> data(3000, 7);
    ASSERT_EQ(t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap(), data.size());
    EXPECT_EQ(t.s().mss(t.iface.inner()), k.seg);
    auto out = t.poll();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].data.size(), k.seg);
    // A larger window raises the bound.
    t.send(ack_seg(c.rcv_nxt, c.snd_nxt, 0xFFFF));
    EXPECT_EQ(t.s().mss(t.iface.inner()), 1460u);
  }
}

// A path whose device cuts TCP segments at its 1500-byte MTU itself takes larger ones.
struct SegmentingPath final : ostrel::PathMtu {
  size_t tcp_max = 1500;
  size_t ip_mtu_to(const ostrel::wire::ip::Address&) const override { return 1500; }
  size_t tcp_packet_max_to(const ostrel::wire::ip::Address&) const override { return tcp_max; }
};

TEST(TcpTx, WhereTheDeviceSegmentsItselfSegmentsGrowToItsLimitInWholeMss) {
  Quiet q;
  struct Case {
    const char* what;
    size_t tcp_max;
    std::optional<uint8_t> ws;
    uint16_t win;
    size_t seg;
  } const cases[] = {
      {"no offload", 1500, 7, 0xFFFF, 1460},
      {"30000-byte packets", 30000, 7, 0xFFFF, 20 * 1460},
      {"64 KiB packets", 65535, 7, 0xFFFF, 44 * 1460},
      {"half an unscaled window", 65535, std::nullopt, 0xFFFF, 22 * 1460},
      {"a window below two MSS", 65535, std::nullopt, 2000, 1000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TcpHarness t(65536, 1 << 18);
    SegmentingPath path;
    path.tcp_max = k.tcp_max;
    t.iface.inner().caps.max_transmission_unit = 65535;
    t.iface.inner().path_mtu = &path;
    const uint32_t isn = t.accept(1000, k.ws, true, k.win) + 1;
    t.s().set_nagle_enabled(false);
    std::vector<uint8_t> data(200000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    ASSERT_EQ(t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap(), data.size());
    // TCP_MAXSEG stays the path's segment size.
    EXPECT_EQ(t.s().mss(t.iface.inner()), k.seg < 1460 ? k.seg : 1460u);
    auto out = t.poll();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].seq, isn);
    EXPECT_EQ(out[0].data.size(), k.seg);
    EXPECT_TRUE(std::equal(out[0].data.begin(), out[0].data.end(), data.begin()));
  }
}

TEST(TcpTx, CountersFollowWhatMovedEachWay) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  t.s().set_nagle_enabled(false);
  const ostrel::tcp::Counters before = t.s().counters();
  // 100 bytes in (acknowledged after the delay), 3000 out in three segments.
  EXPECT_TRUE(t.send(data_seg(c.rcv_nxt, c.snd_nxt, 100)).empty());
  std::vector<uint8_t> data(3000, 5);
  ASSERT_EQ(t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap(), data.size());
  auto out = t.poll();
  ASSERT_EQ(out.size(), 3u);
  // The peer acknowledges the first segment 5 ms later; the rest goes again after the RTO.
  t.advance_ms(5);
  t.send(ack_seg(c.rcv_nxt + 100, c.snd_nxt + 1460, 0xFFFF));
  auto again = t.poll_next();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].seq, c.snd_nxt + 1460);
  const ostrel::tcp::Counters& k = t.s().counters();
  EXPECT_EQ(k.segs_in - before.segs_in, 2u);
  EXPECT_EQ(k.data_segs_in - before.data_segs_in, 1u);
  EXPECT_EQ(k.bytes_received - before.bytes_received, 100u);
  EXPECT_EQ(k.bytes_acked - before.bytes_acked, 1460u);
  EXPECT_EQ(k.data_segs_out - before.data_segs_out, 3u + again.size());
  size_t resent = 0;
  for (const auto& g : again) resent += g.data.size();
  EXPECT_EQ(resent, 1540u);
  EXPECT_EQ(k.bytes_sent - before.bytes_sent, 3000u + resent);
  EXPECT_EQ(k.bytes_retrans - before.bytes_retrans, resent);
  EXPECT_EQ(k.segs_retrans - before.segs_retrans, uint32_t(again.size()));
  EXPECT_EQ(k.segs_out - before.segs_out, 3u + again.size());
  // The smallest sample is the handshake's (no virtual time passed there).
  EXPECT_EQ(t.s().rtte().min_rtt_us(), 0u);
  EXPECT_GT(t.s().rtte().srtt_us(), 0u);
}

TEST(TcpTx, AnExhaustedDeviceStopsTheBurstAndNothingIsLost) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  t.s().set_nagle_enabled(false);
  std::vector<uint8_t> data(10 * 1460);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  ASSERT_EQ(t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap(), data.size());
  // The device takes three packets, then has no transmit token.
  t.dev.tx_limit = 3;
  auto out = t.poll();
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(t.s().remote_last_seq().to_u32(), c.snd_nxt + 3 * 1460);
  t.dev.tx_limit = SIZE_MAX;
  auto rest = t.poll();
  out.insert(out.end(), rest.begin(), rest.end());
  ASSERT_EQ(out.size(), 10u);
  Bytes got;
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].seq, c.snd_nxt + 1460 * i);
    got.insert(got.end(), out[i].data.begin(), out[i].data.end());
  }
  EXPECT_EQ(got, data);
}

TEST(TcpTx, OverIpv6TheMssLeavesRoomForTheLargerHeader) {
  Quiet q;
  TcpHarness t;
  // An emitter that records the segment instead of sending it.
  struct Capture final : Emitter {
    lib::Result<void, EgressError> emit(const ip::Repr& h, const IpPayload& p) override {
      version = h.version();
      mss = p.tcp.max_seg_size;
      ++count;
      return lib::Ok();
    }
    ip::Version version = ip::Version::Ipv4;
    lib::Option<uint16_t> mss;
    int count = 0;
  } cap;
  const ip::Address v6a(wire::ipv6::Address::from_groups(0xfd00, 0, 0, 0, 0, 0, 0, 1));
  const ip::Address v6b(wire::ipv6::Address::from_groups(0xfd00, 0, 0, 0, 0, 0, 0, 2));
  ASSERT_TRUE(
      t.s().connect(t.iface.inner(), ip::Endpoint{v6b, 80}, ip::ListenEndpoint{v6a, 1234}).is_ok());
  ASSERT_TRUE(t.s().dispatch(t.iface.inner(), cap).is_ok());
  EXPECT_EQ(cap.count, 1);
  EXPECT_EQ(cap.version, ip::Version::Ipv6);
  EXPECT_EQ(cap.mss, uint16_t(1440));
}

TEST(TcpTx, CloseWithUnsentDataPutsTheFinOnTheLastSegment) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  std::vector<uint8_t> data(2000, 9);
  t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap();
  t.s().close();
  auto out = t.poll();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ctl, Control::None);
  EXPECT_EQ(out[0].data.size(), 1460u);
  EXPECT_EQ(out[1].ctl, Control::Fin);
  EXPECT_EQ(out[1].data.size(), 540u);
  EXPECT_EQ(t.s().remote_last_seq().to_u32(), c.snd_nxt + 2001);
}

TEST(TcpTx, RetransmissionResendsFromSndUnaWithTheRtoDoubling) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  uint8_t d[100] = {};
  t.s().send_slice(lib::Bytes(d, 100)).unwrap();
  t.poll();
  std::vector<int64_t> gaps;
  Instant last = t.now;
  for (int i = 0; i < 8; ++i) {
    auto out = t.poll_next();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, c.snd_nxt);
    EXPECT_EQ(out[0].data.size(), 100u);
    gaps.push_back((t.now.micros - last.micros) / 1000);
    last = t.now;
  }
  // The handshake measured a round trip of no time: the RTO starts at its 200 ms floor.
  EXPECT_EQ(gaps, (std::vector<int64_t>{200, 400, 800, 1600, 3200, 6400, 12800, 25600}));
}

TEST(TcpTx, ZeroWindowProbeOfOneByteBacksOffDoubling) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  t.send(ack_seg(c.rcv_nxt, c.snd_nxt, 0));
  EXPECT_EQ(t.s().remote_win_len(), 0u);
  uint8_t d[300] = {};
  t.s().send_slice(lib::Bytes(d, 300)).unwrap();
  auto out = t.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, c.snd_nxt);
  EXPECT_EQ(out[0].data.size(), 1u);
  std::vector<int64_t> gaps;
  Instant last = t.now;
  for (int i = 0; i < 8; ++i) {
    out = t.poll_next();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data.size(), 1u);
    EXPECT_EQ(out[0].seq, c.snd_nxt);
    gaps.push_back((t.now.micros - last.micros) / 1000);
    last = t.now;
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{400, 800, 1600, 3200, 6400, 12800, 25600, 51200}));
  // The window opens: the data goes and the probe timer stops.
  out = t.send(ack_seg(c.rcv_nxt, c.snd_nxt, 1000));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), 300u);
  EXPECT_EQ(t.s().timer().kind(), tcp::Timer::Kind::Retransmit);
}

// Data in flight, the peer takes part of it and closes its window, then reopens it by less
// than a segment beyond what was sent: Nagle holds the tail and the rest was lost, so only
// the retransmission timer can move the connection on.
TEST(TcpTx, AWindowReopenedBelowASegmentKeepsTheRetransmissionTimerForDataInFlight) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  std::vector<uint8_t> data(10 * 1460, 7);
  t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap();
  auto out = t.poll();
  ASSERT_EQ(out.size(), 10u);
  const uint32_t una = c.snd_nxt + 8 * 1460;
  // The window scale is 7: 24 << 7 = 3072 bytes, 152 beyond SND.NXT.
  t.send(ack_seg(c.rcv_nxt, una, 0));
  t.send(ack_seg(c.rcv_nxt, una, 0));
  EXPECT_TRUE(t.send(ack_seg(c.rcv_nxt, una, 24)).empty());
  EXPECT_EQ(t.s().timer().kind(), tcp::Timer::Kind::Retransmit);
  out = t.poll_next(5000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].seq, una);
  EXPECT_EQ(out[1].seq, una + 1460);
  EXPECT_EQ(t.s().timer().kind(), tcp::Timer::Kind::Retransmit);
}

// A retransmission that finds the peer's window closed can send nothing: the probe timer
// must take over, whether the retransmission timer expired (the peer shrank its window
// without acknowledging anything) or a third duplicate ACK started it.
TEST(TcpTx, ARetransmissionIntoAZeroWindowLeavesTheProbeTimerRunning) {
  Quiet q;
  struct Case {
    const char* name;
    bool fast;
  } const cases[] = {{"retransmission timer", false}, {"third duplicate ACK", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TcpHarness t;
    Conn c = reach(t, State::Established);
    std::vector<uint8_t> data(4 * 1460, 7);
    t.s().send_slice(lib::Bytes(data.data(), data.size())).unwrap();
    ASSERT_EQ(t.poll().size(), 4u);
    const uint32_t una = c.snd_nxt + 1460;
    if (k.fast) {
      t.send(ack_seg(c.rcv_nxt, una, 0));
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.send(ack_seg(c.rcv_nxt, una, 0)).empty());
    } else {
      t.send(ack_seg(c.rcv_nxt, una));
      t.send(ack_seg(c.rcv_nxt, una, 0));
      EXPECT_TRUE(t.poll_next(5000).empty());
    }
    EXPECT_EQ(t.s().timer().kind(), tcp::Timer::Kind::ZeroWindowProbe);
    auto out = t.poll_next(5000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, una);
    EXPECT_EQ(out[0].data.size(), 1u);
    // The window opens: the data goes again from SND.UNA under the retransmission timer.
    out = t.send(ack_seg(c.rcv_nxt, una, 0xFFFF));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].seq, una);
    EXPECT_EQ(t.s().timer().kind(), tcp::Timer::Kind::Retransmit);
  }
}

TEST(TcpTx, TimeWaitEndsAfterTenSecondsRestartedByAnOutOfWindowSegment) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::TimeWait);
  t.advance_ms(6000);
  t.poll();
  EXPECT_EQ(t.s().state(), State::TimeWait);
  // The peer's FIN again (its ACK was lost): ACKed, and ten more seconds.
  auto out = t.send(ctl_seg(Control::Fin, c.rcv_nxt - 1, c.snd_nxt));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.rcv_nxt);
  t.advance_ms(9999);
  t.poll();
  EXPECT_EQ(t.s().state(), State::TimeWait);
  t.advance_ms(1);
  EXPECT_TRUE(t.poll().empty());
  EXPECT_EQ(t.s().state(), State::Closed);
  EXPECT_FALSE(t.s().remote_endpoint().is_some());
}

// Rings are freed only in TIME-WAIT; the wait then runs as before: a retransmitted FIN is
// ACKed (with a zero window) and the socket closes ten seconds later.
TEST(TcpTx, ReleaseBuffersOnlyInTimeWaitWhichStillEnds) {
  Quiet q;
  for (State st :
       {State::Established, State::FinWait1, State::FinWait2, State::CloseWait, State::LastAck}) {
    SCOPED_TRACE(int(st));
    TcpHarness t;
    reach(t, st);
    EXPECT_FALSE(t.s().release_buffers());
    EXPECT_GT(t.s().recv_capacity(), 0u);
    EXPECT_GT(t.s().send_capacity(), 0u);
  }
  TcpHarness t;
  Conn c = reach(t, State::TimeWait);
  EXPECT_TRUE(t.s().release_buffers());
  EXPECT_EQ(t.s().recv_capacity(), 0u);
  EXPECT_EQ(t.s().send_capacity(), 0u);
  EXPECT_FALSE(t.s().release_buffers());
  auto out = t.send(ctl_seg(Control::Fin, c.rcv_nxt - 1, c.snd_nxt));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, c.rcv_nxt);
  EXPECT_EQ(out[0].win, 0u);
  t.advance_ms(10000);
  EXPECT_TRUE(t.poll().empty());
  EXPECT_EQ(t.s().state(), State::Closed);
}

TEST(TcpTx, AbortSendsExactlyOneReset) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  t.s().abort();
  auto out = t.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ctl, Control::Rst);
  EXPECT_EQ(out[0].seq, c.snd_nxt);
  EXPECT_TRUE(t.poll().empty());
  EXPECT_EQ(t.s().poll_at(t.iface.inner()), PollAt::ingress());
  EXPECT_FALSE(t.s().remote_endpoint().is_some());
}

TEST(TcpTx, KeepAliveProbesCarrySndNxtMinusOneAndOneZeroByte) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  t.s().set_keep_alive(Duration::from_secs(75));
  // Nothing at once: the first probe after the idle time (the interval without one).
  EXPECT_TRUE(t.poll().empty());
  auto out = t.poll_next();
  EXPECT_EQ(t.now.micros, Instant::from_secs(175).micros);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, c.snd_nxt - 1);
  EXPECT_EQ(out[0].data, Bytes{0});
  EXPECT_EQ(t.s().remote_last_seq().to_u32(), c.snd_nxt);
  // The next one 75 s later; the peer's answer re-arms it.
  out = t.poll_next();
  EXPECT_EQ(t.now.micros, Instant::from_secs(250).micros);
  ASSERT_EQ(out.size(), 1u);
  t.advance_ms(10000);
  EXPECT_TRUE(t.send(ack_seg(c.rcv_nxt, c.snd_nxt)).empty());
  EXPECT_EQ(t.s().keep_alive_probes(), 0);
  EXPECT_EQ(t.iface.poll_at(t.now, t.sockets).unwrap(), t.now + Duration::from_secs(75));
}

TEST(TcpTx, FirstKeepAliveProbeLeavesAfterTheIdleTime) {
  // Seconds from the start (100 s): TCP_KEEPIDLE before SO_KEEPALIVE, after it, changed
  // while the idle time runs, and an interval change that leaves the idle time alone.
  struct Case {
    const char* what;
    int64_t idle_s, change_at_s, new_idle_s, new_intvl_s;
    int64_t first_s, second_s;
  } cases[] = {
      {"idle before on", 10, 0, 0, 0, 10, 85},
      {"idle changed at 5 s", 10, 5, 20, 0, 25, 100},
      {"interval changed at 5 s", 10, 5, 0, 30, 10, 40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Quiet q;
    TcpHarness t;
    reach(t, State::Established);
    t.s().set_keep_alive_idle(Duration::from_secs(uint64_t(k.idle_s)));
    t.s().set_keep_alive(Duration::from_secs(75));
    EXPECT_TRUE(t.poll().empty());
    if (k.change_at_s) {
      t.advance_ms(k.change_at_s * 1000);
      EXPECT_TRUE(t.poll().empty());
      if (k.new_idle_s) t.s().set_keep_alive_idle(Duration::from_secs(uint64_t(k.new_idle_s)));
      if (k.new_intvl_s) t.s().set_keep_alive(Duration::from_secs(uint64_t(k.new_intvl_s)));
      EXPECT_TRUE(t.poll().empty());
    }
    int64_t at[2] = {};
    for (int probe = 0; probe < 2; ++probe) {
      auto out = t.poll_next();
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].data.size(), 1u);
      at[probe] = int64_t(t.now.micros / 1000000) - 100;
    }
    EXPECT_EQ(at[0], k.first_s);
    EXPECT_EQ(at[1], k.second_s);
  }
}

TEST(TcpTx, RttEstimatorFollowsRfc6298InMicroseconds) {
  struct Step {
    enum { Sample, Retransmit } what;
    uint32_t value;
    uint32_t srtt, rttvar, rto;
    bool have;
  };
  const Step steps[] = {
      {Step::Sample, 80, 80, 40, 200000, true},         // a loopback sample; the 200 ms floor
      {Step::Sample, 10000, 1320, 2510, 200000, true},  // rttvar = ceil((3*40+9920)/4)
      {Step::Sample, 2000000, 251155, 501553, 2257367, true},
      {Step::Sample, 300000, 257261, 388376, 1810765, true},
      {Step::Sample, 70000000, 8975104, 17726967, 60000000, true},  // clamped to 60 s
      {Step::Retransmit, 0, 8975104, 17726967, 60000000, true},
  };
  tcp::RttEstimator e;
  EXPECT_EQ(e.rto_us(), 1000000u);  // before any measurement
  for (const Step& s : steps) {
    if (s.what == Step::Sample)
      e.sample(s.value);
    else
      e.on_retransmit();
    EXPECT_EQ(e.srtt_us(), s.srtt);
    EXPECT_EQ(e.rttvar_us(), s.rttvar);
    EXPECT_EQ(e.rto_us(), s.rto);
    EXPECT_EQ(e.have_measurement(), s.have);
  }
  // Doubling, capped; the third retransmission in a row clears the measurement.
  tcp::RttEstimator d;
  d.sample(1500000);  // rto = 1.5 s + 3 s
  EXPECT_EQ(d.rto_us(), 4500000u);
  d.on_retransmit();
  EXPECT_EQ(d.rto_us(), 9000000u);
  d.on_retransmit();
  EXPECT_EQ(d.rto_us(), 18000000u);
  EXPECT_TRUE(d.have_measurement());
  d.on_retransmit();
  EXPECT_EQ(d.rto_us(), 36000000u);
  EXPECT_FALSE(d.have_measurement());
  d.on_retransmit();
  EXPECT_EQ(d.rto_us(), 60000000u);
  d.sample(200000);  // afresh: srtt = 200 ms, rttvar = 100 ms
  EXPECT_EQ(d.srtt_us(), 200000u);
  EXPECT_EQ(d.rttvar_us(), 100000u);
  // Karn: a send that is not new starts no measurement; an ACK past it ends one, to the
  // microsecond.
  tcp::RttEstimator k;
  k.on_send(Instant::from_millis(0), wtcp::SeqNumber(1000));
  EXPECT_TRUE(k.sampling());
  k.on_retransmit();
  EXPECT_FALSE(k.sampling());
  k.on_send(Instant::from_millis(10), wtcp::SeqNumber(1000));
  EXPECT_FALSE(k.sampling());
  k.on_send(Instant::from_micros(20000), wtcp::SeqNumber(2000));
  EXPECT_TRUE(k.sampling());
  k.on_ack(Instant::from_micros(20345), wtcp::SeqNumber(2000));
  EXPECT_FALSE(k.sampling());
  EXPECT_EQ(k.srtt_us(), 345u);
}

// ---- the mends ----

TEST(TcpLimits, ASynToASilentPeerGivesUpAfterSixRetransmissions) {
  Quiet q;
  TcpHarness t;
  Instant start = t.now;
  reach(t, State::SynSent);
  int syns = 1;
  while (t.s().state() == State::SynSent && syns < 20) {
    auto out = t.poll_next();
    for (const Seg& s : out) {
      EXPECT_EQ(s.ctl, Control::Syn);
      ++syns;
    }
  }
  EXPECT_EQ(t.s().state(), State::Closed);
  EXPECT_EQ(t.s().close_reason(), tcp::CloseReason::TimedOut);
  EXPECT_EQ(syns, 7);
  // 1 + 2 + 4 + 8 + 16 + 32 s of retransmissions, then the capped 60 s RTO.
  EXPECT_EQ((t.now.micros - start.micros) / 1000000, 123);
  EXPECT_EQ(t.s().poll_at(t.iface.inner()), PollAt::ingress());
}

TEST(TcpLimits, HalfOpenPassiveSocketGivesUpAfterFiveSynAcks) {
  Quiet q;
  TcpHarness t;
  reach(t, State::SynReceived);
  int synacks = 1;
  bool rst = false;
  while (t.s().state() == State::SynReceived && synacks < 20) {
    for (const Seg& s : t.poll_next()) {
      if (s.ctl == Control::Syn) ++synacks;
      if (s.ctl == Control::Rst) rst = true;
    }
  }
  EXPECT_EQ(synacks, 6);
  EXPECT_EQ(t.s().state(), State::Closed);
  EXPECT_EQ(t.s().close_reason(), tcp::CloseReason::TimedOut);
  // An expired handshake ends silently (the peer may never have existed).
  EXPECT_FALSE(rst);
  EXPECT_TRUE(t.poll().empty());
  EXPECT_FALSE(t.s().was_established());
}

TEST(TcpLimits, DataRetransmissionsStopAfterFifteen) {
  Quiet q;
  TcpHarness t;
  reach(t, State::Established);
  uint8_t d[10] = {};
  t.s().send_slice(lib::Bytes(d, 10)).unwrap();
  t.poll();
  int resent = 0, resets = 0;
  while (t.s().state() == State::Established && resent < 40) {
    for (const Seg& s : t.poll_next()) {
      if (!s.data.empty()) ++resent;
      if (s.ctl == Control::Rst) ++resets;
    }
  }
  EXPECT_EQ(resent, 15);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(t.s().state(), State::Closed);
  EXPECT_EQ(t.s().close_reason(), tcp::CloseReason::TimedOut);
}

TEST(TcpLimits, AnAckOfNewDataStartsTheRetransmissionCountAgain) {
  Quiet q;
  TcpHarness t;
  Conn c = reach(t, State::Established);
  uint8_t d[20] = {};
  t.s().send_slice(lib::Bytes(d, 20)).unwrap();
  t.poll();
  for (int i = 0; i < 10; ++i) t.poll_next();
  EXPECT_EQ(t.s().retransmissions(), 10);
  t.send(ack_seg(c.rcv_nxt, c.snd_nxt + 10));
  EXPECT_EQ(t.s().retransmissions(), 0);
}

TEST(TcpLimits, NineUnansweredKeepAliveProbesEndTheConnection) {
  Quiet q;
  TcpHarness t;
  reach(t, State::Established);
  t.s().set_keep_alive(Duration::from_secs(75));
  int probes = 0;
  Instant first;
  while (t.s().state() == State::Established && probes < 30) {
    for (const Seg& s : t.poll_next()) {
      if (s.data.size() == 1) {
        if (probes == 0) first = t.now;
        ++probes;
      }
    }
  }
  EXPECT_EQ(probes, 9);
  EXPECT_EQ(t.s().state(), State::Closed);
  EXPECT_EQ(t.s().close_reason(), tcp::CloseReason::TimedOut);
  EXPECT_EQ((t.now.micros - first.micros) / 1000000, 9 * 75);
}

TEST(TcpMends, PayloadForAnAbandonedSocketIsAnsweredWithReset) {
  Quiet q;
  // Nothing unread: abandon closes (FIN); later data gets a reset and ends the socket.
  TcpHarness t;
  Conn c = reach(t, State::Established);
  t.s().abandon();
  EXPECT_EQ(t.poll().at(0).ctl, Control::Fin);
  t.send(ack_seg(c.rcv_nxt, c.snd_nxt + 1));
  EXPECT_EQ(t.s().state(), State::FinWait2);
  auto out = t.send(data_seg(c.rcv_nxt, c.snd_nxt + 1, 100));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ctl, Control::Rst);
  EXPECT_EQ(out[0].seq, c.snd_nxt + 1);
  EXPECT_EQ(t.s().state(), State::Closed);
  EXPECT_TRUE(t.poll().empty());
  // Unread bytes: abandon aborts at once.
  TcpHarness u;
  Conn d = reach(u, State::Established);
  u.send(data_seg(d.rcv_nxt, d.snd_nxt, 10));
  u.s().abandon();
  out = u.poll();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ctl, Control::Rst);
  EXPECT_EQ(u.s().state(), State::Closed);
  // A FIN alone to an abandoned socket is fine.
  TcpHarness v;
  Conn e = reach(v, State::Established);
  v.s().abandon();
  v.poll();
  v.send(ctl_seg(Control::Fin, e.rcv_nxt, e.snd_nxt + 1));
  EXPECT_EQ(v.s().state(), State::TimeWait);
}
