// Sockets as the rest of the kernel sees them: `Socket`, one socket of a kind (UDP, TCP,
// Unix domain, vsock), and `SocketOps`, the operations each kind implements (addressing,
// connection set-up, transfer on a byte source or sink, shutdown, readiness, the option
// interface). `GeneralOptions` is the settings record every kind keeps; `SendOptions` and
// `RecvOptions` carry one transfer's addresses, flags and ancillary objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "kerrno/kerror.h"
#include "kio/rw_buf.h"
#include "knet/socket_addr.h"
#include "kplat/kplat.h"
#include "kpoll/pollable.h"
#include "lib/box.h"
#include "lib/fn_ref.h"
#include "lib/option.h"
#include "lib/vec.h"

namespace ktask {
class Waker;
}

namespace knet {

using kerrno::KError;
using kerrno::KResult;
using Duration = kplat::Duration;

enum class SocketKind : uint8_t { Udp = 0, Tcp = 1, Unix = 2, Vsock = 3 };

enum class Shutdown : uint8_t { Read = 0, Write = 1, Both = 2 };

// An object carried beside the data (descriptors being passed): the kinds that carry them
// (Unix datagram) move them to the receiver, the others release them. `type_token` tells the
// creator's types apart (there is no RTTI).
class Ancillary {
 public:
  virtual ~Ancillary() = default;
  virtual uint32_t type_token() const = 0;
  // The kernel memory the object holds, counted in a receive queue's byte limit.
  virtual size_t footprint() const { return 64; }
};
using AncillaryList = lib::Vec<lib::Box<Ancillary>>;

// Send flags: the call does not wait (MSG_DONTWAIT); a broken stream raises no SIGPIPE
// (MSG_NOSIGNAL; the system-call layer acts on it).
struct SendFlags {
  static constexpr uint32_t DONT_WAIT = 1;
  static constexpr uint32_t NO_SIGNAL = 2;
};
// Receive flags: peek leaves the data queued; truncate reports a cut datagram's whole length;
// the call does not wait (MSG_DONTWAIT); a stream receive waits for the whole count
// (MSG_WAITALL).
struct RecvFlags {
  static constexpr uint32_t PEEK = 1;
  static constexpr uint32_t TRUNCATE = 2;
  static constexpr uint32_t DONT_WAIT = 4;
  static constexpr uint32_t WAIT_ALL = 8;
};

// One send's options. A descriptor's write passes them empty.
struct SendOptions {
  lib::Option<SocketAddrEx> to;
  uint32_t flags = 0;
  AncillaryList cmsg;
};
// One receive's options: where the sender's address goes and where received ancillary
// objects are appended (each optional). A descriptor's read passes them empty.
struct RecvOptions {
  lib::Option<SocketAddrEx>* from = nullptr;
  uint32_t flags = 0;
  AncillaryList* cmsg = nullptr;
};

// The option kinds, numbered as the option interface numbers them.
enum class SocketOptionKind : uint8_t {
  ReuseAddress = 0,
  Error = 1,
  DontRoute = 2,
  SendBuffer = 3,
  ReceiveBuffer = 4,
  KeepAlive = 5,
  SendTimeout = 6,
  ReceiveTimeout = 7,
  SendBufferForce = 8,
  PassCredentials = 9,
  PeerCredentials = 10,
  NoDelay = 11,
  MaxSegment = 12,
  TcpInfo = 13,
  Ttl = 14,
  NonBlocking = 15,
  Linger = 16,
  // Read-only, reached through ioctl alone (FIONREAD, TIOCOUTQ): the bytes a receive would
  // find, and the bytes sent but not yet acknowledged or not yet sent.
  InQueue = 17,
  OutQueue = 18,
  // TCP keep-alive (tcp(7)): seconds idle before the first probe, seconds between probes,
  // and probes unanswered before the connection is dropped.
  KeepIdle = 40,
  KeepInterval = 41,
  KeepCount = 42,
  // TCP_CORK: segments shorter than the MSS held (tcp(7)).
  Cork = 43,
};

// SO_LINGER's value (socket(7) struct linger): `secs` kept as given, also while off.
struct Linger {
  bool on = false;
  uint32_t secs = 0;
};

struct UnixCredentials {
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Linux's `struct tcp_info` (tcp(7) TCP_INFO) up to tcpi_snd_wnd, in its layout: times
// in microseconds, counts in segments, sizes in bytes.
struct TcpInfo {
  uint8_t state = 0, ca_state = 0, retransmits = 0, probes = 0, backoff = 0, options = 0;
  uint8_t wscale = 0;  // send scale in the low nibble, receive scale in the high one
  uint8_t flags = 0;
  uint32_t rto = 0, ato = 0, snd_mss = 0, rcv_mss = 0;
  uint32_t unacked = 0, sacked = 0, lost = 0, retrans = 0, fackets = 0;
  uint32_t last_data_sent = 0, last_ack_sent = 0, last_data_recv = 0, last_ack_recv = 0;
  uint32_t pmtu = 0, rcv_ssthresh = 0, rtt = 0, rttvar = 0, snd_ssthresh = 0, snd_cwnd = 0;
  uint32_t advmss = 0, reordering = 0;
  uint32_t rcv_rtt = 0, rcv_space = 0, total_retrans = 0;
  uint64_t pacing_rate = 0, max_pacing_rate = 0, bytes_acked = 0, bytes_received = 0;
  uint32_t segs_out = 0, segs_in = 0, notsent_bytes = 0, min_rtt = 0;
  uint32_t data_segs_in = 0, data_segs_out = 0;
  uint64_t delivery_rate = 0, busy_time = 0, rwnd_limited = 0, sndbuf_limited = 0;
  uint32_t delivered = 0, delivered_ce = 0;
  uint64_t bytes_sent = 0, bytes_retrans = 0;
  uint32_t dsack_dups = 0, reord_seen = 0, rcv_ooopack = 0, snd_wnd = 0;
};
static_assert(sizeof(TcpInfo) == 232);

// The value type of each option kind.
enum class OptionValue : uint8_t { Flag, Int, Size, Time, Credentials, TcpInfo, Byte, Linger };
constexpr OptionValue option_value(SocketOptionKind k) {
  switch (k) {
    case SocketOptionKind::Error:
      return OptionValue::Int;
    case SocketOptionKind::SendBuffer:
    case SocketOptionKind::ReceiveBuffer:
    case SocketOptionKind::SendBufferForce:
    case SocketOptionKind::MaxSegment:
    case SocketOptionKind::InQueue:
    case SocketOptionKind::OutQueue:
    case SocketOptionKind::KeepIdle:
    case SocketOptionKind::KeepInterval:
    case SocketOptionKind::KeepCount:
      return OptionValue::Size;
    case SocketOptionKind::SendTimeout:
    case SocketOptionKind::ReceiveTimeout:
      return OptionValue::Time;
    case SocketOptionKind::PeerCredentials:
      return OptionValue::Credentials;
    case SocketOptionKind::TcpInfo:
      return OptionValue::TcpInfo;
    case SocketOptionKind::Ttl:
      return OptionValue::Byte;
    case SocketOptionKind::Linger:
      return OptionValue::Linger;
    default:
      return OptionValue::Flag;
  }
}

// An option query (P = pointers to fill) or change (P = pointers to read): the kind and a
// reference to the caller's value of the kind's type.
template <bool Mut>
struct SocketOption {
  template <class T>
  using Ref = std::conditional_t<Mut, T*, const T*>;
  SocketOptionKind kind;
  union {
    Ref<bool> flag;
    Ref<int32_t> error;
    Ref<size_t> size;
    Ref<Duration> time;
    Ref<UnixCredentials> cred;
    Ref<uint8_t> byte;
    Ref<TcpInfo> tcp_info;
    Ref<Linger> linger;
  };

