// The stack's TCP socket (RFC 9293): one connection endpoint with its receive and transmit
// rings. Ingress offers segments through `accepts`/`process`, which may give one reply to send
// at once; egress calls `dispatch`, which sends at most one segment; `poll_at` says when the
// socket next needs a call. No congestion control: the peer's window, the MSS and the
// transmit ring bound what is in flight.
#pragma once

#include "ostrel/iface/inner.h"
#include "ostrel/send_ring.h"
#include "ostrel/storage.h"

namespace ostrel::tcp {

using wire::tcp::SeqNumber;
using TcpRepr = wire::tcp::Repr;
using SocketBuffer = storage::RingBuffer<uint8_t>;

enum class State : uint8_t {
  Closed = 0,
  Listen = 1,
  SynSent = 2,
  SynReceived = 3,
  Established = 4,
  FinWait1 = 5,
  FinWait2 = 6,
  CloseWait = 7,
  Closing = 8,
  LastAck = 9,
  TimeWait = 10,
};
// "SYN-SENT", "TIME-WAIT", ...
lib::fmt::Result fmt_display(const State& s, lib::fmt::Formatter& f);
lib::fmt::Result fmt_debug(const State& s, lib::fmt::Formatter& f);

// Why the connection went to Closed on its own; the socket layer reports TimedOut as
// ETIMEDOUT.
enum class CloseReason : uint8_t { None = 0, TimedOut = 1 };

enum class ListenError : uint8_t { InvalidState = 0, Unaddressable = 1 };
enum class ConnectError : uint8_t { InvalidState = 0, Unaddressable = 1 };
enum class RecvError : uint8_t { InvalidState = 0, Finished = 1 };
enum class SendError : uint8_t { InvalidState = 0 };
lib::fmt::Result fmt_debug(const ListenError& e, lib::fmt::Formatter& f);
lib::fmt::Result fmt_debug(const ConnectError& e, lib::fmt::Formatter& f);
lib::fmt::Result fmt_debug(const RecvError& e, lib::fmt::Formatter& f);
lib::fmt::Result fmt_debug(const SendError& e, lib::fmt::Formatter& f);

struct Tuple {
  wire::ip::Endpoint local;
  wire::ip::Endpoint remote;
  bool operator==(const Tuple&) const = default;
};

inline constexpr Duration RTO_INITIAL = Duration::from_millis(1000);
inline constexpr Duration RTO_MIN = Duration::from_millis(200);
inline constexpr Duration RTO_MAX = Duration::from_millis(60000);
inline constexpr Duration ACK_DELAY_DEFAULT = Duration::from_millis(10);
inline constexpr Duration CLOSE_DELAY = Duration::from_secs(10);
// The least time between ACKs a connection sends for invalid segments (out of window, bad
// ACK, RFC 5961 challenges), as Linux's tcp_invalid_ratelimit (its tcp_challenge_ack_limit,
// a bound over all connections, is unlimited by default).
inline constexpr Duration INVALID_ACK_SPACING = Duration::from_millis(500);
// SYN cookies (RFC 4987): the period of the counter a cookie carries; a cookie is good for
// its own period and the next.
inline constexpr Duration SYN_COOKIE_PERIOD = Duration::from_secs(64);
inline constexpr Duration ZERO_WINDOW_PROBE_MAX = Duration::from_secs(60);
inline constexpr uint8_t DEFAULT_HOP_LIMIT = 64;
// Give up after tcp(7)'s defaults: retransmissions of a SYN, of a SYN|ACK, of data, and
// unanswered keep-alive probes.
inline constexpr uint8_t SYN_RETRIES = 6;
inline constexpr uint8_t SYNACK_RETRIES = 5;
inline constexpr uint8_t DATA_RETRIES = 15;
inline constexpr uint8_t KEEP_ALIVE_PROBES = 9;
// The longest a cork holds a segment shorter than the MSS (tcp(7) TCP_CORK).
inline constexpr Duration CORK_CEILING = Duration::from_millis(200);
// How long a ring's storage outlasts its last byte: a busy connection's rings drain and
// fill again constantly and keep their storage; an idle one's goes back.
inline constexpr Duration RING_LINGER = Duration::from_millis(200);
// A peer MSS below this is raised to it.
inline constexpr size_t MIN_REMOTE_MSS = 64;

// The retransmission, keep-alive, zero-window-probe and TIME-WAIT timer.
class Timer {
 public:
  enum class Kind : uint8_t { Idle, Retransmit, FastRetransmit, ZeroWindowProbe, Close };

