/*
 * Builds scopes by walking the link-time slot list: a value's index in a scope equals its
 * descriptor's index in the list. The global scope is built once, on first use, and active() falls
 * back to it.
 */
#include "kscope/scope.h"

#include "ktypes/once.h"
#include "lib/alloc.h"
#include "lib/panic.h"

extern "C" {
extern const kscope::ItemDesc __start_scope_items[], __stop_scope_items[];
}

namespace kscope {

namespace {
constinit ktypes::Once<Scope*> GLOBAL;
}

size_t item_count() { return size_t(__stop_scope_items - __start_scope_items); }

lib::Result<lib::Box<Scope>, lib::AllocError> Scope::try_new() {
  auto s = TRY(lib::Box<Scope>::try_make());
  const size_t n = item_count();
  if (n == 0) return s;
  void** values = lib::try_alloc_array<void*>(n);
  if (values == nullptr) return lib::Err(lib::AllocError{});
  s->values_ = values;
  for (size_t i = 0; i < n; ++i) {
    void* v = __start_scope_items[i].init();
    if (v == nullptr) return lib::Err(lib::AllocError{});  // the made ones go with `s`
    values[i] = v;
    // Raised only after the value is stored, so on a failed init the destructor drops just the
    // finished slots, last one first.
    s->len_ = i + 1;
  }
  return s;
}

Scope::~Scope() {
  for (size_t i = len_; i-- > 0;) __start_scope_items[i].drop(values_[i]);
  if (values_ != nullptr) lib::dealloc_array(values_);
}

void* Scope::slot(const ItemDesc* item) const {
  // An item below the list's start gives a negative difference that wraps to a huge index, so the
  // one comparison catches both ends.
  const size_t i = size_t(item - __start_scope_items);
  if (i >= len_) LIB_PANIC("scope-local item outside the link-time list");
  return values_[i];
}

Scope& global() {
  return *GLOBAL.call_once([] {
    auto s = Scope::try_new();
    if (s.is_err()) LIB_PANIC("no memory for the global scope");
    return std::move(s).unwrap().into_raw();
  });
}

Scope& active() {
  Scope* s = active_raw();
  return s != nullptr ? *s : global();
}

}  // namespace kscope
