// SysnoSet: a bit set of system-call numbers (one bit per number 0 to 575, nine words), and its
// ascending iterator. Header-only: only the self-test image and host code use it.
//
//   SysnoSet s{Sysno::read, Sysno::openat};
//   s.insert(Sysno::close);            // true: newly added
//   for (Sysno n : s) ...              // read, close, openat
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "lib/fmt.h"
#include "lib/option.h"
#include "linux_sysno/sysno.h"

namespace linux_sysno {

class SysnoSetIter;

class SysnoSet {
 public:
  static constexpr size_t kWords = 9;
  static constexpr size_t kBitsPer = 64;

  constexpr SysnoSet() = default;
  constexpr SysnoSet(std::initializer_list<Sysno> members) {
    for (Sysno s : members) insert(s);
  }
  static constexpr SysnoSet new_(std::initializer_list<Sysno> members) { return SysnoSet(members); }
  static constexpr SysnoSet empty() { return SysnoSet(); }
  static constexpr SysnoSet all() {
    SysnoSet s;
    for (size_t i = 0; i < kWords; ++i) s.data_[i] = detail::kSysnoValid.words[i];
    return s;
  }
  // Every member from an iterable of members.
  template <class R>
  static constexpr SysnoSet from_iter(const R& members) {
    SysnoSet s;
    s.extend(members);
    return s;
  }

  // True when the member was not in the set yet.
  constexpr bool insert(Sysno s) {
    uint64_t bit = mask(s);
    bool added = (data_[word(s)] & bit) == 0;
    data_[word(s)] |= bit;
    return added;
  }
  // True when the member was in the set.
  constexpr bool remove(Sysno s) {
    uint64_t bit = mask(s);
    bool present = (data_[word(s)] & bit) != 0;
    data_[word(s)] &= ~bit;
    return present;
  }
  constexpr bool contains(Sysno s) const { return (data_[word(s)] & mask(s)) != 0; }
  template <class R>
  constexpr void extend(const R& members) {
    for (Sysno s : members) insert(s);
  }

  constexpr bool is_empty() const {
    for (uint64_t w : data_)
      if (w != 0) return false;
    return true;
  }
  constexpr size_t count() const {
    size_t n = 0;
    for (uint64_t w : data_) n += static_cast<size_t>(std::popcount(w));
    return n;
  }

  constexpr SysnoSet union_(const SysnoSet& o) const {
    return combine(o, [](uint64_t a, uint64_t b) { return a | b; });
  }
  constexpr SysnoSet intersection(const SysnoSet& o) const {
    return combine(o, [](uint64_t a, uint64_t b) { return a & b; });
  }
  constexpr SysnoSet difference(const SysnoSet& o) const {
    return combine(o, [](uint64_t a, uint64_t b) { return a & ~b; });
  }
  constexpr SysnoSet symmetric_difference(const SysnoSet& o) const {
    return combine(o, [](uint64_t a, uint64_t b) { return a ^ b; });
  }
  friend constexpr SysnoSet operator|(const SysnoSet& a, const SysnoSet& b) { return a.union_(b); }
  constexpr SysnoSet& operator|=(const SysnoSet& o) {
    *this = union_(o);
    return *this;
  }

  // Members in ascending number order.
  constexpr SysnoSetIter iter() const;
  constexpr SysnoSetIter begin() const;
  struct End {};
  constexpr End end() const { return {}; }

  constexpr const uint64_t* words() const { return data_; }

  // Debug form: "{read, openat}".
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_set().entries(*this).finish();
  }

  friend constexpr bool operator==(const SysnoSet&, const SysnoSet&) = default;

 private:
  static constexpr size_t word(Sysno s) { return s.value() / kBitsPer; }
  static constexpr uint64_t mask(Sysno s) { return uint64_t{1} << (s.value() % kBitsPer); }
  template <class Op>
  constexpr SysnoSet combine(const SysnoSet& o, Op op) const {
    SysnoSet r;
    for (size_t i = 0; i < kWords; ++i) r.data_[i] = op(data_[i], o.data_[i]);
    return r;
  }

  uint64_t data_[kWords] = {};
};

// Ascending iteration: the words not yet reached, the one-based index of the current word and
// the bits of the current word not yet yielded. Holds a copy of the words, so it outlives the set.
class SysnoSetIter {
 public:
  constexpr explicit SysnoSetIter(const uint64_t (&words)[SysnoSet::kWords]) {
    for (size_t i = 0; i < SysnoSet::kWords; ++i) words_[i] = words[i];
    advance();
  }

  constexpr lib::Option<Sysno> next() {
    if (index_ == 0) return lib::None;
    Sysno s = current();
    step();
    return s;
  }

  // Range-for support: the iterator is its own range.
  constexpr SysnoSetIter begin() const { return *this; }
  constexpr SysnoSet::End end() const { return {}; }
  constexpr Sysno operator*() const { return current(); }
  constexpr SysnoSetIter& operator++() {
    step();
    return *this;
  }
  friend constexpr bool operator!=(const SysnoSetIter& it, SysnoSet::End) { return it.index_ != 0; }

 private:
  constexpr Sysno current() const {
    uint32_t n = static_cast<uint32_t>(64 * (index_ - 1) + std::countr_zero(bits_));
    return *Sysno::new_(n);
  }
  constexpr void step() {
    bits_ &= bits_ - 1;
    if (bits_ == 0) advance();
  }
  // Moves to the next non-zero word, or to the end (index 0).
  constexpr void advance() {
    while (next_word_ < SysnoSet::kWords) {
      uint64_t w = words_[next_word_++];
      if (w != 0) {
        bits_ = w;
        index_ = next_word_;
        return;
      }
    }
    index_ = 0;
    bits_ = 0;
  }

  uint64_t words_[SysnoSet::kWords] = {};
  size_t next_word_ = 0;
  size_t index_ = 0;  // one-based index of the current word; 0 once exhausted
  uint64_t bits_ = 0;
};

constexpr SysnoSetIter SysnoSet::iter() const { return SysnoSetIter(data_); }
constexpr SysnoSetIter SysnoSet::begin() const { return SysnoSetIter(data_); }

}  // namespace linux_sysno
