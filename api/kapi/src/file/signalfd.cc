/*
 * Delivers a thread's pending signals as fixed-size records read from a descriptor. A read hands
 * take to wait_io, and take dequeues the signals in the mask and converts them one by one. Poll,
 * waker registration and read each look up the calling thread's signal manager, so one descriptor
 * shared by several threads shows each its own signals. The mask is shared state behind a lock,
 * and poll_rx_ wakes waiters when it changes.
 */
#include "kapi/file/signalfd.h"

#include "kapi/file/file_env.h"

namespace kapi::file {

using kerrno::KErrorKind;
using kpoll::IoEvents;
using ksignal::SignalSet;
using ksignal::Signo;

namespace {
// Neither can be taken off the queue by a read: they always act.
SignalSet takeable(SignalSet s) {
  s.remove(Signo::SIGKILL);
  s.remove(Signo::SIGSTOP);
  return s;
}
}  // namespace

SignalfdSiginfo SignalfdSiginfo::from_signal_info(const ksignal::SignalInfo& info) {
  using Layout = ksignal::SignalInfo::Layout;
  // Zeroed first, because each layout fills only some fields and the whole record is copied out to
  // the reader.
  SignalfdSiginfo r{};
  r.ssi_signo = uint8_t(info.signo());
  r.ssi_errno = info.si_errno();
  r.ssi_code = info.code();
  // None of the layouts below carries a descriptor, so this value stays.
  r.ssi_fd = -1;
  // The fields of the record's own layout, as Linux fills them.
  switch (info.layout()) {
    case Layout::Fault:
      r.ssi_addr = info.addr();
      break;
    case Layout::Child:
      r.ssi_pid = info.pid();
      r.ssi_uid = info.uid();
      r.ssi_status = info.child_status();
      r.ssi_utime = uint64_t(info.child_utime());
      r.ssi_stime = uint64_t(info.child_stime());
      break;
    case Layout::Rt:
      r.ssi_pid = info.pid();
      r.ssi_uid = info.uid();
      // Keeps the low 32 bits while ssi_ptr keeps the full value: 0x100000002 gives 2 here.
      r.ssi_int = int32_t(info.value());
      r.ssi_ptr = info.value();
      break;
    case Layout::Timer:
      // si_timerid and si_overrun share the offsets of si_pid and si_uid.
      r.ssi_tid = info.pid();
      r.ssi_overrun = info.uid();
      r.ssi_int = int32_t(info.value());
      r.ssi_ptr = info.value();
      break;
    case Layout::Kill:
      // The sender's pid, as the signal carries it (0 for the kernel's own signals).
      r.ssi_pid = info.pid();
      r.ssi_uid = info.uid();
      break;
  }
  return r;
}

// Filtered here and in update_mask, the two places that set the mask, so mask() never holds
// SIGKILL or SIGSTOP.
Signalfd::Signalfd(SignalSet mask) : mask_(takeable(mask)) {}

// Returns a copy, so the lock is not held while the caller works with it.
SignalSet Signalfd::mask() {
  auto r = mask_.read();
  return *r;
}

// Sleeping readers must look again, since a signal already pending may match the new mask. The
// inner braces drop the write lock first, so a woken reader can take the mask at once.
void Signalfd::update_mask(SignalSet mask) {
  {
    auto w = mask_.write();
    *w = takeable(mask);
  }
  (void)poll_rx_.wake();
}

// Partial records are never written. With Linux's 128-byte record, a 300-byte buffer takes at most
// two and leaves 44 bytes unused.
KResult<size_t> Signalfd::take(WriteBuf& dst, ksignal::ThreadSignalManager& sm) {
  if (dst.remaining_mut() < sizeof(SignalfdSiginfo)) return lib::Err(KErrorKind::InvalidInput);
  // As many records as the buffer holds and are queued (at least one, else WouldBlock).
  size_t done = 0;
  // One copy serves the whole call, so a mask changed midway does not affect this batch.
  const SignalSet m = mask();
  while (dst.remaining_mut() >= sizeof(SignalfdSiginfo)) {
    lib::Option<ksignal::SignalInfo> info = sm.dequeue_signal(m);
    if (info.is_none()) break;
    const SignalfdSiginfo rec = SignalfdSiginfo::from_signal_info(*info);
    auto w = dst.write_all(lib::Bytes(reinterpret_cast<const uint8_t*>(&rec), sizeof rec));
    if (w.is_err()) {
      // Once a full record has been written, an error ends the batch instead, and the caller gets
      // the count of bytes delivered.
      if (done == 0) return lib::Err(w.unwrap_err());
      break;
    }
    done += sizeof rec;
  }
  // Tells wait_io that nothing matched, so a blocking read goes on waiting and a non-blocking one
  // returns this error.
  if (done == 0) return lib::Err(KErrorKind::WouldBlock);
  // Another waiter may take the next one.
  if (!(sm.pending() & m).is_empty()) (void)poll_rx_.wake();
  return done;
}

IoEvents Signalfd::poll_on(ksignal::ThreadSignalManager& sm) {
  return (sm.pending() & mask()).is_empty() ? IoEvents() : IoEvents::IN;
}

// Three sources can make a read succeed: a wake from this object (new mask or signals left over),
// a signal for the thread, and one for its process. Leaving one out could let a reader sleep
// through it.
void Signalfd::register_on(ktask::Context& cx, IoEvents events, ksignal::ThreadSignalManager& sm) {
  if (!events.contains(IoEvents::IN)) return;
  poll_rx_.register_waker(cx.waker());
  sm.poll_signal().register_waker(cx.waker());
  sm.proc()->poll_signal().register_waker(cx.waker());
}

IoEvents Signalfd::poll() {
  ksignal::ThreadSignalManager* sm = env::current_signal_manager();
  // Without a signal manager there is no queue to look at, so nothing is ready.
  if (sm == nullptr) return IoEvents();
  return poll_on(*sm);
}

void Signalfd::register_waker(ktask::Context& cx, IoEvents events) {
  ksignal::ThreadSignalManager* sm = env::current_signal_manager();
  if (sm != nullptr) {
    register_on(cx, events, *sm);
  } else if (events.contains(IoEvents::IN)) {
    // The object's own wakes are the only source left to join when there is no manager.
    poll_rx_.register_waker(cx.waker());
  }
}

KResult<size_t> Signalfd::read(WriteBuf& dst) {
  ksignal::ThreadSignalManager* sm = env::current_signal_manager();
  if (sm == nullptr) return lib::Err(KErrorKind::InvalidInput);
  // Checked before waiting as well as in take, so a buffer too small for one record fails at once
  // instead of after a sleep.
  if (dst.remaining_mut() < sizeof(SignalfdSiginfo)) return lib::Err(KErrorKind::InvalidInput);
  // The manager found above stays the right one, as the calling thread remains inside this call
  // until the wait ends.
  auto attempt = [&] { return take(dst, *sm); };
  return env::wait_io(*this, IoEvents::IN, nonblocking(), attempt);
}

// Signals cannot be sent through this descriptor; it is read-only.
KResult<size_t> Signalfd::write(ReadBuf&) { return lib::Err(KErrorKind::BadFileDescriptor); }

KResult<lib::String> Signalfd::path() {
  auto s = lib::String::try_from("anon_inode:[signalfd]");
  if (s.is_err()) return lib::Err(KErrorKind::NoMemory);
  return std::move(s).unwrap();
}

}  // namespace kapi::file
