// Unix-domain sockets (AF_UNIX, stream and datagram): names and their binding records, the
// stream transport (a duplex channel of two 64 KiB rings and a shared poll set; listeners
// take connection requests through a bounded queue) and the datagram transport (a bounded
// queue of whole messages per receiver). Program calls and kernel callers use the same
// sockets; kernel callers pass byte slices through `BytesSource` and `BytesSink`.
//
// Lock order, outermost first: the socket's own name, its peer name, the name's container
// (`ABSTRACT_BINDINGS` or the socket node's user data, taken inside the path resolver),
// a binding-record slot, the transport's own locks (channel or listener, then a queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "kerrno/kerror.h"
#include "kio/rw_buf.h"
#include "knet/socket.h"
#include "knet/socket_addr.h"
#include "kpoll/poll_set.h"
#include "ksync/mutex.h"
#include "ktask/event.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/fn_ref.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "lib/vec.h"
#include "lib/vec_deque.h"

namespace knet::unix_sock {

inline constexpr size_t RING_SIZE = 65536;
// Connection requests waiting at one listener.
inline constexpr size_t MAX_PENDING = 128;
// One receiver's datagram queue: at most this many datagrams and bytes.
inline constexpr size_t DGRAM_QUEUE_LEN = 128;
inline constexpr size_t DGRAM_QUEUE_BYTES = 256 * 1024;
// The largest datagram (Linux's default send buffer).
inline constexpr size_t DGRAM_MAX = 212992;
inline constexpr int32_t ERRNO_MSGSIZE = 90;

// A byte slice as a transfer's source or sink (kernel callers).
class BytesSource final : public kio::ReadBuf {
 public:
  explicit BytesSource(lib::Bytes b) : b_(b) {}
  KResult<size_t> read(lib::MutBytes buf) override;
  size_t remaining() const override { return b_.size(); }

 private:
  lib::Bytes b_;
};
class BytesSink final : public kio::WriteBuf {
 public:
  explicit BytesSink(lib::MutBytes b) : b_(b) {}
  KResult<size_t> write(lib::Bytes buf) override;
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return b_.size() - n_; }
  size_t written() const { return n_; }

 private:
  lib::MutBytes b_;
  size_t n_ = 0;
};

// The wait of every Unix operation: `step` (WouldBlock when it cannot finish now) run
// through poll_io on `p` for `events`, once when `nonblock`, else until it finishes, a
// signal ends it (Interrupted) or `timeout` elapses (TimedOut). Kernel: socket_wait; host
// tests link a fake.
KResult<size_t> unix_wait(kpoll::Pollable& p, kpoll::IoEvents events, bool nonblock,
                          lib::Option<Duration> timeout, lib::FnRef<KResult<size_t>()> step);
// The same sleeping on `ev` instead of the object's poll sets (accept): each waiter is a
// listener on its own stack, so a notification reaches only as many as the notifier names;
// one that a signal or the time-out ends after it was notified passes it on.
KResult<size_t> unix_wait_event(ktask::Event& ev, bool nonblock, lib::Option<Duration> timeout,
                                lib::FnRef<KResult<size_t>()> step);

// ---- Names ----

bool same_name(const UnixAddr& a, const UnixAddr& b);
UnixAddr copy_name(const UnixAddr& a);

class ListenQueue;
class DgramQueue;

// A sending end of a datagram queue; the queue counts its living senders, and a pair
// member whose peer and every connected sender are gone reads end of file.
class DgramSender {
 public:
  explicit DgramSender(lib::Arc<DgramQueue> q);
  DgramSender(DgramSender&& o) noexcept = default;
  DgramSender& operator=(DgramSender&& o) noexcept;
  DgramSender(const DgramSender&) = delete;
  ~DgramSender();
  DgramSender clone() const { return DgramSender(q_); }
  DgramQueue& queue() const { return *q_; }
  const lib::Arc<DgramQueue>& arc() const { return q_; }

 private:
  void release();
  lib::Arc<DgramQueue> q_;
};

// The binding record of one name: one slot for a stream listener, one for a datagram
// receiver. A slot empties when its socket goes.
struct BindEntry {
  ksync::Mutex<lib::Option<lib::Arc<ListenQueue>>> stream;
  ksync::Mutex<lib::Option<DgramSender>> dgram;
};

