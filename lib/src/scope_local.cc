/*
 * Finds the value a scope-local slot has for the current context. An access goes to the table of
 * the active Scope when one is set, and otherwise to a value kept in the slot itself, made on
 * first use. A slot's position in the link-time list is its index into a Scope's table, so both
 * must use the same order.
 */
#include "lib/scope_local.h"

#if defined(__x86_64__)
#define LIB_CPU_RELAX() __builtin_ia32_pause()
#else
#define LIB_CPU_RELAX() ((void)0)
#endif

extern "C" {
// The linker supplies these bounds for a section named scope_local. They are weak so that a
// program with no slots still links: the address is then null, which scope_local_slots() turns
// into an empty list.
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
    if (!v) alloc_failed();
    global_.store(v, std::memory_order_release);
    return v;
  }
  while (!(v = global_.load(std::memory_order_acquire))) LIB_CPU_RELAX();
  return v;
}

// One value per slot of the link-time list, which is fixed: the table never grows.
Scope::Scope() : Scope(detail::ok_or_panic(try_cells())) {}

Result<Vec<void*>, AllocError> Scope::try_cells() {
  Vec<void*> cells;
  TRY(cells.try_resize(scope_local_slots().size(), nullptr));
  return cells;
}

Scope::~Scope() {
  auto slots = scope_local_slots();
  for (size_t i = 0; i < values_.size(); ++i)
    if (values_[i]) slots[i]->drop_(values_[i]);
}

void* Scope::get_raw(ScopeLocalBase& slot) {
  void* v = try_get_raw(slot);
  if (!v) alloc_failed();
  return v;
}

// Concurrent tasks may each build a value for an empty cell, but only one gets published. Null
// means that making the value failed, and the cell stays empty for a later try.
void* Scope::try_get_raw(ScopeLocalBase& slot) {
  void** cell = &values_[slot.index()];
  if (void* v = __atomic_load_n(cell, __ATOMIC_ACQUIRE)) return v;
  void* fresh = slot.make_value();
  if (!fresh) return nullptr;
  // A failed exchange writes the stored pointer into expected, so the loser drops its own value
  // and returns the winner's.
  void* expected = nullptr;
  if (__atomic_compare_exchange_n(cell, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return fresh;
  slot.drop_(fresh);  // another task stored one first
  return expected;
}

void* Scope::peek_raw(ScopeLocalBase& slot) {
  return __atomic_load_n(&values_[slot.index()], __ATOMIC_ACQUIRE);
}

// The table takes ownership of value. Storing null empties the cell, so the next get makes a fresh
// value.
void Scope::put(ScopeLocalBase& slot, void* value) {
  void* old = __atomic_exchange_n(&values_[slot.index()], value, __ATOMIC_ACQ_REL);
  if (old) slot.drop_(old);
}

Scope* active_scope() { return g_active.load(std::memory_order_acquire); }
void set_active_scope(Scope* scope) { g_active.store(scope, std::memory_order_release); }

}  // namespace lib
