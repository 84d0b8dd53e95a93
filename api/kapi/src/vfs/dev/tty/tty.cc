/*
 * Implements a terminal device as single attempts that answer WouldBlock when they can't proceed;
 * the blocking read in tty_read.cc repeats read_at, using poll and register_waker to know when.
 * Input comes through the line discipline under its lock, while output goes straight to the
 * writer. Settings, window size and job control live in the shared Terminal, which ioctl reads and
 * changes. A slave side is subject to the foreground checks; a master side skips them and watches
 * for hangup instead.
 */
#include "kapi/vfs/dev/tty.h"

#include "klogger/klogger.h"
#include "osvm/osvm.h"

namespace kapi::vfs::dev {

using namespace kapi::terminal;
using kpoll::IoEvents;

namespace {
// The mode record of TCSETS and friends; BadAddress for a misaligned or faulting copy.
template <class T>
KResult<T> read_user(uintptr_t arg) {
  return TRY(osvm::VirtPtr<T>(arg).read_vm());
}
template <class T>
KResult<void> write_user(uintptr_t arg, const T& v) {
  TRY(osvm::VirtMutPtr<T>(arg).write_vm(v));
  return lib::Ok();
}
}  // namespace

// this_ can be set only once the Arc exists, so it can't be done in the constructor. bind_to
// upgrades it to hand the session a counted reference to this Tty; without it, binding is refused.
lib::Arc<Tty> Tty::new_(lib::Arc<Terminal> terminal, TtyConfig config) {
  auto t = lib::Arc<Tty>::make(std::move(terminal), std::move(config));
  t->this_ = t.downgrade();
  return t;
}

// The reader and writer are copied out of config, not moved, because writer_ and is_ptm_ are
// initialised from the same config. A process mode of None is what marks the master side.
Tty::Tty(lib::Arc<Terminal> terminal, TtyConfig config)
    : terminal_(terminal),
      ldisc_(
          LineDiscipline(terminal, TtyConfig{config.reader, config.writer, config.process_mode})),
      writer_(config.writer),
      is_ptm_(config.process_mode.kind == kapi::terminal::ProcessMode::Kind::None) {}

// A background slave reader gets WouldBlock before the line discipline is touched, so it can't
// take input meant for the foreground group. The offset is ignored, as a terminal has no position.
KResult<size_t> Tty::read_at(lib::Slice<uint8_t> buf, uint64_t) {
  if (!is_ptm_ && !terminal_->job_control().current_in_foreground())
    return lib::Err(KErrorKind::WouldBlock);
  KResult<size_t> r = ldisc_.lock()->try_read(buf);
  // A master whose slave has no open file left: EIO once nothing is left to read.
  if (is_ptm_ && r.is_err() && r.error() == KError(KErrorKind::WouldBlock) && hangup_.is_some() &&
      (*hangup_)->hung_up())
    return lib::Err(KErrorKind::Io);
  return r;
}

// A short count is a success: if the writer takes 300 of 1000 bytes, 300 is returned and the
// caller sends the rest. Only a non-empty buffer of which nothing was taken becomes WouldBlock; an
// empty one returns 0.
KResult<size_t> Tty::write_at(lib::Slice<const uint8_t> buf, uint64_t) {
  const size_t n = writer_->write(buf);
  if (n == 0 && buf.size() != 0) return lib::Err(KErrorKind::WouldBlock);
  return n;
}

void Tty::attach(lib::Arc<TtyAttachment> a) {
  // The previous attachment is moved out here so that it is dropped at the end of the function,
  // after the lock is released; its destructor then can't run under attachment_'s lock.
  lib::Arc<TtyAttachment> old;
  {
    auto g = attachment_.lock();
    old = std::move(*g);
    *g = std::move(a);
  }
}

// Must agree with read_at: a background slave is not shown as readable, since a read would only
// answer WouldBlock and a poll loop would spin. The early return is for slaves alone, so a master
// still gets to the HUP test.
IoEvents Tty::poll() {
  const IoEvents out = writer_->has_room() ? IoEvents::OUT : IoEvents();
  if (!is_ptm_ && !terminal_->job_control().current_in_foreground()) return out;
  bool readable;
  {
    auto g = ldisc_.lock();
    readable = g->poll_read();
  }
  IoEvents ev = readable ? (IoEvents::IN | out) : out;
  if (is_ptm_ && hangup_.is_some() && (*hangup_)->hung_up()) ev = ev | IoEvents::HUP;
  return ev;
}

void Tty::register_waker(ktask::Context& cx, IoEvents events) {
  if (events.contains(IoEvents::OUT)) writer_->register_room_waker(cx.waker());
  if (!events.contains(IoEvents::IN)) return;
  // A slave reader may be waiting for its group to reach the foreground rather than for bytes, so
  // it is woken by either event.
  if (!is_ptm_) terminal_->job_control().poll_fg().register_waker(cx.waker());
  auto g = ldisc_.lock();
  g->register_rx_waker(cx.waker());
}

KResult<void> Tty::set_termios(uintptr_t arg, bool with_speeds, bool flush) {
  Termios2 t2;
  if (with_speeds) {
    t2 = TRY(read_user<Termios2>(arg));
  } else {
    // The shorter record carries no speed fields, so both speeds are filled in with B38400.
    t2 = Termios2{TRY(read_user<Termios>(arg)), B38400, B38400};
  }
  // Reached only after the whole record was copied in, so a bad pointer leaves the old settings in
  // place and the input undrained.
  terminal_->store_termios(t2);
  if (flush) {
    auto g = ldisc_.lock();
    g->drain_input();
  }
  return lib::Ok();
}

KResult<size_t> Tty::set_foreground_from(uintptr_t arg) {
  const uint32_t pgid = TRY(read_user<uint32_t>(arg));
  lib::Option<kprocess::ProcessRef> me = env::current_process();
  if (me.is_none()) return lib::Err(KErrorKind::OperationNotPermitted);
  lib::Option<kprocess::ProcessGroupRef> group = env::find_process_group(pgid);
  if (group.is_none()) return lib::Err(KErrorKind::NoSuchProcess);
  // The lookup in env_kernel.cc searches the caller's own session alone, so there a foreign group
  // already ends as NoSuchProcess. This test keeps the rule for a lookup that reaches further.
  if (!lib::Arc<kprocess::Session>::ptr_eq((*group)->session(), (*me)->group()->session()))
    return lib::Err(KErrorKind::OperationNotPermitted);
  TRY(terminal_->job_control().set_foreground(*group));
  return size_t(0);
}

KResult<void> Tty::bind_to(const kprocess::ProcessRef& proc) {
  kprocess::ProcessGroupRef group = proc->group();
  kprocess::SessionRef session = group->session();
  // Only a session leader may bind: process 40 in session 40 passes, its child 41 in the same
  // session is refused.
  if (session->sid() != proc->pid()) return lib::Err(KErrorKind::OperationNotPermitted);
  // Already this session's terminal: nothing to do.
  if (lib::Option<kprocess::TerminalRef> cur = session->terminal();
      cur.is_some() && cur->get() == static_cast<const kprocess::TerminalObject*>(this))
    return lib::Ok();
  JobControl& jc = terminal_->job_control();
  lib::Option<kprocess::SessionRef> owner = jc.session();
  // A terminal serves one session at a time; one that is free, or already owned by this session,
  // goes on.
  if (owner.is_some() && !lib::Arc<kprocess::Session>::ptr_eq(*owner, session))
    return lib::Err(KErrorKind::OperationNotPermitted);
  lib::Option<lib::Arc<Tty>> self = this_.upgrade();
  if (self.is_none()) return lib::Err(KErrorKind::OperationNotPermitted);
  // Done before the JobControl is changed, so a refusal by the session leaves the terminal's owner
  // and foreground group as they were.
  if (!session->set_terminal_with([&] { return kprocess::TerminalRef(*self); }))
    return lib::Err(KErrorKind::OperationNotPermitted);
  jc.set_session(session);
  TRY(jc.set_foreground(group));
  return lib::Ok();
}

KResult<size_t> Tty::ioctl(uint32_t cmd, size_t arg) {
  switch (cmd) {
    case TCGETS: {
      // The snapshot is copied after the lock is gone (the copy may fault and sleep).
      lib::Arc<Termios2> t = terminal_->load_termios();
      // Only the Termios part is written; a whole Termios2 would run past the end of the caller's
      // shorter record.
      TRY(write_user<Termios>(arg, t->termios));
      return size_t(0);
    }
    case TCGETS2: {
      lib::Arc<Termios2> t = terminal_->load_termios();
      TRY(write_user<Termios2>(arg, *t));
      return size_t(0);
    }
    case TCSETS:
    case TCSETSW:
      TRY(set_termios(arg, false, false));
      return size_t(0);
    // The F forms also discard input that has not been read yet.
    case TCSETSF:
      TRY(set_termios(arg, false, true));
      return size_t(0);
    case TCSETS2:
    case TCSETSW2:
      TRY(set_termios(arg, true, false));
      return size_t(0);
    case TCSETSF2:
      TRY(set_termios(arg, true, true));
      return size_t(0);
    case TIOCSCTTY: {
      lib::Option<kprocess::ProcessRef> me = env::current_process();
      if (me.is_none()) return lib::Err(KErrorKind::OperationNotPermitted);
      TRY(bind_to(*me));
      return size_t(0);
    }
    case TIOCGPGRP: {
      lib::Option<kprocess::ProcessGroupRef> fg = terminal_->job_control().foreground();
      if (fg.is_none()) return lib::Err(KErrorKind::NoSuchProcess);
      TRY(write_user<uint32_t>(arg, (*fg)->pgid()));
      return size_t(0);
    }
    case TIOCSPGRP:
      return set_foreground_from(arg);
    case TIOCGWINSZ: {
      WindowSize w = terminal_->window_size();
      TRY(write_user<WindowSize>(arg, w));
      return size_t(0);
    }
    case TIOCSWINSZ: {
      // Copied in full before it is stored, so a faulting pointer can't leave a half-changed size.
      WindowSize w = TRY(read_user<WindowSize>(arg));
      terminal_->set_window_size(w);
      return size_t(0);
    }
    case TIOCNOTTY: {
      lib::Option<kprocess::ProcessRef> me = env::current_process();
      bool done = me.is_some() && (*me)->group()->session()->unset_terminal(
                                      static_cast<const kprocess::TerminalObject*>(this));
      if (!done) KLOG_WARN_RATELIMITED("terminal", "Failed to unset terminal");
      return size_t(0);
    }
    case TIOCGPTN:
      TRY(write_user<uint32_t>(arg, terminal_->pty_number()));
      return size_t(0);
    case TIOCSPTLCK:
      return size_t(0);
    default:
      return lib::Err(KErrorKind::NotATty);
  }
}

KResult<size_t> CurrentTty::read_at(lib::Slice<uint8_t>, uint64_t) {
  return lib::Err(KError(kerrno::Errno(6)));  // ENXIO
}

KResult<size_t> CurrentTty::ioctl(uint32_t, size_t) {
  return lib::Err(KError(kerrno::Errno(6)));  // ENXIO
}

}  // namespace kapi::vfs::dev
