/*
 * Maps the vDSO code and its data page into a user address space and names those two areas.
 * map_vdso first has the shared page g_vvar filled from the TSC clock's parameters, then maps that
 * page and the image at fixed addresses. Both mappings point at the kernel's own physical pages,
 * so address spaces share them instead of getting copies.
 */
#include "kcore/vdso.h"

#include "kcore/vdso_data.h"
#include "kplat/memory.h"
#include "kplat/tsc_clock.h"
#include "lib/kpanic.h"
#include "lib/once.h"

#if defined(TALVEX_HOST)
// Host builds have no embedded image: one empty page stands in.
alignas(4096) const uint8_t talvex_vdso_image[4096] = {};
const uint8_t* const talvex_vdso_image_end = talvex_vdso_image + sizeof talvex_vdso_image;
#else
// vdso_image.S: the linked shared object, padded to whole pages.
extern "C" const uint8_t talvex_vdso_image[];
extern "C" const uint8_t talvex_vdso_image_end_mark[];
#define talvex_vdso_image_end talvex_vdso_image_end_mark
#endif

namespace kcore::mm {

constinit VvarPage g_vvar = {};

namespace {

constinit lib::Once<bool> g_vvar_filled;

void fill_vvar() {
  g_vvar_filled.call_once([] {
    uint64_t p[6];
#if defined(TALVEX_HOST)
    return false;
#else
    // Without clock parameters the page stays zeroed, so ready remains 0.
    if (!__GlobalTimer_tsc_params(p)) return false;
#endif
    talvex_vdso_data& d = g_vvar.data;
    d.init_tick = p[0];
    d.divisor = p[1];
    d.magic = p[2];
    d.shift1 = uint8_t(p[3]);
    d.shift2 = uint8_t(p[4]);
    d.epoch_offset_ns = p[5];
    // The release store comes last: a reader that loads ready as 1 with acquire order also sees
    // the parameters above. Set earlier, it could expose a half-filled page.
    __atomic_store_n(&d.ready, 1u, __ATOMIC_RELEASE);
    return true;
  });
}

}  // namespace

uint64_t vdso_image_size() { return uint64_t(talvex_vdso_image_end - talvex_vdso_image); }

kerrno::KResult<void> map_vdso(memspace::AddrSpace& space) {
  fill_vvar();
  const uint64_t size = vdso_image_size();
  // Checked before anything is mapped, since a larger image would run past the range reserved for
  // it.
  if (size == 0 || size > kVdsoEnd - kVdsoStart) LIB_PANIC("vDSO image does not fit");
  using page_table::PagingFlags;
  const auto vvar = memaddr::VirtAddr(reinterpret_cast<uintptr_t>(&g_vvar));
  // User code gets no write access; the kernel fills the page through its own address.
  TRY(space.map_linear(memaddr::VirtAddr(kVvarStart), kplat::memory::v2p(vvar), 4096,
                       PagingFlags::READ | PagingFlags::USER));
  const auto image = memaddr::VirtAddr(reinterpret_cast<uintptr_t>(talvex_vdso_image));
  return space.map_linear(memaddr::VirtAddr(kVdsoStart), kplat::memory::v2p(image), size,
                          PagingFlags::READ | PagingFlags::EXECUTE | PagingFlags::USER);
}

lib::Option<lib::StrView> special_area_name(uint64_t start, uint64_t end) {
  // Both ends must match, so a range covering just part of the image gets no name.
  if (start == kVdsoStart && end == kVdsoStart + vdso_image_size()) return lib::StrView("[vdso]");
  if (start == kVvarStart && end == kVvarStart + 4096) return lib::StrView("[vvar]");
  return lib::None;
}

}  // namespace kcore::mm
