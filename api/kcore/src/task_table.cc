#include "kcore/task_table.h"

#include "kalloc/kalloc.h"
#include "kcore/id_count.h"
#include "klogger/klogger.h"
#include "ksync/rwlock.h"
#include "ktask/api.h"
#include "lib/box.h"
#include "lib/once.h"
#include "lib/ordered_map.h"
#include "lib/stage_profile.h"

namespace kcore::task {

using kerrno::KErrorKind;

namespace {

template <class V>
using Table = ksync::RwLock<lib::OrderedMap<uint32_t, V>>;

// Built on first use and never destroyed (no global destructors in the kernel).
struct Tables {
  Table<ktask::WeakTaskRef> tasks;
  Table<lib::Weak<ProcessData>> processes;
  Table<lib::Weak<kprocess::ProcessGroup>> groups;
  Table<lib::Weak<kprocess::Session>> sessions;
  ksync::RwLock<ZombieTable> zombies;
};
constinit lib::Once<Tables*> TABLES;
bool id_in_use(ktask::TaskId id);
Tables& tables() {
  return *TABLES.call_once([] {
    Tables* t = lib::Box<Tables>::make().into_raw();
    ktask::api::set_id_in_use_hook(id_in_use);
    return t;
  });
}

template <class V>
bool live(const lib::OrderedMap<uint32_t, V>& m, uint32_t key) {
  auto e = m.get(key);
  return e.is_some() && e->upgrade().is_some();
}

// Whether an id that wrapped round still names something: a thread, a process (a zombie's
// or one whose leader ended), a process group or a session. Ids are below 2^32.
bool id_in_use(ktask::TaskId id) {
  const uint32_t k = uint32_t(id);
  Tables& t = tables();
  if (live(*t.tasks.read(), k) || live(*t.processes.read(), k)) return true;
  if (t.zombies.read()->get(k).is_some()) return true;
  return live(*t.groups.read(), k) || live(*t.sessions.read(), k);
}

template <class V, class R>
kerrno::KResult<R> lookup(Table<V>& t, uint32_t key) {
  auto r = t.read();
  auto e = r->get(key);
  if (e.is_none()) return lib::Err(KErrorKind::NoSuchProcess);
  auto up = e->upgrade();
  if (up.is_none()) return lib::Err(KErrorKind::NoSuchProcess);
  return R(std::move(*up));
}

template <class V>
void prune(Table<V>& t) {
  auto w = t.write();
  w->retain([](const uint32_t&, V& v) { return v.upgrade().is_some(); });
}

}  // namespace

void interrupt_task(ktask::TaskInner& task) {
  task.interrupted().store(true, std::memory_order_release);
  task.interrupt_waker().wake();
}

kerrno::KResult<void> try_add_task_to_table(const ktask::TaskRef& task) {
  Thread& th = as_thread(*task);
  const ProcessDataRef& pd = th.proc_data();
  const uint32_t tid = uint32_t(task->id());
  auto tw = tables().tasks.write();
  if (tw->try_insert(tid, task.downgrade()).is_err()) return lib::Err(KErrorKind::NoMemory);
  auto pw = tables().processes.write();
  if (live(*pw, pd->pid())) return lib::Ok();
  if (pw->try_insert(pd->pid(), pd.downgrade()).is_err()) {
    (void)tw->remove(tid);
    return lib::Err(KErrorKind::NoMemory);
  }
  kprocess::ProcessGroupRef g = pd->proc()->group();
  auto gw = tables().groups.write();
  if (live(*gw, g->pgid())) return lib::Ok();
  if (gw->try_insert(g->pgid(), g.downgrade()).is_err()) {
    (void)pw->remove(pd->pid());
    (void)tw->remove(tid);
    return lib::Err(KErrorKind::NoMemory);
  }
  auto sw = tables().sessions.write();
  const kprocess::SessionRef& s = g->session();
  if (!live(*sw, s->sid()) && sw->try_insert(s->sid(), s.downgrade()).is_err()) {
    (void)gw->remove(g->pgid());
    (void)pw->remove(pd->pid());
    (void)tw->remove(tid);
    return lib::Err(KErrorKind::NoMemory);
  }
  return lib::Ok();
}

void add_task_to_table(const ktask::TaskRef& task) {
  if (try_add_task_to_table(task).is_err()) lib::alloc_failed();
}

// The change is one step under the group table's lock: the new group is in the table before
// the process joins it, so a lookup by id (tcsetpgrp, kill, the other side's setpgid) never
// finds the process in a group the table lacks. A process that already leads its group
// makes sure the group is listed, so setpgid from the parent and from the child both end
// with the same complete result, whichever runs first.
kerrno::KResult<kprocess::ProcessGroupRef> create_process_group(const kprocess::ProcessRef& p) {
  auto gw = tables().groups.write();
  kprocess::ProcessGroupRef cur = p->group();
  if (cur->pgid() == p->pid()) {
    if (!live(*gw, cur->pgid())) TRY(gw->try_insert(cur->pgid(), cur.downgrade()));
    return cur;
  }
  kprocess::ProcessGroupRef g = TRY(kprocess::ProcessGroup::try_new(p->pid(), cur->session()));
  TRY(gw->try_insert(g->pgid(), g.downgrade()));
  auto moved = p->move_to_group(g);
  if (moved.is_err() || !*moved) {
    // The group that no process joined leaves the table again.
    (void)gw->remove(g->pgid());
    if (moved.is_err()) return lib::Err(KErrorKind::NoMemory);
    return lib::Err(KErrorKind::OperationNotPermitted);
  }
  return g;
}

kerrno::KResult<lib::Option<std::pair<kprocess::SessionRef, kprocess::ProcessGroupRef>>>
create_session(const kprocess::ProcessRef& p) {
  using Made = lib::Option<std::pair<kprocess::SessionRef, kprocess::ProcessGroupRef>>;
  auto gw = tables().groups.write();
  if (!p->may_create_session()) return Made();
  // Both records listed before the process moves: a failure leaves it where it was.
  kprocess::SessionRef s = TRY(kprocess::Session::try_new(p->pid()));
  kprocess::ProcessGroupRef g = TRY(kprocess::ProcessGroup::try_new(p->pid(), s));
  TRY(gw->try_insert(g->pgid(), g.downgrade()));
  {
    // Sessions after groups, the tables' order.
    auto sw = tables().sessions.write();
    if (!live(*sw, s->sid()) && sw->try_insert(s->sid(), s.downgrade()).is_err()) {
      (void)gw->remove(g->pgid());
      return lib::Err(KErrorKind::NoMemory);
    }
  }
  if (p->enter_new_session(g).is_err()) {
    (void)tables().sessions.write()->remove(s->sid());
    (void)gw->remove(g->pgid());
    return lib::Err(KErrorKind::NoMemory);
  }
  return Made(
      std::pair<kprocess::SessionRef, kprocess::ProcessGroupRef>(std::move(s), std::move(g)));
}

kerrno::KResult<ktask::TaskRef> get_task(uint32_t tid) {
  if (tid == 0) return ktask::TaskRef::clone_from(&ktask::current());
  return lookup<ktask::WeakTaskRef, ktask::TaskRef>(tables().tasks, tid);
}

kerrno::KResult<ProcessDataRef> get_process_data(uint32_t pid) {
  if (pid == 0) return as_thread(ktask::current()).proc_data();
  ProcessDataRef pd =
      TRY((lookup<lib::Weak<ProcessData>, ProcessDataRef>(tables().processes, pid)));
  // A reaped process's record may outlive it a little (its last task is not freed yet).
  if (pd->proc()->is_reaped()) return lib::Err(KErrorKind::NoSuchProcess);
  return pd;
}

kerrno::KResult<kprocess::ProcessGroupRef> get_process_group(uint32_t pgid) {
  return lookup<lib::Weak<kprocess::ProcessGroup>, kprocess::ProcessGroupRef>(tables().groups,
                                                                              pgid);
}

kerrno::KResult<kprocess::SessionRef> get_session(uint32_t sid) {
  return lookup<lib::Weak<kprocess::Session>, kprocess::SessionRef>(tables().sessions, sid);
}

kerrno::KResult<lib::Vec<ktask::TaskRef>> tasks() {
  lib::Vec<ktask::TaskRef> out;
  auto r = tables().tasks.read();
  if (out.try_reserve(r->len()).is_err()) return lib::Err(KErrorKind::NoMemory);
  for (auto it = r->begin(); it != r->end(); ++it) {
    auto t = it.value().upgrade();
    if (t.is_some()) (void)out.try_push(std::move(*t));  // room reserved
  }
  return out;
}

kerrno::KResult<lib::Vec<ProcessDataRef>> processes() {
  lib::Vec<ProcessDataRef> out;
  auto r = tables().processes.read();
  if (out.try_reserve(r->len()).is_err()) return lib::Err(KErrorKind::NoMemory);
  for (auto it = r->begin(); it != r->end(); ++it) {
    auto p = it.value().upgrade();
    if (p.is_some()) (void)out.try_push(std::move(*p));  // room reserved
  }
  return out;
}

size_t process_count() {
  auto r = tables().processes.read();
  return count_live(*r);
}

lib::Result<void, lib::AllocError> add_zombie(ZombieTable::Spare room, Zombie z) {
  const uint32_t pid = z.proc->pid();
  TRY(tables().zombies.write()->insert_spare(std::move(room), pid, std::move(z)));
  return lib::Ok();
}

// A reaped process leaves every table at once: a weak entry would keep its records'
// memory, and nothing else would take the entry out until its id is handed out again.
// Its last task, ended by now, is released here rather than by the reaper, so its kernel
// stack, page tables and records are free when wait returns.
void reap_zombie(const kprocess::ProcessRef& p) {
  lib::prof::StageTimer prof(lib::prof::Stage::Reap);
  const lib::Option<kprocess::ProcessRef> parent = p->parent();
  p->free();
  const uint32_t pid = p->pid();
  lib::Option<Zombie> old;
  lib::Option<ktask::TaskRef> leader;
  lib::Option<ProcessDataRef> data;
  {
    auto w = tables().zombies.write();
    auto e = w->get(pid);
    if (e.is_some() && e->proc.get() == p.get()) old = w->remove(pid);
  }
  {
    auto w = tables().tasks.write();
    auto e = w->get(pid);
    if (e.is_some()) {
      leader = e->upgrade();
      const Thread* th = leader.is_some() ? thread_of(**leader) : nullptr;
      if (leader.is_none() || (th != nullptr && th->proc_data()->proc().get() == p.get()))
        (void)w->remove(pid);
      else
        leader = lib::None;
    }
  }
  {
    auto w = tables().processes.write();
    auto e = w->get(pid);
    if (e.is_some()) {
      data = e->upgrade();
      if (data.is_none() || (*data)->proc().get() == p.get()) (void)w->remove(pid);
    }
  }
  {
    lib::prof::StageTimer release(lib::prof::Stage::ReapRelease);
    data = lib::None;
    // A child preempted between the end of its exit and its last switch is freed by the
    // reaper once it is off the processor (which then trims, see trim_late_frees).
    if (leader.is_some()) ktask::api::release_exited(std::move(*leader));
    old = lib::None;
  }
  // The records just freed may leave whole heap pages free: they go back at once, from
  // 1 MiB freed since the last trim (a loop of one child at a time, whose frees the next
  // fork takes again, does not trim each time; a burst of thousands trims a bounded number
  // of times, see SlabHeap::freed_since_trim). The parent's last child ends the burst: what
  // those bounded trims left goes then, so the reaped children's memory is all back. A trim
  // another task runs meanwhile (a free's trim_if_due, preempted) took the free blocks
  // before the last frees: this task sleeps until it is over, then trims.
  lib::prof::StageTimer trim(lib::prof::Stage::ReapTrim);
  kalloc::GlobalAllocator& heap = kalloc::global_allocator();
  if (parent.is_none() || !(*parent)->has_children()) {
    while (heap.trim_after_burst(kalloc::GlobalAllocator::TRIM_KEEP).is_none())
      ktask::api::wait_heap_trim();
  } else {
    (void)heap.trim_if_freed(kalloc::GlobalAllocator::TRIM_KEEP);
  }
}

void forget_ended_thread(const ktask::TaskInner& task) {
  const uint32_t tid = uint32_t(task.id());
  auto w = tables().tasks.write();
  auto e = w->get(tid);
  if (e.is_none()) return;
  auto t = e->upgrade();
  if (t.is_none() || t->get() == &task) (void)w->remove(tid);
}

bool is_zombie_pid(uint32_t pid) { return tables().zombies.read()->get(pid).is_some(); }

kerrno::KResult<lib::Vec<uint32_t>> zombie_pids() {
  lib::Vec<uint32_t> out;
  auto r = tables().zombies.read();
  if (out.try_reserve(r->len()).is_err()) return lib::Err(KErrorKind::NoMemory);
  for (auto [pid, z] : *r) (void)out.try_push(pid);  // room reserved
  return out;
}

lib::Option<Zombie> find_zombie(uint32_t pid) {
  auto r = tables().zombies.read();
  auto e = r->get(pid);
  if (e.is_none()) return lib::None;
  return Zombie(*e);
}

lib::Vec<uint32_t> listed_ids(uint32_t from, size_t max, uint32_t* resume) {
  lib::Vec<uint32_t> out;
  *resume = from;
  if (max == 0) return out;
  // One entry per process, as Linux lists thread groups: the process table's ids (a
  // thread's id is looked up, not listed). The records are upgraded under the read lock
  // and judged (and dropped) after it.
  lib::Vec<ProcessDataRef> live;
  {
    auto r = tables().processes.read();
    for (auto it = r->lower_bound(from); it != r->end() && live.len() < max; ++it) {
      auto p = it.value().upgrade();
      if (p.is_some() && live.try_push(std::move(*p)).is_err()) break;
    }
  }
  lib::Vec<uint32_t> zombies;
  {
    auto r = tables().zombies.read();
    for (auto it = r->lower_bound(from); it != r->end() && zombies.len() < max; ++it)
      if (zombies.try_push(it.key()).is_err()) break;
  }
  // Only ids below both lists' last are sure to have no missing neighbour.
  uint32_t limit = UINT32_MAX;
  if (live.len() == max) limit = live[live.len() - 1]->pid();
  if (zombies.len() == max && zombies[zombies.len() - 1] < limit)
    limit = zombies[zombies.len() - 1];
  size_t i = 0, j = 0;
  auto process_id = [&](size_t k) -> uint64_t {
    return k < live.len() ? uint64_t(live[k]->pid()) : uint64_t(UINT32_MAX) + 1;
  };
  auto zombie_id = [&](size_t k) -> uint64_t {
    return k < zombies.len() ? uint64_t(zombies[k]) : uint64_t(UINT32_MAX) + 1;
  };
  *resume = 0;
  for (;;) {
    const uint64_t a = process_id(i), b = zombie_id(j);
    const uint64_t id = a < b ? a : b;
    if (id > limit) {
      if (limit != UINT32_MAX) *resume = limit + 1;
      break;
    }
    if (out.len() == max) {
      *resume = uint32_t(id);
      break;
    }
    if (a == id) {
      ++i;
      // A process that ended is listed by its zombie record, if any.
      const kprocess::ProcessRef& p = live[i - 1]->proc();
      if (b != id && (p->is_zombie() || p->is_reaped())) continue;
    }
    if (b == id) ++j;
    if (out.try_push(uint32_t(id)).is_err()) {
      *resume = uint32_t(id);
      break;
    }
  }
  return out;
}

void cleanup_task_tables() {
  prune(tables().tasks);
  prune(tables().processes);
  prune(tables().groups);
  prune(tables().sessions);
}

void notify_parent(ProcessData& pd, int32_t code, int32_t status, bool job) {
  auto parent = pd.proc()->parent();
  if (parent.is_none()) return;
  auto ppd = get_process_data((*parent)->pid());
  if (ppd.is_err()) return;
  // A waiting parent (WUNTRACED, WCONTINUED) wakes whether or not it wants the signal.
  (void)(*ppd)->child_exit_event()->wake();
  if (job && (*(*ppd)->signal()->actions()->lock())[ksignal::Signo::SIGCHLD].flags.contains(
                 ksignal::SignalActionFlags::NOCLDSTOP))
    return;
  auto info = ksignal::SignalInfo::new_user(ksignal::Signo::SIGCHLD, code, pd.pid());
  info.set_child_status(status);
  (void)send_signal_to_process((*parent)->pid(), info);
}

void stop_process(ProcessData& pd, ksignal::Signo s, uint64_t seen) {
  if (!pd.try_stop(seen)) return;
  pd.set_job_status(int32_t(ksignal::to_num(s)) << 8 | 0x7f);
  notify_parent(pd, ksignal::abi::CLD_STOPPED, ksignal::to_num(s), true);
  // The other threads park at their next return to user mode.
  const kprocess::ProcessRef& proc = pd.proc();
  for (auto tid = proc->thread_after(0); tid.is_some(); tid = proc->thread_after(*tid)) {
    auto t = get_task(*tid);
    if (t.is_ok()) interrupt_task(**t);
  }
}

void continue_process(ProcessData& pd) {
  if (!pd.note_continue()) return;
  pd.set_job_status(0xffff);
  pd.job_event().notify(SIZE_MAX);
  notify_parent(pd, ksignal::abi::CLD_CONTINUED, ksignal::to_num(ksignal::Signo::SIGCONT), true);
}

namespace {
constexpr ksignal::SignalSet STOP_SIGNALS = ksignal::SignalSet::of(ksignal::Signo::SIGSTOP) |
                                            ksignal::SignalSet::of(ksignal::Signo::SIGTSTP) |
                                            ksignal::SignalSet::of(ksignal::Signo::SIGTTIN) |
                                            ksignal::SignalSet::of(ksignal::Signo::SIGTTOU);

// What a signal does at the moment it is sent, whatever its disposition. SIGCONT drops the
// stop signals still pending and a stop signal a pending SIGCONT, so the later of the two
// wins even when the target has not run in between.
void job_control_on_send(ProcessData& pd, ksignal::Signo s) {
  if (s == ksignal::Signo::SIGCONT) {
    pd.signal()->discard(STOP_SIGNALS);
    continue_process(pd);
  } else if (STOP_SIGNALS.has(s)) {
    pd.signal()->discard(ksignal::SignalSet::of(ksignal::Signo::SIGCONT));
  }
  if (s == ksignal::Signo::SIGKILL) pd.job_event().notify(SIZE_MAX);
}
}  // namespace

kerrno::KResult<void> send_signal_to_thread(lib::Option<uint32_t> tgid, uint32_t tid,
                                            const lib::Option<ksignal::SignalInfo>& info) {
  ktask::TaskRef task = TRY(get_task(tid));
  Thread* th = thread_of(*task);
  if (th == nullptr) return lib::Err(KErrorKind::OperationNotPermitted);
  if (tgid.is_some() && th->proc_data()->pid() != *tgid) return lib::Err(KErrorKind::NoSuchProcess);
  if (info.is_none()) return lib::Ok();
  KLOG_DEBUG("kcore::task", "Send signal {:?} to thread {}", info->signo(), tid);
  job_control_on_send(*th->proc_data(), info->signo());
  const bool wake = TRY(th->signal()->send_signal(*info));
  if (wake) interrupt_task(*task);
  return lib::Ok();
}

kerrno::KResult<void> send_signal_to_process(uint32_t pid,
                                             const lib::Option<ksignal::SignalInfo>& info) {
  auto found = get_process_data(pid);
  if (found.is_err()) {
    // A zombie takes any signal and does nothing with it.
    if (is_zombie_pid(pid)) return lib::Ok();
    return lib::Err(found.unwrap_err());
  }
  ProcessDataRef pd = std::move(*found);
  if (info.is_none()) return lib::Ok();
  KLOG_DEBUG("kcore::task", "Send signal {:?} to process {}", info->signo(), pid);
  job_control_on_send(*pd, info->signo());
  lib::Option<uint32_t> target = TRY(pd->signal()->send_signal(*info));
  if (target.is_some()) {
    auto t = get_task(*target);
    if (t.is_ok()) interrupt_task(**t);
  }
  return lib::Ok();
}

kerrno::KResult<void> send_signal_to_process_group(uint32_t pgid,
                                                   const lib::Option<ksignal::SignalInfo>& info) {
  kprocess::ProcessGroupRef g = TRY(get_process_group(pgid));
  if (info.is_some())
    KLOG_DEBUG("kcore::task", "Send signal {:?} to process group {}", info->signo(), pgid);
  // Zombies take the signal and do nothing with it; reaped members are gone.
  for (auto p = g->member_after(0); p.is_some(); p = g->member_after((*p)->pid())) {
    if ((*p)->is_zombie()) continue;
    TRY(send_signal_to_process((*p)->pid(), info));
  }
  return lib::Ok();
}

}  // namespace kcore::task

