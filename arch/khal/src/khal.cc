#include "khal/khal.h"

#include "kplat/kplat.h"
#include "lib/panic.h"

namespace khal {

namespace dtb {
constinit ktypes::Once<size_t> BOOTARG;

size_t get_bootarg() {
  auto v = BOOTARG.get();
  if (v.is_none()) LIB_PANIC("boot argument not initialized");
  return *v;
}
}  // namespace dtb

void early_init(size_t cpu_id, size_t boot_arg) {
  bool fresh = false;
  dtb::BOOTARG.call_once([&] {
    fresh = true;
    return boot_arg;
  });
  if (!fresh) LIB_PANIC("Already initialized");
  kplat::boot::early_init(cpu_id, boot_arg);
}

}  // namespace khal