// The file-system side of path names (the kernel's file layer; host tests plug a fake).
class PathNames {
 public:
  // The record of the socket node at `path`, through the caller's file-system context.
  // `create` (bind): the node is made (type socket, 0666 less the umask) when missing; an
  // existing node of another type (a symbolic link too) is AddrInUse; a socket node with
  // no record gets a new one. Otherwise (connect, send): links are followed, a non-socket
  // is NotASocket and a node without a record ConnectionRefused.
  virtual KResult<lib::Arc<BindEntry>> entry(const lib::String& path, bool create) = 0;

 protected:
  ~PathNames() = default;
};
void set_path_names(PathNames* names);

// The calling process's credentials (the kernel's process layer plugs this in); without
// it, or for a kernel task outside any process (pid 0), a socket's creator's stand in.
using CallerCredentials = UnixCredentials (*)();
void set_caller_credentials(CallerCredentials f);
UnixCredentials caller_credentials_or(const UnixCredentials& fallback);

// The record of an existing name (connect, send) or, with `create`, of a name being bound.
// An abstract name nobody holds is ConnectionRefused.
KResult<lib::Arc<BindEntry>> lookup_bind_entry(const UnixAddr& name);
KResult<lib::Arc<BindEntry>> lookup_or_create_bind_entry(const UnixAddr& name);
// Drops an abstract name's record once both its slots are empty.
void forget_abstract_if_empty(const UnixAddr& name, const lib::Arc<BindEntry>& entry);
// Abstract names in the table (tests).
size_t abstract_binding_count();

// ---- Byte rings ----

// A single-producer single-consumer ring of RING_SIZE bytes; each half records whether it
// is still held, so the other can tell its peer left.
class ByteRing {
 public:
  ByteRing() = default;
  KResult<void> init();
  size_t len() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }
  size_t free() const { return RING_SIZE - len(); }
  std::atomic<bool> producer_held{true};
  std::atomic<bool> consumer_held{true};

  // Up to `n` bytes from `src` into the ring (at most two copies): the count, or the
  // source's error when nothing went in.
  KResult<size_t> push(kio::ReadBuf& src, size_t n);
  // Up to the sink's room (and `max`) into `dst`; `consume` false leaves them queued. The
  // ring is unchanged when the first copy fails.
  KResult<size_t> pop(kio::WriteBuf& dst, bool consume, size_t max = SIZE_MAX);

  // Ancillary objects (passed descriptors) travel with the bytes of the send that carried
  // them: `push_with` stores them with the bytes it takes (none taken: they stay in
  // `objects`); `pop_with` stops at the end of such a run once it reads any of it and moves
  // the objects to `out` (dropped when `out` is null; a peek leaves them).
  KResult<size_t> push_with(kio::ReadBuf& src, size_t n, AncillaryList& objects);
  KResult<size_t> pop_with(kio::WriteBuf& dst, bool consume, AncillaryList* out);
  // The objects still queued (the collection of sockets in flight).
  void for_each_queued(lib::FnRef<void(Ancillary&)> f);
  AncillaryList take_queued();

 private:
  struct Mark {
    size_t pos = 0;  // stream position of the run's first byte
    size_t end = 0;
    AncillaryList objects;
  };
  lib::Vec<uint8_t> buf_;
  // Taken by the consumer around every read, by the producer around a send with objects,
  // so a reader never sees a run's bytes without its mark.
  ksync::Mutex<lib::VecDeque<Mark>> marks_;
  std::atomic<size_t> head_{0};
  std::atomic<size_t> tail_{0};
};

class RingProducer {
 public:
  explicit RingProducer(lib::Arc<ByteRing> r) : r_(std::move(r)) {}
  RingProducer(RingProducer&&) noexcept = default;
  RingProducer& operator=(RingProducer&& o) noexcept;
  ~RingProducer() { release(); }
  ByteRing& ring() const { return *r_; }
  bool peer_held() const { return r_->consumer_held.load(std::memory_order_acquire); }

