// The lock around a process's address space: the kernel's sleeping mutex. Page-cache
// eviction listeners try it without waiting (try_lock fails while anyone holds it).
#pragma once

#include "ksync/mutex.h"

namespace memspace {

template <class T>
using SpaceMutex = ksync::Mutex<T>;

}  // namespace memspace
