// The two Unix transports behind UnixDomainSocket.
#pragma once

#include <atomic>

#include "knet/unix.h"

namespace knet::unix_sock {

// Gives stream and datagram sockets one transport interface, so the socket front needs to know the
// kind only where it asks is_stream. A stream holds its half of a channel in channel_ once
// connected and a queue in listen_ once bound; one that is bound but not listening can have both.
// A datagram transport keeps its receiving side and its sending side apart. Stream waiters
// register on poll_state_ too, because the channel or the queue may not exist yet when they start
// to wait.
class StreamTransport final : public UnixTransport {
 public:
  explicit StreamTransport(const UnixCredentials& c) : UnixTransport(c) {}
  ~StreamTransport() override;
  bool is_stream() const override { return true; }
  KResult<void> bind(const lib::Arc<BindEntry>& entry, const UnixAddr& name) override;
  KResult<void> connect(BindEntry& entry, const UnixAddr& own) override;
  KResult<void> listen(uint32_t backlog) override;
  KResult<size_t> send(kio::ReadBuf& src, SendOptions opts, const UnixAddr& own) override;
  KResult<size_t> recv(kio::WriteBuf& dst, RecvOptions opts) override;
  KResult<void> shutdown(Shutdown how) override;
  KResult<bool> get_option(GetSocketOption opt) override;
  kpoll::IoEvents poll() override;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;
  void for_each_queued_ancillary(lib::FnRef<void(Ancillary&)> f) override;
  AncillaryList take_queued_ancillary() override;
  // Does not wait for channel_: when the lock is taken, RING_SIZE is reported as if the stream
  // were connected.
  size_t held_bytes() override;

  void set_channel(Channel c);
  // One accept attempt: the new transport and the connecting socket's name; WouldBlock
  // when no request waits, InvalidInput when not listening.
  KResult<std::pair<lib::Box<StreamTransport>, UnixAddr>> try_accept();
  // The queue of a listening socket (none before listen).
  lib::Option<lib::Arc<ListenQueue>> listen_queue();

 private:
  // Present from bind on, before listen; the queue itself knows whether it listens. The name is
  // kept so that the destructor can forget an abstract entry left empty.
  struct Listening {
    lib::Arc<ListenQueue> queue;
    lib::Arc<BindEntry> entry;
    UnixAddr name;
  };
  // Never held together.
  ksync::Mutex<lib::Option<Channel>> channel_;
  // connect and shutdown lock this while they hold channel_, so code that holds it must not lock
  // channel_.
  ksync::Mutex<lib::Option<Listening>> listen_;
  kpoll::PollSet poll_state_;
  std::atomic<bool> rx_closed_{false};
  std::atomic<bool> tx_closed_{false};
};

class DgramTransport final : public UnixTransport {
 public:
  explicit DgramTransport(const UnixCredentials& c) : UnixTransport(c) {}
  ~DgramTransport() override;
  bool is_stream() const override { return false; }
  KResult<void> bind(const lib::Arc<BindEntry>& entry, const UnixAddr& name) override;
  KResult<void> connect(BindEntry& entry, const UnixAddr& own) override;
  KResult<size_t> send(kio::ReadBuf& src, SendOptions opts, const UnixAddr& own) override;
  KResult<size_t> recv(kio::WriteBuf& dst, RecvOptions opts) override;
  KResult<void> shutdown(Shutdown) override { return lib::Ok(); }
  KResult<bool> get_option(GetSocketOption opt) override;
  kpoll::IoEvents poll() override;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) override;

  void for_each_queued_ancillary(lib::FnRef<void(Ancillary&)> f) override;
  AncillaryList take_queued_ancillary() override;
  size_t held_bytes() override;

  // Pair members: receive on `own`, send to `peer`.
  void set_pair(lib::Arc<DgramQueue> own, DgramSender peer);

 private:
  struct Receiving {
    lib::Arc<DgramQueue> queue;
    lib::Option<lib::Arc<BindEntry>> entry;  // bound (not a pair member)
    UnixAddr name;
  };
  ksync::Mutex<lib::Option<Receiving>> rx_;
  ksync::Mutex<lib::Option<DgramSender>> peer_;
  kpoll::PollSet poll_state_;
};

}  // namespace knet::unix_sock
