// User threads: the task body that runs a thread's user code (enter user mode, serve the
// trap, deliver signals, again), the thread exit path and the raising of fault signals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcore/task.h"
#include "kcore/time.h"
#include "kcpu/userspace.h"
#include "kerrno/kerror.h"
#include "ksignal/types.h"
#include "ktask/task.h"
#include "lib/str.h"

namespace kapi::task {

using kcpu::x86_64::userspace::UserContext;

// A user thread's kernel stack: the deepest use measured over every QEMU check and the test
// suites (file systems, sockets, the TEE's cryptography, page faults inside system calls,
// interrupts on top) is about 22 KiB (TALVEX_KSTACK_MARK), so 32 KiB leaves 10 KiB to spare
// while every process costs 16 KiB less than with 48. An overflow runs into the unmapped
// rest of the stack's slot and is reported as a double fault (never a silent overwrite).
inline constexpr size_t USER_KSTACK_SIZE = 0x8000;

// A task (not started) named `name` whose body runs uctx in user mode until the thread
// exits; set_child_tid, when 4-aligned and not 0, receives the thread's id first. The
// creator attaches the Thread, spawns the task and registers it (add_task_to_table).
kerrno::KResult<ktask::TaskRef> new_user_task(lib::StrView name, const UserContext& uctx,
                                              uintptr_t set_child_tid);

// Ends the calling thread with the wait-status word `exit_code` (group_exit: the whole
// process). Returns; the loop stops at its next check. A second call does nothing.
void do_exit(int32_t exit_code, bool group_exit);

}  // namespace kapi::task

// Link-time hook of the system-call layer, called when a process's image goes (the exit of
// its last thread, execve): drops the process's System V attachments.
extern "C" void __SysvIpc_drop_process(uint32_t pid);

namespace kapi::task {

// A fault signal for the calling thread, forced: unblocked, and its default action when
// the process ignores it (a thread that re-faults must not loop for ever).
void raise_signal_fatal(const ksignal::SignalInfo& info);

// execve in a process with several threads: the other threads are killed (their exits
// record no status for the process) and the caller waits until they are gone.
// Interrupted when the process is ending anyway.
kerrno::KResult<void> end_other_threads();

// raise_signal_fatal of a fault signal with its si_code and address (si_addr): the data
// address of a memory fault, the instruction's for an exception.
void raise_fault_signal(ksignal::Signo s, int32_t code, uint64_t addr);

// The signal of a processor exception in user mode, by vector, and its si_code.
ksignal::Signo exception_signal(uint8_t vector);
int32_t exception_code(uint8_t vector);

// Marks every futex of the robust list that the thread owns with FUTEX_OWNER_DIED and
// wakes a waiter of each.
kerrno::KResult<void> exit_robust_list(uintptr_t head);

void set_timer_state(ktask::TaskInner& task, kcore::time::TimerState state);
void poll_timer(ktask::TaskInner& task);

// The task exit code for a wait-status word: s for exit(s), 128 + n after signal n.
constexpr int32_t task_exit_code(int32_t status) {
  if ((status & 0x7f) == 0) return (status >> 8) & 0xff;
  return 128 + (status & 0x7f);
}

}  // namespace kapi::task

// The system-call dispatcher, bound at link time: reads the call from the context and
// writes its result into rax (the value, or -errno; an interrupted call leaves the restart
// codes of ksignal/frame.h). Images without the system-call layer answer -ENOSYS.
extern "C" void handle_syscall(kcpu::x86_64::userspace::UserContext* uctx);
