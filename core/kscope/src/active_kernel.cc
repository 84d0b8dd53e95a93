// The active scope lives in the per-CPU block.
#include "kcpu/percpu.h"
#include "kscope/scope.h"

namespace kscope {

Scope* active_raw() { return reinterpret_cast<Scope*>(kcpu::percpu::read_u64<PERCPU_SCOPE_PTR>()); }
void set_active(Scope* s) {
  kcpu::percpu::write_u64<PERCPU_SCOPE_PTR>(reinterpret_cast<uint64_t>(s));
}

}  // namespace kscope
