/*
 * Gives a terminal its file operations: reads go through the line discipline, writes go straight
 * to the configured writer, and ioctls act on the Terminal that both ends of a pseudo-terminal
 * share. Job control is applied to the slave and the console, while the master end skips it. The
 * two ends also share one PtyHangup that counts opens; the last close of the master hangs up the
 * slave, whose reads then return 0 and whose writes fail. A controlling terminal is recorded both
 * in the session and in JobControl, so bind_to and hang_up have to touch both.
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

// Panics where try_new would return an error; the console is built through it.
lib::Arc<Tty> Tty::new_(lib::Arc<Terminal> terminal, TtyConfig config) {
  return lib::detail::ok_or_panic(try_new(std::move(terminal), std::move(config)));
}

KResult<lib::Arc<Tty>> Tty::try_new(lib::Arc<Terminal> terminal, TtyConfig config) {
  LineDiscipline ldisc = TRY(LineDiscipline::try_new(
      terminal, TtyConfig{config.reader, config.writer, config.process_mode}));
  auto t = TRY(lib::Arc<Tty>::try_make(std::move(terminal), std::move(ldisc), std::move(config)));
  // The weak self reference can be set only once the Arc exists. bind_to upgrades it to hand the
  // session a counted reference, and refuses if it is empty.
  t->this_ = t.downgrade();
  return t;
}

Tty::Tty(lib::Arc<Terminal> terminal, TtyConfig config)
    : Tty(terminal,
          LineDiscipline(terminal, TtyConfig{config.reader, config.writer, config.process_mode}),
          config) {}

// Process mode None is what marks the master end of a pseudo-terminal; the job control and hang-up
// branches below depend on this flag.
Tty::Tty(lib::Arc<Terminal> terminal, LineDiscipline ldisc, TtyConfig config)
    : terminal_(std::move(terminal)),
      ldisc_(std::move(ldisc)),
      writer_(config.writer),
      is_ptm_(config.process_mode.kind == kapi::terminal::ProcessMode::Kind::None) {}

// Kept weak because the slave itself holds this object, and a strong reference back would keep
// both alive for good.
void PtyHangup::set_slave(const lib::Arc<Tty>& slave) { slave_ = slave.downgrade(); }

// Only the close that takes master_opens from 1 to 0 goes on, and master_gone lets that happen
// once. With two opens, the first close just leaves the count at 1. The state lock is released
// before hang_up, which takes the job control locks and sends signals, and slave waiters are woken
// after it.
void PtyHangup::master_closed() {
  {
    auto g = state_.lock();
    if (g->master_opens == 0 || --g->master_opens != 0 || g->master_gone) return;
    g->master_gone = true;
  }
  if (lib::Option<lib::Arc<Tty>> slave = slave_.upgrade(); slave.is_some()) (*slave)->hang_up();
  (void)slave_poll_.wake();
}

void Tty::stream_file_opened() {
  // A terminal with no PtyHangup, such as the console, does not count its opens.
  if (hangup_.is_none()) return;
  if (is_ptm_)
    (*hangup_)->master_opened();
  else
    (*hangup_)->slave_opened();
}

void Tty::stream_file_closed() {
  if (hangup_.is_none()) return;
  if (is_ptm_)
    (*hangup_)->master_closed();
  else
    (*hangup_)->slave_closed();
}

// Clears job control first and works from the references clear() returns, so the old foreground
// group is still known here. That group is left with the session for session_leader_exited to
// signal later. The leader gets SIGHUP and then SIGCONT, so that a stopped leader runs and can act
// on the hang-up.
void Tty::hang_up() {
  auto [session, fg] = terminal_->job_control().clear();
  if (session.is_some()) {
    (void)(*session)->unset_terminal(static_cast<const kprocess::TerminalObject*>(this));
    if (fg.is_some()) (*session)->set_hangup_group(*fg);
    env::signal_session_leader(*session, ksignal::Signo::SIGHUP);
    env::signal_session_leader(*session, ksignal::Signo::SIGCONT);
  }
}

void Tty::session_leader_exited(const kprocess::ProcessRef& leader) {
  kprocess::SessionRef session = leader->group()->session();
  lib::Option<kprocess::TerminalRef> term = session->terminal();
  if (term.is_none()) {
    // The terminal was hung up earlier, so the group that hang_up left in the session gets its
    // signals now that the leader is gone.
    if (lib::Option<kprocess::ProcessGroupRef> g = session->take_hangup_group(); g.is_some()) {
      (void)env::send_signal_to_process_group((*g)->pgid(), ksignal::Signo::SIGHUP);
      (void)env::send_signal_to_process_group((*g)->pgid(), ksignal::Signo::SIGCONT);
    }
    return;
  }
  // Terminals are the only controlling-terminal objects; the console stays with its session.
  auto* tty = static_cast<Tty*>(term->get());
  if (tty->is_ptm_ || tty->hangup_.is_none()) return;
  auto [owner, fg] = tty->terminal_->job_control().clear();
  if (fg.is_some()) (void)env::send_signal_to_process_group((*fg)->pgid(), ksignal::Signo::SIGHUP);
  (void)session->unset_terminal(static_cast<const kprocess::TerminalObject*>(tty));
}

// Ok means the caller may go on. That covers the master end, a kernel context without a process, a
// process whose controlling terminal is a different one, and a group that is in the foreground or
// has no foreground group to compete with. Otherwise the caller's whole group is sent sig and the
// call ends with Interrupted.
KResult<void> Tty::check_job_control(ksignal::Signo sig) {
  if (is_ptm_) return lib::Ok();
  lib::Option<kprocess::ProcessRef> me = env::current_process();
  if (me.is_none()) return lib::Ok();
  kprocess::ProcessGroupRef group = (*me)->group();
  lib::Option<kprocess::TerminalRef> term = group->session()->terminal();
  if (term.is_none() || term->get() != static_cast<const kprocess::TerminalObject*>(this))
    return lib::Ok();
  lib::Option<kprocess::ProcessGroupRef> fg = terminal_->job_control().foreground();
  if (fg.is_none() || lib::Arc<kprocess::ProcessGroup>::ptr_eq(*fg, group)) return lib::Ok();
  // The signal could not stop this caller. A background read then has to fail, or it would steal
  // input from the foreground, while output and mode changes are let through.
  if (env::current_ignores_or_blocks(sig)) {
    if (sig == ksignal::Signo::SIGTTIN) return lib::Err(KErrorKind::Io);
    return lib::Ok();
  }
  // An orphaned group has no parent left in the session to continue it after a stop, so it gets an
  // error instead of the signal.
  if (is_orphaned(group)) return lib::Err(KErrorKind::Io);
  (void)env::send_signal_to_process_group(group->pgid(), sig);
  return lib::Err(KErrorKind::Interrupted);
}

KResult<size_t> Tty::read_at(lib::Slice<uint8_t> buf, uint64_t) {
  // A hung-up slave reads as end of file, ahead of any job control check.
  if (slave_hung_up()) return size_t(0);
  TRY(check_job_control(ksignal::Signo::SIGTTIN));
  KResult<size_t> r = ldisc_.lock()->try_read(buf);
  // A master whose slave has no open file left: EIO once nothing is left to read.
  if (is_ptm_ && r.is_err() && r.error() == KError(KErrorKind::WouldBlock) && hangup_.is_some() &&
      (*hangup_)->hung_up())
    return lib::Err(KErrorKind::Io);
  return r;
}

KResult<size_t> Tty::write_at(lib::Slice<const uint8_t> buf, uint64_t) {
  if (slave_hung_up()) return lib::Err(KErrorKind::Io);
  // Background output is held back only when TOSTOP is set; otherwise it mixes with the
  // foreground's.
  if (!is_ptm_ && terminal_->load_termios()->has_lflag(TOSTOP))
    TRY(check_job_control(ksignal::Signo::SIGTTOU));
  const size_t n = writer_->write(buf);
  // A writer that takes nothing is full, which becomes WouldBlock so that a blocking write can
  // wait for room. An empty buffer still returns 0, and a partial write returns its count.
  if (n == 0 && buf.size() != 0) return lib::Err(KErrorKind::WouldBlock);
  return n;
}

void Tty::attach(lib::Arc<TtyAttachment> a) {
  // The replaced attachment is dropped after unlocking, because its destructor may do work of its
  // own, as SlaveHold's does when it takes the slot table lock.
  lib::Arc<TtyAttachment> old;
  {
    auto g = attachment_.lock();
    old = std::move(*g);
    *g = std::move(a);
  }
}

IoEvents Tty::poll() {
  // After a hang-up no operation would wait, so all events are reported ready and a poller wakes
  // to find the end of file or the error.
  if (slave_hung_up()) return IoEvents::IN | IoEvents::OUT | IoEvents::ERR | IoEvents::HUP;
  const IoEvents out = writer_->has_room() ? IoEvents::OUT : IoEvents();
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
  // Registered whatever events were asked for, since a hang-up has to wake writers as well as
  // readers.
  if (!is_ptm_ && hangup_.is_some()) (*hangup_)->slave_poll().register_waker(cx.waker());
  if (events.contains(IoEvents::OUT)) writer_->register_room_waker(cx.waker());
  if (!events.contains(IoEvents::IN)) return;
  // A background reader may become the foreground one without any input arriving, so a change of
  // group must wake it too.
  if (!is_ptm_) terminal_->job_control().poll_fg().register_waker(cx.waker());
  auto g = ldisc_.lock();
  g->register_rx_waker(cx.waker());
}

// The user's record is copied in before the job control check and the store, so a faulting address
// changes nothing. Input is flushed only after the new modes are in place.
KResult<void> Tty::set_termios(uintptr_t arg, ModeRecord kind, bool flush) {
  Termios2 t2;
  switch (kind) {
    case ModeRecord::Termios2:
      t2 = TRY(read_user<Termios2>(arg));
      break;
    case ModeRecord::Termios:
      // This record carries no separate speeds, so both are filled in with B38400.
      t2 = Termios2{TRY(read_user<Termios>(arg)), B38400, B38400};
      break;
    case ModeRecord::Termio: {
      const Termio o = TRY(read_user<Termio>(arg));
      // The older record is applied over a copy of the current modes, so whatever apply_to leaves
      // alone keeps its value.
      t2 = *terminal_->load_termios();
      o.apply_to(t2.termios);
      break;
    }
  }
  TRY(check_job_control(ksignal::Signo::SIGTTOU));
  TRY(terminal_->try_store_termios(t2));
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
  if (!lib::Arc<kprocess::Session>::ptr_eq((*group)->session(), (*me)->group()->session()))
    return lib::Err(KErrorKind::OperationNotPermitted);
  // Checked after the group and its session, so a background caller is signalled only for a
  // request that is otherwise valid.
  TRY(check_job_control(ksignal::Signo::SIGTTOU));
  TRY(terminal_->job_control().set_foreground(*group));
  return size_t(0);
}

KResult<void> Tty::bind_to(const kprocess::ProcessRef& proc) {
  kprocess::ProcessGroupRef group = proc->group();
  kprocess::SessionRef session = group->session();
  // Only a session leader can take a terminal: in session 50, process 50 may and process 51 may
  // not.
  if (session->sid() != proc->pid()) return lib::Err(KErrorKind::OperationNotPermitted);
  // Already this session's terminal: nothing to do.
  if (lib::Option<kprocess::TerminalRef> cur = session->terminal();
      cur.is_some() && cur->get() == static_cast<const kprocess::TerminalObject*>(this))
    return lib::Ok();
  JobControl& jc = terminal_->job_control();
  lib::Option<kprocess::SessionRef> owner = jc.session();
  if (owner.is_some() && !lib::Arc<kprocess::Session>::ptr_eq(*owner, session))
    return lib::Err(KErrorKind::OperationNotPermitted);
  lib::Option<lib::Arc<Tty>> self = this_.upgrade();
  if (self.is_none()) return lib::Err(KErrorKind::OperationNotPermitted);
  if (!session->set_terminal_with([&] { return kprocess::TerminalRef(*self); }))
    return lib::Err(KErrorKind::OperationNotPermitted);
  // The session goes in before the group, as set_foreground checks the group against it.
  jc.set_session(session);
  TRY(jc.set_foreground(group));
  return lib::Ok();
}

KResult<size_t> Tty::ioctl(uint32_t cmd, size_t arg) {
  // A hung-up slave refuses all commands, and TIOCSPGRP alone reports it as NotATty.
  if (slave_hung_up()) return lib::Err(cmd == TIOCSPGRP ? KErrorKind::NotATty : KErrorKind::Io);
  switch (cmd) {
    case TCGETS: {
      // The snapshot is copied after the lock is gone (the copy may fault and sleep).
      lib::Arc<Termios2> t = terminal_->load_termios();
      TRY(write_user<Termios>(arg, t->termios));
      return size_t(0);
    }
    case TCGETS2: {
      lib::Arc<Termios2> t = terminal_->load_termios();
      TRY(write_user<Termios2>(arg, *t));
      return size_t(0);
    }
    case TCGETA: {
      lib::Arc<Termios2> t = terminal_->load_termios();
      TRY(write_user<Termio>(arg, Termio::from(t->termios)));
      return size_t(0);
    }
    // The three variants of each set command differ here only in the last one, which also discards
    // pending input.
    case TCSETS:
    case TCSETSW:
    case TCSETSF:
      TRY(set_termios(arg, ModeRecord::Termios, cmd == TCSETSF));
      return size_t(0);
    case TCSETS2:
    case TCSETSW2:
    case TCSETSF2:
      TRY(set_termios(arg, ModeRecord::Termios2, cmd == TCSETSF2));
      return size_t(0);
    case TCSETA:
    case TCSETAW:
    case TCSETAF:
      TRY(set_termios(arg, ModeRecord::Termio, cmd == TCSETAF));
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
    case TIOCGSID: {
      // The session that has this terminal (ENOTTY when none has).
      lib::Option<kprocess::SessionRef> s = terminal_->job_control().session();
      if (s.is_none()) return lib::Err(KErrorKind::NotATty);
      TRY(write_user<uint32_t>(arg, (*s)->sid()));
      return size_t(0);
    }
    case TIOCGWINSZ: {
      WindowSize w = terminal_->window_size();
      TRY(write_user<WindowSize>(arg, w));
      return size_t(0);
    }
    case TIOCSWINSZ: {
      WindowSize w = TRY(read_user<WindowSize>(arg));
      // A new size is announced to the foreground group.
      if (terminal_->set_window_size(w)) {
        lib::Option<kprocess::ProcessGroupRef> fg = terminal_->job_control().foreground();
        if (fg.is_some())
          (void)env::send_signal_to_process_group((*fg)->pgid(), ksignal::Signo::SIGWINCH);
      }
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
    case TCSBRK:
    case TCSBRKP:
      // tcdrain (TCSBRK with a non-zero argument) finds nothing queued: written output has
      // reached the other side or the device already. A break (argument 0) is nothing on a
      // line without one, as on Linux's pseudo-terminals.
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