 private:
  void release() {
    if (r_) r_->producer_held.store(false, std::memory_order_release);
  }
  lib::Arc<ByteRing> r_;
};
class RingConsumer {
 public:
  explicit RingConsumer(lib::Arc<ByteRing> r) : r_(std::move(r)) {}
  RingConsumer(RingConsumer&&) noexcept = default;
  RingConsumer& operator=(RingConsumer&& o) noexcept;
  ~RingConsumer() { release(); }
  ByteRing& ring() const { return *r_; }
  bool peer_held() const { return r_->producer_held.load(std::memory_order_acquire); }

 private:
  void release() {
    if (r_) r_->consumer_held.store(false, std::memory_order_release);
  }
  lib::Arc<ByteRing> r_;
};

// One side's half of a duplex channel: the producer of the ring towards the peer (released
// by a write shutdown), the consumer of the ring from the peer, the poll set both sides
// share and the peer's credentials.
struct Channel {
  lib::Option<RingProducer> tx;
  RingConsumer rx;
  lib::Arc<kpoll::PollSet> poll;
  UnixCredentials peer;
};
// Two 64 KiB rings and one poll set; the first half's peer is `second`, the second's
// `first`.
KResult<std::pair<Channel, Channel>> new_duplex_channel(const UnixCredentials& first,
                                                        const UnixCredentials& second);

struct ConnRequest {
  Channel channel;  // the acceptor's half
  UnixAddr addr;    // the connecting socket's name
};

// A listener's pending connection requests (at most MAX_PENDING). The listener closes it
// when it goes, releasing what is queued.
class ListenQueue {
 public:
  explicit ListenQueue(const UnixCredentials& owner) : owner_(owner) {}
  // The credentials of the process that called listen (before: of the socket's creator).
  UnixCredentials owner() {
    auto g = inner_.lock();
    return owner_;
  }
  kpoll::PollSet& poll() { return poll_; }
  // Blocked accepts sleep here: a request wakes one, who passes the wake on while requests
  // are left; the close wakes them all.
  ktask::Event& acceptors() { return acceptors_; }
  // Blocked connects to a full queue sleep here: an accept that makes room wakes one, the
  // close wakes them all.
  ktask::Event& connectors() { return connectors_; }
  // listen(2): requests are taken from now on, at most `backlog` + 1 waiting.
  void listen(const UnixCredentials& owner, size_t backlog);
  // WouldBlock when full (`r` is kept for another try), ConnectionRefused when closed or not
  // listening.
  KResult<void> push(ConnRequest& r);
  lib::Option<ConnRequest> pop();
  bool has_pending();
  // Whether listen(2) was called on the bound socket.
  bool is_listening();
  void close();

 private:
  struct Inner {
    lib::VecDeque<ConnRequest> q;
    bool closed = false;
    bool listening = false;
    size_t limit = 0;
  };
  ksync::Mutex<Inner> inner_;
  kpoll::PollSet poll_;
  ktask::Event acceptors_;
  ktask::Event connectors_;
  UnixCredentials owner_;  // under inner_
};

struct Datagram {
  lib::Vec<uint8_t> data;
  AncillaryList cmsg;
  UnixAddr sender;
  size_t charged = 0;  // bytes counted in the queue: the data and the ancillary objects
};

// One receiver's queue of whole datagrams.
class DgramQueue {
 public:
  kpoll::PollSet& poll() { return poll_; }
  // WouldBlock when full (count, or bytes: the data's and the ancillary objects' kernel
  // memory), ConnectionRefused once the receiver is gone.
  KResult<void> push(Datagram d);
  // The oldest datagram, or None. `closed_out` tells an empty queue without senders.
  lib::Option<Datagram> pop();
  // Runs `f` on the oldest datagram without taking it; false when there is none.
  template <class F>
  bool with_front(F&& f) {
    auto g = inner_.lock();
    if (g->q.is_empty()) return false;
    f(g->q[0]);
    return true;
  }
  bool has_data();
  // 0 while another holds the queue.
  size_t queued_bytes() {
    auto g = inner_.try_lock();
    return g.is_some() ? (*g)->bytes : 0;
  }
  // The queued datagrams' ancillary objects: seen one by one, or moved out.
  void for_each_ancillary(lib::FnRef<void(Ancillary&)> f);
  AncillaryList take_ancillary();
  void close();  // the receiver goes: queued datagrams are released
  std::atomic<size_t> senders{0};

