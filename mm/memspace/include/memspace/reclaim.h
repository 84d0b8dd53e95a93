// Memory that caches above this layer can give back: when a frame for a mapping cannot be
// had, the registered reclaimer (the page cache's kept pages) is asked once, and the
// allocation tried again. The reclaimer never waits for a lock.
#pragma once

#include <cstddef>

namespace memspace {

// Frees up to `pages` pages (SIZE_MAX: all it can) and answers how many went.
using ReclaimFn = size_t (*)(size_t pages);
void set_reclaimer(ReclaimFn fn);
// Asks the reclaimer, if any; the count freed.
size_t reclaim(size_t pages);

}  // namespace memspace
