// OrderedMap<K, V>: a sorted map (AVL tree, one node per entry) with range queries and
// O(log n) split_off.
//
//   OrderedMap<uint64_t, Region> m;
//   TRY(m.try_insert(start, region));              // Result<Option<V>, AllocError>
//   for (auto [k, v] : m) ...                      // ascending keys
//   auto it = m.floor(addr);                       // last key <= addr (m.end() if none)
//   for (auto [k, v] : m.range(lo, hi)) ...        // keys in [lo, hi)
//   OrderedMap<...> upper = m.split_off(key);      // keys >= key move to `upper`
//
// Keys are ordered by `<`; lookups accept any type comparable with K both ways. Only
// insertion allocates; removal and split_off never fail. Iterators stay valid until
// their own entry is removed. All operations are O(log n); restructuring uses the
// join/split algorithms on AVL trees, so the height stays below 1.45 log2(n + 2).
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

namespace lib {

template <class K, class V>
class OrderedMap {
  struct Node {
    Node* left = nullptr;
    Node* right = nullptr;
    Node* parent = nullptr;
    size_t size = 1;
    int height = 1;
    K key;
    V value;
    template <class KK, class VV>
    Node(KK&& k, VV&& v) : key(std::forward<KK>(k)), value(std::forward<VV>(v)) {}
  };

 public:
  using key_type = K;
  using mapped_type = V;

  constexpr OrderedMap() noexcept = default;
  OrderedMap(OrderedMap&& o) noexcept : root_(o.root_) { o.root_ = nullptr; }
  OrderedMap& operator=(OrderedMap&& o) noexcept {
    if (this != &o) {
      clear();
      root_ = o.root_;
      o.root_ = nullptr;
    }
    return *this;
  }
  OrderedMap(const OrderedMap&) = delete;
  OrderedMap& operator=(const OrderedMap&) = delete;
  ~OrderedMap() { clear(); }

  size_t size() const noexcept { return sz(root_); }
  size_t len() const noexcept { return sz(root_); }
  bool empty() const noexcept { return root_ == nullptr; }
  bool is_empty() const noexcept { return root_ == nullptr; }

  // ---- iteration ----
  template <bool Const>
  class Iter {
    using M = std::conditional_t<Const, const OrderedMap, OrderedMap>;
    using VRef = std::conditional_t<Const, const V&, V&>;

   public:
    Iter() = default;
    Iter(M* m, Node* n) : m_(m), n_(n) {}
    operator Iter<true>() const { return Iter<true>(m_, n_); }

    std::pair<const K&, VRef> operator*() const { return {node().key, node().value}; }
    const K& key() const { return node().key; }
    VRef value() const { return node().value; }
    Iter& operator++() {
      n_ = next(&node());
      return *this;
    }
    // From end() this goes to the last entry.
    Iter& operator--() {
      if (!n_) {
        n_ = m_->root_ ? rightmost(m_->root_) : nullptr;
        if (!n_) LIB_PANIC("OrderedMap iterator decremented past the start");
      } else {
        Node* p = prev(n_);
        if (!p) LIB_PANIC("OrderedMap iterator decremented past the start");
        n_ = p;
      }
      return *this;
    }
    bool operator==(const Iter& o) const { return n_ == o.n_; }
    bool is_end() const { return n_ == nullptr; }

   private:
    friend class OrderedMap;
    Node& node() const {
      if (!n_) LIB_PANIC("dereference of an OrderedMap end iterator");
      return *n_;
    }
    M* m_ = nullptr;
    Node* n_ = nullptr;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  template <bool Const>
  struct Range {
    Iter<Const> b, e;
    Iter<Const> begin() const { return b; }
    Iter<Const> end() const { return e; }
  };

  iterator begin() noexcept { return {this, root_ ? leftmost(root_) : nullptr}; }
  iterator end() noexcept { return {this, nullptr}; }
  const_iterator begin() const noexcept { return {this, root_ ? leftmost(root_) : nullptr}; }
  const_iterator end() const noexcept { return {this, nullptr}; }

