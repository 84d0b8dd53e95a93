// The stack's TCP socket: user operations, segment processing, transmission, timers and
// the round-trip estimator.
#include "ostrel/socket/tcp.h"

#include <utility>

#include "klogger/klogger.h"
#include "ostrel/iface/interface.h"
#include "ostrel/siphash.h"

namespace ostrel::tcp {

using wire::ip::Address;
using wire::ip::Endpoint;
using wire::tcp::Control;

namespace {

constexpr const char* T = "ostrel::tcp";
constexpr size_t RX_CAPACITY_MAX = 0x40000000;
const uint8_t KEEP_ALIVE_BYTE[1] = {0};

size_t min(size_t a, size_t b) { return a < b ? a : b; }
size_t max_of(size_t a, size_t b) { return a > b ? a : b; }

// `a - b` as a count, 0 when b lies after a.
size_t seq_gap(SeqNumber a, SeqNumber b) { return a >= b ? a - b : 0; }

// A segment's payload copied out of the transmit ring piece by piece (lent runs).
class RingGather final : public wire::tcp::PayloadGather {
 public:
  RingGather(const storage::SendRing& ring, size_t offset) : ring_(&ring), offset_(offset) {}
  void copy(uint8_t* dst, size_t len) const override { ring_->copy_out(offset_, dst, len); }

 private:
  const storage::SendRing* ring_;
  size_t offset_;
};

uint8_t window_shift_for(size_t rx_capacity) {
  size_t log2 = rx_capacity == 0 ? 0 : 64 - size_t(__builtin_clzll(uint64_t(rx_capacity)));
  return log2 > 16 ? uint8_t(log2 - 16) : 0;
}

const char* state_name(State s) {
  switch (s) {
    case State::Closed:
      return "CLOSED";
    case State::Listen:
      return "LISTEN";
    case State::SynSent:
      return "SYN-SENT";
    case State::SynReceived:
      return "SYN-RECEIVED";
    case State::Established:
      return "ESTABLISHED";
    case State::FinWait1:
      return "FIN-WAIT-1";
    case State::FinWait2:
      return "FIN-WAIT-2";
    case State::CloseWait:
      return "CLOSE-WAIT";
    case State::Closing:
      return "CLOSING";
    case State::LastAck:
      return "LAST-ACK";
    case State::TimeWait:
      return "TIME-WAIT";
  }
  return "?";
}

const char* state_debug_name(State s) {
  switch (s) {
    case State::Closed:
      return "Closed";
    case State::Listen:
      return "Listen";
    case State::SynSent:
      return "SynSent";
    case State::SynReceived:
      return "SynReceived";
    case State::Established:
      return "Established";
    case State::FinWait1:
      return "FinWait1";
    case State::FinWait2:
      return "FinWait2";
    case State::CloseWait:
      return "CloseWait";
    case State::Closing:
      return "Closing";
    case State::LastAck:
      return "LastAck";
    case State::TimeWait:
      return "TimeWait";
  }
  return "?";
}

const char* two(uint8_t v, const char* a, const char* b) { return v == 0 ? a : b; }

// The flags of an outgoing segment as its trace names them.
const char* flags_text(const TcpRepr& r) {
  switch (r.control) {
    case Control::Syn:
      return r.ack_number ? "SYN|ACK" : "SYN";
    case Control::Fin:
      return "FIN|ACK";
    case Control::Rst:
      return "RST|ACK";
    case Control::Psh:
      return "PSH|ACK";
    case Control::None:
      return r.ack_number ? "ACK" : "<unreachable>";
  }
  return "<unreachable>";
}

}  // namespace

// The socket's name in its log lines: "local:port:remote:port", or the listen endpoint.
struct LogId {
  const Socket& s;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    if (s.tuple_) return f.write_fmt("{}:{}", s.tuple_->local, s.tuple_->remote);
    return f.write_fmt("{}", s.listen_endpoint_);
  }
};

#define TCP_TRACE(fmt, ...) KLOG_TRACE(T, "{}: " fmt, LogId{*this} __VA_OPT__(, ) __VA_ARGS__)
#define TCP_DEBUG(fmt, ...) KLOG_DEBUG(T, "{}: " fmt, LogId{*this} __VA_OPT__(, ) __VA_ARGS__)

lib::fmt::Result fmt_display(const State& s, lib::fmt::Formatter& f) {
  return f.write_str(state_name(s));
}
lib::fmt::Result fmt_debug(const State& s, lib::fmt::Formatter& f) {
  return f.write_str(state_debug_name(s));
}
lib::fmt::Result fmt_debug(const ListenError& e, lib::fmt::Formatter& f) {
  return f.write_str(two(uint8_t(e), "InvalidState", "Unaddressable"));
}
lib::fmt::Result fmt_debug(const ConnectError& e, lib::fmt::Formatter& f) {
  return f.write_str(two(uint8_t(e), "InvalidState", "Unaddressable"));
}
lib::fmt::Result fmt_debug(const RecvError& e, lib::fmt::Formatter& f) {
  return f.write_str(two(uint8_t(e), "InvalidState", "Finished"));
}
lib::fmt::Result fmt_debug(const SendError&, lib::fmt::Formatter& f) {
  return f.write_str("InvalidState");
}

// ---- initial sequence numbers ----

namespace {
// The four-tuple's bytes (addresses and ports, local first) at `msg`: their count. `msg`
// holds at least 2 * (16 + 2) bytes.
size_t put_tuple(uint8_t* msg, const Tuple& t) {
  size_t n = 0;
  for (const Endpoint* ep : {&t.local, &t.remote}) {
    lib::Bytes a = ep->addr.as_bytes();
    for (size_t i = 0; i < a.size(); ++i) msg[n++] = a[i];
    msg[n++] = uint8_t(ep->port >> 8);
    msg[n++] = uint8_t(ep->port);
  }
  return n;
}
}  // namespace

SeqNumber initial_seq_number(const InterfaceInner& cx, const Tuple& t) {
  uint8_t msg[2 * (16 + 2)];
  const size_t n = put_tuple(msg, t);
  uint64_t h = siphash24(cx.isn_key, msg, n);
  // M: a clock ticking every 4 µs (RFC 6528 section 3).
  uint32_t m = uint32_t(uint64_t(cx.now.micros) / 4);
  return SeqNumber::from_u32(m + uint32_t(h ^ (h >> 32)));
}

// ---- timer ----

void Timer::set_for_idle(Instant now, lib::Option<Duration> keep_alive) {
  kind_ = Kind::Idle;
  keep_alive_at_ = keep_alive ? lib::Option<Instant>(now + *keep_alive) : lib::None;
}

void Timer::set_for_retransmit(Instant now, Duration rto) {
  kind_ = Kind::Retransmit;
  expires_at_ = now + rto;
}

void Timer::set_for_zero_window_probe(Instant t, Duration delay) {
  kind_ = Kind::ZeroWindowProbe;
  expires_at_ = t + delay;
  delay_ = delay;
}

void Timer::set_for_close(Instant now) {
  kind_ = Kind::Close;
  expires_at_ = now + CLOSE_DELAY;
}

void Timer::rewind_keep_alive(Instant now, lib::Option<Duration> keep_alive) {
  if (kind_ != Kind::Idle) return;
  keep_alive_at_ = keep_alive ? lib::Option<Instant>(now + *keep_alive) : lib::None;
}

void Timer::rewind_zero_window_probe(Instant now) {
  if (kind_ != Kind::ZeroWindowProbe) return;
  Duration d{delay_.micros * 2};
  delay_ = d < ZERO_WINDOW_PROBE_MAX ? d : ZERO_WINDOW_PROBE_MAX;
  expires_at_ = now + delay_;
}

bool Timer::should_retransmit(Instant now) const {
  return kind_ == Kind::FastRetransmit || (kind_ == Kind::Retransmit && now >= expires_at_);
}
bool Timer::should_keep_alive(Instant now) const {
  return kind_ == Kind::Idle && keep_alive_at_ && *keep_alive_at_ <= now;
}
bool Timer::should_zero_window_probe(Instant now) const {
  return kind_ == Kind::ZeroWindowProbe && now >= expires_at_;
}
bool Timer::should_close(Instant now) const { return kind_ == Kind::Close && now >= expires_at_; }

PollAt Timer::poll_at() const {
  switch (kind_) {
    case Kind::Idle:
      return keep_alive_at_ ? PollAt::time(*keep_alive_at_) : PollAt::ingress();
    case Kind::FastRetransmit:
      return PollAt::now();
    case Kind::Retransmit:
    case Kind::ZeroWindowProbe:
    case Kind::Close:
      return PollAt::time(expires_at_);
  }
  return PollAt::ingress();
}

