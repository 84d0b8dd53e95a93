// vsock stream sockets over the one virtio socket device.
//
// Three layers, lock order outermost first: the device binding (`VSOCK_DEV`, the poll pass
// and the device operations), the connection manager (`VSOCK_CONN_MANAGER`: every bound,
// connecting, connected or listening socket's record and every listening port's accept
// queue), then one record or listen queue, then `VSOCK_EVENT_QUEUE`; `POLL_USERS` comes after
// all of them. The "vsock-poll" task exists while any record does: it drains the device's
// events into the manager and wakes the waiting sockets. No socket operation holds the
// manager, a slot or a record while it asks the device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "driver_base/driver_base.h"
#include "kerrno/kerror.h"
#include "kio/rw_buf.h"
#include "knet/socket.h"
#include "knet/state_lock.h"
#include "kpoll/poll_set.h"
#include "ksync/mutex.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/option.h"
#include "lib/ordered_map.h"
#include "lib/slice.h"
#include "lib/vec.h"
#include "lib/vec_deque.h"

namespace knet::vsock {

using driver_base::DriverError;
using driver_base::VsockConnId;
using driver_base::VsockDriverEvent;
using DevAddr = driver_base::VsockAddr;

inline constexpr size_t RX_RING_SIZE = 65536;
inline constexpr size_t ACCEPT_QUEUE_SIZE = 128;
inline constexpr uint32_t EPHEMERAL_FIRST = 49152;
inline constexpr uint32_t EPHEMERAL_LAST = 65535;
inline constexpr size_t SEND_CHUNK = 2048;
inline constexpr size_t RECV_CHUNK = 4096;
// Shutdown flags of the virtio socket header: receive 1, send 2.
inline constexpr uint32_t SHUT_FLAG_RECEIVE = 1;
inline constexpr uint32_t SHUT_FLAG_SEND = 2;
inline constexpr uint32_t SHUT_FLAG_BOTH = 3;

inline constexpr char MANAGER_TARGET[] = "knet::vsock::connection_manager";
inline constexpr char STREAM_TARGET[] = "knet::vsock::stream";
inline constexpr char DEVICE_TARGET[] = "knet::device::vsock";

// The table's key: peer context id, peer port, local port.
struct ConnKey {
  uint64_t cid = 0;
  uint32_t port = 0;
  uint32_t local_port = 0;
  static ConnKey of(const VsockConnId& id) {
    return {id.peer_addr.cid, id.peer_addr.port, id.local_port};
  }
  VsockConnId id() const { return VsockConnId{{cid, port}, local_port}; }
  friend auto operator<=>(const ConnKey&, const ConnKey&) = default;
};

enum class ConnectionState : uint8_t {
  Idle = 0,
  Listening = 1,
  Connecting = 2,
  Connected = 3,
  Closed = 4
};

// The receive ring: one producer (received bytes) and one consumer (the socket's receive),
// both under the record's lock.
class RxRing {
 public:
  RxRing() = default;
  static KResult<RxRing> try_new(size_t capacity);
  size_t capacity() const { return buf_.len(); }
  size_t len() const { return len_; }
  size_t free() const { return buf_.len() - len_; }
  // Copies as many bytes as fit; returns the count.
  size_t push(lib::Slice<const uint8_t> src);
  // Copies the oldest bytes into `dst` (both runs when they wrap and the sink took the
  // first whole); consumes them unless `peek`. A sink error leaves the ring as it was.
  KResult<size_t> read_into(kio::Write& dst, size_t room, bool peek);

 private:
  lib::Vec<uint8_t> buf_;
  size_t head_ = 0;
  size_t len_ = 0;
};

struct Connection {
  ConnectionState state = ConnectionState::Idle;
  DevAddr local_addr;
  lib::Option<DevAddr> peer_addr;
  RxRing rx;
  // Senders waiting for peer credit.
  kpoll::PollSet tx_wait_queue;
  kpoll::PollSet rx_wakers;
  kpoll::PollSet connect_wakers;
  bool rx_closed = false;
  bool tx_closed = false;
  size_t rx_bytes = 0;
  size_t tx_bytes = 0;
  size_t dropped_bytes = 0;
};
using ConnectionCell = ksync::Mutex<Connection>;
using ConnectionRef = lib::Arc<ConnectionCell>;

// Connection ids a listening port received and nobody accepted yet (at most 128).
class AcceptQueue {
 public:
  KResult<void> push(const VsockConnId& id);
  lib::Option<VsockConnId> pop();
  size_t len() const { return len_; }

 private:
  VsockConnId ids_[ACCEPT_QUEUE_SIZE];
  size_t head_ = 0;
  size_t len_ = 0;
};

struct ListenQueue {
  AcceptQueue accept_queue;
  kpoll::PollSet wakers;
  DevAddr local_addr;
};
using ListenQueueRef = lib::Arc<ksync::Mutex<ListenQueue>>;

class VsockConnectionManager {
 public:
  constexpr VsockConnectionManager() = default;

