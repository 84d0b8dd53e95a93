// Scope-local slots: globals with one value per scope. Kernel code reads a slot without
// naming a scope and gets the active scope's value; with no scope active (the global scope)
// it gets the slot's global value. Slots are listed at link time (section "scope_local"), so
// a new scope can hold a value for every slot; each value is made on first use by the slot's
// initialiser. The process layer makes a scope per process and switches it in and out with
// set_active_scope when its tasks are entered and left.
//
//   LIB_SCOPE_LOCAL(lib::Arc<Ctx>, CTX, make_ctx);   // at namespace scope; make_ctx() -> T
//   CTX.get()->...
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include "lib/panic.h"
#include "lib/vec.h"

namespace lib {

class Scope;

class ScopeLocalBase {
 public:
  constexpr ScopeLocalBase(void* (*make)(), void (*drop)(void*)) : make_(make), drop_(drop) {}
  ScopeLocalBase(const ScopeLocalBase&) = delete;
  ScopeLocalBase& operator=(const ScopeLocalBase&) = delete;

  // The active scope's value (the global one when no scope is active), made on first use.
  void* get_raw();
  // Position in the link-time list.
  size_t index() const;

 private:
  friend class Scope;
  void* make_value() const { return make_(); }
  void* (*make_)();
  void (*drop_)(void*);
  std::atomic<void*> global_{nullptr};
  std::atomic<bool> making_{false};
};

// One set of slot values (a process's). Values are made on first use, or installed; two
// tasks of the process that both make a value keep the first one stored.
class Scope {
 public:
  Scope();
  // Over the cells try_cells made (a process's scope, made without a panic).
  explicit Scope(Vec<void*> cells) : values_(std::move(cells)) {}
  static Result<Vec<void*>, AllocError> try_cells();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

  void* get_raw(ScopeLocalBase& slot);
  // As get_raw; null when the value cannot be made (no memory).
  void* try_get_raw(ScopeLocalBase& slot);
  // The scope's value of `slot` if one was made or installed, else null (nothing is made).
  void* peek_raw(ScopeLocalBase& slot);
  // Replaces the scope's value of `slot` (its initialiser is not run).
  template <class T>
  void set(ScopeLocalBase& slot, T value) {
    if (!try_set(slot, std::move(value))) alloc_failed();
  }
  // False (nothing changed) when there is no memory for the value.
  template <class T>
  [[nodiscard]] bool try_set(ScopeLocalBase& slot, T value) {
    void* fresh = detail::injected_failure() ? nullptr : new (std::nothrow) T(std::move(value));
    if (!fresh) return false;
    put(slot, fresh);
    return true;
  }

 private:
  void put(ScopeLocalBase& slot, void* value);
  Vec<void*> values_;
};

// The switch points: the active scope, null for the global scope.
Scope* active_scope();
void set_active_scope(Scope* scope);

template <class T>
class ScopeLocal : public ScopeLocalBase {
 public:
  constexpr explicit ScopeLocal(void* (*make)())
      : ScopeLocalBase(make, [](void* p) { delete static_cast<T*>(p); }) {}
  T& get() { return *static_cast<T*>(get_raw()); }
  T* operator->() { return &get(); }
};

// All slots, in link order.
Slice<ScopeLocalBase* const> scope_local_slots();

}  // namespace lib

#define LIB_SCOPE_LOCAL(Type, NAME, init)                  \
  constinit ::lib::ScopeLocal<Type> NAME(+[]() -> void* {  \
    if (::lib::detail::injected_failure()) return nullptr; \
    return new (std::nothrow) Type(init());                \
  });                                                      \
  [[gnu::used,                                             \
    gnu::section(                                          \
        "scope_local")]] constinit ::lib::ScopeLocalBase* const NAME##_scope_local_record = &NAME
