// The vDSO: a small shared object built from vdso/vdso.c and embedded in the kernel, mapped
// into every program image at a fixed place with its time page (kcore/vdso_data.h) one page
// below it, and named to the program by AT_SYSINFO_EHDR. Its functions read the clocks
// without a system call; the time page is filled once the clock is calibrated.
#pragma once

#include <cstdint>

#include "kcore/vdso_data.h"
#include "kcpu/instructions.h"
#include "kerrno/kerror.h"
#include "kplat/kplat.h"
#include "lib/option.h"
#include "lib/str.h"
#include "memspace/aspace.h"

namespace kcore::mm {

// The time page and the image (at most kVdsoPages pages) in every program image.
inline constexpr uint64_t kVvarStart = 0x60002000;
inline constexpr uint64_t kVdsoStart = 0x60003000;
inline constexpr uint64_t kVdsoPages = 2;
inline constexpr uint64_t kVdsoEnd = kVdsoStart + kVdsoPages * 4096;

// Maps the time page (read-only) and the image (read and execute) into `space`.
kerrno::KResult<void> map_vdso(memspace::AddrSpace& space);

// The name /proc/<pid>/maps gives an area of a program image that starts at `start` and
// ends at `end`: "[vdso]" for the image, "[vvar]" for the time page, none otherwise.
lib::Option<lib::StrView> special_area_name(uint64_t start, uint64_t end);

// The image's size in bytes (a whole number of pages).
uint64_t vdso_image_size();

// The time page: written once (the first map_vdso), read by every process through its
// read-only mapping and by read_clock_ns.
union alignas(4096) VvarPage {
  talvex_vdso_data data;
  uint8_t bytes[4096];
};
extern VvarPage g_vvar;

// The monotonic clock, or with `wall` the wall clock, in nanoseconds: read from the time page
// with the vDSO's arithmetic (one counter read, no division), inline for the clock calls, and
// equal to what the vDSO and the platform's clock give at the same counter value. The
// platform's clock until the page is filled.
inline uint64_t read_clock_ns(bool wall) {
  const talvex_vdso_data& d = g_vvar.data;
  if (__atomic_load_n(&d.ready, __ATOMIC_ACQUIRE) == 0)
    return wall ? kplat::timer::wall_ns() : kplat::timer::now_ns();
  const uint64_t ns = talvex_vdso_mono_ns(&d, kcpu::rdtsc());
  return wall ? ns + d.epoch_offset_ns : ns;
}

}  // namespace kcore::mm
