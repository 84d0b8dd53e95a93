// The neighbour reachable time of a test image: "neigh_reachable_ms=N" on the boot command
// line (1 to 3600000), else the product's, so a short check can watch entries go stale.
#include <cstdint>

#include "knet/device.h"
#include "lib/str.h"
#include "x86_csv/multiboot.h"

extern "C" int64_t talvex_neighbor_reachable_us() {
  auto asked = x86_csv::mem::boot_option("neigh_reachable_ms");
  if (asked.is_some()) {
    int64_t ms = 0;
    bool ok = asked->size() > 0 && asked->size() <= 7;
    for (size_t i = 0; ok && i < asked->size(); ++i) {
      const char c = (*asked)[i];
      ok = c >= '0' && c <= '9';
      ms = ms * 10 + (c - '0');
    }
    if (ok && ms >= 1 && ms <= 3'600'000) return ms * 1000;
  }
  return knet::EthernetDevice::REACHABLE_US;
}
