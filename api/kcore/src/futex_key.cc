#include "kcore/futex.h"
#include "kcore/task.h"

namespace kcore::futex {

FutexKey FutexKey::new_current(uint64_t address) {
  task::Thread& t = task::as_thread(ktask::current());
  auto space = t.proc_data()->aspace()->lock();
  auto area = space->find_area(memaddr::VirtAddr(address));
  if (area.is_none()) return private_(address);
  const memspace::Backend& b = area->backend();
  if (auto s = b.as_shared(); s.is_some()) {
    // Offsets count from the shared object's first page, wherever this area starts.
    return shared(reinterpret_cast<uintptr_t>(s->pages.get()), address - s->start.as_usize());
  }
  if (auto f = b.as_file(); f.is_some()) {
    // The file's one page cache and the offset in the file: every mapping of the file, in
    // any process and at any address, meets on one queue.
    const auto& inner = *f->inner();
    const uint64_t page = inner.page_number(memaddr::VirtAddr(address));
    return shared(reinterpret_cast<uintptr_t>(inner.cache.ops()->identity()),
                  page * 4096 + address % 4096);
  }
  return private_(address);
}

}  // namespace kcore::futex