  static SocketOption of_flag(SocketOptionKind k, std::remove_pointer_t<Ref<bool>>& v) {
    SocketOption o{k};
    o.flag = &v;
    return o;
  }
  static SocketOption of_error(std::remove_pointer_t<Ref<int32_t>>& v) {
    SocketOption o{SocketOptionKind::Error};
    o.error = &v;
    return o;
  }
  static SocketOption of_size(SocketOptionKind k, std::remove_pointer_t<Ref<size_t>>& v) {
    SocketOption o{k};
    o.size = &v;
    return o;
  }
  static SocketOption of_time(SocketOptionKind k, std::remove_pointer_t<Ref<Duration>>& v) {
    SocketOption o{k};
    o.time = &v;
    return o;
  }
  static SocketOption of_cred(std::remove_pointer_t<Ref<UnixCredentials>>& v) {
    SocketOption o{SocketOptionKind::PeerCredentials};
    o.cred = &v;
    return o;
  }
  static SocketOption of_ttl(std::remove_pointer_t<Ref<uint8_t>>& v) {
    SocketOption o{SocketOptionKind::Ttl};
    o.byte = &v;
    return o;
  }
  static SocketOption of_tcp_info(std::remove_pointer_t<Ref<TcpInfo>>& v) {
    SocketOption o{SocketOptionKind::TcpInfo};
    o.tcp_info = &v;
    return o;
  }
  static SocketOption of_linger(std::remove_pointer_t<Ref<Linger>>& v) {
    SocketOption o{SocketOptionKind::Linger};
    o.linger = &v;
    return o;
  }
  static SocketOption non_blocking(std::remove_pointer_t<Ref<bool>>& v) {
    return of_flag(SocketOptionKind::NonBlocking, v);
  }
};
using GetSocketOption = SocketOption<true>;
using SetSocketOption = SocketOption<false>;

// ENOPROTOOPT: an option the socket's kind does not handle.
inline KError no_such_option() { return KError(kerrno::Errno(92)); }

// The settings every kind keeps, each an atomic so options are read and written without a
// lock while another task waits on the socket. All start 0.
class GeneralOptions {
 public:
  bool nonblocking() const { return nonblock_.load(std::memory_order_relaxed); }
  void set_nonblocking(bool on) { nonblock_.store(on, std::memory_order_relaxed); }
  bool reuse_address() const { return reuse_address_.load(std::memory_order_relaxed); }
  lib::Option<Duration> send_timeout() const { return as_timeout(send_timeout_nanos_); }
  lib::Option<Duration> recv_timeout() const { return as_timeout(recv_timeout_nanos_); }
  uint32_t device_mask() const { return device_mask_.load(std::memory_order_relaxed); }
  // SO_LINGER on with a time of 0: a close resets the connection instead of finishing it.
  bool linger_resets() const {
    const uint64_t v = linger_.load(std::memory_order_relaxed);
    return v == LINGER_ON;
  }
  void set_device_mask(uint32_t m) { device_mask_.store(m, std::memory_order_relaxed); }

