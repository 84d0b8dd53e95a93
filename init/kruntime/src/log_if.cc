// The logger's platform adapter.
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kruntime/kruntime.h"
#include "ktask/task.h"

extern "C" {

bool __LoggerAdapter_cpu_id(size_t* id) {
  *id = 0;
  return true;
}

// The current task is reported once start-up has finished and a task runs.
bool __LoggerAdapter_task_id(uint64_t* id) {
  if (!kruntime::is_init_ok()) return false;
  const ktask::TaskInner* t = ktask::current_ptr();
  if (t == nullptr) return false;
  *id = t->id();
  return true;
}

void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos) {
  const kplat::Duration d = kplat::timer::now();
  *secs = d.secs;
  *nanos = d.nanos;
}

void __LoggerAdapter_write_str(const char* s, size_t len) {
  __ConsoleIf_write_data(reinterpret_cast<const uint8_t*>(s), len);
}
}