  // First entry with key >= q / key > q; last entry with key <= q (end() if none).
  template <class Q>
  iterator lower_bound(const Q& q) noexcept {
    return {this, lower(q)};
  }
  template <class Q>
  const_iterator lower_bound(const Q& q) const noexcept {
    return {this, lower(q)};
  }
  template <class Q>
  iterator upper_bound(const Q& q) noexcept {
    return {this, upper(q)};
  }
  template <class Q>
  const_iterator upper_bound(const Q& q) const noexcept {
    return {this, upper(q)};
  }
  template <class Q>
  iterator floor(const Q& q) noexcept {
    return {this, floor_node(q)};
  }
  template <class Q>
  const_iterator floor(const Q& q) const noexcept {
    return {this, floor_node(q)};
  }
  template <class Q>
  iterator find(const Q& q) noexcept {
    return {this, find_node(q)};
  }
  template <class Q>
  const_iterator find(const Q& q) const noexcept {
    return {this, find_node(q)};
  }
  // Entries with lo <= key < hi.
  template <class Q1, class Q2>
  Range<false> range(const Q1& lo, const Q2& hi) noexcept {
    Node* b = lower(lo);
    if (b && !(b->key < hi)) b = nullptr;
    return {{this, b}, {this, b ? lower(hi) : nullptr}};
  }
  template <class Q1, class Q2>
  Range<true> range(const Q1& lo, const Q2& hi) const noexcept {
    Node* b = lower(lo);
    if (b && !(b->key < hi)) b = nullptr;
    return {{this, b}, {this, b ? lower(hi) : nullptr}};
  }

  // ---- lookup ----
  template <class Q>
  Option<V&> get(const Q& q) noexcept {
    Node* n = find_node(q);
    if (!n) return None;
    return n->value;
  }
  template <class Q>
  Option<const V&> get(const Q& q) const noexcept {
    Node* n = find_node(q);
    if (!n) return None;
    return n->value;
  }
  template <class Q>
  bool contains_key(const Q& q) const noexcept {
    return find_node(q) != nullptr;
  }

  // ---- modification ----

  // Inserts or replaces; returns the previous value. On failure nothing changes and
  // the arguments are not consumed.
  template <class KK, class VV>
  Result<Option<V>, AllocError> try_insert(KK&& key, VV&& value) {
    if (Node* n = find_node(key)) {
      Option<V> old(std::move(n->value));
      n->value = std::forward<VV>(value);
      return old;
    }
    Node* n = new_node(std::forward<KK>(key), std::forward<VV>(value));
    if (!n) return Err(AllocError{});
    attach(n);
    return Option<V>();
  }
  template <class KK, class VV>
  LIB_INFALLIBLE Option<V> insert(KK&& key, VV&& value) {
    return detail::ok_or_panic(try_insert(std::forward<KK>(key), std::forward<VV>(value)));
  }
  // Room for one entry, made ahead (try_spare) for an insertion where no error can be
  // answered (insert_spare); dropped unused, the room is freed.
  class Spare {
   public:
    Spare() = default;
    Spare(Spare&& o) noexcept : mem_(o.mem_) { o.mem_ = nullptr; }
    Spare& operator=(Spare&& o) noexcept {
      if (this != &o) {
        reset();
        mem_ = o.mem_;
        o.mem_ = nullptr;
      }
      return *this;
    }
    Spare(const Spare&) = delete;
    Spare& operator=(const Spare&) = delete;
    ~Spare() { reset(); }
    bool is_some() const noexcept { return mem_ != nullptr; }