 private:
  struct Inner {
    lib::VecDeque<Datagram> q;
    size_t bytes = 0;
    bool closed = false;
  };
  ksync::Mutex<Inner> inner_;
  kpoll::PollSet poll_;
};

// ---- Transports and the socket ----

class UnixTransport : public kpoll::Pollable {
 public:
  virtual ~UnixTransport() = default;
  virtual bool is_stream() const = 0;
  GeneralOptions& options() { return options_; }
  const UnixCredentials& creds() const { return creds_; }
  // Binds the transport at `name`, whose record is `entry`.
  virtual KResult<void> bind(const lib::Arc<BindEntry>& entry, const UnixAddr& name) = 0;
  virtual KResult<void> connect(BindEntry& entry, const UnixAddr& own) = 0;
  // listen(2); a datagram transport cannot (EOPNOTSUPP).
  virtual KResult<void> listen(uint32_t backlog) {
    (void)backlog;
    return lib::Err(kerrno::KErrorKind::OperationNotSupported);
  }
  virtual KResult<size_t> send(kio::ReadBuf& src, SendOptions opts, const UnixAddr& own) = 0;
  virtual KResult<size_t> recv(kio::WriteBuf& dst, RecvOptions opts) = 0;
  virtual KResult<void> shutdown(Shutdown how) = 0;
  virtual KResult<bool> get_option(GetSocketOption opt) = 0;
  // The receive queue's ancillary objects (SocketOps).
  virtual void for_each_queued_ancillary(lib::FnRef<void(Ancillary&)> f) { (void)f; }
  virtual AncillaryList take_queued_ancillary() { return AncillaryList(); }
  // The receive ring, or the queued datagrams' bytes.
  virtual size_t held_bytes() { return 0; }

 protected:
  explicit UnixTransport(const UnixCredentials& c) : creds_(c) {}
  GeneralOptions options_;
  UnixCredentials creds_;
};

class StreamTransport;

class UnixDomainSocket final : public SocketOps {
 public:
  // A new socket of `type` (1 stream, 2 datagram) owned by `creds`'s process.
  static KResult<Socket> new_stream(const UnixCredentials& creds);
  static KResult<Socket> new_dgram(const UnixCredentials& creds);
  // A connected pair (socketpair): stream, or datagram when `stream` is false.
  static KResult<std::pair<Socket, Socket>> new_pair(bool stream, const UnixCredentials& creds);

  explicit UnixDomainSocket(lib::Box<UnixTransport> t) : transport_(std::move(t)) {}

  KResult<void> bind(SocketAddrEx addr) override;
  KResult<void> connect(SocketAddrEx addr) override;
  KResult<void> listen(uint32_t backlog) override { return transport_->listen(backlog); }
  KResult<Socket> accept() override;
  KResult<size_t> send(kio::ReadBuf& src, SendOptions opts) override;
  KResult<size_t> recv(kio::WriteBuf& dst, RecvOptions opts) override;
  KResult<SocketAddrEx> local_addr() override;
  KResult<SocketAddrEx> peer_addr() override;
  KResult<void> shutdown(Shutdown how) override { return transport_->shutdown(how); }
  KResult<bool> get_option_inner(GetSocketOption opt) override;
  KResult<bool> set_option_inner(SetSocketOption opt) override;
  kpoll::IoEvents poll() override { return transport_->poll(); }
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override {
    transport_->register_waker(cx, events);
  }
  void for_each_queued_ancillary(lib::FnRef<void(Ancillary&)> f) override {
    transport_->for_each_queued_ancillary(f);
  }
  AncillaryList take_queued_ancillary() override { return transport_->take_queued_ancillary(); }
  size_t held_bytes() override { return transport_->held_bytes(); }

  UnixTransport& transport() { return *transport_; }

 private:
  lib::Box<UnixTransport> transport_;
  ksync::Mutex<UnixAddr> local_;
  ksync::Mutex<UnixAddr> peer_;  // taken after local_
};

}  // namespace knet::unix_sock
