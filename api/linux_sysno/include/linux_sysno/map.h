// SysnoMap<T>: one slot per system-call number 0 to 571; a slot holds a live value exactly while
// its bit in `is_set` is set. Header-only: only the self-test image and host code use it.
//
//   SysnoMap<uint8_t> m;
//   m.insert(Sysno::openat, 42);       // none: the slot was empty
//   m.get(Sysno::openat)               // Some(42)
//   for (auto [s, v] : m) ...          // ascending number order
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "lib/fmt.h"
#include "lib/option.h"
#include "linux_sysno/set.h"
#include "linux_sysno/sysno.h"

namespace linux_sysno {

template <class T>
struct SysnoMapEntry {
  Sysno sysno;
  const T& value;
};

template <class T>
class SysnoMap;

// (member, value) pairs in ascending number order.
template <class T>
class SysnoMapIter {
 public:
  constexpr SysnoMapIter(SysnoSetIter it, const SysnoMap<T>& map) : it_(it), map_(&map) {}
  lib::Option<SysnoMapEntry<T>> next() {
    lib::Option<Sysno> s = it_.next();
    if (!s) return lib::None;
    return SysnoMapEntry<T>{*s, map_->slot(*s)};
  }
  SysnoMapIter begin() const { return *this; }
  SysnoSet::End end() const { return {}; }
  SysnoMapEntry<T> operator*() const { return {*it_, map_->slot(*it_)}; }
  SysnoMapIter& operator++() {
    ++it_;
    return *this;
  }
  friend bool operator!=(const SysnoMapIter& a, SysnoSet::End e) { return a.it_ != e; }

 private:
  SysnoSetIter it_;
  const SysnoMap<T>* map_;
};

// The values alone, in the same order.
template <class T>
class SysnoMapValues {
 public:
  constexpr SysnoMapValues(SysnoSetIter it, const SysnoMap<T>& map) : it_(it), map_(&map) {}
  lib::Option<const T&> next() {
    lib::Option<Sysno> s = it_.next();
    if (!s) return lib::None;
    return lib::Option<const T&>(map_->slot(*s));
  }
  SysnoMapValues begin() const { return *this; }
  SysnoSet::End end() const { return {}; }
  const T& operator*() const { return map_->slot(*it_); }
  SysnoMapValues& operator++() {
    ++it_;
    return *this;
  }
  friend bool operator!=(const SysnoMapValues& a, SysnoSet::End e) { return a.it_ != e; }

 private:
  SysnoSetIter it_;
  const SysnoMap<T>* map_;
};

template <class T>
class SysnoMap {
 public:
  SysnoMap() = default;
  SysnoMap(const SysnoMap&) = delete;
  SysnoMap& operator=(const SysnoMap&) = delete;
  ~SysnoMap() {
    for (Sysno s : is_set_) slot_mut(s).~T();
  }

  static SysnoMap new_() { return SysnoMap(); }
  // Inserts each (member, value) pair in turn; a later pair for a member replaces the earlier.
  template <class R>
  void extend(const R& pairs) {
    for (const auto& [s, v] : pairs) insert(s, v);
  }

  // Every member mapped to a copy of `value`.
  void init_all(const T& value) {
    for (Sysno s : SysnoSet::all()) insert(s, value);
  }

  // Stores the value; gives back the value it replaced, if any.
  lib::Option<T> insert(Sysno s, T value) {
    if (is_set_.contains(s)) {
      T old = std::move(slot_mut(s));
      slot_mut(s) = std::move(value);
      return lib::Option<T>(std::move(old));
    }
    new (&storage_[s.value() * sizeof(T)]) T(std::move(value));
    is_set_.insert(s);
    return lib::None;
  }
  // Empties the slot; gives back its value, or none.
  lib::Option<T> remove(Sysno s) {
    if (!is_set_.remove(s)) return lib::None;
    T old = std::move(slot_mut(s));
    slot_mut(s).~T();
    return lib::Option<T>(std::move(old));
  }
  lib::Option<const T&> get(Sysno s) const {
    if (!is_set_.contains(s)) return lib::None;
    return lib::Option<const T&>(slot(s));
  }

  bool is_empty() const { return is_set_.is_empty(); }
  size_t count() const { return is_set_.count(); }

  SysnoMapIter<T> iter() const { return SysnoMapIter<T>(is_set_.iter(), *this); }
  SysnoMapIter<T> begin() const { return iter(); }
  SysnoSet::End end() const { return {}; }
  SysnoMapValues<T> values() const { return SysnoMapValues<T>(is_set_.iter(), *this); }

  // Debug form: "{read: 42, openat: 10}".
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    lib::fmt::DebugMap m = f.debug_map();
    for (SysnoMapEntry<T> e : *this) m.entry(e.sysno, e.value);
    return m.finish();
  }

 private:
  friend class SysnoMapIter<T>;
  friend class SysnoMapValues<T>;

  const T& slot(Sysno s) const {
    return *std::launder(reinterpret_cast<const T*>(&storage_[s.value() * sizeof(T)]));
  }
  T& slot_mut(Sysno s) {
    return *std::launder(reinterpret_cast<T*>(&storage_[s.value() * sizeof(T)]));
  }

  SysnoSet is_set_;
  alignas(T) unsigned char storage_[Sysno::kTableSize * sizeof(T)];
};

}  // namespace linux_sysno
