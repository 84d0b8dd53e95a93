// The network's seed material: the interface's generator seed and the TCP key, drawn from
// the kernel's random generator.
#include <cstdint>

#include "knet/network.h"
#include "krandom/chacha20.h"

namespace knet {

void fill_network_seed(lib::Slice<uint8_t> out) { krandom::fill_random(out); }

}  // namespace knet