  Kind kind() const { return kind_; }
  lib::Option<Instant> keep_alive_at() const { return keep_alive_at_; }
  Instant expires_at() const { return expires_at_; }
  Duration delay() const { return delay_; }

  void set_for_idle(Instant now, lib::Option<Duration> keep_alive);
  void set_keep_alive_at(lib::Option<Instant> at) { keep_alive_at_ = at; }
  void set_for_retransmit(Instant now, Duration rto);
  void set_for_fast_retransmit() { kind_ = Kind::FastRetransmit; }
  void set_for_zero_window_probe(Instant t, Duration delay);
  void set_for_close(Instant now);
  void rewind_keep_alive(Instant now, lib::Option<Duration> keep_alive);
  void rewind_zero_window_probe(Instant now);

  bool should_retransmit(Instant now) const;
  bool should_keep_alive(Instant now) const;
  bool should_zero_window_probe(Instant now) const;
  bool should_close(Instant now) const;
  bool is_retransmit() const { return kind_ == Kind::Retransmit || kind_ == Kind::FastRetransmit; }
  PollAt poll_at() const;

 private:
  Kind kind_ = Kind::Idle;
  lib::Option<Instant> keep_alive_at_;
  Instant expires_at_;
  Duration delay_;
};

class AckDelayTimer {
 public:
  enum class Kind : uint8_t { Idle, Waiting, Immediate };
  Kind kind = Kind::Idle;
  Instant at;
  bool expired(Instant now) const { return kind != Kind::Waiting || now >= at; }
};

// RFC 6298 round-trip estimation in microseconds; Karn's rule (no sample from retransmitted
// data). The RTO starts at 1 s and, once measured, is kept between 200 ms and 60 s.
class RttEstimator {
 public:
  static constexpr uint32_t RTO_INITIAL_US = 1000000, RTO_MIN_US = 200000, RTO_MAX_US = 60000000,
                            MIN_MARGIN_US = 1000;

  Duration retransmission_timeout() const { return Duration::from_micros(rto_); }
  void on_send(Instant now, SeqNumber seq);
  void on_ack(Instant now, SeqNumber seq);
  void on_retransmit();
  void sample(uint32_t rtt_us);

  uint32_t srtt_us() const { return srtt_; }
  // The smallest sample taken (UINT32_MAX before one).
  uint32_t min_rtt_us() const { return min_rtt_; }
  uint32_t rttvar_us() const { return rttvar_; }
  uint32_t rto_us() const { return rto_; }
  bool have_measurement() const { return have_measurement_; }
  bool sampling() const { return timestamp_.is_some(); }

 private:
  struct Sample {
    Instant sent_at;
    SeqNumber seq;
  };
  lib::Option<Sample> timestamp_;
  lib::Option<SeqNumber> max_seq_sent_;
  uint32_t srtt_ = 0;
  uint32_t rttvar_ = 0;
  uint32_t rto_ = RTO_INITIAL_US;
  uint32_t min_rtt_ = UINT32_MAX;
  bool have_measurement_ = false;
  uint8_t rto_count_ = 0;
};

// What a connection has moved, for TCP_INFO (RFC 4898's counters).
struct Counters {
  uint64_t bytes_acked = 0;     // data the peer acknowledged
  uint64_t bytes_received = 0;  // data taken in order
  uint64_t bytes_sent = 0;      // data sent, retransmissions included
  uint64_t bytes_retrans = 0;   // data sent again
  uint32_t segs_retrans = 0;    // segments that carried data sent before (tcpi_total_retrans)
  uint32_t segs_in = 0, segs_out = 0, data_segs_in = 0, data_segs_out = 0;
};

class Socket {
 public:
  // A receive ring above 1 GiB is a caller fault.
  Socket(SocketBuffer rx, SocketBuffer tx);

  // ---- user operations ----
  lib::Result<void, ListenError> listen(const wire::ip::ListenEndpoint& ep);
  lib::Result<void, ConnectError> connect(const InterfaceInner& cx,
                                          const wire::ip::Endpoint& remote,
                                          const wire::ip::ListenEndpoint& local);
  void close();
  void abort();
  // The socket layer lets go of the socket before its close completes: with unread
  // received bytes it aborts (RST), otherwise it closes; payload arriving afterwards is
  // answered with RST and ends the connection (RFC 1122 4.2.2.13).
  void abandon();
  void reset();
  void set_state(State s);

