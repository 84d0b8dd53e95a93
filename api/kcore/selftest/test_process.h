// Self-test helpers: user address spaces and threads of test processes built from the
// real records (a Process forked from the init process, its ProcessData and a Thread as
// the task's extension).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcore/task.h"
#include "ktask/api.h"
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

// What a user program run by run_user_program left: its wait-status word, its thread's task
// id, its pid and the first words of the page it shares with the test.
struct UserRun {
  int32_t status;
  uint64_t task_id;
  uint32_t pid;
  uint64_t data[8];
};

// Runs the code at `entry` (rdi = arg), which lies in `programs` (at most a page, copied to
// 0x400000), as the one thread of a new process `pid` over a fresh space with a zeroed page
// shared with the test at 0x600000 and a stack below 0x7fff0000; `setup`, when given, fills
// the process's records before the thread starts. Waits for the process to end.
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
