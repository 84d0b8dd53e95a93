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
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

  void* get_raw(ScopeLocalBase& slot);
  // The scope's value of `slot` if one was made or installed, else null (nothing is made).
  void* peek_raw(ScopeLocalBase& slot);
  // Replaces the scope's value of `slot` (its initialiser is not run).
  template <class T>
  void set(ScopeLocalBase& slot, T value) {
    void* fresh = new T(std::move(value));
    put(slot, fresh);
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

#define LIB_SCOPE_LOCAL(Type, NAME, init)                                              \
  constinit ::lib::ScopeLocal<Type> NAME(+[]() -> void* { return new Type(init()); }); \
  [[gnu::used,                                                                         \
    gnu::section(                                                                      \
        "scope_local")]] constinit ::lib::ScopeLocalBase* const NAME##_scope_local_record = &NAME
