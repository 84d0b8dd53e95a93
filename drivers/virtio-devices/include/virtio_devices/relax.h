// Spin hints and barriers the drivers use while they wait on a device, and the word-wise
// copy of the bounce buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace virtio_devices {

// The processor's spin-wait hint.
inline void virtio_relax() { __builtin_ia32_pause(); }

// A full memory barrier between the driver's stores and the device's view of them.
inline void virtio_mb() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Copies n bytes between two buffers that do not overlap with the kernel's word-wise bulk
// copy (the bounce copies of every queue buffer).
void bounce_copy(void* dst, const void* src, size_t n);
// The byte-wise form, for the benchmark's comparison only.
void bounce_copy_bytes(void* dst, const void* src, size_t n);
// `rep movsq` form, for the benchmark's comparison.
void bounce_copy_movsq(void* dst, const void* src, size_t n);

}  // namespace virtio_devices
