// The test scenario of the display and the keyboard: draws four coloured quadrants into the
// frame buffer (red, green / blue, white), flushes it, prints the cycles of a few flushes and
// the DMA pages in use, then polls every input device for up to 60 s and prints each event
// it reads, until four have come (a key down and up with their reports). The check takes a
// screenshot and sends the key meanwhile.
#include <cstddef>
#include <cstdint>

#include "fbdevice/fbdevice.h"
#include "inputdev/inputdev.h"
#include "kalloc/kalloc.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/time.h"

namespace scenario {

int gpu_input() {
  if (!fbdevice::fb_available()) {
    (void)klogger::print_fmt("gpu-input: no frame buffer\n");
    return 1;
  }
  const fbdevice::DisplayInfo info = fbdevice::fb_info();
  auto* px = reinterpret_cast<volatile uint32_t*>(info.fb_base_vaddr);
  // B8G8R8A8: one little-endian word 0xAARRGGBB per pixel.
  for (uint32_t y = 0; y < info.height; ++y) {
    for (uint32_t x = 0; x < info.width; ++x) {
      const bool right = x >= info.width / 2, bottom = y >= info.height / 2;
      const uint32_t colour =
          !bottom ? (!right ? 0xFFFF0000 : 0xFF00FF00) : (!right ? 0xFF0000FF : 0xFFFFFFFF);
      px[size_t(y) * info.width + x] = colour;
    }
  }
  if (!fbdevice::fb_flush()) {
    (void)klogger::print_fmt("gpu-input: fb_flush failed\n");
    return 1;
  }
  // One flush is two commands, each moving a 4096-byte command and response buffer.
  constexpr size_t kRounds = 16;
  uint64_t cycles[kRounds];
  bool all_ok = true;
  for (size_t i = 0; i < kRounds; ++i) {
    const uint64_t t0 = kcpu::rdtsc();
    all_ok = fbdevice::fb_flush() && all_ok;
    cycles[i] = kcpu::rdtsc() - t0;
  }
  for (size_t i = 1; i < kRounds; ++i)  // insertion sort: a handful of figures
    for (size_t j = i; j > 0 && cycles[j - 1] > cycles[j]; --j) {
      const uint64_t t = cycles[j];
      cycles[j] = cycles[j - 1];
      cycles[j - 1] = t;
    }
  (void)klogger::print_fmt("fb_flush {}x{}: min {} median {} max {} cycles over {} flushes{}\n",
                           info.width, info.height, cycles[0], cycles[kRounds / 2],
                           cycles[kRounds - 1], kRounds, all_ok ? "" : " (some failed)");
  const size_t dma = kalloc::global_allocator().usages().get(kalloc::UsageKind::Dma);
  (void)klogger::print_fmt("DMA pages in use: {}\n", dma / kalloc::PAGE_SIZE);

  auto devs = inputdev::input_take_all();
  for (size_t i = 0; i < devs.len(); ++i)
    (void)klogger::print_fmt("input device {}: {}\n", i, devs[i].name());
  (void)klogger::print_fmt("gpu-input: frame drawn {}x{}\n", info.width, info.height);

  size_t events = 0;
  const uint64_t deadline = kplat::timer::now_ns() + 60'000'000'000ull;
  while (events < 4 && kplat::timer::now_ns() < deadline) {
    for (size_t i = 0; i < devs.len(); ++i) {
      for (;;) {
        auto ev = devs[i].read_event();
        if (ev.is_err()) break;
        ++events;
        (void)klogger::print_fmt("input event: type {} code {} value {}\n", ev->event_type,
                                 ev->code, ev->value);
      }
    }
    ktask::block_on(ktask::sleep(ktask::Duration::from_nanos(10'000'000)));
  }
  (void)klogger::print_fmt("gpu-input: {} events\n", events);
  return events == 4 ? 0 : 1;
}

}  // namespace scenario
