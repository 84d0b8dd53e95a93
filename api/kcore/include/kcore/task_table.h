// The id tables: thread, process, process-group and session ids to the live objects, as
// weak handles (an entry goes with its object), each an ordered map behind a sleeping
// reader-writer lock. Locks are taken in the order tasks, processes, groups, sessions.
// Also the senders of signals by id.
#pragma once

#include <cstdint>

#include "kcore/task.h"
#include "kerrno/kerror.h"
#include "kprocess/process.h"
#include "ksignal/types.h"
#include "ktask/task.h"
#include "lib/option.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace kcore::task {

// Registers a user task (carrying its Thread) and, where not yet known, its process, the
// process's group and the group's session. try_: NoMemory with no table changed when an
// entry cannot be made.
kerrno::KResult<void> try_add_task_to_table(const ktask::TaskRef& task);
void add_task_to_table(const ktask::TaskRef& task);
// setpgid's new group and setsid's new session and group for the process, registered (groups
// and sessions enter the tables when they are made, so they can be signalled before a new
// process joins them); NoMemory leaves the process and the tables as they were.
kerrno::KResult<kprocess::ProcessGroupRef> create_process_group(const kprocess::ProcessRef& p);
kerrno::KResult<lib::Option<std::pair<kprocess::SessionRef, kprocess::ProcessGroupRef>>>
create_session(const kprocess::ProcessRef& p);

// NoSuchProcess unless registered and alive. tid 0 / pid 0: the caller's own.
kerrno::KResult<ktask::TaskRef> get_task(uint32_t tid);
kerrno::KResult<ProcessDataRef> get_process_data(uint32_t pid);
kerrno::KResult<kprocess::ProcessGroupRef> get_process_group(uint32_t pgid);
kerrno::KResult<kprocess::SessionRef> get_session(uint32_t sid);
// Copies of the tables' live entries, in id order: NoMemory when the copy cannot be made
// (a program may have made tens of thousands of processes).
kerrno::KResult<lib::Vec<ktask::TaskRef>> tasks();
kerrno::KResult<lib::Vec<ProcessDataRef>> processes();
// The live processes, counted in place (sysinfo): allocates nothing.
size_t process_count();
// Enters the zombie record in the room the process made for it (allocating only without
// one: AllocError then, with no record).
lib::Result<void, lib::AllocError> add_zombie(ZombieTable::Spare room, Zombie z);
// Also takes the process out of the task and process tables and releases its ended
// leader task (ktask::api::release_exited).
void reap_zombie(const kprocess::ProcessRef& p);
// Takes an ended thread other than a process's leader out of the task table (its id then
// names nothing, as for Linux's ended threads).
void forget_ended_thread(const ktask::TaskInner& task);
bool is_zombie_pid(uint32_t pid);
// The zombies' ids in ascending order (NoMemory as for tasks), and one zombie's record (a
// copy; none when absent or when the copy cannot be made).
kerrno::KResult<lib::Vec<uint32_t>> zombie_pids();
lib::Option<Zombie> find_zombie(uint32_t pid);
// /proc's numbered entries from `from` on, ascending, at most `max`: the zombies' ids and the
// ids of the processes that are neither zombies nor reaped (one per process, as Linux lists
// thread groups; a thread's id is only looked up). `*resume` gets the id to ask
// from next, 0 once the tables hold nothing further. Costs the entries looked at and a
// search of each table, not a walk of the tables.
lib::Vec<uint32_t> listed_ids(uint32_t from, size_t max, uint32_t* resume);
// Drops the entries whose objects are gone, one table at a time.
void cleanup_task_tables();

// Without an info: every lookup and check, nothing sent (kill with signal 0).
kerrno::KResult<void> send_signal_to_thread(lib::Option<uint32_t> tgid, uint32_t tid,
                                            const lib::Option<ksignal::SignalInfo>& info);
kerrno::KResult<void> send_signal_to_process(uint32_t pid,
                                             const lib::Option<ksignal::SignalInfo>& info);
kerrno::KResult<void> send_signal_to_process_group(uint32_t pgid,
                                                   const lib::Option<ksignal::SignalInfo>& info);

// Sets the task's interrupted flag and wakes its interrupt waker.
void interrupt_task(ktask::TaskInner& task);

// Job control. A stop (by signal `s`) records the WUNTRACED status and tells the parent
// (SIGCHLD with CLD_STOPPED unless it set SA_NOCLDSTOP); SIGCONT ends a stop, records the
// WCONTINUED status and tells the parent likewise (CLD_CONTINUED). Both wake the parked
// threads; so does a SIGKILL. A stop takes effect only when no SIGCONT came since `seen`
// (`ProcessData::job_word`) was read, before the stop signal was taken.
void stop_process(ProcessData& pd, ksignal::Signo s, uint64_t seen);
void continue_process(ProcessData& pd);
// The parent of pd, told with SIGCHLD (code, status) unless `job` and it set SA_NOCLDSTOP.
void notify_parent(ProcessData& pd, int32_t code, int32_t status, bool job);

}  // namespace kcore::task
