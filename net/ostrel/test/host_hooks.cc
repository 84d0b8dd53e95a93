// The logger's link-time hooks for host tests: records go to a string the tests can read.
#include "host_hooks.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
std::string g_log;
}

extern "C" {
bool __LoggerAdapter_cpu_id(size_t*) { return false; }
bool __LoggerAdapter_task_id(uint64_t*) { return false; }
void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos) {
  *secs = 0;
  *nanos = 0;
}
void __LoggerAdapter_write_str(const char* s, size_t len) { g_log.append(s, len); }
void __KernelGuardIf_disable_preempt() {}
void __KernelGuardIf_enable_preempt() {}
}

namespace ostrel_test {
std::string take_log() {
  std::string s;
  s.swap(g_log);
  return s;
}
}  // namespace ostrel_test
