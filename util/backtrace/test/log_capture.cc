#include "log_capture.h"

#include <cstddef>
#include <cstdint>

namespace {
std::string g_log;
}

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
void __LoggerAdapter_write_str(const char* s, size_t len) { g_log.append(s, len); }
// The logger's lock switches preemption off; there is none to switch on the host.
void __KernelGuardIf_disable_preempt() {}
void __KernelGuardIf_enable_preempt() {}
}

namespace bt_test {
std::string take_log() {
  std::string s;
  s.swap(g_log);
  return s;
}
}  // namespace bt_test
