// What the sleeping locks need of the task subsystem, bound once for the kernel (the
// running task, yield_now, block_on) and once for host tests (a scripted fake).
#pragma once

#include <cstdint>

#include "kspin/spin.h"
#include "ktask/event.h"
#include "lib/fmt.h"

namespace ksync::sys {

// The running task's id (never 0).
uint64_t current_id();
// The running task's "Task({id}, {name:?})" form.
lib::fmt::Result fmt_current(lib::fmt::Formatter& f);
void yield_now();
// Gives up the processor at the next preemption point (ktask::api::yield_soon).
void yield_soon();
// A preemption point: carries out a switch asked for meanwhile (yield_soon) unless
// preemption is disabled. For the end of a call that unlocked such mutexes.
void preempt_point();
// One busy-wait hint.
void pause();
// Sleeps until the listener is notified (block_on on the running task).
void wait(ktask::Listener& l);
// The running task's record of ranked mutexes held (the lock validator's).
kspin::validator::HeldSet& held_locks();

// For the scope of a lock that resolving a page fault takes (a page cache's): the running
// task's copies to and from user memory fail at a page that is not present instead of
// resolving it, so the fault never takes that lock again; the caller copies the rest with
// the lock dropped.
class UserFaultsOff {
 public:
  UserFaultsOff() : set_(held_locks()) { set_.set_user_faults_off(set_.user_faults_off() + 1); }
  ~UserFaultsOff() { set_.set_user_faults_off(set_.user_faults_off() - 1); }
  UserFaultsOff(const UserFaultsOff&) = delete;
  UserFaultsOff& operator=(const UserFaultsOff&) = delete;

 private:
  kspin::validator::HeldSet& set_;
};
// Whether the running task is inside a UserFaultsOff scope.
inline bool user_faults_off() { return held_locks().user_faults_off() != 0; }

// Displays as the running task.
struct CurrentTask {
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const { return fmt_current(f); }
};

}  // namespace ksync::sys
