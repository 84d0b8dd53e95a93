// The lock around a process's address space: the kernel's sleeping mutex, ranked before a
// file's page cache (kspin/lock_rank.h). Page-cache eviction listeners try it without
// waiting (try_lock fails while anyone holds it).
#pragma once

#include <utility>

#include "kspin/lock_rank.h"
#include "ksync/mutex.h"

namespace memspace {

template <class T>
class SpaceMutex : public ksync::Mutex<T> {
 public:
  template <class... A>
  explicit SpaceMutex(A&&... a)
      : ksync::Mutex<T>(ksync::raw_init, ksync::MutexRank{kspin::rank::ADDR_SPACE},
                        std::forward<A>(a)...) {}
};

}  // namespace memspace