  KResult<ConnectionRef> create_connection(const VsockConnId& id, DevAddr local,
                                           lib::Option<DevAddr> peer, ConnectionState state);
  // Removes the id's record, whatever it is.
  void remove_connection(const VsockConnId& id);
  // Removes the id's record only when it is `rec` (a socket removes only its own).
  void remove_connection_if(const VsockConnId& id, const ConnectionRef& rec);
  lib::Option<ConnectionRef> get(const VsockConnId& id);
  bool has(const VsockConnId& id) const {
    return connections_.find(ConnKey::of(id)) != connections_.end();
  }
  // True when a listen queue or any record (whatever its peer) uses the port.
  bool port_in_use(uint32_t port) const;
  KResult<uint32_t> allocate_port();
  KResult<void> listen(DevAddr local);
  // Stops listening on the port; the ids still queued are removed from the table and
  // returned, so the caller can disconnect them once it no longer holds the manager.
  lib::Vec<VsockConnId> unlisten(uint32_t port);
  bool can_accept(uint32_t port);
  bool has_listen_queue(uint32_t port) const {
    return listen_queues_.find(port) != listen_queues_.end();
  }
  lib::Option<ListenQueueRef> listen_queue(uint32_t port);
  KResult<std::pair<VsockConnId, DevAddr>> accept(uint32_t port);

  // Device events, each for one id.
  KResult<void> on_connection_request(const VsockConnId& id);
  void on_connected(const VsockConnId& id);
  // Stores the bytes; bytes the ring cannot hold close the record and fail with
  // ResourceBusy (the caller resets the connection: a stream must not lose bytes).
  KResult<void> on_data_received(const VsockConnId& id, lib::Slice<const uint8_t> data);
  void on_credit_update(const VsockConnId& id);
  void on_disconnected(const VsockConnId& id);

  size_t len() const { return connections_.len(); }
  uint32_t next_ephemeral_port() const { return next_ephemeral_port_; }
  void set_next_ephemeral_port(uint32_t p) { next_ephemeral_port_ = p; }

 private:
  void drop_port_user(uint32_t port);

  lib::OrderedMap<ConnKey, ConnectionRef> connections_;
  lib::OrderedMap<uint32_t, ListenQueueRef> listen_queues_;
  // Records per local port (whatever the peer), so a port check needs no table scan.
  lib::OrderedMap<uint32_t, size_t> port_users_;
  uint32_t next_ephemeral_port_ = EPHEMERAL_FIRST;
};

// ---- Device binding ----

// The operations the socket layer needs of the device; `VsockDeviceOf<D>` wraps an adapter.
class VsockDevice {
 public:
  virtual ~VsockDevice() = default;
  virtual lib::StrView name() const = 0;
  virtual uint64_t guest_cid() const = 0;
  virtual void listen(uint32_t port) = 0;
  virtual driver_base::DevResult<void> connect(VsockConnId id) = 0;
  virtual driver_base::DevResult<size_t> send(VsockConnId id, lib::Slice<const uint8_t> data) = 0;
  virtual driver_base::DevResult<size_t> recv(VsockConnId id, lib::Slice<uint8_t> buf) = 0;
  virtual driver_base::DevResult<void> disconnect(VsockConnId id, uint32_t flags) = 0;
  virtual driver_base::DevResult<lib::Option<VsockDriverEvent>> poll_event() = 0;
};

template <driver_base::VsockDriverOps D>
class VsockDeviceOf final : public VsockDevice {
 public:
  explicit VsockDeviceOf(D d) : d_(std::move(d)) {}
  lib::StrView name() const override { return d_.name(); }
  uint64_t guest_cid() const override { return d_.guest_cid(); }
  void listen(uint32_t port) override { d_.listen(port); }
  driver_base::DevResult<void> connect(VsockConnId id) override { return d_.connect(id); }
  driver_base::DevResult<size_t> send(VsockConnId id, lib::Slice<const uint8_t> data) override {
    return d_.send(id, data);
  }
  driver_base::DevResult<size_t> recv(VsockConnId id, lib::Slice<uint8_t> buf) override {
    return d_.recv(id, buf);
  }
  driver_base::DevResult<void> disconnect(VsockConnId id, uint32_t flags) override {
    return d_.disconnect(id, flags);
  }
  driver_base::DevResult<lib::Option<VsockDriverEvent>> poll_event() override {
    return d_.poll_event();
  }

