// Self-test helpers: user address spaces and threads of test processes built from the
// real records (a Process forked from the init process, its ProcessData and a Thread as
// the task's extension).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcore/task.h"
#include "ktask/api.h"
#include "lib/fn_ref.h"
#include "lib/slice.h"
#include "memspace/aspace.h"
#include "memspace/backend.h"

namespace osvm::testing {

// A user address space [0x1000, 0x800000000000) that borrows the kernel half.
memspace::AddrSpaceRef new_user_space();
// The value to load into CR3 for space.
uint64_t cr3_of(const memspace::AddrSpaceRef& space);

// A process record over space, its pid `pid`, forked from the init process.
kcore::task::ProcessDataRef new_test_process(uint32_t pid, const memspace::AddrSpaceRef& space);
// Makes `task` (made, not spawned) a thread of pd: the thread record becomes its extension
// and the space's page table its root.
void attach_thread(const ktask::TaskRef& task, const kcore::task::ProcessDataRef& pd);
// The process is done: it leaves the tree.
void end_test_process(const kcore::task::ProcessDataRef& pd);

// What a user program run by run_user_program left: its wait-status word, its first
// thread's task id, its pid and the first words of the page it shares with the test.
struct UserRun {
  int32_t status;
  uint64_t task_id;
  uint32_t pid;
  uint64_t data[32];
};

// Where a user program lies: its image is copied to 0x400000 into `code_len` bytes
// (writable too where the image keeps its data there), a zeroed page shared with the test
// at 0x600000, each thread's stack of `stack_len` bytes, the first ending at 0x7fff0000 and
// each next one below it; an anonymous read-write range of `extra_len` bytes at `extra_at`
// and the kernel's signal trampoline at its user address when asked for.
struct UserLayout {
  size_t code_len = 0x1000;
  bool writable_code = false;
  size_t stack_len = 0x4000;
  uintptr_t extra_at = 0;
  size_t extra_len = 0;
  bool signal_trampoline = false;
};

// One thread of the program: where it starts (inside the image) and its rdi.
struct UserThread {
  const uint8_t* entry;
  uint64_t arg;
};

// Runs `threads` as the threads of a new process `pid` over a fresh space laid out as
// `layout` says. setup(process, shared page) fills the process's records and the page
// before the threads start; during(shared page) runs beside them once they are started.
// Waits for every thread to end.
UserRun run_user_threads(
    const uint8_t* programs_start, const uint8_t* programs_end, const UserLayout& layout,
    lib::Slice<const UserThread> threads, uint32_t pid, const char* name,
    lib::FnRef<void(const kcore::task::ProcessDataRef&, volatile uint64_t*)> setup,
    lib::FnRef<void(volatile uint64_t*)> during);

// Runs the code at `entry` (rdi = arg), which lies in `programs` (at most a page), as the
// one thread of a new process `pid` in the default layout; `setup`, when given, fills the
// process's records before the thread starts. Waits for the process to end.
UserRun run_user_program(const uint8_t* programs_start, const uint8_t* programs_end,
                         const uint8_t* entry, uint64_t arg, uint32_t pid, const char* name,
                         void (*setup)(const kcore::task::ProcessDataRef&) = nullptr);

// Runs f() as the only thread of a new process over space and waits for it.
template <class F>
void run_in_space(const memspace::AddrSpaceRef& space, F&& f) {
  ktask::TaskRef t = ktask::TaskInner::make([&f] { f(); }, "user-test", 0x10000);
  auto pd = new_test_process(uint32_t(t->id()), space);
  attach_thread(t, pd);
  t = ktask::api::spawn_task(std::move(t));
  (void)t->join();
  end_test_process(pd);
}

}  // namespace osvm::testing
