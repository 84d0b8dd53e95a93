#include "bootloader/exit.h"

namespace bootloader {

namespace {

constexpr int MAX_ATTEMPTS = 8;
// Descriptors of room beyond the map as it is before the buffer is reserved: the buffer's
// own allocation and whatever the firmware does between the calls may split entries.
constexpr uint64_t SPARE_DESCRIPTORS = 64;

}  // namespace

efi::Result<MemoryMap> exit_boot_services(BootServicesExit& fw) {
  uint64_t size = 0, key = 0, desc_size = 0;
  efi::Status st = fw.get_memory_map(&size, nullptr, &key, &desc_size);
  if (st != efi::BUFFER_TOO_SMALL) return lib::Err(st.is_error() ? st : efi::DEVICE_ERROR);
  if (desc_size < sizeof(efi::MemoryDescriptor)) return lib::Err(efi::UNSUPPORTED);
  const uint64_t pages = (size + SPARE_DESCRIPTORS * desc_size + 4095) / 4096;
  const uint64_t buf = TRY(fw.allocate_pages(pages));

  fw.console_off();
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    size = pages * 4096;
    st = fw.get_memory_map(&size, reinterpret_cast<uint8_t*>(buf), &key, &desc_size);
    if (st != efi::SUCCESS) return lib::Err(st);
    if (desc_size < sizeof(efi::MemoryDescriptor)) return lib::Err(efi::UNSUPPORTED);
    st = fw.exit_boot_services(key);
    if (st == efi::SUCCESS) {
      return MemoryMap{reinterpret_cast<const uint8_t*>(buf), size_t(size / desc_size),
                       size_t(desc_size)};
    }
    if (st != efi::INVALID_PARAMETER) return lib::Err(st);
  }
  return lib::Err(efi::INVALID_PARAMETER);
}

}  // namespace bootloader
