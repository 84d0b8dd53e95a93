// The loader's interfaces over the firmware and the processor.
#pragma once

#include "bootloader/env.h"
#include "bootloader/paging.h"

namespace bootloader::uefi {

// The simple file system of the device the loader image was loaded from.
class ImageVolumeSource final : public VolumeSource {
 public:
  efi::Result<lib::Box<BootVolume>> open_file_system() override;
};

class FirmwarePages final : public PageAllocator {
 public:
  efi::Result<uint64_t> allocate_at(uint64_t paddr, uint64_t pages) override;
  efi::Result<uint64_t> allocate_any(uint64_t pages) override;
  efi::Result<uint64_t> allocate_below(uint64_t max_paddr, uint64_t pages) override;
};

// Physical memory through the firmware's identity mapping.
class IdentityMemory final : public PhysMemory {
 public:
  void fill(uint64_t paddr, uint8_t byte, size_t len) override;
  void copy(uint64_t paddr, const void* src, size_t len) override;
};

class HostCpu final : public Cpu {
 public:
  CpuidLeaf cpuid(uint32_t leaf) override;
  uint64_t rdmsr(uint32_t msr) override;
};

}  // namespace bootloader::uefi
