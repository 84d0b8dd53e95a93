/*
 * Builds a small user process around a blob of machine code, runs one or more threads of it to
 * their end, and hands back the exit code with the first words of a data page. The page is mapped
 * into the process and also reachable by the kernel, so the callbacks and the user code share it.
 * Threads are attached to the process before they are spawned, and results are taken after they
 * are joined. A failed setup step panics instead of returning an error.
 */
#include "test_process.h"

#include "kalloc/kalloc.h"
#include "kapi/signal_trampoline.h"
#include "kapi/task.h"
#include "kcore/task_table.h"
#include "kplat/memory.h"
#include "kprocess/process.h"
#include "lib/panic.h"
#include "lib/vec.h"
#include "memspace/memspace.h"
#include "osvm/osvm.h"
#include "page_table/x86_64.h"

namespace osvm::testing {

// The kernel's mappings are copied in because the kernel goes on running on this page table once a
// thread of the space is switched in. The layout lock is held just for the copy.
memspace::AddrSpaceRef new_user_space() {
  auto made = memspace::AddrSpace::new_empty(memaddr::VirtAddr(USER_START), USER_END - USER_START);
  if (made.is_err()) LIB_PANIC("no memory for a test address space");
  {
    auto k = memspace::kernel_layout().lock();
    if (made->copy_mappings_from(*k).is_err()) LIB_PANIC("cannot borrow the kernel half");
  }
  return memspace::AddrSpaceRef::make(std::move(*made));
}

// Combines the physical address of the root table with the memory-encryption bit mask, giving the
// value in the form CR3 takes.
uint64_t cr3_of(const memspace::AddrSpaceRef& space) {
  return space->lock()->page_table_root().raw() | page_table::get_sev_cbit_mask();
}

kcore::task::ProcessDataRef new_test_process(uint32_t pid, const memspace::AddrSpaceRef& space) {
  auto init = kprocess::init_proc();
  // Without an init process yet, one with pid 1 is made so that the fork has a parent.
  kprocess::ProcessRef parent = init.is_some() ? *init : kprocess::Process::new_init(1);
  kprocess::ProcessRef proc = kprocess::Process::fork(parent, pid);
  auto cmdline = lib::Arc<lib::Vec<lib::String>>::make();
  auto pd = kcore::task::ProcessData::new_(proc, "/test", cmdline, space,
                                           ksignal::ActionsRef::make(), lib::None);
  if (pd.is_err()) LIB_PANIC("no memory for a test process");
  return std::move(pd).unwrap();
}

// Must run before the task is spawned: the page-table root goes into the saved context, which is
// what the switch to the task uses.
void attach_thread(const ktask::TaskRef& task, const kcore::task::ProcessDataRef& pd) {
  const uint32_t tid = uint32_t(task->id());
  pd->proc()->add_thread(tid);
  task->set_task_ext(kcore::task::reflect(kcore::task::Thread::new_(tid, pd).unwrap()));
  task->ctx().set_page_table_root(cr3_of(pd->aspace()));
}

// For a process whose threads did not exit by themselves. Each round asks again for the first
// thread left, so the loop relies on exit_thread taking it off the list; the process exits, and is
// freed, after the list is empty.
void end_test_process(const kcore::task::ProcessDataRef& pd) {
  const kprocess::ProcessRef& proc = pd->proc();
  while (auto tid = proc->thread_after(0)) (void)proc->exit_thread(*tid, 0);
  pd->proc()->exit();
  pd->proc()->free();
}

UserRun run_user_threads(
    const uint8_t* programs_start, const uint8_t* programs_end, const UserLayout& layout,
    lib::Slice<const UserThread> threads, uint32_t pid, const char* name,
    lib::FnRef<void(const kcore::task::ProcessDataRef&, volatile uint64_t*)> setup,
    lib::FnRef<void(volatile uint64_t*)> during) {
  using memaddr::VirtAddr;
  using page_table::PagingFlags;
  constexpr uintptr_t CODE = 0x400000, DATA = 0x600000, STACK_TOP = 0x7fff0000;
  auto space = new_user_space();
  auto page = kalloc::global_allocator().alloc_pages(1, 0x1000, kalloc::UsageKind::VirtMem);
  if (page.is_err()) LIB_PANIC("no page for the test");
  // Words the program never writes therefore read back as 0 in the result.
  __builtin_memset(reinterpret_cast<void*>(*page), 0, 0x1000);
  volatile uint64_t* data = reinterpret_cast<volatile uint64_t*>(*page);
  const PagingFlags U = PagingFlags::USER, R = PagingFlags::READ, W = PagingFlags::WRITE,
                    X = PagingFlags::EXECUTE;
  auto anon = [] {
    return memspace::Backend::new_cow(VirtAddr(0), page_table::PageSize::Size4K, lib::None);
  };
  {
    auto s = space->lock();
    const size_t len = size_t(programs_end - programs_start);
    // All stacks form one area with no gaps, growing down from STACK_TOP. With a stack_len of
    // 0x4000 and three threads it starts at 0x7ffe4000, and the tops are 0x7fff0000, 0x7ffec000
    // and 0x7ffe8000.
    const size_t stacks = layout.stack_len * threads.size();
    const PagingFlags code = layout.writable_code ? U | R | W | X : U | R | X;
    // The chain stops at the first failure, so the length test keeps the write within the code
    // mapping. The data page is mapped linearly to its own frame, which makes user DATA and the
    // kernel's pointer the same memory.
    bool ok = len <= layout.code_len &&
              s->map(VirtAddr(CODE), layout.code_len, code, true, anon()).is_ok() &&
              s->write(VirtAddr(CODE), lib::Slice<const uint8_t>(programs_start, len)).is_ok() &&
              s->map_linear(VirtAddr(DATA), kplat::memory::v2p(VirtAddr(*page)), 0x1000, U | R | W)
                  .is_ok() &&
              s->map(VirtAddr(STACK_TOP - stacks), stacks, U | R | W, true, anon()).is_ok();
    if (ok && layout.extra_len != 0) {
      ok = s->map(VirtAddr(layout.extra_at), layout.extra_len, U | R | W, true, anon()).is_ok();
    }
    if (ok && layout.signal_trampoline) {
      const uintptr_t tramp = reinterpret_cast<uintptr_t>(kapi::signal::signal_trampoline);
      ok = s->map_linear(VirtAddr(kapi::signal::kSignalTrampolineAddr),
                         kplat::memory::v2p(VirtAddr(tramp)), 0x1000, U | R | X)
               .is_ok();
    }
    if (!ok) LIB_PANIC("cannot build the test process");
  }
  auto pd = new_test_process(pid, space);
  setup(pd, data);
  UserRun r{};
  r.pid = pid;
  {
    lib::Vec<ktask::TaskRef> tasks;
    for (size_t i = 0; i < threads.size(); ++i) {
      // The entry is a kernel address inside the blob; its offset carries over to the user copy.
      // An entry 0x40 bytes past programs_start begins at 0x400040.
      const uintptr_t start = CODE + uintptr_t(threads[i].entry - programs_start);
      auto t = kapi::task::new_user_task(
          name,
          kapi::task::UserContext::make(start, STACK_TOP - layout.stack_len * i, threads[i].arg),
          0);
      if (t.is_err()) LIB_PANIC("no user task");
      ktask::TaskRef task = std::move(*t);
      attach_thread(task, pd);
      kcore::task::add_task_to_table(task);
      if (i == 0) r.task_id = task->id();
      tasks.push(std::move(task));
    }
    // Spawning waits until every thread is attached, so none can run and exit while the process's
    // thread list is still incomplete.
    for (auto& t : tasks) t = ktask::api::spawn_task(std::move(t));
    // Runs in the caller while the threads may be running too, so it can exchange values with them
    // through the page.
    during(data);
    for (auto& t : tasks) (void)t->join();
  }
  r.status = pd->proc()->exit_code();
  // Copies 256 bytes out before the page is given back below.
  for (size_t i = 0; i < 32; ++i) r.data[i] = data[i];
  pd->proc()->free();
  kalloc::global_allocator().dealloc_pages(*page, 1, kalloc::UsageKind::VirtMem);
  return r;
}

UserRun run_user_program(const uint8_t* programs_start, const uint8_t* programs_end,
                         const uint8_t* entry, uint64_t arg, uint32_t pid, const char* name,
                         void (*setup)(const kcore::task::ProcessDataRef&)) {
  const UserThread one[] = {{entry, arg}};
  auto fill = [setup](const kcore::task::ProcessDataRef& pd, volatile uint64_t*) {
    // The setup pointer may be null, but run_user_threads calls its callback unconditionally, so
    // the test is made here.
    if (setup) setup(pd);
  };
  auto nothing = [](volatile uint64_t*) {};
  return run_user_threads(programs_start, programs_end, UserLayout{},
                          lib::Slice<const UserThread>(one, 1), pid, name, fill, nothing);
}

}  // namespace osvm::testing
