// Link-time hooks for the TEE core's host tests: log lines are dropped, preemption control
// does nothing.
#include <cstddef>
#include <cstdint>

extern "C" {
bool __LoggerAdapter_cpu_id(size_t* id) {
  *id = 0;
  return true;
}
bool __LoggerAdapter_task_id(uint64_t*) { return false; }
void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos) {
  *secs = 0;
  *nanos = 0;
}
void __LoggerAdapter_write_str(const char*, size_t) {}
}