   private:
    friend class OrderedMap;
    explicit Spare(void* mem) noexcept : mem_(mem) {}
    void reset() noexcept {
      if (mem_) dealloc(mem_, alignof(Node));
      mem_ = nullptr;
    }
    void* mem_ = nullptr;
  };
  static Result<Spare, AllocError> try_spare() {
    void* mem = try_alloc(sizeof(Node), alignof(Node));
    if (!mem) return Err(AllocError{});
    return Spare(mem);
  }
  // As try_insert, the new entry in the spare's room (used up; a replacement frees it):
  // allocates nothing with a spare, fails only without one.
  template <class KK, class VV>
  Result<Option<V>, AllocError> insert_spare(Spare&& spare, KK&& key, VV&& value) {
    Spare room = std::move(spare);
    if (!room.is_some() || find_node(key)) {
      return try_insert(std::forward<KK>(key), std::forward<VV>(value));
    }
    Node* n = ::new (room.mem_) Node(std::forward<KK>(key), std::forward<VV>(value));
    room.mem_ = nullptr;
    attach(n);
    return Option<V>();
  }
  // The value for `key`, inserting make() first if absent.
  template <class KK, class F>
  Result<V*, AllocError> try_get_or_insert_with(KK&& key, F&& make) {
    if (Node* n = find_node(key)) return &n->value;
    Node* n = new_node(std::forward<KK>(key), make());
    if (!n) return Err(AllocError{});
    attach(n);
    return &n->value;
  }
  template <class KK, class F>
  LIB_INFALLIBLE V& get_or_insert_with(KK&& key, F&& make) {
    return *detail::ok_or_panic(
        try_get_or_insert_with(std::forward<KK>(key), std::forward<F>(make)));
  }

  template <class Q>
  Option<V> remove(const Q& q) {
    Node* n = find_node(q);
    if (!n) return None;
    Option<V> out(std::move(n->value));
    detach(n);
    return out;
  }
  // Removes the entry at `it`; returns the iterator to the next entry.
  // Gives the entry at `it` the key `k`, which must fall between its neighbours' keys (the
  // order stays; nothing is allocated or moved).
  void rekey_in_place(iterator it, K k) {
    Node* n = &it.node();
    Node* p = prev(n);
    Node* nx = next(n);
    if ((p && !(p->key < k)) || (nx && !(k < nx->key)))
      LIB_PANIC("OrderedMap::rekey_in_place out of order");
    n->key = std::move(k);
  }
  iterator erase(iterator it) {
    Node* n = &it.node();
    Node* nx = next(n);
    detach(n);
    return {this, nx};
  }
  Option<std::pair<K, V>> pop_first() {
    if (!root_) return None;
    return take(leftmost(root_));
  }
  Option<std::pair<K, V>> pop_last() {
    if (!root_) return None;
    return take(rightmost(root_));
  }

  // Moves the entries with key >= q into the returned map.
  template <class Q>
  OrderedMap split_off(const Q& q) noexcept {
    Split s = split(root_, q);
    root_ = make_root(s.l);
    OrderedMap upper;
    upper.root_ = make_root(s.mid ? join(nullptr, reset(s.mid), s.r) : s.r);
    return upper;
  }

  // Moves every entry of `src` into this map, its nodes and all (an entry whose key this
  // map has replaces the value); allocates nothing, so it cannot fail.
  void absorb(OrderedMap& src) noexcept {
    while (src.root_) {
      Node* n = leftmost(src.root_);
      Split s = split(src.root_, n->key);
      src.root_ = make_root(join2(s.l, s.r));
      reset(n);
      if (Node* old = find_node(n->key)) {
        old->value = std::move(n->value);
        free_node(n);
        continue;
      }
      attach(n);
    }
  }

  // Keeps the entries for which keep(key, value) is true.
  template <class F>
  void retain(F&& keep) {
    for (Node* n = root_ ? leftmost(root_) : nullptr; n;) {
      Node* nx = next(n);
      if (!keep(const_cast<const K&>(n->key), n->value)) detach(n);
      n = nx;
    }
  }

  void clear() noexcept {
    destroy(root_);
    root_ = nullptr;
  }

  Result<OrderedMap, AllocError> try_clone() const {
    OrderedMap m;
    bool ok = true;
    m.root_ = copy(root_, nullptr, ok);
    if (!ok) return Err(AllocError{});
    return m;
  }
  LIB_INFALLIBLE OrderedMap clone() const { return detail::ok_or_panic(try_clone()); }

  template <class F>
  auto fmt_debug(F& f) const -> decltype(f.debug_map().finish()) {
    auto m = f.debug_map();
    for (auto [k, v] : *this) m.entry(k, v);
    return m.finish();
  }