#include "kcore/task_stat.h"

namespace kcore::task {

TaskStat TaskStat::from_thread(const ktask::TaskInner& task) {
  TaskStat st;
  Thread& th = as_thread(task);
  const ProcessDataRef& pd = th.proc_data();
  const kprocess::ProcessRef& p = pd->proc();
  st.pid = pd->pid();
  lib::String name = task.name();
  st.set_comm(name.as_str());
  switch (task.state()) {
    case ktask::TaskState::Running:
    case ktask::TaskState::Ready:
      st.state = 'R';
      break;
    case ktask::TaskState::Blocked:
      st.state = 'S';
      break;
    case ktask::TaskState::Exited:
      st.state = 'Z';
      break;
  }
  // A process that ended and is not yet reaped is a zombie, a stopped one is T, whatever
  // its threads' scheduling states.
  if (p->is_zombie())
    st.state = 'Z';
  else if (pd->is_stopped())
    st.state = 'T';
  auto parent = p->parent();
  st.ppid = parent.is_some() ? (*parent)->pid() : 0;
  kprocess::ProcessGroupRef g = p->group();
  st.pgrp = g->pgid();
  st.session = g->session()->sid();
  st.num_threads = uint32_t(p->thread_count());
  // A zombie's memory is gone (Linux reports 0 for both).
  if (!p->is_zombie()) {
    auto g = pd->aspace()->lock();
    st.vsize = g->mapped_bytes();
    st.rss = int64_t(g->resident_pages());
  }
  auto es = pd->exit_signal();
  st.exit_signal = es.is_some() ? ksignal::to_num(*es) : 17;
  st.exit_code = p->exit_code();
  // CPU times in 100 Hz ticks: the process's (its live threads' and what ended ones used)
  // and its reaped children's. A thread whose time record is busy is asked again after a
  // yield, a few times, then left out.
  kprocess::CpuTimes cpu = p->cpu();
  for (auto tid = p->thread_after(0); tid.is_some(); tid = p->thread_after(*tid)) {
    auto t = get_task(*tid);
    if (t.is_err()) continue;
    Thread* other = thread_of(**t);
    if (other == nullptr) continue;
    for (int tries = 0; tries < 4; ++tries) {
      auto b = other->time().try_borrow_mut();
      if (b.is_some()) {
        cpu.user += (*b)->utime_ns();
        cpu.system += (*b)->stime_ns();
        break;
      }
      ktask::api::yield_now();
    }
  }
  constexpr uint64_t NS_PER_TICK = 10000000;
  const kprocess::CpuTimes children = p->children_cpu();
  st.utime = cpu.user / NS_PER_TICK;
  st.stime = cpu.system / NS_PER_TICK;
  st.cutime = children.user / NS_PER_TICK;
  st.cstime = children.system / NS_PER_TICK;
  return st;
}

TaskStat TaskStat::from_zombie(const Zombie& z) {
  TaskStat st;
  const kprocess::ProcessRef& p = z.proc;
  st.pid = p->pid();
  st.set_comm(z.name());
  st.state = 'Z';
  auto parent = p->parent();
  st.ppid = parent.is_some() ? (*parent)->pid() : 0;
  kprocess::ProcessGroupRef g = p->group();
  st.pgrp = g->pgid();
  st.session = g->session()->sid();
  st.num_threads = 1;
  st.exit_signal = z.exit_signal;
  st.exit_code = p->exit_code();
  constexpr uint64_t NS_PER_TICK = 10000000;
  const kprocess::CpuTimes cpu = p->cpu(), children = p->children_cpu();
  st.utime = cpu.user / NS_PER_TICK;
  st.stime = cpu.system / NS_PER_TICK;
  st.cutime = children.user / NS_PER_TICK;
  st.cstime = children.system / NS_PER_TICK;
  return st;
}

}  // namespace kcore::task
