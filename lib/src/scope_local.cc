#include "lib/scope_local.h"

#if defined(__x86_64__)
#define LIB_CPU_RELAX() __builtin_ia32_pause()
#else
#define LIB_CPU_RELAX() ((void)0)
#endif

extern "C" {
[[gnu::weak]] extern lib::ScopeLocalBase* const __start_scope_local[];
[[gnu::weak]] extern lib::ScopeLocalBase* const __stop_scope_local[];
}

namespace lib {

namespace {
constinit std::atomic<Scope*> g_active{nullptr};
}  // namespace

Slice<ScopeLocalBase* const> scope_local_slots() {
  if (!__start_scope_local) return {};
  return {__start_scope_local, size_t(__stop_scope_local - __start_scope_local)};
}

size_t ScopeLocalBase::index() const {
  auto slots = scope_local_slots();
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i] == this) return i;
  LIB_PANIC("scope-local slot not in the link-time list");
}

void* ScopeLocalBase::get_raw() {
  if (Scope* s = g_active.load(std::memory_order_acquire)) return s->get_raw(*this);
  void* v = global_.load(std::memory_order_acquire);
  if (v) return v;
  // First use in the global scope: one initialiser runs, others wait for its value.
  bool expected = false;
  if (making_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    v = make_();
    global_.store(v, std::memory_order_release);
    return v;
  }
  while (!(v = global_.load(std::memory_order_acquire))) LIB_CPU_RELAX();
  return v;
}

Scope::~Scope() {
  auto slots = scope_local_slots();
  for (size_t i = 0; i < values_.size(); ++i)
    if (values_[i]) slots[i]->drop_(values_[i]);
}

void* Scope::get_raw(ScopeLocalBase& slot) {
  size_t i = slot.index();
  if (i >= values_.size()) values_.resize(scope_local_slots().size(), nullptr);
  if (!values_[i]) values_[i] = slot.make_value();
  return values_[i];
}

void Scope::put(ScopeLocalBase& slot, void* value) {
  size_t i = slot.index();
  if (i >= values_.size()) values_.resize(scope_local_slots().size(), nullptr);
  if (values_[i]) slot.drop_(values_[i]);
  values_[i] = value;
}

Scope* active_scope() { return g_active.load(std::memory_order_acquire); }
void set_active_scope(Scope* scope) { g_active.store(scope, std::memory_order_release); }

}  // namespace lib
