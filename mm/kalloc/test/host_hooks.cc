/*
 * Counts preemption nesting and collects logger output in globals that outlive each test, so a
 * test starts from whatever the previous one left.
 */
#include "host_hooks.h"

#include <cstddef>
#include <cstdint>

namespace {
int g_depth = 0;
std::string g_log;
}  // namespace

extern "C" {
void __KernelGuardIf_disable_preempt() { ++g_depth; }
void __KernelGuardIf_enable_preempt() { --g_depth; }

bool __LoggerAdapter_cpu_id(size_t*) { return false; }
bool __LoggerAdapter_task_id(uint64_t*) { return false; }
void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos) {
  *secs = 0;
  *nanos = 0;
}
// Appends exactly `len` bytes, so `s` needs no terminator.
void __LoggerAdapter_write_str(const char* s, size_t len) { g_log.append(s, len); }
}

namespace kalloc_test {
int preempt_depth() { return g_depth; }
// Refers to the live buffer: later writes and clear_log() change it.
const std::string& log_text() { return g_log; }
void clear_log() { g_log.clear(); }
}  // namespace kalloc_test
