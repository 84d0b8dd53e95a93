// Subkeys of the hardware-unique key by usage: HMAC-SM3 keyed with the HUK over the usage
// (4 bytes little endian) followed by the optional constant data.
#pragma once

#include <cstdint>

#include "lib/option.h"
#include "lib/slice.h"
#include "tee_kernel/tee_error.h"

namespace tee_kernel {

enum class HukSubkeyUsage : uint32_t { Rpmb = 0, Ssk = 1, DieId = 2, UniqueTa = 3, TaEnc = 4 };

inline constexpr size_t HUK_SUBKEY_MAX_LEN = 32;

// Fills subkey (exactly 32 bytes; longer is refused before the firmware is asked, shorter
// after the HUK was derived: BadParameters either way).
TeeResult<void> huk_subkey_derive(HukSubkeyUsage usage,
                                  lib::Option<lib::Slice<const uint8_t>> const_data,
                                  lib::Slice<uint8_t> subkey);

}  // namespace tee_kernel