// ---- round-trip estimator ----

void RttEstimator::on_send(Instant now, SeqNumber seq) {
  if (max_seq_sent_ && !(seq > *max_seq_sent_)) return;
  max_seq_sent_ = seq;
  if (timestamp_.is_none()) {
    timestamp_ = Sample{now, seq};
    KLOG_TRACE(T, "rtte: sampling at seq={}", seq);
  }
}

void RttEstimator::on_ack(Instant now, SeqNumber seq) {
  if (!timestamp_ || seq < timestamp_->seq) return;
  int64_t us = now.micros - timestamp_->sent_at.micros;
  timestamp_ = lib::None;
  if (us < 0) us = 0;
  sample(us > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(us));
}

void RttEstimator::on_retransmit() {
  if (timestamp_) {
    KLOG_TRACE(T, "rtte: abort sampling due to retransmit");
    timestamp_ = lib::None;
  }
  uint64_t doubled = uint64_t(rto_) * 2;
  rto_ = doubled < RTO_MAX_US ? uint32_t(doubled) : RTO_MAX_US;
  KLOG_TRACE(T, "rtte: doubling rto to {} us", rto_);
  if (++rto_count_ >= 3) {
    rto_count_ = 0;
    have_measurement_ = false;
    KLOG_TRACE(T, "rtte: too many retransmissions, clearing srtt, rttvar.");
  }
}

void RttEstimator::sample(uint32_t r) {
  if (r < min_rtt_) min_rtt_ = r;
  if (!have_measurement_) {
    srtt_ = r;
    rttvar_ = r / 2;
    have_measurement_ = true;
  } else {
    uint64_t diff = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = uint32_t((3 * uint64_t(rttvar_) + diff + 3) / 4);
    srtt_ = uint32_t((7 * uint64_t(srtt_) + r + 7) / 8);
  }
  uint64_t margin = 4 * uint64_t(rttvar_);
  if (margin < MIN_MARGIN_US) margin = MIN_MARGIN_US;
  uint64_t rto = srtt_ + margin;
  rto_ = uint32_t(rto < RTO_MIN_US ? RTO_MIN_US : rto > RTO_MAX_US ? RTO_MAX_US : rto);
  rto_count_ = 0;
  KLOG_TRACE(T, "rtte: sample={} us srtt={} rttvar={} rto={}", r, srtt_, rttvar_, rto_);
}

// ---- the socket: creation and user operations ----

Socket::Socket(SocketBuffer rx, SocketBuffer tx)
    : rx_buffer_(std::move(rx)), tx_buffer_(storage::SendRing(std::move(tx))) {
  if (rx_buffer_.capacity() > RX_CAPACITY_MAX)
    LIB_PANIC("receiving buffer too large, cannot exceed 1 GiB");
  remote_win_shift_ = window_shift_for(rx_buffer_.capacity());
}

bool Socket::swap_buffers(SocketBuffer& rx, SocketBuffer& tx) {
  if (state_ != State::Closed || tuple_ || !rx_buffer_.is_empty() || !tx_buffer_.is_empty())
    return false;
  if (rx.capacity() > RX_CAPACITY_MAX) return false;
  // The holder's counter stays with the socket.
  std::atomic<size_t>* account = rx_buffer_.account();
  std::swap(rx_buffer_, rx);
  (void)tx_buffer_.swap_bytes(tx);  // empty: checked above
  rx.set_account(nullptr);
  tx.set_account(nullptr);
  set_ring_account(account);
  remote_win_shift_ = window_shift_for(max_of(rx_buffer_.capacity(), rx_plan_));
  return true;
}

void Socket::plan_rx_capacity(size_t bytes) {
  if (bytes > RX_CAPACITY_MAX) bytes = RX_CAPACITY_MAX;
  rx_plan_ = bytes;
  if (state_ == State::Closed || state_ == State::Listen)
    remote_win_shift_ = window_shift_for(max_of(rx_buffer_.capacity(), rx_plan_));
}

bool Socket::can_grow_rx(size_t bytes) const {
  if (bytes <= rx_buffer_.capacity() || bytes > RX_CAPACITY_MAX || !assembler_.is_empty())
    return false;
  // Past the handshake the scale is fixed: a ring it cannot offer whole is of no use.
  return state_ == State::Closed || state_ == State::Listen ||
         bytes <= (size_t{0xFFFF} << remote_win_shift_);
}

bool Socket::grow_rx_buffer(SocketBuffer& bigger) {
  if (!can_grow_rx(bigger.capacity())) return false;
  return rx_buffer_.grow_into(bigger);
}

bool Socket::grow_tx_buffer(SocketBuffer& bigger) {
  if (bigger.capacity() <= tx_buffer_.capacity()) return false;
  return tx_buffer_.grow_into(bigger);
}

bool Socket::release_buffers() {
  if (state_ != State::TimeWait || !tx_buffer_.is_empty()) return false;
  if (rx_buffer_.capacity() == 0 && tx_buffer_.capacity() == 0) return false;
  SocketBuffer rx, tx;
  std::swap(rx_buffer_, rx);
  (void)tx_buffer_.swap_bytes(tx);  // empty: checked above
  return true;
}

void Socket::reset() {
  state_ = State::Closed;
  rx_unacked_segments_ = 0;
  timer_ = Timer();
  rtte_ = RttEstimator();
  assembler_.clear();
  rx_buffer_.clear();
  tx_buffer_.clear();
  rx_buffer_.trim();
  tx_buffer_.trim();
  trim_at_ = lib::None;
  rx_fin_received_ = false;
  listen_endpoint_ = wire::ip::ListenEndpoint{};
  tuple_ = lib::None;
  local_seq_no_ = SeqNumber();
  remote_seq_no_ = SeqNumber();
  remote_last_seq_ = SeqNumber();
  remote_last_ack_ = lib::None;
  remote_last_win_ = 0;
  remote_win_len_ = 0;
  remote_max_win_ = 0;
  rx_seg_max_ = 0;
  remote_win_scale_ = lib::None;
  remote_win_shift_ = window_shift_for(max_of(rx_buffer_.capacity(), rx_plan_));
  remote_has_sack_ = false;
  remote_mss_ = 536;
  remote_last_ts_ = lib::None;
  ack_delay_timer_ = AckDelayTimer();
  challenge_ack_timer_ = Instant();
  retries_ = 0;
  keep_alive_probes_ = 0;
  close_reason_ = CloseReason::None;
  abandoned_ = false;
  syn_cookies_ = false;
  was_established_ = false;
  counters_ = Counters{};
  snd_max_ = lib::None;
  snd_max_seq_ = lib::None;
  cork_since_ = lib::None;
  pushed_ = false;
  rx_waker_.wake();
  tx_waker_.wake();
}

void Socket::set_state(State s) {
  if (state_ != s) TCP_TRACE("state={}=>{}", state_, s);
  state_ = s;
  if (s == State::Established) was_established_ = true;
  rx_waker_.wake();
  tx_waker_.wake();
}

lib::Result<void, ListenError> Socket::listen(const wire::ip::ListenEndpoint& ep) {
  if (ep.port == 0) return lib::Err(ListenError::Unaddressable);
  if (is_open()) {
    if (state_ == State::Listen && listen_endpoint_ == ep) return lib::Ok();
    return lib::Err(ListenError::InvalidState);
  }
  reset();
  listen_endpoint_ = ep;
  tuple_ = lib::None;
  set_state(State::Listen);
  return lib::Ok();
}

lib::Result<void, ConnectError> Socket::connect(const InterfaceInner& cx, const Endpoint& remote,
                                                const wire::ip::ListenEndpoint& local) {
  if (is_open()) return lib::Err(ConnectError::InvalidState);
  if (remote.port == 0 || remote.addr.is_unspecified())
    return lib::Err(ConnectError::Unaddressable);
  if (local.port == 0) return lib::Err(ConnectError::Unaddressable);
  Address local_addr;
  if (local.addr) {
    if (local.addr->is_unspecified()) return lib::Err(ConnectError::Unaddressable);
    local_addr = *local.addr;
  } else {
    auto src = cx.get_source_address(remote.addr);
    if (!src) return lib::Err(ConnectError::Unaddressable);
    local_addr = *src;
  }
  if (local_addr.version() != remote.addr.version()) return lib::Err(ConnectError::Unaddressable);
  reset();
  tuple_ = Tuple{Endpoint{local_addr, local.port}, remote};
  set_state(State::SynSent);
  SeqNumber isn = initial_seq_number(cx, *tuple_);
  local_seq_no_ = isn;
  remote_last_seq_ = isn;
  return lib::Ok();
}

