#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" void __KernelGuardIf_disable_preempt() {}
extern "C" void __KernelGuardIf_enable_preempt() {}

// The kernel logger's hooks, for the socket layer's lines: to standard error.
extern "C" bool __LoggerAdapter_cpu_id(size_t*) { return false; }
extern "C" bool __LoggerAdapter_task_id(uint64_t*) { return false; }
extern "C" void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos) {
  *secs = 0;
  *nanos = 0;
}
extern "C" void __LoggerAdapter_write_str(const char* s, size_t len) {
  (void)fwrite(s, 1, len, stderr);
}
