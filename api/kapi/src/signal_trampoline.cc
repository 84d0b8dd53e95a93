/*
 * Defines one page-aligned, page-sized constant byte array; bytes past the initialisers are zero.
 */
#include "kapi/signal_trampoline.h"

namespace kapi::signal {

alignas(4096) const uint8_t signal_trampoline[4096] = {0x48, 0xC7, 0xC0, 0x0F, 0x00,
                                                       0x00, 0x00, 0x0F, 0x05};

}  // namespace kapi::signal
