// The robust-futex list a thread registers (set_robust_list): a 24-byte head {first
// entry, signed offset from an entry to its futex word, pending entry} and a circular list
// of entries through the head. At thread exit every listed futex that the thread still
// owns gets FUTEX_OWNER_DIED and one waiter is woken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerrno/kerror.h"
#include "lib/option.h"
#include "osvm/osvm.h"

namespace kcore::futex {

inline constexpr uint32_t FUTEX_WAITERS = 0x80000000;
inline constexpr uint32_t FUTEX_OWNER_DIED = 0x40000000;
inline constexpr uint32_t FUTEX_TID_MASK = 0x3fffffff;
inline constexpr size_t ROBUST_LIST_LIMIT = 2048;

// The word a dying owner `tid` leaves behind: OWNER_DIED, WAITERS kept, TID cleared;
// nothing when the word names another owner.
constexpr lib::Option<uint32_t> owner_died_word(uint32_t word, uint32_t tid) {
  if ((word & FUTEX_TID_MASK) != tid) return lib::None;
  return (word & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
}

// Walks the list at head, calling on_futex(futex address) for every entry but the pending
// one, then for the pending one. BadAddress for a misaligned or unreadable head or entry,
// InvalidInput for an entry whose futex address overflows, FilesystemLoop once
// ROBUST_LIST_LIMIT entries were handled. between() runs after each entry (a preemption
// point: a switch only when the running task is due one).
template <class F, class Y>
kerrno::KResult<void> walk_robust_list(uintptr_t head, F&& on_futex, Y&& between) {
  if (head % 8 != 0) return lib::Err(kerrno::KErrorKind::BadAddress);
  struct Head {
    uint64_t next;
    int64_t offset;
    uint64_t pending;
  } h;
  auto read = [](uintptr_t at, void* dst, size_t len) -> kerrno::KResult<void> {
    osvm::MemImpl vm;
    auto r = vm.read_mem(at, dst, len);
    if (r.is_err()) return lib::Err(r.error().to_kerror());
    return lib::Ok();
  };
  TRY(read(head, &h, sizeof(h)));
  auto futex_of = [&](uint64_t entry) -> kerrno::KResult<uint64_t> {
    const uint64_t a = entry + uint64_t(h.offset);
    if (h.offset >= 0 ? a < entry : a > entry) return lib::Err(kerrno::KErrorKind::InvalidInput);
    return a;
  };
  uint64_t entry = h.next;
  size_t count = 0;
  while (entry != head) {
    if (entry % 8 != 0) return lib::Err(kerrno::KErrorKind::BadAddress);
    uint64_t next;
    TRY(read(entry, &next, 8));
    if (entry != h.pending) on_futex(TRY(futex_of(entry)));
    if (++count >= ROBUST_LIST_LIMIT) return lib::Err(kerrno::KErrorKind::FilesystemLoop);
    between();
    entry = next;
  }
  if (h.pending != 0 && h.pending % 8 == 0) on_futex(TRY(futex_of(h.pending)));
  return lib::Ok();
}

}  // namespace kcore::futex
