// The logger's adapter for the dispatcher's tests: records go to a string the tests read.
#include <cstddef>
#include <cstdint>
#include <string>

std::string SYSCALL_TEST_LOG;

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
void __LoggerAdapter_write_str(const char* s, size_t len) { SYSCALL_TEST_LOG.append(s, len); }
void __KernelGuardIf_disable_preempt() {}
void __KernelGuardIf_enable_preempt() {}
}
