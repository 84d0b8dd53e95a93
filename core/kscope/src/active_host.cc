// Host builds: one processor's active-scope pointer.
#include "kscope/scope.h"

namespace kscope {

namespace {
Scope* ACTIVE = nullptr;
}

Scope* active_raw() { return ACTIVE; }
void set_active(Scope* s) { ACTIVE = s; }

}  // namespace kscope
