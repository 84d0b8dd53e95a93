// The FPU and vector state of signal frames. The kernel is built without floating point,
// so while a user thread runs kernel code the live registers are its own.
#include <atomic>

#include "ksignal/frame.h"

namespace {

// Read once from an FXSAVE image (0 there means the default mask).
constinit std::atomic<uint32_t> MXCSR_MASK{0};
uint32_t processor_mxcsr_mask() {
  uint32_t mask = MXCSR_MASK.load(std::memory_order_relaxed);
  if (mask != 0) return mask;
  alignas(64) uint8_t fx[ksignal::FXSAVE_SIZE];
  asm volatile("fxsave64 %0" : "=m"(fx));
  __builtin_memcpy(&mask, fx + ksignal::FXSAVE_MXCSR_MASK, 4);
  if (mask == 0) mask = ksignal::MXCSR_DEFAULT_MASK;
  MXCSR_MASK.store(mask, std::memory_order_relaxed);
  return mask;
}

// The state a handler starts with: FCW 0x37F, MXCSR 0x1F80, every register 0.
struct alignas(64) InitImage {
  uint8_t bytes[ksignal::FXSAVE_SIZE];
};
constexpr InitImage make_init() {
  InitImage img{};
  img.bytes[0] = uint8_t(ksignal::FCW_INIT);
  img.bytes[1] = uint8_t(ksignal::FCW_INIT >> 8);
  for (int i = 0; i < 4; ++i)
    img.bytes[ksignal::FXSAVE_MXCSR + i] = uint8_t(ksignal::MXCSR_INIT >> (8 * i));
  return img;
}
constexpr InitImage INIT = make_init();

}  // namespace

extern "C" {
void __SignalFpu_save(uint8_t* fx) { asm volatile("fxsave64 (%0)" ::"r"(fx) : "memory"); }

void __SignalFpu_restore(uint8_t* fx) {
  // Bytes 464..511 are free for software; the rest of a program's image is loaded as it
  // is, with reserved MXCSR bits cleared (FXRSTOR faults on them).
  ksignal::sanitize_fxsave(fx, processor_mxcsr_mask());
  asm volatile("fxrstor64 (%0)" ::"r"(fx) : "memory");
}

void __SignalFpu_reset() { asm volatile("fxrstor64 (%0)" ::"r"(INIT.bytes) : "memory"); }
}
