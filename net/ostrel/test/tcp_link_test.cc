// Two stacks talking TCP over an in-memory link in virtual time with seeded loss,
// reordering, duplication and bit flips: byte-exact transfers both ways, every close order
// and TIME-WAIT ending, and a stalled reader recovering.
#include "tcp_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "klogger/klogger.h"
#include "tcp_harness.h"

using namespace ostrel;
using namespace ostrel_test;
using tcp::State;

namespace {

// One direction of a transfer. `written` counts bytes the sender's socket accepted and `read`
// those the receiver took out; both also serve as the position in the generated stream. `mismatch`
// stays set once a byte is wrong.
struct Stream {
  uint64_t seed = 0;
  size_t total = 0;
  size_t written = 0, read = 0;
  bool mismatch = false;
  Sha256 sent_hash, got_hash;
};

// Side a connects and side b listens, so ActiveFirst means that a closes first and PassiveFirst
// that b does.
enum class CloseOrder { ActiveFirst, PassiveFirst, Simultaneous };

struct Sim {
  Sim(uint64_t seed, LinkFaults f)
      : link(seed, f), a(link, 0, key_of(seed, 1)), b(link, 1, key_of(seed, 2)) {}

  // Both sides run at the same instant. What a sends here reaches b only in a later pass, since
  // the link delays each packet.
  void poll() {
    a.iface.poll(now, a.dev, a.sockets);
    b.iface.poll(now, b.dev, b.sockets);
  }
  // Fills the free space run by run until the stream is used up or the socket takes no more.
  // `written` moves only after send returns, so the offsets inside the callback hold still while
  // it runs.
  static void write(tcp::Socket& s, Stream& st) {
    while (st.written < st.total && s.can_send()) {
      auto r = s.send([&](lib::MutBytes run) {
        size_t n = run.size() < st.total - st.written ? run.size() : st.total - st.written;
        for (size_t i = 0; i < n; ++i) run[i] = stream_byte(st.seed, st.written + i);
        st.sent_hash.update(run.data(), n);
        return std::pair<size_t, size_t>(n, n);
      });
      // Stops on no progress, which would otherwise loop forever while can_send stays true.
      if (r.is_err() || r.unwrap() == 0) break;
      st.written += r.unwrap();
    }
  }
  static void read(tcp::Socket& s, Stream& st) {
    while (s.can_recv()) {
      auto r = s.recv([&](lib::MutBytes run) {
        // Checks against the generator by position, so lost, repeated or swapped bytes show up as
        // well as altered ones.
        for (size_t i = 0; i < run.size(); ++i)
          if (run[i] != stream_byte(st.seed, st.read + i)) st.mismatch = true;
        st.got_hash.update(run.data(), run.size());
        return std::pair<size_t, size_t>(run.size(), run.size());
      });
      if (r.is_err() || r.unwrap() == 0) break;
      st.read += r.unwrap();
    }
  }
  // Advances virtual time to the next thing that needs doing.
  bool advance() {
    // Takes the earliest of both stacks' poll times and the link's next delivery. With none of
    // them there is nothing left to wait for, and false ends the run.
    lib::Option<Instant> next;
    auto take = [&](lib::Option<Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    take(a.iface.poll_at(now, a.sockets));
    take(b.iface.poll_at(now, b.sockets));
    Instant d;
    if (link.next_delivery(&d)) take(d);
    if (!next) return false;
    if (*next <= now) {
      // Due now: allow a bounded number of passes without time moving.
      if (++still_ < 100) return true;
      // The first 99 passes in a row that find something due return above with the clock unmoved;
      // the hundredth pushes it on by 100 us, so work that stays due cannot hold time still.
      now = now + Duration::from_micros(100);
    } else {
      // Jumps straight to the next event, so long waits such as TIME-WAIT cost no extra passes.
      now = *next;
    }
    still_ = 0;
    return true;
  }

  // Declared before the stacks because they hold references to its ends: it must be built first
  // and destroyed last.
  Link link;
  LinkStack a, b;
  Instant now = Instant::from_secs(1);
  int still_ = 0;
};

struct Case {
  uint64_t seed;
  LinkFaults faults;
  size_t bytes;
  CloseOrder order;
};

// Runs one connection from open to both sides Closed and checks it at the end. The loop can also
// stop at the deadline or when no event is left; the expectations after it then tell whether the
// transfer and the close were complete.
void run_case(const Case& c) {
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Warn));
  Sim sim(c.seed, c.faults);
  ASSERT_TRUE(sim.b.s().listen(wire::ip::ListenEndpoint{lib::None, 80}).is_ok());
  ASSERT_TRUE(sim.a.s()
                  .connect(sim.a.iface.inner(), wire::ip::Endpoint{sim.b.addr, 80},
                           wire::ip::ListenEndpoint{lib::None, 40000})
                  .is_ok());
  // Each direction has its own stream: case 1 uses seeds 3 and 4, case 2 uses 5 and 6. Data that
  // ended up in the wrong direction would therefore not match.
  Stream ab{c.seed * 2 + 1, c.bytes}, ba{c.seed * 2 + 2, c.bytes};
  const Instant deadline = sim.now + Duration::from_secs(3600);
  bool a_closed = false, b_closed = false;
  int iterations = 0;
  while (sim.now < deadline) {
    ++iterations;
    // This poll delivers what is due before the sockets are read and written; the one at the end
    // of the pass sends what that produced, before the clock moves.
    sim.poll();
    tcp::Socket& a = sim.a.s();
    tcp::Socket& b = sim.b.s();
    Sim::write(a, ab);
    Sim::write(b, ba);
    Sim::read(b, ab);
    Sim::read(a, ba);
    // Closing waits until both readers have everything, so no side closes with data still on its
    // way.
    const bool done = ab.read == ab.total && ba.read == ba.total;
    if (done) {
      auto close_a = [&] {
        if (!a_closed) a.close();
        a_closed = true;
      };
      auto close_b = [&] {
        if (!b_closed) b.close();
        b_closed = true;
      };
      switch (c.order) {
        case CloseOrder::ActiveFirst:
          close_a();
          // CloseWait shows that a's FIN has arrived, so b closes strictly second.
          if (b.state() == State::CloseWait) close_b();
          break;
        case CloseOrder::PassiveFirst:
          close_b();
          if (a.state() == State::CloseWait) close_a();
          break;
        case CloseOrder::Simultaneous:
          close_a();
          close_b();
          break;
      }
    }
    sim.poll();
    // The flags matter because a broken connection can be Closed too, without either side having
    // called close.
    if (a_closed && b_closed && a.state() == State::Closed && b.state() == State::Closed) break;
    if (!sim.advance()) break;
  }
  std::printf(
      "seed %llu: %llu packets, %llu lost, %llu reordered, %llu duplicated, %llu flipped; "
      "%.1f s virtual, %d passes\n",
      (unsigned long long)c.seed, (unsigned long long)sim.link.sent,
      (unsigned long long)sim.link.lost, (unsigned long long)sim.link.reordered,
      (unsigned long long)sim.link.duplicated, (unsigned long long)sim.link.flipped,
      double(sim.now.micros - Instant::from_secs(1).micros) / 1e6, iterations);
  EXPECT_EQ(ab.read, c.bytes);
  EXPECT_EQ(ba.read, c.bytes);
  EXPECT_FALSE(ab.mismatch);
  EXPECT_FALSE(ba.mismatch);
  // Compares what was put in with what came out, independently of the byte-by-byte check in read.
  EXPECT_EQ(ab.sent_hash.hex(), ab.got_hash.hex());
  EXPECT_EQ(ba.sent_hash.hex(), ba.got_hash.hex());
  EXPECT_EQ(sim.a.s().state(), State::Closed);
  EXPECT_EQ(sim.b.s().state(), State::Closed);
  // A connection that timed out would also end in Closed; the reason tells it from an orderly
  // close.
  EXPECT_EQ(sim.a.s().close_reason(), tcp::CloseReason::None);
  EXPECT_EQ(sim.b.s().close_reason(), tcp::CloseReason::None);
}

}  // namespace