  State state() const { return state_; }
  bool is_open() const { return state_ != State::Closed && state_ != State::TimeWait; }
  bool is_listening() const { return state_ == State::Listen; }
  bool is_active() const {
    return state_ != State::Closed && state_ != State::TimeWait && state_ != State::Listen;
  }
  bool may_send() const { return state_ == State::Established || state_ == State::CloseWait; }
  bool may_recv() const;
  bool can_send() const { return may_send() && !tx_buffer_.is_full(); }
  bool can_recv() const { return !rx_buffer_.is_empty(); }
  CloseReason close_reason() const { return close_reason_; }
  // Closed by `abort` with the reset not yet sent (the next dispatch sends it).
  bool reset_pending() const { return state_ == State::Closed && tuple_.is_some(); }
  bool is_abandoned() const { return abandoned_; }

  // The connection's endpoints, set from connect or a SYN taken in LISTEN until the
  // connection is closed; the socket set files the socket under them for ingress.
  const lib::Option<Tuple>& tuple() const { return tuple_; }
  lib::Option<wire::ip::Endpoint> local_endpoint() const;
  lib::Option<wire::ip::Endpoint> remote_endpoint() const;
  const wire::ip::ListenEndpoint& listen_endpoint() const { return listen_endpoint_; }
  // Recorded by the socket layer at bind; the stack never reads it.
  const wire::ip::ListenEndpoint& get_bound_endpoint() const { return bound_endpoint_; }
  void set_bound_endpoint(const wire::ip::ListenEndpoint& ep) { bound_endpoint_ = ep; }
  lib::Option<uint8_t> hop_limit() const { return hop_limit_; }
  void set_hop_limit(lib::Option<uint8_t> h) { hop_limit_ = h; }
  bool nagle_enabled() const { return nagle_; }
  void set_nagle_enabled(bool on) { nagle_ = on; }
  // TCP_CORK: while on, data that would leave in a segment shorter than the MSS waits for
  // more, for the cork's removal or a FIN, at most CORK_CEILING after it was first held.
  // Taking the cork out pushes what is queued (Nagle's hold too).
  bool corked() const { return cork_; }
  void set_cork(bool on) {
    if (cork_ && !on) push();
    cork_ = on;
  }
  // What is queued goes with the next pass, neither cork nor Nagle holding it (TCP_NODELAY
  // set, also while corked).
  void push() { pushed_ = true; }
  lib::Option<Duration> keep_alive() const { return keep_alive_; }
  // The peer's FIN was taken (the stream from it has ended), also after a reset since.
  bool fin_received() const { return rx_fin_received_; }
  void set_keep_alive(lib::Option<Duration> interval);
  // TCP_KEEPIDLE and TCP_KEEPCNT (tcp(7)): the quiet time before the first probe (none: the
  // interval) and the unanswered probes after which the connection is given up.
  // Turning probes on, or a new idle time before any probe went, counts the idle time
  // from the next pass.
  void set_keep_alive_idle(lib::Option<Duration> idle);
  void set_keep_alive_count(uint8_t n) { keep_alive_count_ = n ? n : 1; }
  lib::Option<Duration> timeout() const { return timeout_; }
  void set_timeout(lib::Option<Duration> t) { timeout_ = t; }
  lib::Option<Duration> ack_delay() const { return ack_delay_; }
  void set_ack_delay(lib::Option<Duration> d) { ack_delay_ = d; }
  void set_tsval_generator(uint32_t (*gen)()) { tsval_generator_ = gen; }

  void register_recv_waker(const ktask::Waker& w) { rx_waker_.register_(w); }
  void register_send_waker(const ktask::Waker& w) { tx_waker_.register_(w); }

  // f gets the contiguous run of received bytes and returns (count consumed, result).
  template <class F>
  auto recv(F&& f) -> lib::Result<decltype(f(std::declval<lib::MutBytes>()).second), RecvError> {
    TRY(check_recv());
    size_t before = rx_buffer_.len();
    auto r = rx_buffer_.dequeue_many_with(
        [&](lib::Slice<uint8_t> run) { return f(lib::MutBytes(run.data(), run.size())); });
    consumed(before - rx_buffer_.len());
    return r;
  }
  lib::Result<size_t, RecvError> recv_slice(lib::MutBytes out);
  lib::Result<lib::Bytes, RecvError> peek(size_t size);
  lib::Result<size_t, RecvError> peek_slice(lib::MutBytes out);

