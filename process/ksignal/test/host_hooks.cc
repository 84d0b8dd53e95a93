// Preemption control for host tests: nothing to switch off.
extern "C" void __KernelGuardIf_disable_preempt() {}
extern "C" void __KernelGuardIf_enable_preempt() {}

// The FPU hooks of delivery: a recognisable image and a record of the calls.
#include <cstdint>
#include <cstring>

namespace ksignal_test {
int fpu_saves = 0, fpu_restores = 0, fpu_resets = 0;
uint8_t fpu_last_restored[512];
}  // namespace ksignal_test

extern "C" void __SignalFpu_save(uint8_t* fx) {
  ++ksignal_test::fpu_saves;
  for (int i = 0; i < 512; ++i) fx[i] = uint8_t(i * 7);
}
extern "C" void __SignalFpu_restore(uint8_t* fx) {
  ++ksignal_test::fpu_restores;
  std::memcpy(ksignal_test::fpu_last_restored, fx, 512);
}
extern "C" void __SignalFpu_reset() { ++ksignal_test::fpu_resets; }

// The logger's adapter: lines are dropped.
#include <cstddef>
extern "C" {
bool __LoggerAdapter_cpu_id(size_t*) { return false; }
bool __LoggerAdapter_task_id(uint64_t*) { return false; }
void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos) {
  *secs = 0;
  *nanos = 0;
}
void __LoggerAdapter_write_str(const char*, size_t) {}
}
