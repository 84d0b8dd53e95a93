#pragma once

namespace kinit_setup {
// Calls every function of the image's initialisation array in order (it is empty: the
// kernel has no dynamic global constructors).
void init_cb();
}  // namespace kinit_setup
