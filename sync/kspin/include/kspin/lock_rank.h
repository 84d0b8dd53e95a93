// Lock ranks: the orders in which locks of different components may nest, checked at run
// time by the validator of self-test images (kspin/spin.h). A ranked lock may not be taken
// while a lock of a higher rank is held; locks of one rank may nest (a new address space
// locked inside its parent's during a fork). Unranked locks (0) are not ordered.
#pragma once

#include <cstdint>

namespace kspin::rank {

inline constexpr uint8_t NONE = 0;

// Sleeping locks (ksync): an address space before a file's page cache.
inline constexpr uint8_t ADDR_SPACE = 10;
// The network service before the stack's socket set before a listen-table slot (below the
// address space: socket calls copy user memory with them held).
inline constexpr uint8_t NET_SERVICE = 5;
// System V objects: a registry before one of its queues or segments (both before the
// address space: the calls copy user memory and map segments with them held).
inline constexpr uint8_t SYSV_REGISTRY = 2;
inline constexpr uint8_t SYSV_OBJECT = 3;
inline constexpr uint8_t NET_SOCKET_SET = 6;
inline constexpr uint8_t NET_LISTEN_SLOT = 7;
inline constexpr uint8_t PAGE_CACHE = 20;
// The ranks of the locks that resolving a page fault takes: a user-memory copy that may
// fault is never made while one of them is held.
constexpr bool taken_by_faults(uint8_t rank) { return rank == ADDR_SPACE || rank == PAGE_CACHE; }

// Spin locks of the kernel heap: the byte allocator before the page allocators before the
// usage counters.
inline constexpr uint8_t HEAP_BYTES = 100;
inline constexpr uint8_t HEAP_PAGES = 110;
inline constexpr uint8_t HEAP_USAGES = 120;

}  // namespace kspin::rank