void Socket::close() {
  switch (state_) {
    case State::Listen:
    case State::SynSent:
      set_state(State::Closed);
      break;
    case State::SynReceived:
    case State::Established:
      set_state(State::FinWait1);
      break;
    case State::CloseWait:
      set_state(State::LastAck);
      break;
    default:
      break;
  }
}

// Nothing queued is ever sent after an abort: the transmit ring lets it go (lent pages too).
void Socket::abort() {
  set_state(State::Closed);
  tx_buffer_.clear();
}

void Socket::abandon() {
  if (!rx_buffer_.is_empty())
    abort();
  else
    close();
  abandoned_ = true;
}

// A keep-alive time of 0 on the idle timer stands for "from the next pass": the socket
// has no clock of its own, and the first probe leaves only after the idle time.
void Socket::rearm_keep_alive() {
  if (timer_.kind() != Timer::Kind::Idle) return;
  timer_.set_keep_alive_at(keep_alive_ ? lib::Option<Instant>(Instant::from_micros(0)) : lib::None);
}

void Socket::set_keep_alive(lib::Option<Duration> interval) {
  const bool was_on = keep_alive_.is_some();
  keep_alive_ = interval;
  if (was_on != interval.is_some()) rearm_keep_alive();
}

void Socket::set_keep_alive_idle(lib::Option<Duration> idle) {
  const bool changed = idle.is_some() != keep_alive_idle_.is_some() ||
                       (idle.is_some() && idle->micros != keep_alive_idle_->micros);
  keep_alive_idle_ = idle;
  if (changed && keep_alive_probes_ == 0) rearm_keep_alive();
}

bool Socket::may_recv() const {
  switch (state_) {
    case State::Established:
    case State::FinWait1:
    case State::FinWait2:
      return true;
    default:
      return !rx_buffer_.is_empty();
  }
}

lib::Option<Endpoint> Socket::local_endpoint() const {
  if (!tuple_) return lib::None;
  return tuple_->local;
}

lib::Option<Endpoint> Socket::remote_endpoint() const {
  if (!tuple_) return lib::None;
  return tuple_->remote;
}

lib::Result<void, RecvError> Socket::check_recv() const {
  if (may_recv()) return lib::Ok();
  return lib::Err(rx_fin_received_ ? RecvError::Finished : RecvError::InvalidState);
}

void Socket::consumed(size_t n) {
  if (n == 0) return;
  remote_seq_no_ += n;
  TCP_TRACE("rx buffer: dequeueing {} octets (now {})", n, rx_buffer_.len());
}

void Socket::queued(size_t before) {
  size_t added = tx_buffer_.len() - before;
  if (added == 0) return;
  TCP_TRACE("tx buffer: enqueueing {} octets (now {})", added, tx_buffer_.len());
  // A long quiet period must not count against the time-out.
  if (before == 0) remote_last_ts_ = lib::None;
  if (remote_win_len_ == 0 && timer_.kind() == Timer::Kind::Idle) {
    Duration delay = rtte_.retransmission_timeout();
    TCP_TRACE("starting zero-window-probe timer for t+{}", delay);
    timer_.set_for_zero_window_probe(Instant::from_micros(0), delay);
  }
}

lib::Result<size_t, RecvError> Socket::recv_slice(lib::MutBytes out) {
  TRY(check_recv());
  size_t n = rx_buffer_.dequeue_slice(lib::Slice<uint8_t>(out.data(), out.size()));
  consumed(n);
  return n;
}

lib::Result<lib::Bytes, RecvError> Socket::peek(size_t size) {
  TRY(check_recv());
  lib::Slice<const uint8_t> run = rx_buffer_.get_allocated(0, size);
  return lib::Bytes(run.data(), run.size());
}

lib::Result<size_t, RecvError> Socket::peek_slice(lib::MutBytes out) {
  TRY(check_recv());
  return rx_buffer_.read_allocated(0, lib::Slice<uint8_t>(out.data(), out.size()));
}

lib::Result<size_t, SendError> Socket::send_slice(lib::Bytes data) {
  if (!may_send()) return lib::Err(SendError::InvalidState);
  size_t before = tx_buffer_.len();
  size_t n = tx_buffer_.enqueue_slice(data);
  queued(before);
  return n;
}

bool Socket::send_lent(const storage::LentRun& run) {
  if (!may_send()) return false;
  const size_t before = tx_buffer_.len();
  if (!tx_buffer_.lend(run)) return false;
  queued(before);
  return true;
}

uint16_t Socket::scaled_window() const {
  size_t w = rx_buffer_.window() >> remote_win_shift_;
  return uint16_t(min(w, 0xFFFF));
}

size_t Socket::local_mss(const InterfaceInner& cx) const {
  size_t ip_header =
      tuple_ && tuple_->local.addr.is_ipv6() ? wire::ipv6::HEADER_LEN : wire::ipv4::HEADER_LEN;
  size_t mtu = tuple_ ? cx.ip_mtu_to(tuple_->remote.addr) : cx.ip_mtu();
  size_t overhead = ip_header + wire::tcp::HEADER_LEN;
  return mtu > overhead ? mtu - overhead : 0;
}

size_t Socket::effective_mss(const InterfaceInner& cx) const {
  return min(local_mss(cx), remote_mss_);
}

// A segment never exceeds half the largest window the peer has offered (the whole of a
// window of at most 536 bytes), so a full window is two segments and the receiver's ACK of
// one lets the next leave: a segment as large as the window would wait for the delayed ACK.
size_t Socket::send_mss(const InterfaceInner& cx) const {
  const size_t mss = effective_mss(cx);
  if (remote_max_win_ == 0) return mss;
  size_t bound = remote_max_win_ > 536 ? remote_max_win_ / 2 : remote_max_win_;
  if (bound < MIN_REMOTE_MSS) bound = MIN_REMOTE_MSS;
  return min(mss, bound);
}

// The payload of the next data segment: the MSS, or, where the path's device cuts TCP
// segments at its MTU itself and that cut is the segment size sent anyway (neither the
// peer's MSS nor its window asks for less), whole segments up to the largest packet the
// device takes and at most half the largest window the peer has offered.
size_t Socket::send_burst(const InterfaceInner& cx) const {
  const size_t mss = send_mss(cx);
  if (!tuple_ || !tuple_->remote.addr.is_ipv4()) return mss;
  const size_t max_packet = cx.tcp_packet_max_to(tuple_->remote.addr);
  if (max_packet <= cx.ip_mtu_to(tuple_->remote.addr) || mss != local_mss(cx)) return mss;
  // Room for the headers with the most options a data segment may carry.
  constexpr size_t HEADERS = wire::ipv4::HEADER_LEN + 60;
  if (max_packet <= HEADERS) return mss;
  size_t burst = min(max_packet - HEADERS, remote_max_win_ / 2);
  burst -= burst % mss;
  return burst > mss ? burst : mss;
}

size_t Socket::unsent_len() const {
  if (state_ != State::Established && state_ != State::CloseWait) return 0;
  const size_t sent = remote_last_seq_ - local_seq_no_;
  return tx_buffer_.len() > sent ? tx_buffer_.len() - sent : 0;
}

// The cork holds short segments of new data back: it is on, no FIN is due (a shutdown
// sends what is queued) and its ceiling has not passed since it first held the unsent bytes.
bool Socket::cork_holds(Instant now) const {
  if (!cork_ || pushed_ || state_ == State::FinWait1 || state_ == State::Closing ||
      state_ == State::LastAck)
    return false;
  // Data sent before goes again at once.
  if (snd_max_ && remote_last_seq_ < *snd_max_) return false;
  return !cork_since_ || now < *cork_since_ + CORK_CEILING;
}

size_t Socket::ack_now_bytes() const {
  const size_t half_ring = rx_buffer_.capacity() / 2;
  const size_t two = 2 * rcv_mss();
  const size_t n = min(two, half_ring);
  return n ? n : 1;
}

// ---- ingress ----

bool Socket::accepts(const InterfaceInner&, const wire::ip::Repr& ip, const TcpRepr& repr) const {
  if (state_ == State::Closed) return false;
  // A listener takes SYNs, and bare ACKs that may carry a SYN cookie.
  if (state_ == State::Listen &&
      (repr.control == Control::Rst || (repr.ack_number && repr.control == Control::Syn)))
    return false;
  if (tuple_) {
    // Ports first: they differ between the connections of one address pair.
    return repr.dst_port == tuple_->local.port && repr.src_port == tuple_->remote.port &&
           ip.dst_addr() == tuple_->local.addr && ip.src_addr() == tuple_->remote.addr;
  }
  if (listen_endpoint_.addr && !(*listen_endpoint_.addr == ip.dst_addr())) return false;
  return listen_endpoint_.port != 0 && repr.dst_port == listen_endpoint_.port;
}