 private:
  D d_;
};

KError map_dev_err(DriverError e);

using DeviceCell = ksync::Mutex<lib::Option<lib::Box<VsockDevice>>>;
extern DeviceCell VSOCK_DEV;
extern ksync::Mutex<VsockConnectionManager> VSOCK_CONN_MANAGER;
extern ksync::Mutex<lib::VecDeque<VsockDriverEvent>> VSOCK_EVENT_QUEUE;
extern ksync::Mutex<size_t> POLL_USERS;
extern std::atomic<bool> POLL_ACTIVE;
extern std::atomic<size_t> POLL_BACKOFF;

KResult<void> register_vsock_dev(lib::Box<VsockDevice> dev);
// Swaps the registered device (self-tests lend a scripted one and restore the real one).
lib::Option<lib::Box<VsockDevice>> replace_vsock_dev(lib::Option<lib::Box<VsockDevice>> dev);
KResult<uint64_t> vsock_guest_cid();
KResult<void> vsock_listen(uint32_t port);
KResult<void> vsock_connect(const VsockConnId& id);
// One attempt: the slice's length, or WouldBlock while the peer lacks room for it.
KResult<size_t> vsock_try_send(const VsockConnId& id, lib::Slice<const uint8_t> data);
KResult<void> vsock_disconnect(const VsockConnId& id, uint32_t flags);
// One pass: replays the put-back events, then drains the device. True when it handled a
// new device event.
KResult<bool> poll_vsock_devices();
// Called with the device held.
void handle_vsock_event(VsockDevice& dev, const VsockDriverEvent& ev, lib::Slice<uint8_t> scratch);
void start_vsock_polling();
void stop_vsock_polling();
// The pass's sleep for an idle count: 100 us below 4, 500 us below 11, 2 ms below 21,
// then 10 ms.
uint64_t poll_interval_us(size_t idle_count);
// Records one pass in POLL_BACKOFF; returns the idle count.
size_t note_poll_pass(bool active);
// Starts the "vsock-poll" task (the kernel's; host tests count).
void spawn_poll_task();

// ---- Sockets ----

class VsockStreamTransport final : public kpoll::Pollable {
 public:
  VsockStreamTransport() : state_(State::Idle) {}
  ~VsockStreamTransport() override;

  KResult<void> bind(DevAddr local);
  KResult<void> listen();
  // Starts the connection (no wait).
  KResult<void> start_connect(DevAddr peer);
  // Whether the started connection is up: Ok, WouldBlock while connecting, ConnectionRefused.
  KResult<void> connect_status();
  KResult<void> connect(DevAddr peer);
  // One accept attempt: the new transport and the peer, or WouldBlock.
  KResult<std::pair<lib::Box<VsockStreamTransport>, DevAddr>> try_accept();
  KResult<std::pair<lib::Box<VsockStreamTransport>, DevAddr>> accept();
  lib::Option<DevAddr> local_addr();
  lib::Option<DevAddr> peer_addr();
  KResult<ConnectionRef> get_connection();
  // Sends from `src` in chunks of 2048 bytes; waits for credit unless non-blocking.
  KResult<size_t> send(kio::ReadBuf& src, uint32_t send_flags);
  // One send attempt of at most one chunk (WouldBlock without credit).
  KResult<size_t> try_send_chunk(lib::Slice<const uint8_t> chunk);
  KResult<size_t> try_recv(kio::WriteBuf& dst, uint32_t recv_flags);
  KResult<size_t> recv(kio::WriteBuf& dst, uint32_t recv_flags);
  KResult<void> shutdown(Shutdown how);
  kpoll::IoEvents poll() override;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;
  // Senders waiting for credit register here.
  void register_tx_waker(ktask::Context& cx);

  GeneralOptions& general() { return general_; }
  State state() const { return state_.get(); }
  lib::Option<VsockConnId> conn_id();

 private:
  ksync::Mutex<lib::Option<VsockConnId>> conn_id_;
  ksync::Mutex<lib::Option<ConnectionRef>> connection_;
  StateLock state_;
  GeneralOptions general_;
};

class VsockSocket final : public SocketOps {
 public:
  explicit VsockSocket(lib::Box<VsockStreamTransport> t) : transport_(std::move(t)) {}
  VsockStreamTransport& transport() { return *transport_; }

  KResult<void> bind(SocketAddrEx addr) override;
  KResult<void> connect(SocketAddrEx addr) override;
  KResult<void> listen(uint32_t backlog) override;
  KResult<Socket> accept() override;
  KResult<size_t> send(kio::ReadBuf& src, SendOptions opts) override;
  KResult<size_t> recv(kio::WriteBuf& dst, RecvOptions opts) override;
  KResult<SocketAddrEx> local_addr() override;
  KResult<SocketAddrEx> peer_addr() override;
  KResult<void> shutdown(Shutdown how) override;
  KResult<bool> get_option_inner(GetSocketOption opt) override;
  KResult<bool> set_option_inner(SetSocketOption opt) override;
  kpoll::IoEvents poll() override { return transport_->poll(); }
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override {
    transport_->register_waker(cx, events);
  }

 private:
  lib::Box<VsockStreamTransport> transport_;
};

// A new AF_VSOCK socket (SOCK_STREAM only).
KResult<Socket> new_vsock_socket();

}  // namespace knet::vsock
