// SlotTable<T>: numbered slots, each vacant or holding a T. A new entry takes the slot
// vacated last, else a new one at the end, so numbers stay small and are reused at once.
// Room is made when a slot is reserved: filling and vacating never allocate (the list of
// vacant slots has room for every slot). At most MAX_SLOTS slots (numbers fit 32 bits).
//
//   size_t i = TRY(table.reserve());   // the slot the next fill takes
//   table.fill(i, value);              // no change to the table in between
//   T* v = table.get(i);
//   lib::Option<T> old = table.vacate(i);
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/option.h"
#include "lib/result.h"
#include "lib/vec.h"

namespace lib {

template <class T>
class SlotTable {
 public:
  static constexpr size_t MAX_SLOTS = UINT32_MAX - 1;
  enum class Error : uint8_t { Full, NoMemory };

  // The slot the next fill takes: the one vacated last, else a new one (Full past
  // MAX_SLOTS, NoMemory when the room cannot be made). It stays vacant until filled.
  Result<size_t, Error> reserve() {
    if (!vacant_.is_empty()) return size_t(vacant_[vacant_.size() - 1]);
    const size_t idx = slots_.size();
    if (idx >= MAX_SLOTS) return Err(Error::Full);
    if (slots_.try_reserve(1).is_err() || vacant_.try_reserve(idx + 1).is_err())
      return Err(Error::NoMemory);
    return idx;
  }
  // Puts `value` into the slot the last reserve() gave.
  void fill(size_t idx, T value) {
    if (idx < slots_.size()) {
      (void)vacant_.pop();
      slots_[idx] = std::move(value);
    } else {
      (void)slots_.try_push(Option<T>(std::move(value)));
    }
  }
  // The value in slot `idx`, or null for a vacant or unknown slot.
  T* get(size_t idx) { return idx < slots_.size() && slots_[idx] ? &*slots_[idx] : nullptr; }
  // Empties slot `idx`: its value, or None when it was vacant or unknown.
  Option<T> vacate(size_t idx) {
    if (idx >= slots_.size() || !slots_[idx]) return None;
    (void)vacant_.try_push(uint32_t(idx));
    return slots_[idx].take();
  }
  // Slots holding a value.
  size_t count() const { return slots_.size() - vacant_.size(); }

 private:
  Vec<Option<T>> slots_;
  Vec<uint32_t> vacant_;  // the last one pushed is taken first
};

}  // namespace lib