  // What a connection accepted from a listener takes over from it (Linux copies the
  // listener's settings): time-outs, SO_REUSEADDR and SO_LINGER; never O_NONBLOCK.
  void inherit_from(const GeneralOptions& l) {
    constexpr auto R = std::memory_order_relaxed;
    reuse_address_.store(l.reuse_address_.load(R), R);
    send_timeout_nanos_.store(l.send_timeout_nanos_.load(R), R);
    recv_timeout_nanos_.store(l.recv_timeout_nanos_.load(R), R);
    linger_.store(l.linger_.load(R), R);
  }

  // A time-out's nanoseconds; 0 (none) for a zero duration and for one that 64 bits of
  // nanoseconds cannot hold.
  static uint64_t timeout_nanos(const Duration& d) {
    uint64_t ns;
    if (__builtin_mul_overflow(d.secs, uint64_t{1000000000}, &ns)) return 0;
    if (__builtin_add_overflow(ns, uint64_t{d.nanos}, &ns)) return 0;
    return ns;
  }

  // The options every kind answers alike: NonBlocking, ReuseAddress, SendTimeout,
  // ReceiveTimeout and Linger. True when `opt` is one of them (and was answered).
  bool get(const GetSocketOption& opt) const;
  bool set(const SetSocketOption& opt);

  // Hands `waker` to every router device of the mask and arms the stack's next timer
  // (kernel).
  void register_rx_waker(const ktask::Waker& waker) const;

