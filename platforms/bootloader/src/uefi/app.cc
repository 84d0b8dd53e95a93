/*
 * Connects the loader to the running firmware: console output, the exit from boot services, the
 * heap operators and the C memory functions. init must run first, since the rest works through the
 * system table it stores. g_boot_services gates the console and the heap: after a successful exit,
 * printing does nothing and allocation returns null. Early log lines are held until
 * set_console_level says which of them to print.
 */
#include "app.h"

#include <new>

#include "bootloader/exit.h"
#include "bootloader/log.h"
#include "lib/panic.h"

namespace bootloader::uefi {

namespace {

constinit efi::Handle g_image = nullptr;
constinit efi::SystemTable* g_st = nullptr;
constinit bool g_boot_services = false;

// One line on ConOut in UCS-2, ending CR LF.
void print_line(lib::StrView line) {
  if (!g_boot_services) return;
  efi::Char16 buf[160];
  size_t n = 0;
  auto flush = [&] {
    buf[n] = 0;
    g_st->con_out->output_string(g_st->con_out, buf);
    n = 0;
  };
  for (char c : line) {
    buf[n++] = efi::Char16(static_cast<unsigned char>(c));  // messages are ASCII
    // The last slot is kept for the terminator, so a long line goes out in pieces of 159
    // characters.
    if (n == sizeof buf / sizeof buf[0] - 1) flush();
  }
  buf[n++] = u'\r';
  // The carriage return may have taken the last free slot, so the room is checked again before the
  // line feed.
  if (n == sizeof buf / sizeof buf[0] - 1) flush();
  buf[n++] = u'\n';
  flush();
}

// The console's level, once the configuration is read; the records before that, held.
constinit bool g_level_known = false;
constinit log::Level g_level = log::Level::Warn;
struct HeldLine {
  log::Level level = log::Level::Warn;
  lib::ArrayString<512> text;
};
constexpr size_t HELD_MAX = 16;
constinit HeldLine g_held[HELD_MAX];
constinit size_t g_held_count = 0;

void console_sink(log::Level level, lib::StrView line) {
  // Sixteen lines are held. Before the level is known, a seventeenth is printed at once if it is
  // Warn or more severe, and so appears ahead of the held ones.
  if (!g_level_known && g_held_count < HELD_MAX) {
    HeldLine& h = g_held[g_held_count++];
    h.level = level;
    h.text.clear();
    (void)h.text.write_str(line);
    return;
  }
  // Past the held lines' room, the default level decides.
  if (uint8_t(level) <= uint8_t(g_level)) print_line(line);
}

}  // namespace

void init(efi::Handle image, efi::SystemTable* st) {
  g_image = image;
  g_st = st;
  g_boot_services = true;
  log::set_sink(console_sink);
}

void set_console_level(log::Level level) {
  g_level = level;
  g_level_known = true;
  for (size_t i = 0; i < g_held_count; ++i)
    if (uint8_t(g_held[i].level) <= uint8_t(level)) print_line(g_held[i].text.as_str());
  // Keeps a second call from printing the held lines again.
  g_held_count = 0;
}

efi::Handle image_handle() { return g_image; }
efi::SystemTable* system_table() { return g_st; }
// Null before init and after the exit, which is how pool_alloc and pool_free know that the
// firmware can't be called.
efi::BootServices* boot_services() { return g_boot_services ? g_st->boot_services : nullptr; }

namespace {

class FirmwareExit final : public BootServicesExit {
 public:
  efi::Status get_memory_map(uint64_t* size, uint8_t* buf, uint64_t* key,
                             uint64_t* descriptor_size) override {
    // The firmware requires a place for the descriptor version; the value is not used.
    uint32_t version = 0;
    return efi::Status{g_st->boot_services->get_memory_map(
        size, reinterpret_cast<efi::MemoryDescriptor*>(buf), key, descriptor_size, &version)};
  }
  efi::Result<uint64_t> allocate_pages(uint64_t pages) override {
    uint64_t addr = 0;
    uint64_t st = g_st->boot_services->allocate_pages(efi::AllocateType::AnyPages,
                                                      efi::MemoryType::LoaderData, pages, &addr);
    if (st != 0) return lib::Err(efi::Status{st});
    return addr;
  }
  efi::Status exit_boot_services(uint64_t map_key) override {
    return efi::Status{g_st->boot_services->exit_boot_services(g_image, map_key)};
  }
  // Printing may make the firmware allocate, which would change the memory map and outdate the key
  // needed for the exit. With no sink, log calls no longer reach the console.
  void console_off() override { log::set_sink(nullptr); }
};

}  // namespace

efi::Result<MemoryMap> exit_boot_services() {
  FirmwareExit fw;
  auto map = bootloader::exit_boot_services(fw);
  // Cleared only on success; after an error the heap still goes through the firmware.
  if (map.is_ok()) g_boot_services = false;
  return map;
}

void halt() {
  // A non-maskable interrupt can wake the processor even with interrupts off, so the halt is
  // repeated.
  for (;;) asm volatile("cli; hlt");
}

}  // namespace bootloader::uefi

// ---- Runtime support for freestanding code ----

using bootloader::uefi::boot_services;

namespace {

// Pool memory is 8-byte aligned; larger alignments are served from a bigger block whose
// start is recorded just before the aligned pointer.
void* pool_alloc(size_t size, size_t align) noexcept {
  efi::BootServices* bs = boot_services();
  if (!bs) return nullptr;
  if (align < 16) align = 16;
  void* raw = nullptr;
  // The extra room covers the recorded pointer and the largest shift that alignment can need.
  if (bs->allocate_pool(efi::MemoryType::LoaderData, size + align + sizeof(void*), &raw) != 0)
    return nullptr;
  // The alignment must be a power of two. With raw = 0x1008 and align 16, the sum 0x101F rounds
  // down to 0x1010, and raw is recorded at 0x1008, still inside the block.
  uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + align - 1) & ~(align - 1);
  reinterpret_cast<void**>(p)[-1] = raw;
  return reinterpret_cast<void*>(p);
}

void pool_free(void* p) noexcept {
  efi::BootServices* bs = boot_services();
  // The firmware must get back the pointer it handed out, not the aligned one. Null, or any
  // pointer after the exit, is left alone.
  if (p && bs) bs->free_pool(reinterpret_cast<void**>(p)[-1]);
}

}  // namespace

void* operator new(size_t size, const std::nothrow_t&) noexcept { return pool_alloc(size, 16); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return pool_alloc(size, size_t(a));
}
void operator delete(void* p) noexcept { pool_free(p); }
void operator delete(void* p, size_t) noexcept { pool_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { pool_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { pool_free(p); }

namespace lib {

void panic_str(const char* msg, SourceLocation loc) {
  // Prints only while a sink is set; after console_off a panic halts silently.
  BL_LOG_ERROR("bootloader", "panicked at {}:{}:{}: {}", loc.file, loc.line, loc.column, msg);
  bootloader::uefi::halt();
}

}  // namespace lib

extern "C" {

// Microsoft-style toolchains refer to this symbol when code uses floating point, and no C runtime
// is there to supply it.
int _fltused = 0;

void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  // Direction decides whether overlap works: with dst below src, copying forward reads each byte
  // before it is overwritten; with dst above, only copying backward does.
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(c);
  return dst;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

int memcmp(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    // Bytes compare as unsigned, so 0x80 ranks above 0x7F.
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
