// The kernel's wait for Unix socket operations.
#include "knet/socket_wait.h"
#include "knet/unix.h"

namespace knet::unix_sock {

KResult<size_t> unix_wait(kpoll::Pollable& p, kpoll::IoEvents events, bool nonblock,
                          lib::Option<Duration> timeout, lib::FnRef<KResult<size_t>()> step) {
  return socket_wait(p, events, nonblock, timeout, [&] { return step(); });
}

}  // namespace knet::unix_sock
