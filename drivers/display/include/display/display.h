// Displays: the description of a linear frame buffer and the operations of a display
// driver (bound at build time, like every driver kind).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "driver_base/driver_base.h"

namespace display {

// A linear frame buffer: its size in pixels and where its bytes are in kernel memory.
struct DisplayInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uintptr_t fb_base_vaddr = 0;
  size_t fb_size = 0;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

template <class D>
concept DisplayDriverOps = driver_base::DriverOps<D> && requires(D& d, const D& cd) {
  { cd.info() } -> std::same_as<DisplayInfo>;
  { d.flush() } -> std::same_as<driver_base::DevResult<void>>;
};

}  // namespace display
