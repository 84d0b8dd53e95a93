// Host builds have no tasks to wait on: the step is tried once.
#include "knet/unix.h"

namespace knet::unix_sock {

KResult<size_t> unix_wait(kpoll::Pollable&, kpoll::IoEvents, bool, lib::Option<Duration>,
                          lib::FnRef<KResult<size_t>()> step) {
  return step();
}

KResult<size_t> unix_wait_event(ktask::Event&, bool, lib::Option<Duration>,
                                lib::FnRef<KResult<size_t>()> step) {
  return step();
}

}  // namespace knet::unix_sock
