// The futex wait on a 32-bit user word: queued only while the word holds the expected
// value, compared under the queue's lock so that a wake after a change of the word is not
// missed. The word is read there without resolving faults; a page not yet present is
// faulted in through the accessor outside the lock and the test is repeated.
#pragma once

#include <cstdint>

#include "kcore/futex.h"
#include "kcore/mm.h"

namespace kcore::futex {

inline auto wait_word(WaitQueue& q, uint32_t bitset, uintptr_t uaddr, uint32_t expected) {
  auto cond = [uaddr, expected]() -> Cond {
    if (uaddr % 4 != 0) return Cond::NoWait;
    uint32_t v;
    if (mm::read_user_nofault(uaddr, &v, 4).is_err()) return Cond::Retry;
    return v == expected ? Cond::Wait : Cond::NoWait;
  };
  // False (do not wait) when the word cannot be read at all.
  auto fault_in = [uaddr]() -> bool {
    uint32_t v;
    mm::Vm vm;
    return vm.read_mem(uaddr, &v, 4).is_ok();
  };
  return q.wait_if(bitset, cond, fault_in);
}

}  // namespace kcore::futex
