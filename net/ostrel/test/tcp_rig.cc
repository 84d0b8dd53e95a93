// TCP between the stack on a TUN device (10.9.0.2) and the host kernel's stack (10.9.0.1).
// Between the two sits an optional relay that loses, holds back (reorders) and duplicates
// packets in both directions with a printed seed.
//
// Usage: ostrel_tcprig TUN PCAP [--loss P] [--reorder P] [--dup P] [--seed N] MODE ...
//   serve SECONDS      listeners: 5001 sink (reads to EOF, prints "sink: N bytes sha256 H",
//                      closes), 5002 source (sends ARG bytes, closes first, reports TIME-WAIT
//                      and CLOSED), 5003 keep-alive (probes every second, reports answers),
//                      5004 source to a slow reader; stops after SECONDS or SIGTERM
//   send PORT BYTES    connects to 10.9.0.1:PORT, sends BYTES, closes, waits for CLOSED
//   refused PORT       connects to a closed port of 10.9.0.1: the reset must end it
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "klogger/klogger.h"
#include "sha256.h"
#include "tun_device.h"

using namespace ostrel;
namespace ip = ostrel::wire::ip;
using ostrel_test::Sha256;
using tcp::State;

namespace {

volatile sig_atomic_t g_stop = 0;

Instant now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Instant::from_micros(int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

uint8_t stream_byte(uint64_t i) { return uint8_t((i * 2654435761u) >> 13 ^ i); }

tcp::SocketBuffer ring(size_t n) {
  lib::Vec<uint8_t> v;
  (void)v.try_resize(n, 0);
  return tcp::SocketBuffer(std::move(v));
}

// The relay: the TUN device with seeded loss, reordering and duplication both ways.
class Relay final : public phy::Device {
 public:
  Relay(ostrel_test::TunDevice& tun, double loss, double reorder, double dup, uint64_t seed)
      : tun_(tun),
        loss_(loss),
        reorder_(reorder),
        dup_(dup),
        rng_(seed * 0x9E3779B97F4A7C15ULL | 1) {}

  phy::DeviceCapabilities capabilities() const override { return tun_.capabilities(); }

  bool receive(Instant t, phy::RxToken** rx, phy::TxToken** tx) override {
    flush(t);
    // Everything the kernel sent so far passes the relay's faults into the inbound queue.
    phy::RxToken* trx = nullptr;
    phy::TxToken* ttx = nullptr;
    while (tun_.receive(t, &trx, &ttx)) {
      lib::MutBytes b = trx->buffer();
      std::vector<uint8_t> p(b.data(), b.data() + b.size());
      trx->release();
      pass(in_, t, std::move(p));
    }
    for (auto it = in_.begin(); it != in_.end(); ++it) {
      if (it->at > t.micros) continue;
      // The stack has taken every packet before this one: a state a packet leaves is seen
      // before the next one can end it.
      if (before_packet) before_packet(t);
      note_reset(it->packet, t);
      rx_.packet = std::move(it->packet);
      in_.erase(it);
      tx_.relay = this;
      tx_.now = t;
      *rx = &rx_;
      *tx = &tx_;
      return true;
    }
    return false;
  }
  phy::TxToken* transmit(Instant t) override {
    tx_.relay = this;
    tx_.now = t;
    return &tx_;
  }
  // Sends what is due to the kernel.
  void flush(Instant t) {
    for (auto it = out_.begin(); it != out_.end();) {
      if (it->at > t.micros) {
        ++it;
        continue;
      }
      phy::TxToken* tok = tun_.transmit(t);
      lib::MutBytes b = tok->buffer(it->packet.size());
      std::memcpy(b.data(), it->packet.data(), it->packet.size());
      tok->commit();
      it = out_.erase(it);
    }
  }
  bool idle() const { return in_.empty() && out_.empty(); }
  // When the stack was last given a reset with PORT as one of its ports (none: never).
  lib::Option<int64_t> reset_at(uint16_t port) const {
    auto it = resets_.find(port);
    if (it == resets_.end()) return lib::None;
    return it->second;
  }
  size_t lost = 0, held = 0, doubled = 0;
  std::function<void(Instant)> before_packet;

 private:
  struct Held {
    int64_t at;
    std::vector<uint8_t> packet;
  };
  double uniform() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return double(rng_ >> 11) / double(uint64_t(1) << 53);
  }
  // Records a TCP reset (IPv4 or IPv6 without extension headers) under both its ports (a
  // connection of the rig is known by its local port when it serves, by the peer's when it
  // connects).
  void note_reset(const std::vector<uint8_t>& p, Instant t) {
    size_t off = 0;
    if (p.size() >= 20 && p[0] >> 4 == 4 && p[9] == 6)
      off = size_t(p[0] & 0xF) * 4;
    else if (p.size() >= 40 && p[0] >> 4 == 6 && p[6] == 6)
      off = 40;
    if (off == 0 || p.size() < off + 14 || !(p[off + 13] & 0x04)) return;
    resets_[uint16_t(p[off] << 8 | p[off + 1])] = t.micros;
    resets_[uint16_t(p[off + 2] << 8 | p[off + 3])] = t.micros;
  }
  void pass(std::deque<Held>& q, Instant t, std::vector<uint8_t> p) {
    if (uniform() < loss_) {
      ++lost;
      return;
    }
    int copies = uniform() < dup_ ? 2 : 1;
    if (copies == 2) ++doubled;
    for (int i = 0; i < copies; ++i) {
      int64_t at = t.micros;
      if (uniform() < reorder_) {
        ++held;
        at += 1000 + int64_t(uniform() * 9000);
      }
      q.push_back(Held{at, p});
    }
  }
  struct Rx final : phy::RxToken {
    std::vector<uint8_t> packet;
    lib::MutBytes buffer() override { return lib::MutBytes(packet.data(), packet.size()); }
    void release() override {}
  };
  struct Tx final : phy::TxToken {
    Relay* relay = nullptr;
    Instant now;
    std::vector<uint8_t> buf;
    lib::MutBytes buffer(size_t len) override {
      buf.assign(len, 0);
      return lib::MutBytes(buf.data(), buf.size());
    }
    void commit() override {
      relay->pass(relay->out_, now, std::move(buf));
      relay->flush(now);
    }
  };
  ostrel_test::TunDevice& tun_;
  double loss_, reorder_, dup_;
  uint64_t rng_;
  std::deque<Held> in_, out_;
  std::unordered_map<uint16_t, int64_t> resets_;
  Rx rx_;
  Tx tx_;
};

struct Conn {
  SocketHandle h;
  uint16_t port;
  size_t to_send = 0, sent = 0, got = 0;
  Sha256 tx_hash, rx_hash;
  bool closed = false, reported = false, saw_time_wait = false;
  int64_t time_wait_at = 0, closed_at = 0;  // poll times the states were first seen
  int probes_sent = 0, probes_answered = 0;
  uint8_t last_probes = 0;
  bool saw_zero_window = false;
  int64_t first_us = 0, last_us = 0;
};

const char* state_text(State s) {
  static const char* names[] = {"CLOSED",      "LISTEN",     "SYN-SENT",   "SYN-RECEIVED",
                                "ESTABLISHED", "FIN-WAIT-1", "FIN-WAIT-2", "CLOSE-WAIT",
                                "CLOSING",     "LAST-ACK",   "TIME-WAIT"};
  return names[int(s)];
}

void pump_send(tcp::Socket& s, Conn& c) {
  while (c.sent < c.to_send && s.can_send()) {
    auto r = s.send([&](lib::MutBytes run) {
      size_t n = run.size() < c.to_send - c.sent ? run.size() : c.to_send - c.sent;
      for (size_t i = 0; i < n; ++i) run[i] = stream_byte(c.sent + i);
      c.tx_hash.update(run.data(), n);
      return std::pair<size_t, size_t>(n, n);
    });
    if (r.is_err() || r.unwrap() == 0) break;
    c.sent += r.unwrap();
  }
}

bool pump_recv(tcp::Socket& s, Conn& c) {
  for (;;) {
    auto r = s.recv([&](lib::MutBytes run) {
      c.rx_hash.update(run.data(), run.size());
      return std::pair<size_t, size_t>(run.size(), run.size());
    });
    if (r.is_err()) return r.unwrap_err() == tcp::RecvError::Finished;
    if (r.unwrap() == 0) return false;
    c.got += r.unwrap();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Warn));
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s TUN PCAP [options] MODE ...\n", argv[0]);
    return 2;
  }
  double loss = 0, reorder = 0, dup = 0;
  uint64_t seed = 1;
  int i = 3;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (!std::strcmp(argv[i], "--loss")) loss = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--reorder")) reorder = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dup")) dup = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seed")) seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (i >= argc) return 2;
  const std::string mode = argv[i];
  ostrel_test::TunDevice tun;
  if (!tun.open(argv[1], argv[2])) {
    std::perror("rig: opening the TUN device");
    return 2;
  }
  if (loss + reorder + dup > 0)
    std::printf("rig: relay loss %.3f reorder %.3f duplicate %.3f seed %llu\n", loss, reorder, dup,
                (unsigned long long)seed);
  Relay dev(tun, loss, reorder, dup, seed);
  const ip::Address us = ip::Address::v4(10, 9, 0, 2), peer = ip::Address::v4(10, 9, 0, 1);
  Config cfg{uint64_t(now().micros) | 1, HardwareAddress::ip()};
  // A fresh key per run, from the host's random source.
  if (FILE* r = std::fopen("/dev/urandom", "rb")) {
    if (std::fread(cfg.isn_key.bytes, 1, sizeof cfg.isn_key.bytes, r) != sizeof cfg.isn_key.bytes)
      return 2;
    std::fclose(r);
  }
  Interface iface(cfg, dev, now());
  const ip::Address us6(wire::ipv6::Address::from_groups(0xfd09, 0, 0, 0, 0, 0, 0, 2));
  iface.update_ip_addrs([&](IpAddrs& a) {
    a.push(ip::Cidr::new_(us, 24));
    a.push(ip::Cidr::new_(us6, 64));
  });
  SocketSet sockets;
  std::vector<Conn> conns;
  std::vector<std::pair<uint16_t, SocketHandle>> listeners;
  auto listen_on = [&](uint16_t port) {
    SocketHandle h = sockets.add(tcp::Socket(ring(65536), ring(65536)));
    (void)sockets.get<tcp::Socket>(h).listen(ip::ListenEndpoint{lib::None, port});
    listeners.emplace_back(port, h);
  };
  Instant deadline = now() + Duration::from_secs(600);
  size_t source_bytes = 1 << 20;
  int rc = 0;

  if (mode == "serve") {
    deadline = now() + Duration::from_secs(uint64_t(std::atoi(argv[i + 1])));
    if (i + 2 < argc) source_bytes = size_t(std::atoll(argv[i + 2]));
    for (uint16_t p : {5001, 5002, 5003, 5004}) listen_on(p);
    std::printf("rig: listening\n");
  } else if (mode == "send" || mode == "refused") {
    Conn c;
    c.port = uint16_t(std::atoi(argv[i + 1]));
    c.to_send = mode == "send" ? size_t(std::atoll(argv[i + 2])) : 0;
    c.h = sockets.add(tcp::Socket(ring(65536), ring(65536)));
    if (sockets.get<tcp::Socket>(c.h)
            .connect(iface.inner(), ip::Endpoint{peer, c.port},
                     ip::ListenEndpoint{lib::None, 40000})
            .is_err())
      return 2;
    conns.push_back(std::move(c));
  } else {
    return 2;
  }
  const Instant started = now();
  // TIME-WAIT and its end, seen after every packet the stack takes and every poll, with the
  // poll's time (the stack's clock for its timers): a peer's reset may end TIME-WAIT within
  // the poll after the one that began it.
  auto sample = [&](Instant t) {
    for (Conn& c : conns) {
      if (c.reported || mode == "refused") continue;
      const tcp::Socket* s = sockets.find_untouched<tcp::Socket>(c.h);
      if (!s) continue;
      if (s->state() == State::TimeWait && !c.saw_time_wait) {
        c.saw_time_wait = true;
        c.time_wait_at = t.micros;
        std::printf("conn %u: TIME-WAIT\n", c.port);
      }
      if (s->state() == State::Closed && c.saw_time_wait && !c.closed_at) c.closed_at = t.micros;
    }
  };
  dev.before_packet = sample;
  auto poll = [&] {
    const Instant t = now();
    iface.poll(t, dev, sockets);
    sample(t);
  };

  while (!g_stop && now() < deadline) {
    poll();
    // New connections leave their listener: the port gets a fresh one.
    for (auto& [port, h] : listeners) {
      if (sockets.get<tcp::Socket>(h).state() == State::Listen) continue;
      Conn c;
      c.h = h;
      c.port = port;
      if (port == 5002 || port == 5004) c.to_send = source_bytes;
      conns.push_back(std::move(c));
      h = sockets.add(tcp::Socket(ring(65536), ring(65536)));
      (void)sockets.get<tcp::Socket>(h).listen(ip::ListenEndpoint{lib::None, port});
    }
    bool all_done = true;
    for (Conn& c : conns) {
      if (c.reported) continue;
      tcp::Socket& s = sockets.get<tcp::Socket>(c.h);
      const State st = s.state();
      if (mode == "refused") {
        if (st == State::Closed) {
          std::printf("refused: connection to port %u reset after %lld ms\n", c.port,
                      (long long)(now().micros - started.micros) / 1000);
          c.reported = true;
        } else if (now().micros - started.micros > 30000000) {
          // Linux answers at once; the bound only ends a run whose reset never came.
          std::printf("refused: still %s after 30 s\n", state_text(st));
          c.reported = true;
          rc = 1;
        }
        if (!c.reported) all_done = false;
        continue;
      }
      const size_t moved = c.sent + c.got;
      if (st == State::Established || st == State::CloseWait) pump_send(s, c);
      const bool eof = pump_recv(s, c);
      // Transfer time: from the first byte moved until everything is read or acknowledged.
      if (c.sent + c.got > moved) {
        if (!c.first_us) c.first_us = now().micros;
        c.last_us = now().micros;
      }
      if (s.timer().kind() == tcp::Timer::Kind::ZeroWindowProbe && !c.saw_zero_window) {
        c.saw_zero_window = true;
        std::printf("conn %u: zero window, probing\n", c.port);
      }
      if (c.port == 5003 && st == State::Established) {
        if (!s.keep_alive()) s.set_keep_alive(Duration::from_secs(1));
        uint8_t k = s.keep_alive_probes();
        if (k > c.last_probes) ++c.probes_sent;
        if (k == 0 && c.last_probes > 0) ++c.probes_answered;
        c.last_probes = k;
        if (c.probes_answered >= 3 && !c.closed) {
          std::printf("keepalive: %d probes sent, %d answered\n", c.probes_sent, c.probes_answered);
          s.close();
          c.closed = true;
        }
      }
      // Close once everything is queued (a source) or the peer closed (a sink).
      if (!c.closed && c.port != 5003 && c.sent == c.to_send &&
          (c.to_send > 0 || eof || st == State::CloseWait)) {
        s.close();
        c.closed = true;
      }
      if (st == State::Closed && c.closed) {
        if (c.to_send > 0)
          std::printf("conn %u: sent %zu bytes sha256 %s\n", c.port, c.sent,
                      c.tx_hash.hex().c_str());
        if (c.got > 0 || c.port == 5001)
          std::printf("conn %u: received %zu bytes sha256 %s\n", c.port, c.got,
                      c.rx_hash.hex().c_str());
        if (c.last_us > c.first_us) {
          double secs = double(c.last_us - c.first_us) / 1e6;
          std::printf("conn %u: %zu bytes moved in %.2f s (%.1f MiB/s)\n", c.port, c.sent + c.got,
                      secs, double(c.sent + c.got) / secs / 1048576.0);
        }
        const char* timed_out =
            s.close_reason() == tcp::CloseReason::TimedOut ? " (timed out)" : "";
        if (!c.saw_time_wait) {
          std::printf("conn %u: CLOSED%s\n", c.port, timed_out);
        } else if (c.closed_at - c.time_wait_at >= int64_t(tcp::CLOSE_DELAY.total_micros())) {
          std::printf("conn %u: CLOSED after TIME-WAIT%s\n", c.port, timed_out);
        } else {
          // Only the peer's reset at the next expected sequence number ends TIME-WAIT early
          // (the relay's held-back copy of an old segment is answered with an ACK, which
          // Linux, its side closed, answers with a reset).
          const lib::Option<int64_t> rst = dev.reset_at(c.port);
          const bool by_reset = rst.is_some() && *rst >= c.time_wait_at && *rst <= c.closed_at;
          std::printf("conn %u: CLOSED %s TIME-WAIT of %lld ms%s\n", c.port,
                      by_reset ? "after" : "after a short",
                      (long long)(c.closed_at - c.time_wait_at) / 1000,
                      by_reset ? ", ended by the peer's reset" : ", without a reset");
          if (!by_reset) rc = 1;
        }
        c.reported = true;
        sockets.remove(c.h);
        continue;
      }
      if (st == State::Closed && !c.closed) {
        std::printf("conn %u: reset by the peer in the middle\n", c.port);
        c.reported = true;
        rc = 1;
        continue;
      }
      all_done = false;
    }
    poll();
    if (mode != "serve" && all_done && dev.idle()) break;
    auto at = iface.poll_at(now(), sockets);
    int timeout = 5;
    if (at && *at <= now()) timeout = 0;
    if (!dev.idle()) timeout = 1 < timeout ? 1 : timeout;
    tun.wait(timeout);
  }
  std::printf("rig: %zu packets in, %zu out; relay lost %zu, held back %zu, duplicated %zu\n",
              tun.received, tun.sent, dev.lost, dev.held, dev.doubled);
  return rc;
}