  // f gets the contiguous free run of the transmit ring and returns (count filled, result).
  template <class F>
  auto send(F&& f) -> lib::Result<decltype(f(std::declval<lib::MutBytes>()).second), SendError> {
    if (!may_send()) return lib::Err(SendError::InvalidState);
    size_t before = tx_buffer_.len();
    auto r = tx_buffer_.enqueue_many_with(
        [&](lib::Slice<uint8_t> run) { return f(lib::MutBytes(run.data(), run.size())); });
    queued(before);
    return r;
  }
  lib::Result<size_t, SendError> send_slice(lib::Bytes data);
  // Queues `run` by reference instead of copying it (see storage::SendRing::lend): false,
  // with nothing taken, when the connection cannot send or the ring has no room for it.
  bool send_lent(const storage::LentRun& run);
  // Lent runs the transmit ring holds now.
  size_t send_lent_runs() const { return tx_buffer_.lent_runs(); }

  size_t recv_capacity() const { return rx_buffer_.capacity(); }
  size_t send_capacity() const { return tx_buffer_.capacity(); }
  size_t recv_queue() const { return rx_buffer_.len(); }
  size_t send_queue() const { return tx_buffer_.len(); }

  // A listener's socket that answers SYNs with cookies instead of taking them (its SYN
  // queue is full). In LISTEN a socket also takes a bare ACK: one carrying a valid cookie
  // makes the connection, established at once; any other is answered with RST.
  void set_syn_cookies(bool on) { syn_cookies_ = on; }
  bool syn_cookies() const { return syn_cookies_; }
  // In TIME-WAIT, whether a SYN may end the wait and open a new connection of the same
  // four-tuple (RFC 6191); `retire` then ends it at once, sending nothing.
  bool yields_to_syn(SeqNumber seq, lib::Option<uint32_t> tsval) const;
  void retire();
  // The connection reached ESTABLISHED once (a handshake that ended never did).
  bool was_established() const { return was_established_; }

  // ---- ingress and egress ----
  bool accepts(const InterfaceInner& cx, const wire::ip::Repr& ip, const TcpRepr& repr) const;
  lib::Option<Packet> process(const InterfaceInner& cx, const wire::ip::Repr& ip,
                              const TcpRepr& repr) {
    ++counters_.segs_in;
    if (!repr.payload.empty()) ++counters_.data_segs_in;
    auto reply = process_segment(cx, ip, repr);
    if (reply.is_some()) ++counters_.segs_out;
    return reply;
  }
  lib::Result<void, EgressError> dispatch(const InterfaceInner& cx, Emitter& emit);
  PollAt poll_at(const InterfaceInner& cx) const;

  bool seq_to_transmit(const InterfaceInner& cx) const;
  bool ack_to_transmit() const;
  bool immediate_ack_to_transmit() const;
  bool window_to_update() const;
  bool time_wait_quiet() const;
  // A ring holds storage and nothing (the receive ring: nor data out of order).
  bool ring_idle() const;
  // Gives an idle ring's storage back once it stayed so RING_LINGER.
  void trim_idle_rings(Instant now);
  bool delayed_ack_expired(Instant now) const { return ack_delay_timer_.expired(now); }
  bool timed_out(Instant now) const;

