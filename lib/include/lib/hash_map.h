// HashMap<K, V>: an unordered map with open addressing (linear probing, removal by
// backward shifting, so no tombstones) in one heap block.
//
//   HashMap<String, int> m;
//   TRY(m.try_insert(String::from("a"), 1));     // Result<Option<V>, AllocError>
//   if (auto v = m.get("a")) ...                 // lookup by anything hashing alike
//   for (auto [k, v] : m) ...                    // k const&, v&; unspecified order
//
// Keys are hashed with lib::Hash<K>: integers, enums, pointers, StrView, String and C
// strings are provided (text types hash alike, so a String-keyed map is searched with a
// StrView); other types specialise lib::Hash or define `size_t hash() const`.
// The map must not be changed while it is being iterated (use retain()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "lib/alloc.h"
#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "lib/str.h"
#include "lib/string.h"

namespace lib {

// A 64-bit finaliser: every input bit affects every output bit.
constexpr uint64_t hash_mix(uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

constexpr uint64_t hash_bytes(const char* p, size_t n) noexcept {
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<uint8_t>(p[i]);
    h *= 0x100000001b3ULL;
  }
  return hash_mix(h ^ n);
}

template <class T>
struct Hash {
  size_t operator()(const T& v) const noexcept requires requires {
    { v.hash() } -> std::convertible_to<size_t>;
  }
  { return hash_mix(v.hash()); }
};
template <class T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) struct Hash<T> {
  size_t operator()(T v) const noexcept { return hash_mix(static_cast<uint64_t>(v)); }
};
template <class T>
struct Hash<T*> {
  size_t operator()(const T* v) const noexcept { return hash_mix(reinterpret_cast<uintptr_t>(v)); }
};
template <>
struct Hash<StrView> {
  size_t operator()(StrView s) const noexcept { return hash_bytes(s.data(), s.size()); }
};
template <>
struct Hash<String> : Hash<StrView> {};
template <>
struct Hash<const char*> : Hash<StrView> {};
template <>
struct Hash<char*> : Hash<StrView> {};
template <size_t N>
struct Hash<char[N]> : Hash<StrView> {};

namespace detail {
template <class K, class Q>
inline constexpr bool text_key = std::is_same_v<K, String> || std::is_same_v<K, StrView>;

// Hash of a lookup key: text keys are hashed as StrView whatever form the query takes.
template <class K, class Q>
size_t hash_query(const Q& q) noexcept {
  if constexpr (text_key<K, Q> && std::is_convertible_v<const Q&, StrView>)
    return Hash<StrView>{}(StrView(q));
  else if constexpr (std::is_integral_v<K> && std::is_integral_v<Q>)
    return Hash<K>{}(static_cast<K>(q));
  else
    return Hash<Q>{}(q);
}
template <class K, class Q>
bool key_eq(const K& k, const Q& q) {
  if constexpr (text_key<K, Q> && std::is_convertible_v<const Q&, StrView>)
    return StrView(k) == StrView(q);
  else if constexpr (std::is_integral_v<K> && std::is_integral_v<Q>)
    return k == static_cast<K>(q);
  else
    return k == q;
}
}  // namespace detail

template <class K, class V>
class HashMap {
  struct Entry {
    K key;
    V value;
  };
  static constexpr uint64_t kFull = uint64_t{1} << 63;  // set in every stored hash

 public:
  using key_type = K;
  using mapped_type = V;

