/*
 * Keeps which session and process group a terminal belongs to, together with its mode record and
 * window size, each behind a lock of its own. Session and group are held as weak references, so a
 * lookup gives none once the object has gone. The session has to be recorded before the foreground
 * group, because set_foreground refuses a group from outside it. set_foreground and clear then
 * wake poll_fg_, so that waiting readers look again.
 */
#include "kapi/terminal/terminal.h"

#include "klogger/klogger.h"

namespace kapi::terminal {

lib::Option<kprocess::ProcessGroupRef> JobControl::foreground() {
  return foreground_.lock()->upgrade();
}

lib::Option<kprocess::SessionRef> JobControl::session() { return session_.lock()->upgrade(); }

// With no live foreground group, any process counts as being in the foreground.
bool JobControl::in_foreground(const kprocess::ProcessRef& proc) {
  lib::Option<kprocess::ProcessGroupRef> fg = foreground();
  if (fg.is_none()) return true;
  return lib::Arc<kprocess::ProcessGroup>::ptr_eq(*fg, proc->group());
}

bool JobControl::current_in_foreground() {
  lib::Option<kprocess::ProcessRef> p = env::current_process();
  if (p.is_none()) return true;
  return in_foreground(*p);
}

void JobControl::set_session(const kprocess::SessionRef& session) {
  *session_.lock() = session.downgrade();
}

KResult<void> JobControl::set_foreground(const kprocess::ProcessGroupRef& group) {
  {
    auto fg = foreground_.lock();
    lib::Option<kprocess::ProcessGroupRef> cur = fg->upgrade();
    // Setting the same group again succeeds without a wake, as nothing changed for the waiters.
    if (cur.is_some() && lib::Arc<kprocess::ProcessGroup>::ptr_eq(*cur, group)) return lib::Ok();
    // The session lock is taken inside the foreground lock here; keep that order, since the
    // reverse nesting elsewhere could deadlock. clear() holds them one after the other.
    lib::Option<kprocess::SessionRef> s = session_.lock()->upgrade();
    if (s.is_none()) {
      KLOG_DEBUG_RATELIMITED("terminal", "[{:?}] No session associated with job control",
                             KError(KErrorKind::OperationNotPermitted));
      return lib::Err(KErrorKind::OperationNotPermitted);
    }
    if (!lib::Arc<kprocess::Session>::ptr_eq(*s, group->session())) {
      KLOG_DEBUG_RATELIMITED("terminal", "[{:?}] Process group does not belong to the session",
                             KError(KErrorKind::OperationNotPermitted));
      return lib::Err(KErrorKind::OperationNotPermitted);
    }
    *fg = group.downgrade();
  }
  (void)poll_fg_.wake();
  return lib::Ok();
}

std::pair<lib::Option<kprocess::SessionRef>, lib::Option<kprocess::ProcessGroupRef>>
JobControl::clear() {
  lib::Weak<kprocess::Session> s;
  lib::Weak<kprocess::ProcessGroup> g;
  {
    auto fg = foreground_.lock();
    g = std::move(*fg);
    *fg = lib::Weak<kprocess::ProcessGroup>();
  }
  {
    auto ss = session_.lock();
    s = std::move(*ss);
    *ss = lib::Weak<kprocess::Session>();
  }
  (void)poll_fg_.wake();
  return {s.upgrade(), g.upgrade()};
}

// A group is orphaned when no live member has a parent in another group of the same session. If a
// shell in group 10 runs a job in group 20, the job is not orphaned while the shell lives. An
// empty group counts as orphaned.
bool is_orphaned(const kprocess::ProcessGroupRef& group) {
  for (auto p = group->member_after(0); p.is_some(); p = group->member_after((*p)->pid())) {
    if ((*p)->is_zombie()) continue;
    lib::Option<kprocess::ProcessRef> parent = (*p)->parent();
    if (parent.is_none()) continue;
    kprocess::ProcessGroupRef pg = (*parent)->group();
    if (!lib::Arc<kprocess::ProcessGroup>::ptr_eq(pg, group) &&
        lib::Arc<kprocess::Session>::ptr_eq(pg->session(), group->session()))
      return false;
  }
  return true;
}

void JobControl::register_waker(ktask::Context& cx, kpoll::IoEvents events) {
  if (events.contains(kpoll::IoEvents::IN)) poll_fg_.register_waker(cx.waker());
}

lib::Arc<Termios2> Terminal::load_termios() { return *termios_.lock(); }

void Terminal::store_termios(const Termios2& t) {
  if (try_store_termios(t).is_err()) lib::alloc_failed();
}

KResult<void> Terminal::try_store_termios(const Termios2& t) {
  lib::Arc<Termios2> fresh = TRY(lib::Arc<Termios2>::try_make(t));
  // Declared outside the block so that the replaced record is released after unlocking. Callers of
  // load_termios keep the snapshot they already hold.
  lib::Arc<Termios2> old;
  {
    auto g = termios_.lock();
    old = std::move(*g);
    *g = std::move(fresh);
  }
  return lib::Ok();
}

WindowSize Terminal::window_size() { return *window_size_.lock(); }
// Returns whether the size differs from the old one, which decides whether TIOCSWINSZ sends
// SIGWINCH.
bool Terminal::set_window_size(const WindowSize& w) {
  auto g = window_size_.lock();
  const bool changed = !(*g == w);
  *g = w;
  return changed;
}

}  // namespace kapi::terminal
