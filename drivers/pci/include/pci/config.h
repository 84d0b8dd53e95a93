// Turning on one PCI function at start-up: memory BARs the firmware left unassigned are
// placed by an optional bump allocator (the start-up scan passes none: q35's firmware
// assigns every BAR), the BARs are logged and I/O, memory and bus-master decoding are
// switched on.
//
//   TRY(pci::config_pci_device(root, df, lib::None));   // DriverError
#pragma once

#include <cstdint>

#include "driver_base/driver_base.h"
#include "klogger/klogger.h"
#include "lib/option.h"
#include "lib/result.h"
#include "virtio_devices/pci.h"

namespace pci {

inline constexpr const char* kScanTarget = "kdriver::bus::pci";

using driver_base::DevResult;
using driver_base::DriverError;
using virtio_devices::pci::BarInfo;
using virtio_devices::pci::DeviceFunction;
using virtio_devices::pci::MemoryBarType;
using virtio_devices::pci::PciRoot;

// Bump allocator for memory BAR addresses in [begin, end).
class PciRangeAllocator {
 public:
  constexpr PciRangeAllocator(uint64_t begin, uint64_t end)
      : _begin_addr(begin), end_addr(end), cursor_addr(begin) {}
  // An address for a BAR of `size` bytes (a power of two), aligned to its size.
  lib::Option<uint64_t> alloc(uint64_t size) {
    if (size == 0 || (size & (size - 1)) != 0) return lib::None;
    const uint64_t addr = (cursor_addr + size - 1) & ~(size - 1);
    if (addr < cursor_addr) return lib::None;
    uint64_t end;
    if (__builtin_add_overflow(addr, size, &end) || end > end_addr) return lib::None;
    cursor_addr = end;
    return addr;
  }

 private:
  uint64_t _begin_addr;
  uint64_t end_addr;
  uint64_t cursor_addr;
};

template <class C>
DevResult<void> config_pci_device(PciRoot<C>& root, DeviceFunction df,
                                  lib::Option<PciRangeAllocator&> allocator) {
  for (uint8_t i = 0; i < 6;) {
    auto read = root.bar_info(df, i);
    if (read.is_err()) return lib::Err(DriverError::InvalidInput);
    if (read->is_none()) {
      ++i;
      continue;
    }
    BarInfo bar = **read;
    if (bar.is_memory() && bar.size != 0 && bar.address == 0) {
      if (allocator.is_none()) return lib::Err(DriverError::NoMemory);
      auto addr = allocator->alloc(bar.size);
      if (addr.is_none()) return lib::Err(DriverError::NoMemory);
      if (bar.address_type == MemoryBarType::Width32) {
        root.set_bar_32(df, i, uint32_t(*addr));
      } else if (bar.address_type == MemoryBarType::Width64) {
        root.set_bar_64(df, i, *addr);
      }
      auto again = root.bar_info(df, i);
      if (again.is_err() || again->is_none()) return lib::Err(DriverError::InvalidInput);
      bar = **again;
    }
    if (bar.address != 0 && bar.size != 0) {
      if (bar.is_memory())
        KLOG_DEBUG(kScanTarget, "  BAR {}: MEM [{:#x}, {:#x}){}{}", i, bar.address,
                   bar.address + bar.size, bar.takes_two_entries() ? " 64bit" : "",
                   bar.prefetchable ? " pref" : "");
      else
        KLOG_DEBUG(kScanTarget, "  BAR {}: IO  [{:#x}, {:#x})", i, bar.address,
                   bar.address + bar.size);
    }
    i += bar.takes_two_entries() ? 2 : 1;
  }
  const uint16_t command = root.get_status_command(df).command;
  root.set_command(df, command | virtio_devices::pci::COMMAND_IO_SPACE |
                           virtio_devices::pci::COMMAND_MEMORY_SPACE |
                           virtio_devices::pci::COMMAND_BUS_MASTER);
  return lib::Ok();
}

}  // namespace pci