  constexpr HashMap() noexcept = default;
  HashMap(HashMap&& o) noexcept
      : hashes_(o.hashes_), entries_(o.entries_), len_(o.len_), cap_(o.cap_) {
    o.hashes_ = nullptr;
    o.entries_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  HashMap& operator=(HashMap&& o) noexcept {
    if (this != &o) {
      destroy();
      hashes_ = o.hashes_, entries_ = o.entries_, len_ = o.len_, cap_ = o.cap_;
      o.hashes_ = nullptr;
      o.entries_ = nullptr;
      o.len_ = o.cap_ = 0;
    }
    return *this;
  }
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;
  ~HashMap() { destroy(); }

  static Result<HashMap, AllocError> try_with_capacity(size_t n) {
    HashMap m;
    TRY(m.try_reserve(n));
    return m;
  }

  size_t size() const noexcept { return len_; }
  size_t len() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  bool is_empty() const noexcept { return len_ == 0; }
  // Entries that fit before the table grows.
  size_t capacity() const noexcept { return cap_ / 4 * 3; }

  // Room for `additional` more entries without growing.
  Result<void, AllocError> try_reserve(size_t additional) {
    size_t want;
    if (__builtin_add_overflow(len_, additional, &want)) return Err(AllocError{});
    if (want <= capacity()) return Ok();
    size_t cap = cap_ ? cap_ : 8;
    while (cap / 4 * 3 < want) {
      if (cap > SIZE_MAX / 4) return Err(AllocError{});
      cap *= 2;
    }
    return rehash(cap);
  }
  LIB_INFALLIBLE void reserve(size_t additional) { detail::ok_or_panic(try_reserve(additional)); }

  // Inserts or replaces; returns the previous value. On failure nothing changes and
  // the arguments are not consumed.
  template <class KK, class VV>
  Result<Option<V>, AllocError> try_insert(KK&& key, VV&& value) {
    size_t h = hash_of(key);
    if (Entry* e = find_hashed(key, h)) {
      Option<V> old(std::move(e->value));
      e->value = std::forward<VV>(value);
      return old;
    }
    TRY(try_reserve(1));
    place(h, std::forward<KK>(key), std::forward<VV>(value));
    return Option<V>();
  }
  template <class KK, class VV>
  LIB_INFALLIBLE Option<V> insert(KK&& key, VV&& value) {
    return detail::ok_or_panic(try_insert(std::forward<KK>(key), std::forward<VV>(value)));
  }

  // The value for `key`, inserting make() first if absent.
  template <class KK, class F>
  Result<V*, AllocError> try_get_or_insert_with(KK&& key, F&& make) {
    size_t h = hash_of(key);
    if (Entry* e = find_hashed(key, h)) return &e->value;
    TRY(try_reserve(1));
    return &place(h, std::forward<KK>(key), make())->value;
  }
  template <class KK, class F>
  LIB_INFALLIBLE V& get_or_insert_with(KK&& key, F&& make) {
    return *detail::ok_or_panic(
        try_get_or_insert_with(std::forward<KK>(key), std::forward<F>(make)));
  }

  template <class Q>
  Option<V&> get(const Q& key) noexcept {
    Entry* e = find_hashed(key, hash_of(key));
    if (!e) return None;
    return e->value;
  }
  template <class Q>
  Option<const V&> get(const Q& key) const noexcept {
    Entry* e = const_cast<HashMap*>(this)->find_hashed(key, hash_of(key));
    if (!e) return None;
    return e->value;
  }
  template <class Q>
  bool contains_key(const Q& key) const noexcept {
    return get(key).is_some();
  }

  template <class Q>
  Option<V> remove(const Q& key) {
    Entry* e = find_hashed(key, hash_of(key));
    if (!e) return None;
    size_t i = static_cast<size_t>(e - entries_);
    Option<V> out(std::move(e->value));
    erase_at(i);
    return out;
  }

  // Keeps the entries for which keep(key, value) is true.
  template <class F>
  void retain(F&& keep) {
    for (size_t i = 0; i < cap_;) {
      if (hashes_[i] && !keep(const_cast<const K&>(entries_[i].key), entries_[i].value)) {
        erase_at(i);  // a later entry may have shifted into i: look at it again
      } else {
        ++i;
      }
    }
  }

  // Gives back most of the table once few entries are left (a burst of insertions removed
  // again): under an eighth of the slots in use, the table shrinks to the least size that
  // holds its entries at most 3/8 full (so growing again takes twice as many entries), and
  // an empty one of more than 16 slots frees its block. Allocates the smaller table; kept as
  // it is if that fails.
  void shrink_if_sparse() noexcept {
    if (cap_ <= 16 || len_ * 8 >= cap_) return;
    if (len_ == 0) {
      destroy();
      return;
    }
    size_t cap = 16;
    while (cap / 8 * 3 < len_) cap *= 2;
    (void)rehash(cap);
  }

  void clear() noexcept {
    for (size_t i = 0; i < cap_; ++i) {
      if (hashes_[i]) {
        entries_[i].~Entry();
        hashes_[i] = 0;
      }
    }
    len_ = 0;
  }

  Result<HashMap, AllocError> try_clone() const {
    HashMap m;
    TRY(m.try_reserve(len_));
    for (size_t i = 0; i < cap_; ++i)
      if (hashes_[i]) m.place(hashes_[i], entries_[i].key, entries_[i].value);
    return m;
  }
  LIB_INFALLIBLE HashMap clone() const { return detail::ok_or_panic(try_clone()); }

  template <bool Const>
  class Iter {
    using M = std::conditional_t<Const, const HashMap, HashMap>;
    using VRef = std::conditional_t<Const, const V&, V&>;

   public:
    Iter(M* m, size_t i) : m_(m), i_(i) { skip(); }
    std::pair<const K&, VRef> operator*() const {
      return {m_->entries_[i_].key, m_->entries_[i_].value};
    }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    void skip() {
      while (i_ < m_->cap_ && !m_->hashes_[i_]) ++i_;
    }
    M* m_;
    size_t i_;
  };
  Iter<false> begin() noexcept { return Iter<false>(this, 0); }
  Iter<false> end() noexcept { return Iter<false>(this, cap_); }
  Iter<true> begin() const noexcept { return Iter<true>(this, 0); }
  Iter<true> end() const noexcept { return Iter<true>(this, cap_); }

  template <class F>
  auto fmt_debug(F& f) const -> decltype(f.debug_map().finish()) {
    auto m = f.debug_map();
    for (auto [k, v] : *this) m.entry(k, v);
    return m.finish();
  }

 private:
  template <class Q>
  static size_t hash_of(const Q& key) noexcept {
    return detail::hash_query<K, std::remove_cvref_t<Q>>(key) | kFull;
  }
  template <class Q>
  Entry* find_hashed(const Q& key, size_t h) noexcept {
    if (len_ == 0) return nullptr;
    size_t mask = cap_ - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (!hashes_[i]) return nullptr;
      if (hashes_[i] == h && detail::key_eq(entries_[i].key, key)) return &entries_[i];
    }
  }
  // Stores a new entry; room must exist and the key must be absent.
  template <class KK, class VV>
  Entry* place(size_t h, KK&& key, VV&& value) {
    size_t mask = cap_ - 1;
    size_t i = h & mask;
    while (hashes_[i]) i = (i + 1) & mask;
    ::new (static_cast<void*>(&entries_[i]))
        Entry{K(std::forward<KK>(key)), V(std::forward<VV>(value))};
    hashes_[i] = h;
    ++len_;
    return &entries_[i];
  }
  // Removes slot i, moving later entries of the probe run back so none is cut off.
  void erase_at(size_t i) {
    size_t mask = cap_ - 1;
    entries_[i].~Entry();
    hashes_[i] = 0;
    --len_;
    for (size_t j = (i + 1) & mask; hashes_[j]; j = (j + 1) & mask) {
      size_t home = hashes_[j] & mask;
      // Move j to the hole unless its home lies cyclically in (i, j].
      if (((j - home) & mask) >= ((j - i) & mask)) {
        ::new (static_cast<void*>(&entries_[i])) Entry(std::move(entries_[j]));
        entries_[j].~Entry();
        hashes_[i] = hashes_[j];
        hashes_[j] = 0;
        i = j;
      }
    }
  }
  Result<void, AllocError> rehash(size_t cap) {
    size_t hash_bytes_len = cap * sizeof(uint64_t);
    size_t off = (hash_bytes_len + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
    size_t total;
    if (__builtin_mul_overflow(cap, sizeof(Entry), &total) ||
        __builtin_add_overflow(total, off, &total))
      return Err(AllocError{});
    constexpr size_t align =
        alignof(Entry) > alignof(uint64_t) ? alignof(Entry) : alignof(uint64_t);
    auto* mem = static_cast<unsigned char*>(try_alloc(total, align));
    if (!mem) return Err(AllocError{});
    auto* hashes = reinterpret_cast<uint64_t*>(mem);
    for (size_t i = 0; i < cap; ++i) hashes[i] = 0;
    auto* entries = reinterpret_cast<Entry*>(mem + off);
    size_t mask = cap - 1;
    for (size_t i = 0; i < cap_; ++i) {
      if (!hashes_[i]) continue;
      size_t j = hashes_[i] & mask;
      while (hashes[j]) j = (j + 1) & mask;
      ::new (static_cast<void*>(&entries[j])) Entry(std::move(entries_[i]));
      entries_[i].~Entry();
      hashes[j] = hashes_[i];
    }
    dealloc(hashes_, align);
    hashes_ = hashes;
    entries_ = entries;
    cap_ = cap;
    return Ok();
  }
  void destroy() noexcept {
    clear();
    constexpr size_t align =
        alignof(Entry) > alignof(uint64_t) ? alignof(Entry) : alignof(uint64_t);
    dealloc(hashes_, align);
    hashes_ = nullptr;
    entries_ = nullptr;
    cap_ = 0;
  }

  uint64_t* hashes_ = nullptr;  // 0 = empty slot
  Entry* entries_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;  // a power of two, or 0
};

// A set on the same table.
template <class K>
class HashSet {
  struct Unit {
    bool operator==(const Unit&) const = default;
  };

