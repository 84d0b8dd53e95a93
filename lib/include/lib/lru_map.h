// LruMap<K, V>: a map holding at most `capacity` entries; inserting into a full map
// pushes out the least recently used entry, which is handed back to the caller (e.g. to
// write a dirty block back). get() counts as a use; peek() does not.
//
// Keys are copied (one copy indexes the entries, one stays with the entry), so K is a
// small copyable type: a number, an id, a pair of them. Moving a map is O(n).
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "lib/alloc.h"
#include "lib/hash_map.h"
#include "lib/intrusive_list.h"
#include "lib/option.h"
#include "lib/result.h"

namespace lib {

template <class K, class V>
class LruMap {
  static_assert(std::is_copy_constructible_v<K>, "LruMap keys are copied");
  struct Node : ListNode<> {
    template <class VV>
    Node(const K& k, VV&& v) : key(k), value(std::forward<VV>(v)) {}
    K key;
    V value;
  };

 public:
  explicit LruMap(size_t capacity) : cap_(capacity ? capacity : 1) {}
  LruMap(LruMap&& o) noexcept : map_(std::move(o.map_)), cap_(o.cap_) { order_.append(o.order_); }
  LruMap& operator=(LruMap&& o) noexcept {
    if (this != &o) {
      clear();
      map_ = std::move(o.map_);
      cap_ = o.cap_;
      order_.append(o.order_);
    }
    return *this;
  }
  ~LruMap() { clear(); }

  size_t size() const noexcept { return order_.size(); }
  size_t len() const noexcept { return order_.size(); }
  bool empty() const noexcept { return order_.empty(); }
  size_t capacity() const noexcept { return cap_; }
  // Room in the index for `n` more entries.
  Result<void, AllocError> try_reserve(size_t n) { return map_.try_reserve(n); }

  // Inserts or replaces `key` as the most recently used entry. Returns the entry pushed
  // out: the old value of the same key, or the least recently used entry when full.
  // On failure nothing changes.
  template <class VV>
  Result<Option<std::pair<K, V>>, AllocError> try_insert(const K& key, VV&& value) {
    if (auto n = map_.get(key)) {
      Node* node = *n;
      std::pair<K, V> old(node->key, std::move(node->value));
      node->value = std::forward<VV>(value);
      touch(*node);
      return Option<std::pair<K, V>>(std::move(old));
    }
    void* mem = try_alloc(sizeof(Node), alignof(Node));
    if (!mem) return Err(AllocError{});
    if (map_.try_reserve(1).is_err()) {
      dealloc(mem, alignof(Node));
      return Err(AllocError{});
    }
    Node* node = ::new (mem) Node(key, std::forward<VV>(value));
    (void)map_.try_insert(key, node);  // room was reserved
    order_.push_front(*node);
    Option<std::pair<K, V>> out;
    if (order_.size() > cap_) out = pop_lru();
    return out;
  }
  template <class VV>
  LIB_INFALLIBLE Option<std::pair<K, V>> insert(const K& key, VV&& value) {
    return detail::ok_or_panic(try_insert(key, std::forward<VV>(value)));
  }

  // The value, marking it most recently used.
  template <class Q>
  Option<V&> get(const Q& key) noexcept {
    auto n = map_.get(key);
    if (!n) return None;
    touch(**n);
    return (*n)->value;
  }
  // The value, leaving the order alone.
  template <class Q>
  Option<const V&> peek(const Q& key) const noexcept {
    auto n = map_.get(key);
    if (!n) return None;
    return (*n)->value;
  }
  template <class Q>
  Option<V&> peek_mut(const Q& key) noexcept {
    auto n = map_.get(key);
    if (!n) return None;
    return (*n)->value;
  }
  template <class Q>
  bool contains_key(const Q& key) const noexcept {
    return map_.contains_key(key);
  }
  template <class Q>
  Option<V> remove(const Q& key) {
    auto n = map_.remove(key);
    if (!n) return None;
    Option<V> out(std::move((*n)->value));
    free_node(*n);
    return out;
  }
  // Removes and returns the least recently used entry.
  Option<std::pair<K, V>> pop_lru() {
    Node* n = order_.back();
    if (!n) return None;
    (void)map_.remove(n->key);
    std::pair<K, V> out(n->key, std::move(n->value));
    free_node(n);
    return out;
  }
  void clear() noexcept {
    while (Node* n = order_.back()) {
      (void)map_.remove(n->key);
      free_node(n);
    }
  }

  // A walk from the least recently used end without changing the order:
  //   for (auto k = m.lru_key(); k; k = m.newer_than(*k)) ...
  // (take the next key before removing the current one).
  Option<K> lru_key() const noexcept {
    Node* n = order_.back();
    if (!n) return None;
    return n->key;
  }
  template <class Q>
  Option<K> newer_than(const Q& key) const noexcept {
    auto n = map_.get(key);
    if (!n) return None;
    Node* p = order_.prev_of(**n);
    if (!p) return None;
    return p->key;
  }

  // Iteration from the most to the least recently used entry.
  class Iter {
   public:
    explicit Iter(typename IntrusiveList<Node>::Iter it) : it_(it) {}
    std::pair<const K&, V&> operator*() const { return {it_->key, it_->value}; }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const Iter& o) const { return it_ == o.it_; }

   private:
    typename IntrusiveList<Node>::Iter it_;
  };
  Iter begin() const noexcept { return Iter(order_.begin()); }
  Iter end() const noexcept { return Iter(order_.end()); }

 private:
  void touch(Node& n) {
    order_.remove(n);
    order_.push_front(n);
  }
  void free_node(Node* n) {
    order_.remove(*n);
    n->~Node();
    dealloc(n, alignof(Node));
  }

  HashMap<K, Node*> map_;
  IntrusiveList<Node> order_;  // front: most recently used
  size_t cap_;
};

}  // namespace lib