  // Checks the tree's invariants (order, balance, sizes, links); for tests.
  bool check_invariants() const {
    size_t count = 0;
    return check(root_, nullptr, count) >= 0 && count == size() && (!root_ || !root_->parent);
  }

 private:
  struct Split {
    Node* l;
    Node* mid;  // the node whose key equals the split key, detached, or null
    Node* r;
  };

  static int h(const Node* n) { return n ? n->height : 0; }
  static size_t sz(const Node* n) { return n ? n->size : 0; }
  static Node* leftmost(Node* n) {
    while (n->left) n = n->left;
    return n;
  }
  static Node* rightmost(Node* n) {
    while (n->right) n = n->right;
    return n;
  }
  static Node* next(Node* n) {
    if (n->right) return leftmost(n->right);
    while (n->parent && n->parent->right == n) n = n->parent;
    return n->parent;
  }
  static Node* prev(Node* n) {
    if (n->left) return rightmost(n->left);
    while (n->parent && n->parent->left == n) n = n->parent;
    return n->parent;
  }

  // Makes n the root of (l, n, r), fixing its height, size and the children's links.
  static Node* link(Node* l, Node* n, Node* r) {
    n->left = l;
    n->right = r;
    if (l) l->parent = n;
    if (r) r->parent = n;
    n->height = 1 + (h(l) > h(r) ? h(l) : h(r));
    n->size = 1 + sz(l) + sz(r);
    return n;
  }
  static Node* rotate_left(Node* n) {
    Node* r = n->right;
    Node* rr = r->right;
    link(n->left, n, r->left);
    return link(n, r, rr);
  }
  static Node* rotate_right(Node* n) {
    Node* l = n->left;
    Node* ll = l->left;
    link(l->right, n, n->right);
    return link(ll, l, n);
  }
  // Joins trees with all keys of tl < k < all keys of tr, each balanced.
  static Node* join_right(Node* tl, Node* k, Node* tr) {
    Node* l = tl->left;
    Node* c = tl->right;
    if (h(c) <= h(tr) + 1) {
      Node* t = link(c, k, tr);
      if (h(t) <= h(l) + 1) return link(l, tl, t);
      return rotate_left(link(l, tl, rotate_right(t)));
    }
    Node* t = join_right(c, k, tr);
    Node* t2 = link(l, tl, t);
    if (h(t) <= h(l) + 1) return t2;
    return rotate_left(t2);
  }
  static Node* join_left(Node* tl, Node* k, Node* tr) {
    Node* r = tr->right;
    Node* c = tr->left;
    if (h(c) <= h(tl) + 1) {
      Node* t = link(tl, k, c);
      if (h(t) <= h(r) + 1) return link(t, tr, r);
      return rotate_right(link(rotate_left(t), tr, r));
    }
    Node* t = join_left(tl, k, c);
    Node* t2 = link(t, tr, r);
    if (h(t) <= h(r) + 1) return t2;
    return rotate_right(t2);
  }
  static Node* join(Node* tl, Node* k, Node* tr) {
    if (h(tl) > h(tr) + 1) return join_right(tl, k, tr);
    if (h(tr) > h(tl) + 1) return join_left(tl, k, tr);
    return link(tl, k, tr);
  }
  // Removes the last node of t into *last; returns the rest.
  static Node* split_last(Node* t, Node** last) {
    if (!t->right) {
      *last = t;
      return t->left;
    }
    Node* rest = split_last(t->right, last);
    return join(t->left, t, rest);
  }
  static Node* join2(Node* l, Node* r) {
    if (!l) return r;
    Node* last;
    Node* rest = split_last(l, &last);
    return join(rest, reset(last), r);
  }
  template <class Q>
  static Split split(Node* t, const Q& q) {
    if (!t) return {nullptr, nullptr, nullptr};
    Node* l = t->left;
    Node* r = t->right;
    if (q < t->key) {
      Split s = split(l, q);
      return {s.l, s.mid, join(s.r, t, r)};
    }
    if (t->key < q) {
      Split s = split(r, q);
      return {join(l, t, s.l), s.mid, s.r};
    }
    return {l, t, r};
  }
  static Node* reset(Node* n) {
    n->left = n->right = n->parent = nullptr;
    n->height = 1;
    n->size = 1;
    return n;
  }
  static Node* make_root(Node* n) {
    if (n) n->parent = nullptr;
    return n;
  }