 private:
  static lib::Option<Duration> as_timeout(const std::atomic<uint64_t>& ns) {
    const uint64_t v = ns.load(std::memory_order_relaxed);
    if (v == 0) return lib::None;
    return Duration::from_nanos(v);
  }
  std::atomic<bool> nonblock_{false};
  std::atomic<bool> reuse_address_{false};
  std::atomic<uint64_t> send_timeout_nanos_{0};
  std::atomic<uint64_t> recv_timeout_nanos_{0};
  std::atomic<uint32_t> device_mask_{0};
  // SO_LINGER: the seconds in the low 32 bits, LINGER_ON when on.
  static constexpr uint64_t LINGER_ON = uint64_t{1} << 32;
  std::atomic<uint64_t> linger_{0};
};

class Socket;

// The operations every socket kind implements, and the option interface. A kind waits per
// its own non-blocking option and time-outs (socket_wait.h).
class SocketOps : public kpoll::Pollable {
 public:
  virtual ~SocketOps() = default;
  virtual KResult<void> bind(SocketAddrEx addr) = 0;
  virtual KResult<void> connect(SocketAddrEx addr) = 0;
  // `backlog`: at most this many + 1 connections wait to be accepted (0..4096).
  virtual KResult<void> listen(uint32_t backlog) = 0;
  virtual KResult<Socket> accept() = 0;
  // Bytes taken from `src` (a user range, I/O vectors or a descriptor write's source).
  virtual KResult<size_t> send(kio::ReadBuf& src, SendOptions opts) = 0;
  // Bytes delivered into `dst` (or reported, with RecvFlags::TRUNCATE).
  virtual KResult<size_t> recv(kio::WriteBuf& dst, RecvOptions opts) = 0;
  virtual KResult<SocketAddrEx> local_addr() = 0;
  virtual KResult<SocketAddrEx> peer_addr() = 0;
  virtual KResult<void> shutdown(Shutdown how) = 0;
  // True when the kind handled the option (and filled or took the value).
  virtual KResult<bool> get_option_inner(GetSocketOption opt) = 0;
  virtual KResult<bool> set_option_inner(SetSocketOption opt) = 0;
  // The ancillary objects of what waits to be received (the collection of passed
  // descriptors that only such messages keep alive): `f` sees each; `take` moves them out,
  // the data stays. Kinds that queue none have none.
  virtual void for_each_queued_ancillary(lib::FnRef<void(Ancillary&)> f) { (void)f; }
  virtual AncillaryList take_queued_ancillary() { return AncillaryList(); }
  // The kernel memory the socket's buffers hold (the out-of-memory killer's charge).
  virtual size_t held_bytes() { return 0; }
};

// One socket: its kind and the kind's object, which it owns; closed when it goes. Every
// operation goes to the kind; readiness registration is filtered by kind first.
class Socket final : public kpoll::Pollable {
 public:
  // `stream`: a byte-stream socket (TCP, vsock, Unix stream), whose broken pipe raises
  // SIGPIPE; by default every kind but UDP.
  Socket(SocketKind kind, lib::Box<SocketOps> inner)
      : Socket(kind, kind != SocketKind::Udp, std::move(inner)) {}
  Socket(SocketKind kind, bool stream, lib::Box<SocketOps> inner)
      : kind_(kind), stream_(stream), inner_(std::move(inner)) {}
  Socket(Socket&&) noexcept = default;

  SocketKind kind() const { return kind_; }
  bool is_stream() const { return stream_; }
  SocketOps& ops() { return *inner_; }

  KResult<void> bind(SocketAddrEx addr) { return inner_->bind(std::move(addr)); }
  KResult<void> connect(SocketAddrEx addr) { return inner_->connect(std::move(addr)); }
  KResult<void> listen(uint32_t backlog) { return inner_->listen(backlog); }
  KResult<Socket> accept() { return inner_->accept(); }
  KResult<size_t> send(kio::ReadBuf& src, SendOptions opts) {
    return inner_->send(src, std::move(opts));
  }
  KResult<size_t> recv(kio::WriteBuf& dst, RecvOptions opts) { return inner_->recv(dst, opts); }
  KResult<SocketAddrEx> local_addr() { return inner_->local_addr(); }
  KResult<SocketAddrEx> peer_addr() { return inner_->peer_addr(); }
  KResult<void> shutdown(Shutdown how) { return inner_->shutdown(how); }
  KResult<bool> get_option_inner(GetSocketOption opt) { return inner_->get_option_inner(opt); }
  KResult<bool> set_option_inner(SetSocketOption opt) { return inner_->set_option_inner(opt); }
  // The inner forms, with an option the kind does not handle failing with ENOPROTOOPT.
  KResult<void> get_option(GetSocketOption opt) {
    if (!TRY(get_option_inner(opt))) return lib::Err(no_such_option());
    return lib::Ok();
  }
  KResult<void> set_option(SetSocketOption opt) {
    if (!TRY(set_option_inner(opt))) return lib::Err(no_such_option());
    return lib::Ok();
  }

  size_t held_bytes() { return inner_->held_bytes(); }

  kpoll::IoEvents poll() override { return inner_->poll(); }
  // UDP waits only for IN and OUT; TCP for IN, OUT and RDHUP; Unix and vsock take anything.
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override {
    if (events.intersects(registered_events(kind_))) inner_->register_waker(cx, events);
  }
  static kpoll::IoEvents registered_events(SocketKind k) {
    switch (k) {
      case SocketKind::Udp:
        return kpoll::IoEvents::IN | kpoll::IoEvents::OUT;
      case SocketKind::Tcp:
        return kpoll::IoEvents::IN | kpoll::IoEvents::OUT | kpoll::IoEvents::RDHUP;
      case SocketKind::Unix:
      case SocketKind::Vsock:
        break;
    }
    return kpoll::IoEvents::from_bits_retain(~uint32_t{0});
  }

 private:
  SocketKind kind_;
  bool stream_;
  lib::Box<SocketOps> inner_;
};

}  // namespace knet
