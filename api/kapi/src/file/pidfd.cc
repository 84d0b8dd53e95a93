/*
 * Makes a process's exit something to poll for: the descriptor turns readable once the process is
 * a zombie or its data is gone, and waiters are parked on the exit event.
 */
#include "kapi/file/pidfd.h"

namespace kapi::file {

using kpoll::IoEvents;

IoEvents PidFd::poll() {
  // A weak reference, so an open descriptor does not keep the process data alive.
  lib::Option<kcore::task::ProcessDataRef> pd = proc_data_.upgrade();
  if (pd.is_none() || (*pd)->proc()->is_zombie()) return IoEvents::IN;
  return IoEvents();
}

void PidFd::register_waker(ktask::Context& cx, IoEvents events) {
  // Other events are ignored because poll reports nothing but IN.
  if (events.contains(IoEvents::IN)) exit_event_->register_waker(cx.waker());
}

KResult<lib::String> PidFd::path() {
  auto s = lib::String::try_from("anon_inode:[pidfd]");
  if (s.is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
  return std::move(s).unwrap();
}

}  // namespace kapi::file