TEST(TcpLink, CleanLinkFourMiBEachWayActiveCloseFirst) {
  // Empty braces leave all four chances at 0, so packets are only delayed.
  run_case({1, {}, 4 << 20, CloseOrder::ActiveFirst});
}

TEST(TcpLink, LossyLinkFourMiBEachWayPassiveCloseFirst) {
  // The chances stand in the order loss, reorder, duplicate, flip: here 1%, 5%, 1% and 1%.
  run_case({2, {0.01, 0.05, 0.01, 0.01}, 4 << 20, CloseOrder::PassiveFirst});
}

TEST(TcpLink, LossyLinkFourMiBEachWaySimultaneousClose) {
  run_case({3, {0.05, 0.05, 0.02, 0.02}, 4 << 20, CloseOrder::Simultaneous});
}

TEST(TcpLink, TenPercentLossActiveCloseFirst) {
  run_case({4, {0.10, 0.10, 0.05, 0.05}, 1 << 20, CloseOrder::ActiveFirst});
}

// Side b reads nothing for 200 s. Its 64 KiB ring fills, then a's, far short of the 1 MiB to send,
// so a has to probe the closed window until reading starts.
TEST(TcpLink, StalledReaderRecovers) {
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Warn));
  Sim sim(5, LinkFaults{0.02, 0.02, 0.01, 0.01});
  ASSERT_TRUE(sim.b.s().listen(wire::ip::ListenEndpoint{lib::None, 80}).is_ok());
  ASSERT_TRUE(sim.a.s()
                  .connect(sim.a.iface.inner(), wire::ip::Endpoint{sim.b.addr, 80},
                           wire::ip::ListenEndpoint{lib::None, 40000})
                  .is_ok());
  Stream ab{11, 1 << 20};
  const Instant resume = sim.now + Duration::from_secs(200);
  bool probed = false;
  while (ab.read < ab.total && sim.now < resume + Duration::from_secs(3600)) {
    sim.poll();
    Sim::write(sim.a.s(), ab);
    if (sim.now >= resume) Sim::read(sim.b.s(), ab);
    // Sampled in each pass because the probe timer is gone once the window opens again.
    if (sim.a.s().timer().kind() == tcp::Timer::Kind::ZeroWindowProbe) probed = true;
    sim.poll();
    if (!sim.advance()) break;
  }
  EXPECT_TRUE(probed);
  EXPECT_EQ(ab.read, ab.total);
  EXPECT_FALSE(ab.mismatch);
  // Neither side closes here, so both must have come through the stall with the connection still
  // up.
  EXPECT_EQ(sim.a.s().state(), State::Established);
  EXPECT_EQ(sim.b.s().state(), State::Established);
}