 public:
  template <class KK>
  Result<bool, AllocError> try_insert(KK&& key) {  // true if newly inserted
    auto r = TRY(map_.try_insert(std::forward<KK>(key), Unit{}));
    return r.is_none();
  }
  template <class KK>
  LIB_INFALLIBLE bool insert(KK&& key) {
    return detail::ok_or_panic(try_insert(std::forward<KK>(key)));
  }
  template <class Q>
  bool contains(const Q& key) const noexcept {
    return map_.contains_key(key);
  }
  template <class Q>
  bool remove(const Q& key) {
    return map_.remove(key).is_some();
  }
  size_t size() const noexcept { return map_.size(); }
  size_t len() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  void clear() noexcept { map_.clear(); }
  Result<void, AllocError> try_reserve(size_t n) { return map_.try_reserve(n); }

  class Iter {
   public:
    explicit Iter(typename HashMap<K, Unit>::template Iter<true> it) : it_(it) {}
    const K& operator*() const { return (*it_).first; }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const Iter& o) const { return it_ == o.it_; }

   private:
    typename HashMap<K, Unit>::template Iter<true> it_;
  };
  Iter begin() const noexcept { return Iter(map_.begin()); }
  Iter end() const noexcept { return Iter(map_.end()); }

  template <class F>
  auto fmt_debug(F& f) const -> decltype(f.debug_set().finish()) {
    return f.debug_set().entries(*this).finish();
  }

 private:
  HashMap<K, Unit> map_;
};

}  // namespace lib