Packet Socket::ack_reply(const wire::ip::Repr& ip, const TcpRepr& repr) {
  rx_unacked_segments_ = 0;
  TcpRepr r;
  r.src_port = repr.dst_port;
  r.dst_port = repr.src_port;
  r.control = Control::None;
  if (repr.timestamp)
    r.timestamp = wire::tcp::TcpTimestampRepr::generate_reply_with_tsval(tsval_generator_,
                                                                         repr.timestamp->tsval);
  r.seq_number = remote_last_seq_;
  SeqNumber ack = window_start();
  r.ack_number = ack;
  remote_last_ack_ = ack;
  r.window_len = scaled_window();
  remote_last_win_ = r.window_len;
  if (remote_has_sack_) {
    TCP_DEBUG("sending sACK option with current assembler ranges");
    storage::Assembler::Range ranges[storage::Assembler::CONTIG_COUNT];
    size_t n = assembler_.ranges(0, ranges);
    size_t pick = n;
    for (size_t i = 0; i < n && local_rx_last_seq_; ++i) {
      SeqNumber left = ack + ranges[i].start, right = ack + ranges[i].end;
      if (left <= *local_rx_last_seq_ && *local_rx_last_seq_ < right) {
        pick = i;
        break;
      }
    }
    if (pick == n && n > 0) pick = 0;
    if (pick < n) {
      r.sack_ranges[0] = wire::tcp::SackRange{(ack + ranges[pick].start).to_u32(),
                                              (ack + ranges[pick].end).to_u32()};
    }
  }
  auto hdr = wire::ip::Repr::new_(ip.dst_addr(), ip.src_addr(), wire::ip::Protocol::Tcp,
                                  r.buffer_len(), DEFAULT_HOP_LIMIT);
  return Packet{hdr, IpPayload::of_tcp(r)};
}

lib::Option<Packet> Socket::invalid_ack_reply(const InterfaceInner& cx, const wire::ip::Repr& ip,
                                              const TcpRepr& repr) {
  if (cx.now < challenge_ack_timer_) return lib::None;
  challenge_ack_timer_ = cx.now + INVALID_ACK_SPACING;
  return ack_reply(ip, repr);
}

lib::Option<Packet> Socket::challenge_ack_reply(const InterfaceInner& cx, const wire::ip::Repr& ip,
                                                const TcpRepr& repr) {
  if (cx.now < challenge_ack_timer_) return lib::None;
  challenge_ack_timer_ = cx.now + INVALID_ACK_SPACING;
  return ack_reply(ip, repr);
}

// ---- SYN cookies ----

namespace {

// The MSS values a cookie can name (three bits); the largest not above the peer's is kept.
constexpr uint16_t COOKIE_MSS[8] = {536, 1200, 1360, 1440, 1452, 1460, 4312, 8960};

uint32_t cookie_hash(const InterfaceInner& cx, const Tuple& t, uint32_t peer_isn, uint32_t period) {
  uint8_t msg[2 * (16 + 2) + 8];
  size_t n = put_tuple(msg, t);
  for (int i = 0; i < 4; ++i) msg[n++] = uint8_t(peer_isn >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) msg[n++] = uint8_t(period >> (24 - 8 * i));
  // The message's length (longer than an ISN's) keeps the two hashes apart.
  const uint64_t h = siphash24(cx.isn_key, msg, n);
  return uint32_t(h ^ (h >> 32));
}

uint32_t cookie_period(Instant now) {
  return uint32_t(uint64_t(now.micros) / SYN_COOKIE_PERIOD.micros);
}

}  // namespace

uint32_t syn_cookie(const InterfaceInner& cx, const Tuple& t, uint32_t peer_isn, uint16_t mss) {
  uint32_t idx = 0;
  for (uint32_t i = 0; i < 8; ++i)
    if (COOKIE_MSS[i] <= mss) idx = i;
  const uint32_t period = cookie_period(cx.now);
  return (period & 31) << 27 | idx << 24 | (cookie_hash(cx, t, peer_isn, period) & 0xFFFFFF);
}

lib::Option<uint16_t> check_syn_cookie(const InterfaceInner& cx, const Tuple& t, uint32_t peer_isn,
                                       uint32_t cookie) {
  const uint32_t now = cookie_period(cx.now);
  const uint32_t age = (now - (cookie >> 27)) & 31;
  if (age > 1) return lib::None;
  const uint32_t period = now - age;
  if ((cookie & 0xFFFFFF) != (cookie_hash(cx, t, peer_isn, period) & 0xFFFFFF)) return lib::None;
  return COOKIE_MSS[(cookie >> 24) & 7];
}

lib::Option<Packet> Socket::cookie_syn_ack(const InterfaceInner& cx, const wire::ip::Repr& ip,
                                           const TcpRepr& repr) {
  // Nothing is kept: the SYN|ACK's sequence number carries what the connection needs back,
  // so it offers no option but the MSS (no window scale, SACK or timestamps).
  const Tuple t{Endpoint{ip.dst_addr(), repr.dst_port}, Endpoint{ip.src_addr(), repr.src_port}};
  const uint16_t peer_mss = repr.max_seg_size.unwrap_or(536);
  TcpRepr r;
  r.src_port = repr.dst_port;
  r.dst_port = repr.src_port;
  r.control = Control::Syn;
  r.seq_number = SeqNumber::from_u32(syn_cookie(cx, t, repr.seq_number.to_u32(), peer_mss));
  r.ack_number = repr.seq_number + 1;
  r.window_len = uint16_t(min(rx_buffer_.capacity(), 0xFFFF));
  r.max_seg_size = uint16_t(min(local_mss(cx), 0xFFFF));
  TCP_DEBUG("SYN queue full, answering {} with a SYN cookie", t.remote);
  auto hdr = wire::ip::Repr::new_(ip.dst_addr(), ip.src_addr(), wire::ip::Protocol::Tcp,
                                  r.buffer_len(), DEFAULT_HOP_LIMIT);
  return Packet{hdr, IpPayload::of_tcp(r)};
}

lib::Option<Packet> Socket::cookie_ack(const InterfaceInner& cx, const wire::ip::Repr& ip,
                                       const TcpRepr& repr) {
  // Without an ACK (and neither SYN nor RST) there is nothing to answer (RFC 9293
  // 3.10.7.2); an ACK that answers no SYN|ACK we sent is refused as if nobody listened.
  if (!repr.ack_number) return lib::None;
  if (repr.control != Control::None && repr.control != Control::Psh) return rst_reply(ip, repr);
  const Tuple t{Endpoint{ip.dst_addr(), repr.dst_port}, Endpoint{ip.src_addr(), repr.src_port}};
  const SeqNumber isn = *repr.ack_number - 1;
  auto mss = check_syn_cookie(cx, t, (repr.seq_number - 1).to_u32(), isn.to_u32());
  if (mss.is_none()) {
    TCP_DEBUG("ACK without a valid SYN cookie, sending RST");
    return rst_reply(ip, repr);
  }
  TCP_DEBUG("valid SYN cookie from {}, connection established", t.remote);
  tuple_ = t;
  local_seq_no_ = isn + 1;
  remote_last_seq_ = local_seq_no_;
  remote_seq_no_ = repr.seq_number;
  remote_mss_ = *mss;
  remote_has_sack_ = false;
  remote_win_scale_ = lib::None;
  remote_win_shift_ = 0;
  tsval_generator_ = nullptr;
  syn_cookies_ = false;
  set_state(State::Established);
  set_idle_timer(cx.now);
  // The ACK itself (its window, any data) as on the connection it made.
  return process_segment(cx, ip, repr);
}

bool Socket::yields_to_syn(SeqNumber seq, lib::Option<uint32_t> tsval) const {
  if (state_ != State::TimeWait) return false;
  // RFC 6191: with timestamps on both, a newer timestamp; else a sequence number past the
  // old connection's end (RFC 1122 4.2.2.13).
  if (tsval_generator_ && tsval) return int32_t(*tsval - last_remote_tsval_) > 0;
  return seq > remote_seq_no_;
}

void Socket::retire() {
  TCP_DEBUG("TIME-WAIT ends early: a new connection takes the four-tuple");
  tuple_ = lib::None;
  set_state(State::Closed);
}

void Socket::take_peer_mss(const TcpRepr& repr) {
  if (!repr.max_seg_size) return;
  size_t mss = *repr.max_seg_size;
  remote_mss_ = mss < MIN_REMOTE_MSS ? MIN_REMOTE_MSS : mss;
}