  // ---- state for the socket layer's diagnostics and for tests ----
  const Timer& timer() const { return timer_; }
  const Counters& counters() const { return counters_; }
  const RttEstimator& rtte() const { return rtte_; }
  const storage::Assembler& assembler() const { return assembler_; }
  const AckDelayTimer& ack_delay_timer() const { return ack_delay_timer_; }
  SeqNumber local_seq_no() const { return local_seq_no_; }
  SeqNumber remote_seq_no() const { return remote_seq_no_; }
  SeqNumber remote_last_seq() const { return remote_last_seq_; }
  lib::Option<SeqNumber> remote_last_ack() const { return remote_last_ack_; }
  uint16_t remote_last_win() const { return remote_last_win_; }
  uint8_t remote_win_shift() const { return remote_win_shift_; }
  size_t remote_win_len() const { return remote_win_len_; }
  // The largest window the peer has offered.
  size_t remote_max_win() const { return remote_max_win_; }
  lib::Option<uint8_t> remote_win_scale() const { return remote_win_scale_; }
  bool remote_has_sack() const { return remote_has_sack_; }
  size_t remote_mss() const { return remote_mss_; }
  // The segment size the connection sends (tcp(7) TCP_MAXSEG): the smaller of the peer's
  // and the path's, and at most half the largest window the peer has offered.
  size_t mss(const InterfaceInner& cx) const { return send_mss(cx); }
  // What the receiver counts as a full segment: the largest it has taken (at least 536).
  size_t rcv_mss() const { return rx_seg_max_ > 536 ? rx_seg_max_ : 536; }
  // The segment size this end announces (its path's MTU less the headers).
  size_t advertised_mss(const InterfaceInner& cx) const { return local_mss(cx); }
  // Bytes sent and not yet acknowledged.
  size_t bytes_in_flight() const {
    return remote_last_seq_ > local_seq_no_ ? remote_last_seq_ - local_seq_no_ : 0;
  }
  // New rings for a socket without a connection (Closed, nothing queued): swaps them with
  // `rx` and `tx`, which then hold the old ones. False (nothing changed) otherwise.
  bool swap_buffers(SocketBuffer& rx, SocketBuffer& tx);
  // Rings that start small and grow with the stream: `plan_rx_capacity` makes the window
  // scale announced in the handshake that of a receive ring of `bytes` (set before it);
  // `grow_rx_buffer` and `grow_tx_buffer` move the ring's data, in order, into a larger one
  // (and hand back the old storage in `bigger`). The receive ring grows only without data
  // held out of order and up to what the announced scale can offer. False: nothing changed.
  void plan_rx_capacity(size_t bytes);
  bool grow_rx_buffer(SocketBuffer& bigger);
  // Whether the receive ring could grow to `bytes` now.
  bool can_grow_rx(size_t bytes) const;
  bool grow_tx_buffer(SocketBuffer& bigger);
  // For a connection the application has closed: in TIME-WAIT nothing more is sent or
  // taken, so the rings (and any data never read) are freed for the rest of the wait; a
  // segment then answered advertises a zero window. True when rings were freed.
  bool release_buffers();
  // The holder's counter of the rings' storage bytes (none: nobody's).
  void set_ring_account(std::atomic<size_t>* a) {
    rx_buffer_.set_account(a);
    tx_buffer_.set_account(a);
  }
  // Storage in the transmit ring for `bytes` queued in all (see storage::RingBuffer::reserve).
  bool reserve_send(size_t bytes) { return tx_buffer_.reserve(bytes); }
  // A write to the transmit ring stores bytes now (see storage::RingBuffer::takes_writes).
  bool send_takes_writes() const { return tx_buffer_.takes_writes(); }
  // Bytes of storage the rings hold now.
  size_t ring_storage() const { return rx_buffer_.storage_bytes() + tx_buffer_.storage_bytes(); }
  uint8_t local_rx_dup_acks() const { return local_rx_dup_acks_; }
  uint8_t retransmissions() const { return retries_; }
  uint8_t keep_alive_probes() const { return keep_alive_probes_; }
  uint16_t scaled_window() const;

 private:
  friend struct LogId;

  lib::Result<void, RecvError> check_recv() const;
  lib::Option<Packet> process_segment(const InterfaceInner& cx, const wire::ip::Repr& ip,
                                      const TcpRepr& repr);
  void consumed(size_t n);
  void queued(size_t before);
  SeqNumber window_start() const { return remote_seq_no_ + rx_buffer_.len(); }
  SeqNumber window_end() const { return remote_seq_no_ + rx_buffer_.capacity(); }
  size_t effective_mss(const InterfaceInner& cx) const;
  size_t send_mss(const InterfaceInner& cx) const;
  size_t send_burst(const InterfaceInner& cx) const;
  // The receive window opening or filling by this much earns an ACK at once: two full
  // segments or half the ring, whichever is smaller.
  size_t ack_now_bytes() const;
  size_t local_mss(const InterfaceInner& cx) const;
  // Bytes queued and never sent (none outside the states that send data).
  size_t unsent_len() const;
  bool cork_holds(Instant now) const;
  // The quiet time before the first keep-alive probe.
  lib::Option<Duration> keep_alive_idle() const {
    return keep_alive_ && keep_alive_idle_ ? keep_alive_idle_ : keep_alive_;
  }
  void set_idle_timer(Instant now) { timer_.set_for_idle(now, keep_alive_idle()); }
  // The idle timer's keep-alive time set anew by the next pass (`dispatch`), from its time.
  void rearm_keep_alive();
  Packet ack_reply(const wire::ip::Repr& ip, const TcpRepr& repr);
  lib::Option<Packet> invalid_ack_reply(const InterfaceInner& cx, const wire::ip::Repr& ip,
                                        const TcpRepr& repr);
  lib::Option<Packet> cookie_syn_ack(const InterfaceInner& cx, const wire::ip::Repr& ip,
                                     const TcpRepr& repr);
  lib::Option<Packet> cookie_ack(const InterfaceInner& cx, const wire::ip::Repr& ip,
                                 const TcpRepr& repr);
  lib::Option<Packet> challenge_ack_reply(const InterfaceInner& cx, const wire::ip::Repr& ip,
                                          const TcpRepr& repr);
  void take_peer_mss(const TcpRepr& repr);
  void give_up(Instant now, const char* what);

