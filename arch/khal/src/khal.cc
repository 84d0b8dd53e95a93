#include "khal/khal.h"

#include "kplat/kplat.h"
#include "lib/panic.h"

namespace khal {

namespace dtb {
constinit lib::Once<size_t> BOOTARG;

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

#include "khal/fdt.h"
#include "kplat/memory.h"

namespace khal::dtb {

namespace {
// The cached results: whether a tree was found, and the tree and its bootargs.
constinit lib::Once<lib::Option<khal::fdt::Fdt>> FDT;
constinit lib::Once<lib::Option<lib::StrView>> BOOTARGS;
// A device tree passed as boot argument is never larger than this.
constexpr size_t MAX_FDT_SIZE = 2 * 1024 * 1024;
}  // namespace

lib::Option<const khal::fdt::Fdt&> get_fdt() {
  const auto& tree = FDT.call_once([]() -> lib::Option<khal::fdt::Fdt> {
    const auto* blob = reinterpret_cast<const uint8_t*>(__HwMemory_p2v(get_bootarg()));
    return khal::fdt::parse(blob, MAX_FDT_SIZE);
  });
  if (tree.is_none()) return lib::None;
  return *tree;
}

lib::Option<lib::StrView> get_chosen_bootargs() {
  return BOOTARGS.call_once([]() -> lib::Option<lib::StrView> {
    auto tree = get_fdt();
    if (tree.is_none()) return lib::None;
    return khal::fdt::find_property(*tree, "/chosen", "bootargs");
  });
}

}  // namespace khal::dtb