lib::Option<Packet> Socket::process_segment(const InterfaceInner& cx, const wire::ip::Repr& ip,
                                            const TcpRepr& repr) {
  const Instant now = cx.now;
  if (!accepts(cx, ip, repr)) LIB_PANIC("tcp: processing a segment the socket does not accept");

  // 1. What of our control flags is in flight.
  const bool sent_syn = state_ == State::SynSent || state_ == State::SynReceived;
  const bool sent_fin =
      state_ == State::FinWait1 || state_ == State::Closing || state_ == State::LastAck;
  const size_t control_len = size_t(sent_syn) + size_t(sent_fin);
  const bool rst = repr.control == Control::Rst;
  const bool syn = repr.control == Control::Syn;

  // LISTEN and SYN-SENT: the ACK field decides (RFC 9293 3.10.7.2 and 3.10.7.3).
  if (state_ == State::Listen) {
    if (!syn) return cookie_ack(cx, ip, repr);
    if (syn_cookies_) return cookie_syn_ack(cx, ip, repr);
  } else if (state_ == State::SynSent && rst) {
    if (!repr.ack_number) {
      TCP_DEBUG("unacceptable RST (expecting RST|ACK) in response to initial SYN");
      return lib::None;
    }
    if (*repr.ack_number != local_seq_no_ + 1) {
      TCP_DEBUG("unacceptable RST|ACK in response to initial SYN");
      return lib::None;
    }
  } else if (state_ == State::SynSent && syn) {
    if (repr.ack_number && *repr.ack_number != local_seq_no_ + 1) {
      TCP_DEBUG("unacceptable SYN|ACK in response to initial SYN");
      return rst_reply(ip, repr);
    }
  } else if (state_ == State::SynSent &&
             (repr.control == Control::None || repr.control == Control::Psh) && repr.ack_number) {
    if (*repr.ack_number == local_seq_no_ + 1) {
      TCP_DEBUG("expecting a SYN|ACK, received an ACK with the right ack_number, ignoring.");
      return lib::None;
    }
    TCP_DEBUG("expecting a SYN|ACK, received an ACK with the wrong ack_number, sending RST.");
    return rst_reply(ip, repr);
  } else if (state_ == State::SynSent) {
    TCP_DEBUG("expecting a SYN|ACK");
    return lib::None;
  } else if (state_ == State::SynReceived && syn && !repr.ack_number) {
    // The peer's SYN again: the SYN|ACK's own retransmission answers it.
    return lib::None;
  }

  // 2. The sequence number first (RFC 9293 3.10.7.4): an unacceptable segment earns an ACK
  // (none for a reset) and is dropped, before its ACK field is looked at.
  const SeqNumber win_start = window_start();
  const SeqNumber win_end = window_end();
  size_t payload_offset = 0;
  lib::Bytes payload;
  if (state_ != State::Listen && state_ != State::SynSent) {
    const SeqNumber seg_start = repr.seq_number;
    const SeqNumber seg_end = seg_start + repr.payload.size();
    const bool zero_window = win_start == win_end;
    bool acceptable;
    if (repr.payload.empty()) {
      if (seg_end == win_start - 1) {
        TCP_DEBUG("received a keep-alive or window probe packet, will send an ACK");
        acceptable = false;
      } else if (zero_window) {
        acceptable = seg_end == win_end;
        if (!acceptable)
          TCP_DEBUG("zero-length segment not inside zero-length window, will send an ACK.");
      } else {
        acceptable = win_start <= seg_end && seg_end < win_end;
        if (!acceptable) TCP_DEBUG("zero-length segment not inside window, will send an ACK.");
      }
    } else if (zero_window) {
      TCP_DEBUG("non-zero-length segment with zero receive window, will only send an ACK");
      acceptable = false;
    } else {
      acceptable = (win_start <= seg_start && seg_start < win_end) ||
                   (win_start < seg_end && seg_end <= win_end);
      if (!acceptable)
        TCP_DEBUG("segment not in receive window ({}..{} not intersecting {}..{}), will send ACK",
                  seg_start, seg_end, win_start, win_end);
    }
    if (rst) {
      // RFC 5961 section 3: only a reset at exactly the next expected sequence number ends
      // the connection; elsewhere in the window it earns a challenge ACK, outside it nothing.
      if (!acceptable) return lib::None;
      if (seg_start != win_start) {
        TCP_DEBUG(
            "RST not at the next expected sequence number ({} != {}), will send challenge ACK",
            seg_start, win_start);
        return challenge_ack_reply(cx, ip, repr);
      }
    } else if (syn) {
      // RFC 5961 section 4: a SYN on a synchronized connection, wherever it lies, earns a
      // challenge ACK; a peer that lost the connection answers it with a reset.
      TCP_DEBUG("SYN on a synchronized connection, will send challenge ACK");
      return challenge_ack_reply(cx, ip, repr);
    } else if (!acceptable) {
      if (state_ == State::TimeWait) timer_.set_for_close(now);
      // Data or a FIN (old, or beyond the window) is answered every time: the sender
      // repeats it at its own timer's pace. Bare ACKs only at the invalid-segment spacing,
      // so two ends never trade ACKs without end.
      if (!repr.payload.empty() || repr.control == Control::Fin) return ack_reply(ip, repr);
      return invalid_ack_reply(cx, ip, repr);
    }
  }

  // 3. The ACK field.
  bool use_ack = repr.ack_number.is_some() && !rst;
  if (rst || state_ == State::Listen || state_ == State::SynSent) {
    // Only the sequence check applies to a reset; a listener sees no ACK; SYN-SENT's was
    // judged above.
  } else if (!repr.ack_number) {
    TCP_DEBUG("expecting an ACK");
    return lib::None;
  } else if (state_ == State::SynReceived) {
    if (*repr.ack_number != local_seq_no_ + 1) {
      TCP_DEBUG("unacceptable ACK in response to SYN|ACK");
      return rst_reply(ip, repr);
    }
  } else {
    const size_t unacknowledged = tx_buffer_.len() + control_len;
    const SeqNumber lo = local_seq_no_ + size_t(sent_syn);
    const SeqNumber hi = local_seq_no_ + unacknowledged;
    const SeqNumber ack = *repr.ack_number;
    if (ack > hi) {
      TCP_DEBUG("unacceptable ACK ({} not in {}...{}), will send ACK", ack, lo, hi);
      return invalid_ack_reply(cx, ip, repr);
    }
    if (ack < lo) {
      // RFC 5961 section 5.2: older than anything the peer could have seen (the largest
      // window it offered back) earns a challenge ACK; else only the ACK field is stale and
      // the rest of the segment counts.
      const size_t max_win = max_of(remote_max_win_, 1);
      if (lo - ack > max_win) {
        TCP_DEBUG("ACK {} too old (snd.una {}), will send challenge ACK", ack, lo);
        return challenge_ack_reply(cx, ip, repr);
      }
      TCP_DEBUG("duplicate ACK ({} not in {}...{}), ignoring its ACK field", ack, lo, hi);
      use_ack = false;
    }
  }
  if (state_ != State::Listen && state_ != State::SynSent) {
    const SeqNumber seg_start = repr.seq_number;
    const SeqNumber seg_end = seg_start + repr.payload.size();
    local_rx_last_seq_ = seg_start;
    const SeqNumber start = seg_start.max(win_start);
    const SeqNumber end = seg_end.min(win_end);
    if (end > start) {
      payload_offset = start - win_start;
      size_t skip = start - seg_start;
      payload = repr.payload.slice(skip, skip + (end - start));
    }
    // Data for a socket nobody will read: tell the sender it was lost.
    if (abandoned_ && !payload.empty()) {
      TCP_DEBUG("data for an abandoned socket, sending RST");
      set_state(State::Closed);
      tuple_ = lib::None;
      return rst_reply(ip, repr);
    }
    // The receive ring's storage for it first: short of memory the segment is dropped
    // whole, unanswered (the peer sends it again).
    if (!payload.empty() &&
        !rx_buffer_.reserve(rx_buffer_.len() + payload_offset + payload.size())) {
      TCP_DEBUG("no memory for {} octets at offset {}, dropping the segment", payload.size(),
                payload_offset);
      return lib::None;
    }
  }

  // 4. ACK bookkeeping.
  size_t ack_len = 0;
  bool ack_of_fin = false, ack_all = false;
  if (use_ack) {
    const SeqNumber ack = *repr.ack_number;
    const SeqNumber tx_start = local_seq_no_ + size_t(sent_syn);
    if (ack >= tx_start) {
      ack_len = ack - tx_start;
      if (sent_fin && ack_len == tx_buffer_.len() + 1) {
        ack_len -= 1;
        TCP_DEBUG("received ACK of FIN");
        ack_of_fin = true;
      }
      ack_all = remote_last_seq_ <= ack;
    }
    rtte_.on_ack(now, ack);
  }

  // 5. Control: PSH counts as none; a FIN beyond the in-order edge is not taken yet.
  Control control = repr.control == Control::Psh ? Control::None : repr.control;
  if (control == Control::Fin && win_start < repr.seq_number) {
    TCP_DEBUG("ignoring FIN because we don't have full data yet. window_start={} segment_start={}",
              win_start, repr.seq_number);
    control = Control::None;
  }

  // 6. State transitions.
  auto take_fin = [&] {
    remote_seq_no_ += 1;
    rx_fin_received_ = true;
  };
  auto unexpected = [&] { TCP_DEBUG("unexpected packet {}", repr); };
  switch (control) {
    case Control::Rst:
      if (state_ == State::Listen) return lib::None;
      TCP_DEBUG("received RST");
      tuple_ = lib::None;
      if (state_ == State::SynReceived && listen_endpoint_.port != 0)
        set_state(State::Listen);
      else
        set_state(State::Closed);
      return lib::None;
    case Control::Syn:
      if (state_ == State::Listen) {
        TCP_DEBUG("received SYN");
        if (repr.max_seg_size && *repr.max_seg_size == 0) {
          TCP_DEBUG("received SYNACK with zero MSS, ignoring");
          return lib::None;
        }
        take_peer_mss(repr);
        tuple_ =
            Tuple{Endpoint{ip.dst_addr(), repr.dst_port}, Endpoint{ip.src_addr(), repr.src_port}};
        local_seq_no_ = initial_seq_number(cx, *tuple_);
        remote_seq_no_ = repr.seq_number + 1;
        remote_last_seq_ = local_seq_no_;
        remote_has_sack_ = repr.sack_permitted;
        remote_win_scale_ = repr.window_scale;
        if (!repr.window_scale) remote_win_shift_ = 0;
        if (!repr.timestamp) tsval_generator_ = nullptr;
        set_state(State::SynReceived);
        set_idle_timer(now);
      } else if (state_ == State::SynSent) {
        TCP_DEBUG("{}", repr.ack_number ? "received SYN|ACK" : "received SYN");
        if (repr.max_seg_size && *repr.max_seg_size == 0) {
          TCP_DEBUG("received SYNACK with zero MSS, ignoring");
          return lib::None;
        }
        take_peer_mss(repr);
        remote_seq_no_ = repr.seq_number + 1;
        remote_last_seq_ = local_seq_no_ + 1;
        remote_last_ack_ = repr.seq_number;
        remote_has_sack_ = repr.sack_permitted;
        remote_win_scale_ = repr.window_scale;
        if (!repr.window_scale) remote_win_shift_ = 0;
        if (!repr.timestamp) tsval_generator_ = nullptr;
        set_state(repr.ack_number ? State::Established : State::SynReceived);
      } else {
        unexpected();
        return lib::None;
      }
      break;
    case Control::None:
    case Control::Psh:
      switch (state_) {
        case State::SynReceived:
          set_state(State::Established);
          break;
        case State::FinWait1:
          if (ack_of_fin) set_state(State::FinWait2);
          break;
        case State::Closing:
          if (ack_of_fin) {
            set_state(State::TimeWait);
            timer_.set_for_close(now);
          }
          break;
        case State::LastAck:
          if (ack_of_fin) {
            set_state(State::Closed);
            tuple_ = lib::None;
          }
          break;
        case State::Established:
        case State::FinWait2:
        case State::CloseWait:
          break;
        default:
          unexpected();
          return lib::None;
      }
      break;
    case Control::Fin:
      switch (state_) {
        case State::SynReceived:
        case State::Established:
          take_fin();
          set_state(State::CloseWait);
          break;
        case State::FinWait1:
          take_fin();
          if (ack_of_fin) {
            set_state(State::TimeWait);
            timer_.set_for_close(now);
          } else {
            set_state(State::Closing);
          }
          break;
        case State::FinWait2:
          take_fin();
          set_state(State::TimeWait);
          timer_.set_for_close(now);
          break;
        default:
          unexpected();
          return lib::None;
      }
      break;
  }

  // 7. The peer is alive; its window; acknowledged bytes leave the transmit ring.
  remote_last_ts_ = now;
  keep_alive_probes_ = 0;
  // A stale ACK field carries a stale window too.
  const bool take_window = use_ack || !repr.ack_number;
  const size_t scale = syn ? 0 : remote_win_scale_.unwrap_or(0);
  const size_t new_win = take_window ? size_t(repr.window_len) << scale : remote_win_len_;
  const bool window_update = new_win != remote_win_len_;
  remote_win_len_ = new_win;
  if (new_win > remote_max_win_) remote_max_win_ = new_win;
  if (ack_len > 0) {
    counters_.bytes_acked += ack_len;
    tx_buffer_.dequeue_allocated(ack_len);
    TCP_TRACE("tx buffer: dequeueing {} octets (now {})", ack_len, tx_buffer_.len());
    tx_waker_.wake();
  }

  // 8. Duplicate ACKs (RFC 5681 section 2: no data, no SYN or FIN); the send window's left
  // edge moves.
  if (use_ack) {
    const SeqNumber ack = *repr.ack_number;
    if (repr.payload.empty() && repr.control != Control::Syn && repr.control != Control::Fin &&
        local_rx_last_ack_ && *local_rx_last_ack_ == ack && ack < remote_last_seq_ &&
        !window_update) {
      if (local_rx_dup_acks_ < 255) ++local_rx_dup_acks_;
      TCP_DEBUG("received duplicate ACK for seq {} (duplicate nr {}{})", ack, local_rx_dup_acks_,
                local_rx_dup_acks_ == 255 ? "+" : "");
      if (local_rx_dup_acks_ == 3) {
        timer_.set_for_fast_retransmit();
        TCP_DEBUG("started fast retransmit");
      }
    } else {
      if (local_rx_dup_acks_ > 0) {
        local_rx_dup_acks_ = 0;
        TCP_DEBUG("reset duplicate ACK count");
      }
      local_rx_last_ack_ = ack;
    }
    // Something new was acknowledged: the retransmission count starts again.
    if (ack > local_seq_no_) retries_ = 0;
    local_seq_no_ = ack;
    if (remote_last_seq_ < local_seq_no_) remote_last_seq_ = local_seq_no_;
  }

  // 9. The peer's timestamp.
  if (repr.timestamp) last_remote_tsval_ = repr.timestamp->tsval;

  // 10. Timers.
  switch (timer_.kind()) {
    case Timer::Kind::Retransmit:
    case Timer::Kind::FastRetransmit:
      if (ack_all)
        set_idle_timer(now);
      else if (ack_len > 0)
        timer_.set_for_retransmit(now, rtte_.retransmission_timeout());
      break;
    case Timer::Kind::Idle:
      set_idle_timer(now);
      break;
    default:
      break;
  }
  if (remote_win_len_ == 0 && !tx_buffer_.is_empty() &&
      (timer_.kind() == Timer::Kind::Idle || ack_len > 0)) {
    Duration delay = rtte_.retransmission_timeout();
    TCP_TRACE("starting zero-window-probe timer for t+{}", delay);
    timer_.set_for_zero_window_probe(now, delay);
  }
  if (timer_.kind() == Timer::Kind::ZeroWindowProbe && remote_win_len_ != 0) {
    TCP_TRACE("stopping zero-window-probe timer");
    // Data sent and not yet acknowledged keeps the retransmission timer running: the window
    // may open too little for anything to be sent (Nagle holding a short tail), and then no
    // send would start it.
    if (remote_last_seq_ > local_seq_no_)
      timer_.set_for_retransmit(now, rtte_.retransmission_timeout());
    else
      set_idle_timer(now);
  }

  // 11. Payload.
  if (payload.empty()) return lib::None;
  const bool assembler_was_empty = assembler_.is_empty();
  auto contig = assembler_.add_then_remove_front(payload_offset, payload.size());
  if (contig.is_err()) {
    TCP_DEBUG("assembler: too many holes to add {} octets at offset {}", payload.size(),
              payload_offset);
    return lib::None;
  }
  size_t written = rx_buffer_.write_unallocated(
      payload_offset, lib::Slice<const uint8_t>(payload.data(), payload.size()));
  if (written != payload.size()) LIB_PANIC("tcp: received payload beyond the receive window");
  TCP_TRACE("rx buffer: receiving {} octets at offset {}", payload.size(), payload_offset);
  const size_t in_order = contig.unwrap();
  if (in_order > 0) {
    // A segment above the path's MSS was joined from several on the way in (the card
    // takes them merged): it counts as that many, and a full segment stays the path's.
    const size_t path_mss = local_mss(cx);
    size_t seg = payload.size(), count = 1;
    if (path_mss > 0 && seg > path_mss) {
      count = (seg + path_mss - 1) / path_mss;
      seg = path_mss;
    }
    rx_unacked_segments_ = uint8_t(min(size_t(rx_unacked_segments_) + count, 255));
    if (seg > rx_seg_max_) rx_seg_max_ = seg;
    rx_buffer_.enqueue_unallocated(in_order);
    counters_.bytes_received += in_order;
    TCP_TRACE("rx buffer: enqueueing {} octets (now {})", in_order, rx_buffer_.len());
    rx_waker_.wake();
  }

  // 12. Delayed ACK.
  if (ack_delay_ && ack_to_transmit()) {
    switch (ack_delay_timer_.kind) {
      case AckDelayTimer::Kind::Idle:
        if (immediate_ack_to_transmit()) {
          TCP_TRACE("acknowledging at once");
          ack_delay_timer_ = AckDelayTimer{AckDelayTimer::Kind::Immediate, now};
        } else {
          TCP_TRACE("starting delayed ack timer");
          ack_delay_timer_ = AckDelayTimer{AckDelayTimer::Kind::Waiting, now + *ack_delay_};
        }
        break;
      case AckDelayTimer::Kind::Waiting:
        if (immediate_ack_to_transmit()) {
          TCP_TRACE("delayed ack timer already started, forcing expiry");
          ack_delay_timer_.kind = AckDelayTimer::Kind::Immediate;
        } else {
          TCP_TRACE("waiting until delayed ack timer expires");
        }
        break;
      case AckDelayTimer::Kind::Immediate:
        TCP_TRACE("delayed ack timer already force-expired");
        break;
    }
  }

  // 13. Out-of-order data, or a hole being filled, is acknowledged at once.
  if (!assembler_was_empty || !assembler_.is_empty()) {
    TCP_DEBUG("ACKing incoming segment");
    return ack_reply(ip, repr);
  }
  return lib::None;
}