  State state_ = State::Closed;
  Timer timer_;
  RttEstimator rtte_;
  storage::Assembler assembler_;
  SocketBuffer rx_buffer_;
  storage::SendRing tx_buffer_;
  bool rx_fin_received_ = false;
  lib::Option<Duration> timeout_;
  lib::Option<Duration> keep_alive_;
  lib::Option<Duration> keep_alive_idle_;
  uint8_t keep_alive_count_ = KEEP_ALIVE_PROBES;
  lib::Option<uint8_t> hop_limit_;
  wire::ip::ListenEndpoint listen_endpoint_;
  wire::ip::ListenEndpoint bound_endpoint_;
  lib::Option<Tuple> tuple_;
  SeqNumber local_seq_no_;
  SeqNumber remote_seq_no_;
  SeqNumber remote_last_seq_;
  lib::Option<SeqNumber> remote_last_ack_;
  uint16_t remote_last_win_ = 0;
  uint8_t remote_win_shift_ = 0;
  size_t remote_win_len_ = 0;
  size_t remote_max_win_ = 0;
  lib::Option<uint8_t> remote_win_scale_;
  bool remote_has_sack_ = false;
  size_t remote_mss_ = 536;
  lib::Option<Instant> remote_last_ts_;
  lib::Option<SeqNumber> local_rx_last_seq_;
  lib::Option<SeqNumber> local_rx_last_ack_;
  uint8_t local_rx_dup_acks_ = 0;
  // In-order data segments taken since our last acknowledgement; the largest payload taken.
  uint8_t rx_unacked_segments_ = 0;
  size_t rx_seg_max_ = 0;
  lib::Option<Duration> ack_delay_ = ACK_DELAY_DEFAULT;
  AckDelayTimer ack_delay_timer_;
  Instant challenge_ack_timer_;
  bool nagle_ = true;
  bool cork_ = false;
  // When the cork first held what is unsent now; whether that is pushed out instead.
  lib::Option<Instant> cork_since_;
  bool pushed_ = false;
  // When an empty ring's storage goes back (see RING_LINGER), counted from the first pass
  // that found a ring empty with storage.
  lib::Option<Instant> trim_at_;
  uint32_t (*tsval_generator_)() = nullptr;
  uint32_t last_remote_tsval_ = 0;
  WakerRegistration rx_waker_;
  WakerRegistration tx_waker_;
  // Retransmissions by timer since the peer last acknowledged something new, keep-alive
  // probes since the peer last sent an acceptable segment, and the mends' state.
  uint8_t retries_ = 0;
  uint8_t keep_alive_probes_ = 0;
  CloseReason close_reason_ = CloseReason::None;
  bool abandoned_ = false;
  bool syn_cookies_ = false;
  bool was_established_ = false;
  Counters counters_;
  // The end of the furthest data sent (what lies before it and goes again is retransmitted).
  lib::Option<SeqNumber> snd_max_;
  lib::Option<SeqNumber> snd_max_seq_;  // the same over SYN and FIN too
  size_t rx_plan_ = 0;                  // the receive ring the window scale is for
};

// A SYN cookie: our initial sequence number for the SYN of `peer_isn` on `t`, carrying the
// peer's MSS (rounded down to one of eight) and the time; `check_syn_cookie` gives that MSS
// back for a cookie made in this period or the last, none otherwise.
uint32_t syn_cookie(const InterfaceInner& cx, const Tuple& t, uint32_t peer_isn, uint16_t mss);
lib::Option<uint16_t> check_syn_cookie(const InterfaceInner& cx, const Tuple& t, uint32_t peer_isn,
                                       uint32_t cookie);

// RFC 6528 initial sequence number: a 4 µs clock plus a keyed hash of the connection's
// endpoints under the interface's secret key.
SeqNumber initial_seq_number(const InterfaceInner& cx, const Tuple& t);

}  // namespace ostrel::tcp
