// The loader's entry: read the configuration, load the kernel, reserve its stack, page
// tables and Multiboot buffer, leave the firmware and jump to the kernel's 64-bit entry.
#include "app.h"
#include "bootloader/config.h"
#include "bootloader/loader.h"
#include "bootloader/log.h"
#include "bootloader/multiboot_info.h"
#include "bootloader/paging.h"
#include "firmware.h"

namespace {

using namespace bootloader;

constexpr lib::StrView TARGET = "bootloader";
constexpr uint64_t STACK_SIZE = 65536;
constexpr uint64_t STACK_PAGES = STACK_SIZE / 4096;

// Loads CR3, disables interrupts, switches to the kernel's stack and jumps to the entry
// with the magic in RDI and the information block's address in RSI.
[[noreturn]] void jump_to_kernel(uint64_t entry, uint64_t cr3, uint64_t stack_top, uint64_t magic,
                                 uint64_t info) {
  asm volatile(
      "mov %[cr3], %%cr3\n\t"
      "cli\n\t"
      "mov %[stack], %%rsp\n\t"
      "jmp *%[entry]"
      :
      : [cr3] "r"(cr3), [stack] "r"(stack_top), [entry] "r"(entry), "D"(magic), "S"(info)
      : "memory");
  __builtin_unreachable();
}

struct HandleText {
  efi::Handle h;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt("Handle({:#x})", reinterpret_cast<uintptr_t>(h));
  }
};

}  // namespace

extern "C" uint64_t EFIAPI efi_main(efi::Handle image, efi::SystemTable* st) {
  uefi::init(image, st);
  BL_LOG_INFO(TARGET, "bootloader: start");
  BL_LOG_INFO(TARGET, "image handle = {:?}", HandleText{image});

  uefi::ImageVolumeSource volume;
  uefi::FirmwarePages pages;
  uefi::IdentityMemory mem;
  uefi::HostCpu cpu;

  Config config = load_config(volume);
  uefi::set_console_level(config.log_level);

  auto content = load_kernel(volume, config.kernel_paths);
  if (content.is_err()) {
    BL_LOG_ERROR(TARGET, "load_kernel failed: {:?}", content.error());
    return content.error().raw;
  }
  auto image_r = load_kernel_image(content->as_slice(), config.kernel_base_paddr,
                                   config.phys_virt_offset, pages, mem);
  if (image_r.is_err()) {
    BL_LOG_ERROR(TARGET, "load_kernel_image failed: {:?}", image_r.error());
    return image_r.error().raw;
  }
  const LoadedImage kimg = *image_r;
  BL_LOG_INFO(TARGET, "kernel entry = {:#x}, image = {:#x}..{:#x}", kimg.entry, kimg.start,
              kimg.end);

  BL_LOG_INFO(TARGET, "alloc_stack: size={} pages={}", STACK_SIZE, STACK_PAGES);
  auto stack = pages.allocate_any(STACK_PAGES);
  if (stack.is_err()) {
    BL_LOG_ERROR(TARGET, "alloc_stack failed: {:?}", stack.error());
    return stack.error().raw;
  }
  const uint64_t stack_top = *stack + config.phys_virt_offset + STACK_SIZE;
  BL_LOG_INFO(TARGET, "stack top = {:#x}", stack_top);

  const uint64_t mask = encryption_mask(cpu);
  if (!has_1g_pages(cpu)) {
    BL_LOG_ERROR(TARGET, "processor lacks 1 GiB pages (CPUID 0x80000001 EDX bit 26)");
    return efi::UNSUPPORTED.raw;
  }
  auto tables = build_page_tables(pages, mem, mask);
  if (tables.is_err()) return tables.error().raw;

  BL_LOG_INFO(TARGET, "alloc_low_pages: pages={}", MB_INFO_PAGES);
  auto mb = pages.allocate_below(0xFFFFFFFF, MB_INFO_PAGES);
  if (mb.is_err()) {
    BL_LOG_ERROR(TARGET, "alloc_low_pages failed: {:?}", mb.error());
    return mb.error().raw;
  }
  BL_LOG_INFO(TARGET, "alloc_low_pages: paddr={:#x}", *mb);
  BL_LOG_INFO(TARGET, "multiboot info buffer = {:#x}", *mb);

  BL_LOG_INFO(TARGET, "exiting boot services...");
  auto map = uefi::exit_boot_services();
  if (map.is_err()) {
    // Failed before the first attempt: the firmware still runs and the console works.
    if (!log::enabled()) uefi::halt();
    BL_LOG_ERROR(TARGET, "exit_boot_services failed: {:?}", map.error());
    return map.error().raw;
  }
  // The console is gone from here on: the lines below are not printed.
  auto built = build_multiboot_info(reinterpret_cast<uint8_t*>(*mb), uint32_t(*mb), *map);
  if (built.is_err()) {
    BL_LOG_ERROR(TARGET, "build_multiboot_info failed: {:?}", built.error());
    uefi::halt();
  }
  BL_LOG_INFO(TARGET, "jumping to kernel (bsp_entry64)...");
  jump_to_kernel(kimg.entry, tables->cr3, stack_top, config.multiboot_magic, *mb);
}