// ---- egress ----

bool Socket::seq_to_transmit(const InterfaceInner& cx) const {
  if ((state_ == State::SynSent || state_ == State::SynReceived) &&
      remote_last_seq_ == local_seq_no_)
    return true;
  const size_t max_send =
      seq_gap(local_seq_no_ + min(remote_win_len_, tx_buffer_.len()), remote_last_seq_);
  bool can_send = max_send >= 1;
  const bool want_fin =
      state_ == State::FinWait1 || state_ == State::Closing || state_ == State::LastAck;
  const bool data_in_flight = remote_last_seq_ != local_seq_no_;
  if (nagle_ && data_in_flight && max_send < send_mss(cx) && !want_fin && !pushed_)
    can_send = false;
  if (cork_ && max_send < send_mss(cx) && cork_holds(cx.now)) can_send = false;
  const bool can_fin = want_fin && remote_last_seq_ == local_seq_no_ + tx_buffer_.len();
  return can_send || can_fin;
}

bool Socket::ack_to_transmit() const {
  return remote_last_ack_ && *remote_last_ack_ < window_start();
}

// At once: every second segment whatever its size (as Linux, which judges "full-sized" by
// the segments it gets), once the unacknowledged bytes reach two full segments or half the
// ring, or when what is left of the window no longer holds a full segment.
bool Socket::immediate_ack_to_transmit() const {
  if (!remote_last_ack_ || !(*remote_last_ack_ < window_start())) return false;
  const size_t unacked = window_start() - *remote_last_ack_;
  if (rx_unacked_segments_ >= 2 || unacked >= ack_now_bytes()) return true;
  return rx_buffer_.window() < rcv_mss();
}

