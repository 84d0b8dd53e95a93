// SipHash-2-4 lives in lib (the TEE's catalogue index keys with it too).
#pragma once

#include "lib/siphash.h"

namespace ostrel {

using lib::siphash24;
using lib::SipKey;

}  // namespace ostrel
