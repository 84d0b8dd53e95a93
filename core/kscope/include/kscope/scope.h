// Scope-local slots: globals with one value per scope. Every slot is declared once with
// KSCOPE_DEFINE (a descriptor in the link-time list `scope_items`: how to make and drop
// its value); a Scope holds one value of every slot. The global scope is made on first use;
// the process layer makes one scope per process and makes it the active one while a thread
// of the process runs (kscope::set_active, from the task-switch hooks, never waiting).
//
//   // header:  extern kscope::ScopeLocal<Counter> TEST_COUNTER;
//   // source:  KSCOPE_DEFINE(Counter, TEST_COUNTER, Counter{0});
//   TEST_COUNTER.get().n += 1;          // the active scope's value
#pragma once

#include <cstddef>

#include "lib/box.h"
#include "lib/result.h"

namespace kscope {

// One slot: makes its value for a new scope (null when memory runs out) and drops it.
struct ItemDesc {
  void* (*init)();
  void (*drop)(void*);
};

// Slots in the link-time list.
size_t item_count();

class Scope {
 public:
  // A scope with every slot at its initial value; AllocError when memory runs out.
  static lib::Result<lib::Box<Scope>, lib::AllocError> try_new();
  Scope() = default;  // empty: only try_new fills a scope
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

  // The value of `item` in this scope.
  void* slot(const ItemDesc* item) const;

 private:
  void** values_ = nullptr;
  size_t len_ = 0;
};

// The global scope, made on first use.
Scope& global();
// The scope kernel code sees now: the one made active, else the global scope.
Scope& active();
// Makes `s` the active scope (null: the global scope). Interrupts off; never waits.
void set_active(Scope* s);
// The scope made active, or null while the global scope is.
Scope* active_raw();

template <class T>
class ScopeLocal {
 public:
  constexpr explicit ScopeLocal(const ItemDesc* item) : item_(item) {}
  // The value in the active scope.
  T& get() const { return *static_cast<T*>(active().slot(item_)); }
  T& in(const Scope& s) const { return *static_cast<T*>(s.slot(item_)); }
  T* operator->() const { return &get(); }
  const ItemDesc* item() const { return item_; }

 private:
  const ItemDesc* item_;
};

}  // namespace kscope

// The list's records are read as an array: no sanitizer padding between them.
#define KSCOPE_DEFINE(T, NAME, ...)                                                     \
  namespace kscope_items {                                                              \
  static void* NAME##_init() {                                                          \
    auto b = lib::Box<T>::try_make(__VA_ARGS__);                                        \
    return b.is_ok() ? std::move(b).unwrap().into_raw() : nullptr;                      \
  }                                                                                     \
  static void NAME##_drop(void* p) { (void)lib::Box<T>::from_raw(static_cast<T*>(p)); } \
  __attribute__((section("scope_items"), used, aligned(8),                              \
                 no_sanitize("address"))) constinit const kscope::ItemDesc NAME##_desc{ \
      &NAME##_init, &NAME##_drop};                                                      \
  }                                                                                     \
  constinit kscope::ScopeLocal<T> NAME(&kscope_items::NAME##_desc)
