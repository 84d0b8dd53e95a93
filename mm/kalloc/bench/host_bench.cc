// Runs the heap and memcpy benchmarks of the self-test image on the host: a kernel heap
// over 64 MiB of host memory and the kernel's memcpy compiled under another name. The
// CMake target uses the sanitized host flags; for figures build it at -O2 without them,
// from the repository root:
//
//   clang++-14 -std=gnu++20 -O2 -DTALVEX_HOST=1 -DTALVEX_LOG_LEVEL='"warn"' \
//     $(ls -d */include */*/include | sed 's/^/-I/') mm/kalloc/bench/host_bench.cc \
//     mm/kalloc/src/global_allocator.cc mm/alloc-engine/src/{slab,bitmap}.cc \
//     lib/src/{fmt,host_panic}.cc util/klogger/src/klogger.cc sync/kspin/src/host_arch.cc \
//     -fno-builtin mm/kalloc/test/mem_prefixed.cc -o /tmp/host_bench
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../selftest/heap_bench.h"

extern "C" void* kmem_memcpy(void* dst, const void* src, size_t n);

extern "C" {
void __KernelGuardIf_disable_preempt() {}
void __KernelGuardIf_enable_preempt() {}
bool __LoggerAdapter_cpu_id(size_t*) { return false; }
bool __LoggerAdapter_task_id(uint64_t*) { return false; }
void __LoggerAdapter_now(uint64_t* s, uint32_t* n) { *s = 0, *n = 0; }
void __LoggerAdapter_write_str(const char*, size_t) {}
}

int main() {
  constexpr size_t kHeap = 64 << 20;
  void* mem = std::aligned_alloc(4096, kHeap);
  static kalloc::GlobalAllocator heap;
  heap.init(reinterpret_cast<uintptr_t>(mem), kHeap);
  alignas(4096) static uint8_t src[4096], dst[4096];
  static void* slots[64];
  for (size_t i = 0; i < sizeof src; ++i) src[i] = static_cast<uint8_t>(i * 7);
  kalloc::bench::Figure figures[kalloc::bench::kFigures];
  kalloc::bench::run_all(heap, kmem_memcpy, dst, src, slots, figures);
  kalloc::bench::Figure host_copy = {"host libc memcpy 4 KiB",
                                     kalloc::bench::copy_block(std::memcpy, dst, src, 4096, 2000)};
  for (const auto& f : figures)
    std::printf("bench %s: %llu cycles/op\n", f.what, (unsigned long long)f.cycles);
  std::printf("bench %s: %llu cycles/op\n", host_copy.what, (unsigned long long)host_copy.cycles);
  return std::memcmp(dst, src, sizeof src) != 0;
}