bool Socket::window_to_update() const {
  switch (state_) {
    case State::SynSent:
    case State::SynReceived:
    case State::Established:
    case State::FinWait1:
    case State::FinWait2:
      break;
    default:
      return false;
  }
  if (!remote_last_ack_) return false;
  const SeqNumber last_end = *remote_last_ack_ + (size_t(remote_last_win_) << remote_win_shift_);
  const size_t last_win = min(seq_gap(last_end, window_start()) >> remote_win_shift_, 0xFFFF);
  const size_t cur = scaled_window();
  if (cur == 0) return false;
  if (cur / 2 >= last_win) return true;
  // The window opened by two full segments or half the ring since it was last advertised.
  const size_t opened = (cur - min(cur, last_win)) << remote_win_shift_;
  return opened >= ack_now_bytes();
}

bool Socket::timed_out(Instant now) const {
  return remote_last_ts_ && timeout_ && now >= *remote_last_ts_ + *timeout_;
}

void Socket::give_up(Instant now, const char* what) {
  (void)now;
  TCP_DEBUG("{}: giving up, connection timed out", what);
  close_reason_ = CloseReason::TimedOut;
  if (state_ == State::SynSent || state_ == State::SynReceived) {
    // Nothing was synchronized: no reset to send (an expired half-open handshake ends
    // silently).
    tuple_ = lib::None;
  }
  set_state(State::Closed);
}

// TIME-WAIT with nothing to acknowledge and its timer running: no reason to send can hold
// (no data, FIN or probe, no retransmission or keep-alive timer). Every pass visits every
// socket, and closed connections linger here by the hundred.
bool Socket::time_wait_quiet() const {
  return state_ == State::TimeWait && timer_.kind() == Timer::Kind::Close && !timeout_ &&
         remote_last_ts_ && tx_buffer_.is_empty() && remote_last_seq_ == local_seq_no_ &&
         !ack_to_transmit();
}

