// Single x86-64 instructions as inline functions: port I/O, interrupt flag, MSRs, CPUID,
// TSC, control registers.
#pragma once

#include <cstdint>

#include "lib/stage_profile.h"

namespace kcpu {

// The "Nd" constraint lets a constant port from 0 to 255 be encoded in the instruction; any other
// port goes through DX.
inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline void outw(uint16_t port, uint16_t v) { asm volatile("outw %0, %1" ::"a"(v), "Nd"(port)); }
inline void outl(uint16_t port, uint32_t v) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline uint16_t inw(uint16_t port) {
  uint16_t v;
  asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline uint32_t inl(uint16_t port) {
  uint32_t v;
  asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

inline constexpr uint64_t RFLAGS_IF = 0x200;

inline uint64_t read_rflags() {
  uint64_t f;
  asm volatile("pushfq; popq %0" : "=r"(f)::"memory");
  return f;
}
// The memory clobber keeps the compiler from moving loads and stores across the flag change, so
// accesses meant to run with interrupts off stay there.
inline void cli() { asm volatile("cli" ::: "memory"); }
inline void sti() { asm volatile("sti" ::: "memory"); }
inline void hlt() { asm volatile("hlt" ::: "memory"); }
inline void pause() { asm volatile("pause" ::: "memory"); }
inline bool irqs_enabled() { return (read_rflags() & RFLAGS_IF) != 0; }

// Interrupts are masked so that they cannot end the halt; the loop halts again after a wake-up
// that masking does not stop, such as an NMI.
[[noreturn]] inline void halt_forever() {
  for (;;) {
    cli();
    hlt();
  }
}

// The value comes back in two halves: EDX = 1 and EAX = 2 give 0x100000002.
inline uint64_t rdmsr(uint32_t msr) {
  uint32_t lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (uint64_t(hi) << 32) | lo;
}
inline void wrmsr(uint32_t msr, uint64_t v) {
  asm volatile("wrmsr" ::"c"(msr), "a"(uint32_t(v)), "d"(uint32_t(v >> 32)) : "memory");
}

struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};
inline CpuidResult cpuid(uint32_t leaf, uint32_t subleaf = 0) {
  CpuidResult r;
  asm volatile("cpuid"
               : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
               : "a"(leaf), "c"(subleaf));
  return r;
}

// RDTSC does not serialize, so nearby instructions may execute before or after the reading.
inline uint64_t rdtsc() {
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (uint64_t(hi) << 32) | lo;
}

// A later page fault overwrites CR2, so read it before anything else can fault.
inline uint64_t read_cr2() {
  uint64_t v;
  asm volatile("mov %%cr2, %0" : "=r"(v));
  return v;
}
inline uint64_t read_cr3() {
  uint64_t v;
  asm volatile("mov %%cr3, %0" : "=r"(v));
  return v;
}
// The clobber keeps memory accesses on their own side of the address-space change.
inline void write_cr3(uint64_t v) {
  lib::prof::count_event(lib::prof::Stage::Cr3Write);
  asm volatile("mov %0, %%cr3" ::"r"(v) : "memory");
}

// Once inlined, this yields the caller's frame address.
inline uint64_t read_fp() { return reinterpret_cast<uint64_t>(__builtin_frame_address(0)); }

}  // namespace kcpu
