/*
 * Copies bytes between kernel buffers and user memory and reports an incomplete copy as NoAccess.
 * An accessor is opened, used for copies and closed; interrupts stay off in between, and words[0]
 * of its state remembers whether they were on before. Each copy passes that saved flag down, as
 * the processor's own flag no longer shows it. The extern "C" functions offer the same steps to
 * osvm on the same state layout.
 */
#include "kcore/mm.h"

#include "kcpu/instructions.h"
#include "kcpu/userspace.h"
#include "kspin/checks.h"
#include "ksync/sys.h"

namespace kcore::mm {

namespace {

// `user` is whichever of dst and src lies in user memory, and the only one that is range-checked.
// `at` is the code address reported to the lock check.
MemResult<void> copy(uintptr_t user, void* dst, const void* src, size_t len, bool irqs_on,
                     uintptr_t at) {
  // Self-test images: a copy that may resolve a fault while the task holds a lock that
  // resolving takes would take it again.
  if (kspin::checks::enabled() && irqs_on) ksync::sys::held_locks().check_user_copy(at);
  TRY(check_access(user, len));
  const size_t left = access_user_memory([&] {
    task::current_thread()->set_user_access_irqs_on(irqs_on);
    return user_copy(dst, src, len);
  });
  // A nonzero remainder fails the whole call, but the bytes before it may already be copied, so
  // dst is not untouched on an error.
  if (left != 0) return lib::Err(MemError(MemError::NoAccess));
  return lib::Ok();
}

}  // namespace

MemResult<void> copy_in(uintptr_t start, void* dst, size_t len, bool irqs_on_at_open,
                        uintptr_t at) {
  return copy(start, dst, reinterpret_cast<const void*>(start), len, irqs_on_at_open, at);
}
MemResult<void> copy_out(uintptr_t start, const void* src, size_t len, bool irqs_on_at_open,
                         uintptr_t at) {
  return copy(start, reinterpret_cast<void*>(start), src, len, irqs_on_at_open, at);
}

void Vm::open(osvm::MemImplState* s) {
  // Must be read before cli(), or the saved state would read as off and close would leave
  // interrupts disabled.
  s->words[0] = kcpu::irqs_enabled();
  s->words[1] = 0;
  kcpu::cli();
}

void Vm::close(osvm::MemImplState* s) {
  // Accessors nest: an inner one saved "off" and so leaves interrupts off for the outer one.
  if (s->words[0]) kcpu::sti();
}

Vm::Vm() { open(&state_); }
Vm::~Vm() { close(&state_); }

MemResult<void> Vm::read_mem(uintptr_t start, void* dst, size_t len) {
  // The return address is taken here so that it names the caller of read_mem, not this wrapper.
  return copy_in(start, dst, len, state_.words[0] != 0, uintptr_t(__builtin_return_address(0)));
}

MemResult<void> Vm::write_mem(uintptr_t start, const void* src, size_t len) {
  return copy_out(start, src, len, state_.words[0] != 0, uintptr_t(__builtin_return_address(0)));
}

// Goes straight to user_copy, outside access_user_memory, and needs no current thread.
MemResult<void> read_user_nofault(uintptr_t start, void* dst, size_t len) {
  TRY(check_access(start, len));
  if (user_copy(dst, reinterpret_cast<const void*>(start), len) != 0)
    return lib::Err(MemError(MemError::NoAccess));
  return lib::Ok();
}

}  // namespace kcore::mm

extern "C" {
void __VirtMemIo_new(osvm::MemImplState* vm) { kcore::mm::Vm::open(vm); }
void __VirtMemIo_drop(osvm::MemImplState* vm) { kcore::mm::Vm::close(vm); }
bool __VirtMemIo_can_access(uintptr_t start, size_t len, bool write) {
  if (osvm::check_access(start, len).is_err()) return false;
  kcore::task::Thread* t = kcore::task::current_thread();
  if (t == nullptr) return true;  // a kernel task: the copy itself decides
  using page_table::PagingFlags;
  const PagingFlags access = write ? PagingFlags::WRITE : PagingFlags::READ;
  return t->proc_data()->aspace()->lock()->can_access_range(memaddr::VirtAddr(start), len,
                                                            access | PagingFlags::USER);
}
bool __VirtMemIo_write_nofault(uintptr_t start, const void* src, size_t len) {
  // Only a user thread's own space; a kernel task takes the accessor (which refuses it).
  if (osvm::check_access(start, len).is_err() || kcore::task::current_thread() == nullptr)
    return false;
  return user_copy(reinterpret_cast<void*>(start), src, len) == 0;
}
// *err is written only when the result is false.
bool __VirtMemIo_read_mem(osvm::MemImplState* vm, uintptr_t start, void* dst, size_t len,
                          osvm::MemError* err) {
  auto r = kcore::mm::copy_in(start, dst, len, vm->words[0] != 0,
                              uintptr_t(__builtin_return_address(0)));
  if (r.is_ok()) return true;
  *err = r.error();
  return false;
}
bool __VirtMemIo_write_mem(osvm::MemImplState* vm, uintptr_t start, const void* src, size_t len,
                           osvm::MemError* err) {
  auto r = kcore::mm::copy_out(start, src, len, vm->words[0] != 0,
                               uintptr_t(__builtin_return_address(0)));
  if (r.is_ok()) return true;
  *err = r.error();
  return false;
}
}