  template <class KK, class VV>
  static Node* new_node(KK&& key, VV&& value) {
    void* mem = try_alloc(sizeof(Node), alignof(Node));
    if (!mem) return nullptr;
    return ::new (mem) Node(std::forward<KK>(key), std::forward<VV>(value));
  }
  static void free_node(Node* n) {
    n->~Node();
    dealloc(n, alignof(Node));
  }
  // Puts a new node (key absent) into the tree.
  void attach(Node* n) {
    Split s = split(root_, n->key);
    root_ = make_root(join(s.l, n, s.r));
  }
  // Unlinks and frees n.
  void detach(Node* n) {
    Split s = split(root_, n->key);
    root_ = make_root(join2(s.l, s.r));
    free_node(n);
  }
  std::pair<K, V> take(Node* n) {
    Split sp = split(root_, n->key);
    root_ = make_root(join2(sp.l, sp.r));
    std::pair<K, V> out(std::move(n->key), std::move(n->value));
    free_node(n);
    return out;
  }

  template <class Q>
  Node* find_node(const Q& q) const {
    Node* n = root_;
    while (n) {
      if (q < n->key)
        n = n->left;
      else if (n->key < q)
        n = n->right;
      else
        return n;
    }
    return nullptr;
  }
  template <class Q>
  Node* lower(const Q& q) const {
    Node* n = root_;
    Node* best = nullptr;
    while (n) {
      if (n->key < q) {
        n = n->right;
      } else {
        best = n;
        n = n->left;
      }
    }
    return best;
  }
  template <class Q>
  Node* upper(const Q& q) const {
    Node* n = root_;
    Node* best = nullptr;
    while (n) {
      if (q < n->key) {
        best = n;
        n = n->left;
      } else {
        n = n->right;
      }
    }
    return best;
  }
  template <class Q>
  Node* floor_node(const Q& q) const {
    Node* n = root_;
    Node* best = nullptr;
    while (n) {
      if (q < n->key) {
        n = n->left;
      } else {
        best = n;
        n = n->right;
      }
    }
    return best;
  }

  static void destroy(Node* n) {
    while (n) {  // recurse on the left, loop on the right
      destroy(n->left);
      Node* r = n->right;
      free_node(n);
      n = r;
    }
  }
  static Node* copy(const Node* n, Node* parent, bool& ok) {
    if (!n || !ok) return nullptr;
    Node* c = new_node(n->key, n->value);
    if (!c) {
      ok = false;
      return nullptr;
    }
    c->parent = parent;
    c->height = n->height;
    c->size = n->size;
    c->left = copy(n->left, c, ok);
    c->right = copy(n->right, c, ok);
    if (!ok) {
      destroy(c->left);
      destroy(c->right);
      free_node(c);
      return nullptr;
    }
    return c;
  }
  // Height of a valid subtree, -1 if something is wrong.
  int check(const Node* n, const Node* parent, size_t& count) const {
    if (!n) return 0;
    if (n->parent != parent) return -1;
    if (n->left && !(n->left->key < n->key)) return -1;
    if (n->right && !(n->key < n->right->key)) return -1;
    int hl = check(n->left, n, count);
    int hr = check(n->right, n, count);
    if (hl < 0 || hr < 0 || hl - hr > 1 || hr - hl > 1) return -1;
    int hh = 1 + (hl > hr ? hl : hr);
    if (hh != n->height || n->size != 1 + sz(n->left) + sz(n->right)) return -1;
    // Order across subtrees: the neighbours in key order must be ordered too.
    if (n->left && !(rightmost(n->left)->key < n->key)) return -1;
    if (n->right && !(n->key < leftmost(n->right)->key)) return -1;
    ++count;
    return hh;
  }
  static const Node* rightmost(const Node* n) {
    while (n->right) n = n->right;
    return n;
  }
  static const Node* leftmost(const Node* n) {
    while (n->left) n = n->left;
    return n;
  }

  Node* root_ = nullptr;
};

}  // namespace lib
