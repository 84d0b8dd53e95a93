// Counting the live entries of an id table (weak handles by id) in place: sysinfo's count of
// processes runs when a program has made as many as memory allows, so it copies nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/arc.h"
#include "lib/ordered_map.h"

namespace kcore::task {

template <class V>
size_t count_live(const lib::OrderedMap<uint32_t, lib::Weak<V>>& table) {
  size_t n = 0;
  for (auto it = table.begin(); it != table.end(); ++it)
    if (it.value().strong_count() != 0) ++n;
  return n;
}

}  // namespace kcore::task