lib::Result<void, EgressError> Socket::dispatch(const InterfaceInner& cx, Emitter& emit) {
  if (!tuple_) return lib::Ok();
  const Instant now = cx.now;
  if (!remote_last_ts_) remote_last_ts_ = now;
  trim_idle_rings(now);
  if (time_wait_quiet() && !timer_.should_close(now)) return lib::Ok();
  // The cork's ceiling counts from the first pass that finds unsent bytes under it; a push
  // lasts until what was queued has left.
  if (!cork_ && !pushed_) {
    cork_since_ = lib::None;
  } else if (unsent_len() == 0) {
    pushed_ = false;
    cork_since_ = lib::None;
  } else if (!cork_) {
    cork_since_ = lib::None;
  } else if (!cork_since_) {
    cork_since_ = now;
  }

  if (timer_.kind() == Timer::Kind::Idle && timer_.keep_alive_at().is_some() &&
      timer_.keep_alive_at()->micros == 0)
    timer_.rewind_keep_alive(now, keep_alive_idle());

  // Time-outs and retransmission.
  if (timed_out(now)) {
    TCP_DEBUG("timeout exceeded");
    close_reason_ = CloseReason::TimedOut;
    set_state(State::Closed);
  } else if (!seq_to_transmit(cx) && timer_.should_retransmit(now)) {
    const bool by_timer = timer_.kind() == Timer::Kind::Retransmit;
    const uint8_t limit = state_ == State::SynSent       ? SYN_RETRIES
                          : state_ == State::SynReceived ? SYNACK_RETRIES
                                                         : DATA_RETRIES;
    if (by_timer && retries_ >= limit) {
      give_up(now, "retransmission limit reached");
      if (!tuple_) return lib::Ok();
    } else {
      TCP_DEBUG("retransmitting");
      if (by_timer) ++retries_;
      remote_last_seq_ = local_seq_no_;
      set_idle_timer(now);
      rtte_.on_retransmit();
      // A closed window lets nothing go again: probe it, or nothing would ever be sent.
      if (remote_win_len_ == 0 && !tx_buffer_.is_empty())
        timer_.set_for_zero_window_probe(now, rtte_.retransmission_timeout());
    }
  }
  if (state_ != State::Closed && timer_.should_keep_alive(now) &&
      keep_alive_probes_ >= keep_alive_count_ && !seq_to_transmit(cx)) {
    give_up(now, "keep-alive probes unanswered");
  }

  // The reason to send.
  if (seq_to_transmit(cx)) {
    TCP_TRACE("outgoing segment will send data or flags");
  } else if (ack_to_transmit() && delayed_ack_expired(now)) {
    TCP_TRACE("outgoing segment will acknowledge");
  } else if (window_to_update()) {
    TCP_TRACE("outgoing segment will update window");
  } else if (state_ == State::Closed) {
    TCP_TRACE("outgoing segment will abort connection");
  } else if (timer_.should_keep_alive(now)) {
    TCP_TRACE("keep-alive timer expired");
  } else if (timer_.should_zero_window_probe(now)) {
    TCP_TRACE("sending zero-window probe");
  } else if (timer_.should_close(now)) {
    TCP_TRACE("TIME-WAIT timer expired");
    reset();
    return lib::Ok();
  } else {
    return lib::Ok();
  }

  // The segment.
  const Tuple tuple = *tuple_;
  TcpRepr repr;
  repr.src_port = tuple.local.port;
  repr.dst_port = tuple.remote.port;
  repr.control = Control::None;
  repr.seq_number = remote_last_seq_;
  repr.ack_number = window_start();
  repr.window_len = scaled_window();
  if (tsval_generator_)
    repr.timestamp = wire::tcp::TcpTimestampRepr{tsval_generator_(), last_remote_tsval_};
  bool zero_window_probe = false;
  lib::Option<RingGather> gather;
  switch (state_) {
    case State::Closed:
      repr.control = Control::Rst;
      break;
    case State::Listen:
      return lib::Ok();
    case State::SynSent:
    case State::SynReceived:
      repr.control = Control::Syn;
      repr.seq_number = local_seq_no_;
      repr.window_len = uint16_t(min(rx_buffer_.window(), 0xFFFF));
      if (state_ == State::SynSent) {
        repr.ack_number = lib::None;
        repr.window_scale = remote_win_shift_;
        repr.sack_permitted = true;
      } else {
        repr.sack_permitted = remote_has_sack_;
        if (remote_win_scale_) repr.window_scale = remote_win_shift_;
      }
      break;
    case State::Established:
    case State::FinWait1:
    case State::CloseWait:
    case State::Closing:
    case State::LastAck: {
      size_t win_limit = seq_gap(local_seq_no_ + remote_win_len_, remote_last_seq_);
      if (win_limit == 0 && timer_.should_zero_window_probe(now)) {
        win_limit = 1;
        zero_window_probe = true;
      }
      const size_t offset = remote_last_seq_ - local_seq_no_;
      size_t size = min(win_limit, send_burst(cx));
      // A corked segment carries whole MSS-sized pieces only (also with an ACK that leaves
      // for another reason).
      if (!zero_window_probe && cork_holds(now)) {
        size = min(size, tx_buffer_.len() > offset ? tx_buffer_.len() - offset : 0);
        size -= size % send_mss(cx);
      }
      // Bytes that span the ring's pieces (lent runs) are copied by the emitter.
      const storage::SendRing::Span span = tx_buffer_.span(offset, size);
      repr.payload = span.gathered ? lib::Bytes(nullptr, span.len) : span.run;
      if (span.gathered) {
        gather = RingGather(tx_buffer_, offset);
        repr.gather = &*gather;
      }
      if (offset + span.len == tx_buffer_.len()) {
        if (state_ == State::FinWait1 || state_ == State::Closing || state_ == State::LastAck)
          repr.control = Control::Fin;
        else if (span.len != 0)
          repr.control = Control::Psh;
      }
      break;
    }
    case State::FinWait2:
    case State::TimeWait:
      break;
  }

  bool keep_alive = timer_.should_keep_alive(now);
  if (keep_alive && repr.control == Control::None && repr.payload.empty()) {
    TCP_TRACE("sending a keep-alive");
    repr.seq_number = repr.seq_number - 1;
    repr.payload = lib::Bytes(KEEP_ALIVE_BYTE, 1);
  } else {
    keep_alive = false;
  }

  if (!repr.payload.empty())
    TCP_TRACE("tx buffer: sending {} octets at offset {}", repr.payload.size(),
              remote_last_seq_ - local_seq_no_);
  if (repr.control != Control::None || repr.payload.empty())
    TCP_TRACE("sending {}", flags_text(repr));
  if (repr.control == Control::Syn) repr.max_seg_size = uint16_t(min(local_mss(cx), 0xFFFF));

  const uint8_t hop = hop_limit_.unwrap_or(DEFAULT_HOP_LIMIT);
  auto ip = wire::ip::Repr::new_(tuple.local.addr, tuple.remote.addr, wire::ip::Protocol::Tcp,
                                 repr.buffer_len(), hop);
  TRY(emit.emit(ip, IpPayload::of_tcp(repr)));

  // The segment went out.
  ++counters_.segs_out;
  if (!repr.payload.empty()) {
    const size_t n = repr.payload.size();
    ++counters_.data_segs_out;
    counters_.bytes_sent += n;
    const SeqNumber end = repr.seq_number + n;
    if (snd_max_ && repr.seq_number < *snd_max_ && !keep_alive)
      counters_.bytes_retrans += min(n, size_t(*snd_max_ - repr.seq_number));
    if (!snd_max_ || *snd_max_ < end) snd_max_ = end;
  }
  // A segment whose sequence space (data, SYN or FIN) was sent before is a retransmission
  // (a keep-alive probe's old byte is not).
  if (const size_t seq_len = repr.segment_len(); seq_len > 0 && !keep_alive) {
    if (snd_max_seq_ && repr.seq_number < *snd_max_seq_) ++counters_.segs_retrans;
    const SeqNumber seq_end = repr.seq_number + seq_len;
    if (!snd_max_seq_ || *snd_max_seq_ < seq_end) snd_max_seq_ = seq_end;
  }
  // After a probe the next one follows the interval; after anything else, the idle time.
  timer_.rewind_keep_alive(now, keep_alive ? keep_alive_ : keep_alive_idle());
  if (ack_delay_timer_.kind == AckDelayTimer::Kind::Waiting)
    TCP_TRACE("stop delayed ack timer");
  else if (ack_delay_timer_.kind == AckDelayTimer::Kind::Immediate)
    TCP_TRACE("stop delayed ack timer (was force-expired)");
  ack_delay_timer_ = AckDelayTimer();
  rx_unacked_segments_ = 0;
  if (zero_window_probe) {
    timer_.rewind_zero_window_probe(now);
    return lib::Ok();
  }
  if (keep_alive) {
    ++keep_alive_probes_;
    return lib::Ok();
  }
  const size_t seg_len = repr.segment_len();
  remote_last_seq_ = repr.seq_number + seg_len;
  remote_last_ack_ = repr.ack_number;
  remote_last_win_ = repr.window_len;
  if ((cork_ || pushed_) && unsent_len() == 0) {
    cork_since_ = lib::None;
    pushed_ = false;
  }
  if (seg_len > 0) {
    rtte_.on_send(now, remote_last_seq_);
    if (timer_.kind() == Timer::Kind::Idle || timer_.kind() == Timer::Kind::ZeroWindowProbe)
      timer_.set_for_retransmit(now, rtte_.retransmission_timeout());
  }
  if (state_ == State::Closed) {
    tuple_ = lib::None;
    tx_waker_.wake();
  }
  return lib::Ok();
}

bool Socket::ring_idle() const {
  return (tx_buffer_.is_empty() && tx_buffer_.trims()) ||
         (rx_buffer_.is_empty() && assembler_.is_empty() && rx_buffer_.trims());
}

void Socket::trim_idle_rings(Instant now) {
  if (!ring_idle()) {
    trim_at_ = lib::None;
  } else if (!trim_at_) {
    trim_at_ = now + RING_LINGER;
  } else if (!(now < *trim_at_)) {
    if (tx_buffer_.is_empty()) tx_buffer_.trim();
    if (assembler_.is_empty()) rx_buffer_.trim();
    trim_at_ = lib::None;
  }
}

PollAt Socket::poll_at(const InterfaceInner& cx) const {
  if (!tuple_) return PollAt::ingress();
  PollAt best = timer_.poll_at();
  auto earlier = [&](PollAt p) {
    if (p.kind == PollAt::Kind::Now || best.kind == PollAt::Kind::Ingress ||
        (p.kind == PollAt::Kind::Time && best.kind == PollAt::Kind::Time && p.at < best.at))
      best = p.kind == PollAt::Kind::Ingress ? best : p;
  };
  if (trim_at_) earlier(PollAt::time(*trim_at_));
  if (time_wait_quiet()) return best;
  if (!remote_last_ts_ || state_ == State::Closed || seq_to_transmit(cx) || window_to_update())
    return PollAt::now();
  if (timeout_) earlier(PollAt::time(*remote_last_ts_ + *timeout_));
  if (cork_ && unsent_len() != 0)
    earlier(cork_since_ && !pushed_ ? PollAt::time(*cork_since_ + CORK_CEILING) : PollAt::now());
  if (ack_to_transmit()) {
    if (ack_delay_timer_.kind == AckDelayTimer::Kind::Waiting)
      earlier(PollAt::time(ack_delay_timer_.at));
    else
      earlier(PollAt::now());
  }
  return best;
}

}  // namespace ostrel::tcp
