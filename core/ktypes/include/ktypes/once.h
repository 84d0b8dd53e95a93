// Once and Lazy moved into lib (lib/once.h); these names stay for existing code.
#pragma once

#include "lib/once.h"

namespace ktypes {

using Status = lib::OnceStatus;
using Unit = lib::OnceUnit;
template <class T = Unit>
using Once = lib::Once<T>;
template <class T, class F = T (*)()>
using Lazy = lib::Lazy<T, F>;

}  // namespace ktypes
