// The DMA interface the virtio drivers are written against, and `Dma`, a run of whole
// host-shared pages owned by a virtio object (queue rings).
//
// A Hal is a type with static operations (the kernel's has no data):
//   static DmaPages dma_alloc(size_t pages, BufferDirection);   // paddr 0: none
//   static int dma_dealloc(uint64_t paddr, uintptr_t vaddr, size_t pages);   // 0: done
//   static uintptr_t mmio_phys_to_virt(uint64_t paddr, size_t size);
//   static lib::Option<uint64_t> share(const uint8_t* buf, size_t len, BufferDirection,
//                                      bool fill = true);
//   static void unshare(uint64_t paddr, uint8_t* buf, size_t len, BufferDirection,
//                       size_t copy_len = SIZE_MAX);
// `share` hands the device a bounce copy of the buffer (filled from the buffer, so no
// stale shared bytes reach the device or the caller; a device-writable buffer whose caller
// takes back only what the device wrote may skip the fill with `fill` false: its stale
// bytes are shared memory the device sees anyway) and gives none when no shared memory is
// left; `unshare` copies a device-writable buffer back (only its first
// `copy_len` bytes, when that is less) and frees the bounce.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "virtio_devices/types.h"

namespace virtio_devices {

inline constexpr size_t PAGE_SIZE = 4096;

constexpr size_t pages_for(size_t bytes) { return (bytes + PAGE_SIZE - 1) / PAGE_SIZE; }

struct DmaPages {
  uint64_t paddr = 0;
  uintptr_t vaddr = 0;
};

template <class H>
concept Hal = requires(const uint8_t* in, uint8_t* out, size_t n, uint64_t pa, uintptr_t va,
                       BufferDirection dir) {
  { H::dma_alloc(n, dir) } -> std::same_as<DmaPages>;
  { H::dma_dealloc(pa, va, n) } -> std::same_as<int>;
  { H::mmio_phys_to_virt(pa, n) } -> std::same_as<uintptr_t>;
  { H::share(in, n, dir) } -> std::same_as<lib::Option<uint64_t>>;
  { H::share(in, n, dir, false) } -> std::same_as<lib::Option<uint64_t>>;
  { H::unshare(pa, out, n, dir) } -> std::same_as<void>;
  { H::unshare(pa, out, n, dir, n) } -> std::same_as<void>;
};

// A Hal that also lends runs of shared pages for a driver to fill in place (a frame built
// straight where the device reads it, no bounce copy): `lend_shared` gives a run of `pages`
// (paddr 0: none), not cleared (its bytes are shared memory the host saw already; the
// caller writes all it hands the device), `return_shared` takes it back.
template <class H>
concept LendingHal = Hal<H> && requires(size_t n, DmaPages p) {
  { H::lend_shared(n) } -> std::same_as<DmaPages>;
  { H::return_shared(p, n) } -> std::same_as<void>;
};

// Whole zeroed shared pages, returned to the Hal when dropped.
template <Hal H>
class Dma {
 public:
  static VResult<Dma> create(size_t pages, BufferDirection dir) {
    DmaPages p = H::dma_alloc(pages, dir);
    if (p.paddr == 0) return lib::Err(Error::DmaError);
    return Dma(p.paddr, p.vaddr, pages);
  }
  Dma(Dma&& o) noexcept : paddr_(o.paddr_), vaddr_(o.vaddr_), pages_(o.pages_) { o.pages_ = 0; }
  Dma& operator=(Dma&& o) noexcept {
    if (this != &o) {
      release();
      paddr_ = o.paddr_;
      vaddr_ = o.vaddr_;
      pages_ = o.pages_;
      o.pages_ = 0;
    }
    return *this;
  }
  Dma(const Dma&) = delete;
  Dma& operator=(const Dma&) = delete;
  ~Dma() { release(); }

  uint64_t paddr() const { return paddr_; }
  size_t pages() const { return pages_; }
  // The address of byte `offset`; offsets past the region are a fatal assertion.
  uintptr_t vaddr(size_t offset) const {
    if (offset >= pages_ * PAGE_SIZE)
      LIB_PANIC("assertion failed: offset < self.pages * PAGE_SIZE");
    return vaddr_ + offset;
  }
  uint8_t* raw() const {
    if (pages_ == 0) LIB_PANIC("assertion failed: offset < self.pages * PAGE_SIZE");
    return reinterpret_cast<uint8_t*>(vaddr_);
  }

 private:
  Dma(uint64_t pa, uintptr_t va, size_t pages) : paddr_(pa), vaddr_(va), pages_(pages) {}
  void release() {
    if (pages_ == 0) return;
    if (H::dma_dealloc(paddr_, vaddr_, pages_) != 0) LIB_PANIC("failed to deallocate DMA");
    pages_ = 0;
  }

  uint64_t paddr_ = 0;
  uintptr_t vaddr_ = 0;
  size_t pages_ = 0;
};

}  // namespace virtio_devices
