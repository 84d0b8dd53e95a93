/*
 * Keeps the tree of processes, groups and sessions, from fork through exit to reaping. Strong
 * handles run from a parent's children map down to its children, and from a process to its group
 * and on to the session; the links the other way (parent, group members, a session's groups) are
 * weak, so no cycle keeps an object alive. An exit turns a process into a zombie, hands its
 * children to a reaper and lists it with its parent; free() must come after that and drops the
 * parent's handle. Children, threads and group link sit under separate locks.
 */
#include "kprocess/process.h"

#include "lib/box.h"
#include "lib/panic.h"

namespace kprocess {

namespace {

// The init process lives for good: a leaked handle.
constinit kspin::SpinNoIrq<ProcessRef*> INIT_PROC{nullptr};
// Processes marked as child subreapers: while there is none, an exit hands its children to
// init without walking up its ancestors (a chain of thousands of vfork children would walk
// it once per exit).
constinit std::atomic<size_t> SUBREAPERS{0};

ProcessRef init_or_panic() {
  auto g = INIT_PROC.lock();
  if (*g == nullptr) LIB_PANIC("init process is not set");
  return **g;
}

// Live members of a weak map, dropping dead entries on the way.
template <class T>
lib::Vec<lib::Arc<T>> live_entries(lib::OrderedMap<Pid, lib::Weak<T>>& map) {
  lib::Vec<lib::Arc<T>> out;
  // Upgrading under the map's lock gives strong handles, so the members in the result stay alive
  // after the caller lets the lock go.
  map.retain([&](const Pid&, lib::Weak<T>& w) {
    auto a = w.upgrade();
    if (a.is_none()) return false;
    out.push(std::move(*a));
    return true;
  });
  return out;
}

}  // namespace

lib::Option<ProcessRef> init_proc() {
  auto g = INIT_PROC.lock();
  if (*g == nullptr) return lib::None;
  return **g;
}

// ---- Session ----

lib::Vec<ProcessGroupRef> Session::process_groups() {
  auto g = process_groups_.lock();
  return live_entries(*g);
}

// Detaches the terminal only if it is the very object passed in. An empty slot or another terminal
// gives false and leaves the slot as it was.
bool Session::unset_terminal(const TerminalObject* term) {
  lib::Option<TerminalRef> old;
  {
    auto g = terminal_.lock();
    if (g->is_none() || (*g)->get() != term) return false;
    old = g->take();
  }
  return true;  // the old handle goes after the lock
}

lib::Option<TerminalRef> Session::terminal() { return *terminal_.lock(); }

void Session::set_hangup_group(const ProcessGroupRef& group) {
  *hangup_group_.lock() = group.downgrade();
}

// Empties the slot, so a second call gives None until a group is set again. A group destroyed
// since it was set gives None too, because the slot holds a weak handle.
lib::Option<ProcessGroupRef> Session::take_hangup_group() {
  lib::Weak<ProcessGroup> w;
  {
    auto g = hangup_group_.lock();
    w = std::move(*g);
    *g = lib::Weak<ProcessGroup>();
  }
  return w.upgrade();
}

// ---- ProcessGroup ----

// A group leaves its session's map as it is destroyed, and a process its group's, so the
// maps hold no dead entries and nothing is swept when a member joins.
ProcessGroupRef ProcessGroup::new_(Pid pgid, const SessionRef& session) {
  auto pg = try_new(pgid, session);
  if (pg.is_err()) lib::alloc_failed();
  return std::move(pg).unwrap();
}

lib::Result<ProcessGroupRef, lib::AllocError> ProcessGroup::try_new(Pid pgid,
                                                                    const SessionRef& session) {
  // Declared before the guard below, so on a failed insert the guard is released first and the
  // group's destructor can take the same lock. The other order would deadlock.
  ProcessGroupRef pg = TRY(ProcessGroupRef::try_make(pgid, session));
  // A failed insert drops the group, which finds no entry of its own to take out.
  auto g = session->process_groups_.lock();
  TRY(g->try_insert(pgid, pg.downgrade()));
  return pg;
}

// The id may already belong to a newer group by the time the lock is taken. A strong count of 0
// shows that the entry is a dead one; a live entry stays.
ProcessGroup::~ProcessGroup() {
  auto g = session_->process_groups_.lock();
  auto e = g->get(pgid_);
  if (e.is_some() && e->strong_count() == 0) g->remove(pgid_);
}

lib::Vec<ProcessRef> ProcessGroup::processes() {
  auto g = processes_.lock();
  return live_entries(*g);
}

// One step of a walk in ascending pid order, with the lock held for that step alone. With members
// 30, 31 and 33, a call with 31 gives 33 and a call with 33 gives None.
lib::Option<ProcessRef> ProcessGroup::member_after(Pid pid) {
  auto g = processes_.lock();
  for (auto it = g->upper_bound(pid); it != g->end(); ++it)
    if (auto p = it.value().upgrade()) return p;
  return lib::None;
}

// ---- Process ----

lib::Option<ProcessRef> Process::try_make_in(Pid pid, const ProcessGroupRef& group) {
  auto made = ProcessRef::try_make(pid, group);
  if (made.is_err()) return lib::None;
  ProcessRef p = std::move(*made);
  // The weak handle to itself lets set_group() list the process in another group's map without
  // being passed a handle.
  p->self_ = p.downgrade();
  // Taken after `p` is declared, so a failed insert unlocks the map before ~Process locks it
  // again.
  auto g = group->processes_.lock();
  if (g->try_insert(pid, p.downgrade()).is_err()) return lib::None;
  return p;
}

Process::~Process() {
  if (is_child_subreaper()) SUBREAPERS.fetch_sub(1, std::memory_order_acq_rel);
  // The zombie list links processes that the children map owns, so it is emptied before the map
  // drops its handles.
  children_.lock()->zombies.clear();
  auto g = group_.lock();
  auto m = (*g)->processes_.lock();
  auto e = m->get(pid_);
  // As with groups, a live entry under this pid belongs to a newer process and is kept.
  if (e.is_some() && e->strong_count() == 0) m->remove(pid_);
}

ProcessRef Process::new_init(Pid pid) {
  SessionRef session = Session::new_(pid);
  ProcessGroupRef group = ProcessGroup::new_(pid, session);
  auto made = try_make_in(pid, group);
  if (made.is_none()) lib::alloc_failed();
  ProcessRef p = std::move(*made);
  auto g = INIT_PROC.lock();
  // The first call wins. A later one still returns a parentless process leading its own session
  // and group, but init stays what it was.
  if (*g == nullptr) *g = lib::Box<ProcessRef>::make(p).into_raw();
  return p;
}

lib::Option<ProcessRef> Process::try_fork(const ProcessRef& parent, Pid pid) {
  // A failure drops the new node, which leaves its group's map as it goes.
  auto made = try_make_in(pid, parent->group());
  if (made.is_none()) return lib::None;
  ProcessRef p = std::move(*made);
  *p->parent_.lock() = parent.downgrade();
  p->ppid_.store(parent->pid(), std::memory_order_release);
  p->set_dumpable(parent->is_dumpable());
  // This strong handle keeps the child alive until free(), even when no one else holds it. The
  // parent link and ppid are set before it, so a walk over the children finds them filled in.
  if (parent->children_.lock()->map.try_insert(pid, p).is_err()) return lib::None;
  return p;
}

ProcessRef Process::fork(const ProcessRef& parent, Pid pid) {
  auto p = try_fork(parent, pid);
  if (p.is_none()) lib::alloc_failed();
  return std::move(*p);
}

// Decided by identity, not by pid; panics while no init process is set.
bool Process::is_init() const { return init_or_panic().get() == this; }

lib::Option<ProcessRef> Process::parent() { return parent_.lock()->upgrade(); }

lib::Vec<ProcessRef> Process::children() {
  lib::Vec<ProcessRef> out;
  auto g = children_.lock();
  for (auto [pid, c] : g->map) out.push(c);
  return out;
}

lib::Option<ProcessRef> Process::child_after(Pid pid) {
  auto g = children_.lock();
  auto it = g->map.upper_bound(pid);
  if (it == g->map.end()) return lib::None;
  return it.value();
}

// The list is kept in pid order, so its front is the lowest zombie. It holds bare pointers, hence
// the lookup in the map for a strong handle to return.
lib::Option<ProcessRef> Process::first_zombie_child() {
  auto g = children_.lock();
  Process* z = g->zombies.front();
  if (!z) return lib::None;
  auto c = g->map.get(z->pid_);
  if (c.is_none()) return lib::None;
  return *c;
}

bool Process::has_children() { return !children_.lock()->map.empty(); }

// Keeps the list ascending, searching from the back; the caller holds the lock on `c`. Adding 74
// to 72, 76 steps back over 76 and inserts after 72; adding 70 runs off the front and becomes the
// new head.
void Process::list_zombie(Children& c, Process& z) {
  Process* before = c.zombies.back();
  while (before && before->pid_ > z.pid_) before = c.zombies.prev_of(*before);
  if (before)
    c.zombies.insert_after(*before, z);
  else
    c.zombies.push_front(z);
}

ProcessGroupRef Process::group() { return *group_.lock(); }

bool Process::try_add_thread(uint32_t tid) {
  return tg_.lock()->threads.try_insert(tid, ThreadGroup::Empty{}).is_ok();
}

void Process::add_thread(uint32_t tid) {
  if (!try_add_thread(tid)) lib::alloc_failed();
}

// Returns true once no thread is left. Until a group exit, each ending thread overwrites the code:
// thread 20 ending with 0x100 stores it, but after group_exit() thread 21 ending with 9 leaves
// 0x100 in place.
bool Process::exit_thread(uint32_t tid, int32_t exit_code) {
  auto g = tg_.lock();
  if (!g->group_exited) g->exit_code = exit_code;
  g->threads.remove(tid);
  return g->threads.is_empty();
}

void Process::group_exit() { tg_.lock()->group_exited = true; }
// Test and set happen under one lock, so of several racing callers one gets true and its code is
// the one kept.
bool Process::claim_group_exit(int32_t exit_code) {
  auto g = tg_.lock();
  if (g->group_exited) return false;
  g->group_exited = true;
  g->exit_code = exit_code;
  return true;
}
// Clears the flag alone: the claimed code stays until a later thread exit or claim overwrites it.
void Process::cancel_group_exit() { tg_.lock()->group_exited = false; }

lib::Result<lib::Vec<uint32_t>, lib::AllocError> Process::try_threads() {
  lib::Vec<uint32_t> out;
  auto g = tg_.lock();
  // Reserved under the same lock as the pushes, so the thread count cannot grow in between.
  TRY(out.try_reserve(g->threads.len()));
  for (auto [tid, e] : g->threads) (void)out.try_push(tid);  // room reserved
  return out;
}

lib::Vec<uint32_t> Process::threads() {
  lib::Vec<uint32_t> out;
  auto g = tg_.lock();
  for (auto [tid, e] : g->threads) out.push(tid);
  return out;
}

lib::Option<uint32_t> Process::thread_after(uint32_t tid) {
  auto g = tg_.lock();
  auto it = g->threads.upper_bound(tid);
  if (it == g->threads.end()) return lib::None;
  return it.key();
}

size_t Process::thread_count() { return tg_.lock()->threads.len(); }

int32_t Process::exit_code() { return tg_.lock()->exit_code; }
bool Process::is_group_exited() { return tg_.lock()->group_exited; }

void Process::add_cpu(CpuTimes t) {
  cpu_user_.fetch_add(t.user, std::memory_order_relaxed);
  cpu_system_.fetch_add(t.system, std::memory_order_relaxed);
}

void Process::add_children_cpu(CpuTimes t) {
  child_user_.fetch_add(t.user, std::memory_order_relaxed);
  child_system_.fetch_add(t.system, std::memory_order_relaxed);
}

// The two counters are read separately, so a reader racing with add_cpu() may see the new user
// time beside the old system time.
CpuTimes Process::cpu() const {
  return {cpu_user_.load(std::memory_order_relaxed), cpu_system_.load(std::memory_order_relaxed)};
}

CpuTimes Process::children_cpu() const {
  return {child_user_.load(std::memory_order_relaxed),
          child_system_.load(std::memory_order_relaxed)};
}

// `group` must differ from the current one: otherwise the removal would take out the entry just
// inserted and leave the process unlisted. create_group() and move_to_group() check for this
// first.
lib::Result<void, lib::AllocError> Process::set_group(const ProcessGroupRef& group) {
  // Outlives the guard, so if this was the last handle to the old group, its destructor runs after
  // group_ is unlocked.
  ProcessGroupRef old;
  {
    auto g = group_.lock();
    // The new group's entry first: a failure leaves the process in its group.
    TRY(group->processes_.lock()->try_insert(pid_, self_));
    (*g)->processes_.lock()->remove(pid_);
    old = std::exchange(*g, group);
  }
  return lib::Ok();
}

lib::Result<lib::Option<ProcessGroupRef>, lib::AllocError> Process::create_group() {
  ProcessGroupRef cur = group();
  if (cur->pgid() == pid_) return lib::Option<ProcessGroupRef>();
  ProcessGroupRef pg = TRY(ProcessGroup::try_new(pid_, cur->session()));
  // On failure `pg` is dropped and its destructor takes it back out of the session's map.
  TRY(set_group(pg));
  return lib::Option<ProcessGroupRef>(std::move(pg));
}

// False means that the group is in another session; being in the group already counts as success.
lib::Result<bool, lib::AllocError> Process::move_to_group(const ProcessGroupRef& group) {
  ProcessGroupRef cur = this->group();
  if (ProcessGroupRef::ptr_eq(cur, group)) return true;
  if (!lib::Arc<Session>::ptr_eq(cur->session(), group->session())) return false;
  TRY(set_group(group));
  return true;
}

// Gives None when the process already leads its session. A failure at any step drops the new
// session and group and leaves the process where it was.
lib::Result<lib::Option<std::pair<SessionRef, ProcessGroupRef>>, lib::AllocError>
Process::create_session() {
  using Made = lib::Option<std::pair<SessionRef, ProcessGroupRef>>;
  if (!may_create_session()) return Made();
  SessionRef s = TRY(Session::try_new(pid_));
  ProcessGroupRef pg = TRY(ProcessGroup::try_new(pid_, s));
  TRY(enter_new_session(pg));
  return Made(std::pair<SessionRef, ProcessGroupRef>(std::move(s), std::move(pg)));
}

bool Process::may_create_session() { return sid() != pid_; }

lib::Result<void, lib::AllocError> Process::enter_new_session(const ProcessGroupRef& group) {
  return set_group(group);
}

void Process::set_child_subreaper(bool on) {
  // The exchange makes the count move only when the flag really flips. Adding size_t(-1) wraps
  // round to subtract one, so 2 becomes 1.
  if (subreaper_.exchange(on, std::memory_order_acq_rel) != on)
    SUBREAPERS.fetch_add(on ? 1 : size_t(-1), std::memory_order_acq_rel);
}

Orphans Process::exit() {
  Orphans out;
  ProcessRef init = init_or_panic();
  if (init.get() == this) return out;
  // The reaper: the nearest ancestor still alive that asked to adopt orphans.
  ProcessRef reaper = init;
  const bool any_subreaper = SUBREAPERS.load(std::memory_order_acquire) != 0;
  for (auto p = parent(); any_subreaper && p.is_some() && !(*p)->is_init(); p = (*p)->parent()) {
    // A zombie ancestor has given its own children away, so the walk passes over it; init is the
    // fallback.
    if ((*p)->is_child_subreaper() && !(*p)->is_zombie()) {
      reaper = *p;
      break;
    }
  }
  out.new_parent = reaper->pid();
  // The children's map nodes move to the reaper's map, and its zombies to the reaper's
  // list (merged by id): an exit allocates nothing.
  {
    auto g = children_.lock();
    // From here is_zombie() is true, though the parent's zombie list gains this process only in
    // the last loop.
    is_zombie_.store(true, std::memory_order_release);
    auto rc = reaper->children_.lock();
    for (auto [pid, child] : g->map) {
      *child->parent_.lock() = reaper.downgrade();
      child->ppid_.store(reaper->pid(), std::memory_order_release);
      child->set_parent_tid(0);  // the adopter as a whole
      ++out.count;
      if (child->pdeath_signal() != 0 && !child->is_zombie()) {
        child->death_signal_due_.store(true, std::memory_order_release);
        // One below the first due child, so child_after() starts right on it. If 54 and 55 of 53,
        // 54, 55 are due, this is 53 and the count is 2.
        if (out.death_signals++ == 0) out.death_signals_after = pid - 1;
      }
    }
    rc->map.absorb(g->map);
    // Both lists ascend, so `at` never moves back. Merging 72, 76 into 73, 75 puts 72 before 73,
    // then runs past 75 and appends 76.
    Process* at = rc->zombies.front();
    while (Process* z = g->zombies.pop_front()) {
      while (at && at->pid_ < z->pid_) at = rc->zombies.next_of(*at);
      if (at)
        rc->zombies.insert_before(*at, *z);
      else
        rc->zombies.push_back(*z);
    }
  }
  // Listed among the parent's zombie children. A parent that exited meanwhile handed this
  // one to another (its link already names the new parent); one that reaped it through a
  // walk has nothing to list.
  for (;;) {
    auto p = parent();
    if (p.is_none()) break;
    auto pc = (*p)->children_.lock();
    if (pc->map.contains_key(pid_)) {
      if (!pc->zombies.contains(*this)) list_zombie(*pc, *this);
      break;
    }
    // Neither in the map nor reaped means the parent read above is out of date, so the loop reads
    // it again.
    if (is_reaped()) break;
  }
  return out;
}

// Relabels the children made by `tid` as made by `heir`; their parent process stays the same.
// `first_after` is written only when the result is above 0, and works as in exit().
size_t Process::hand_thread_children(uint32_t tid, uint32_t heir, Pid* first_after) {
  size_t due = 0;
  auto g = children_.lock();
  for (auto [pid, child] : g->map) {
    if (child->parent_tid() != tid) continue;
    child->set_parent_tid(heir);
    if (child->pdeath_signal() != 0 && !child->is_zombie()) {
      child->death_signal_due_.store(true, std::memory_order_release);
      if (due++ == 0) *first_after = pid - 1;
    }
  }
  return due;
}

void Process::free() {
  if (!is_zombie()) LIB_PANIC("only zombie process can be freed");
  // Set before the unlinking, so an exit() still looking for its entry in a parent's map can stop.
  reaped_.store(true, std::memory_order_release);
  auto parent = this->parent();
  if (parent.is_some()) {
    auto pc = (*parent)->children_.lock();
    // Unlinked before the map entry goes, since that may drop the last handle and destroy the
    // process.
    pc->zombies.remove_if_linked(*this);
    pc->map.remove(pid_);
  }
}

lib::fmt::Result Process::fmt_debug(lib::fmt::Formatter& f) const {
  int32_t code;
  bool exited;
  {
    // One lock hold reads both values, so the printed code and flag belong together.
    auto g = tg_.lock();
    code = g->exit_code;
    exited = g->group_exited;
  }
  auto d = f.debug_struct("Process");
  d.field("pid", pid_).field("group_exited", exited).field("exit_code", code);
  auto parent = parent_.lock()->upgrade();
  if (parent.is_some()) d.field("parent", (*parent)->pid());
  ProcessGroupRef group = *group_.lock();
  d.field("group", *group);
  return d.finish();
}

}  // namespace kprocess
