// The /dev/log server: a kernel datagram socket bound to devfs's socket node, read by a
// kernel task of its own.
#include <atomic>

#include "kapi/vfs/dev/log.h"
#include "klogger/klogger.h"
#include "knet/unix.h"
#include "ktask/api.h"

namespace kapi::vfs::dev {

namespace {

using knet::unix_sock::BytesSink;

// Logs what arrives on `s` until a receive fails, which ends the task (and drops the socket).
void serve(knet::Socket& s) {
  // A whole datagram of the largest size a local datagram carries; longer ones are cut by
  // the receive.
  static uint8_t buf[65536];
  for (;;) {
    BytesSink sink(lib::MutBytes(buf, sizeof(buf)));
    auto r = s.recv(sink, knet::RecvOptions{});
    if (r.is_err()) {
      KLOG_WARN("kapi::vfs::dev::log", "Failed to receive logs from client: {:?}",
                r.unwrap_err());
      return;
    }
    log_datagram(lib::Slice<const uint8_t>(buf, sink.written()));
  }
}

constinit std::atomic<bool> BOUND{false};

}  // namespace

kerrno::KResult<void> bind_dev_log() {
  if (BOUND.load()) return lib::Ok();
  knet::Socket s =
      TRY(knet::unix_sock::UnixDomainSocket::new_dgram(knet::UnixCredentials{1, 0, 0}));
  knet::UnixAddr name;
  name.kind = knet::UnixAddr::Kind::Path;
  auto path = lib::Arc<lib::String>::try_make(lib::String::from("/dev/log"));
  if (path.is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
  name.path = std::move(path).unwrap();
  TRY(s.bind(knet::SocketAddrEx::of_unix(std::move(name))));
  BOUND.store(true);
  // The server task owns the socket, which so stays bound for the kernel's life.
  (void)ktask::api::spawn_task(ktask::TaskInner::make(
      [sock = std::move(s)]() mutable { serve(sock); }, "dev-log-server", 0x40000));
  return lib::Ok();
}

}  // namespace kapi::vfs::dev
