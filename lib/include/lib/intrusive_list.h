// IntrusiveList<T, Tag>: a doubly linked list whose links live inside the elements, so
// adding and removing never allocates (ready queues, wait queues).
//
//   struct Thread : lib::ListNode<ReadyTag>, lib::ListNode<WaitTag> { ... };
//   lib::IntrusiveList<Thread, ReadyTag> ready;
//   ready.push_back(t);  Thread* next = ready.pop_front();  ready.remove(t);
//
// An element is on at most one list per tag; it knows which list holds it, so pushing
// a linked element, removing it from another list, or destroying a linked element are
// caught (panic) instead of corrupting the lists. The list does not own its elements:
// they must outlive their membership. All operations are O(1) except append/clear.
#pragma once

#include <cstddef>

#include "lib/panic.h"

namespace lib {

template <class T, class Tag>
class IntrusiveList;

template <class Tag = void>
class ListNode {
 public:
  constexpr ListNode() noexcept = default;
  ListNode(const ListNode&) = delete;
  ListNode& operator=(const ListNode&) = delete;
  ~ListNode() {
    if (owner_) LIB_PANIC("list element destroyed while still on a list");
  }
  bool is_linked() const noexcept { return owner_ != nullptr; }

 private:
  template <class, class>
  friend class IntrusiveList;
  ListNode* prev_ = nullptr;
  ListNode* next_ = nullptr;
  const void* owner_ = nullptr;
};

template <class T, class Tag = void>
class IntrusiveList {
  using Node = ListNode<Tag>;

 public:
  constexpr IntrusiveList() noexcept { head_.prev_ = head_.next_ = &head_; }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;
  // Unlinks any remaining elements.
  ~IntrusiveList() { clear(); }

  size_t size() const noexcept { return len_; }
  size_t len() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  bool is_empty() const noexcept { return len_ == 0; }
  // Whether `v` is on this list.
  bool contains(const T& v) const noexcept { return node(v).owner_ == this; }

  T* front() const noexcept { return empty() ? nullptr : owner(head_.next_); }
  T* back() const noexcept { return empty() ? nullptr : owner(head_.prev_); }

  void push_back(T& v) { link_before(&head_, node(v)); }
  void push_front(T& v) { link_before(head_.next_, node(v)); }
  // Inserts v just before `pos`, which must be on this list.
  void insert_before(T& pos, T& v) {
    check_member(node(pos));
    link_before(&node(pos), node(v));
  }
  void insert_after(T& pos, T& v) {
    check_member(node(pos));
    link_before(node(pos).next_, node(v));
  }
  T* pop_front() noexcept {
    if (empty()) return nullptr;
    Node* n = head_.next_;
    unlink(n);
    return owner(n);
  }
  T* pop_back() noexcept {
    if (empty()) return nullptr;
    Node* n = head_.prev_;
    unlink(n);
    return owner(n);
  }
  // Removes v, which must be on this list.
  void remove(T& v) {
    check_member(node(v));
    unlink(&node(v));
  }
  // Removes v if it is on this list; returns whether it was.
  bool remove_if_linked(T& v) noexcept {
    if (!contains(v)) return false;
    unlink(&node(v));
    return true;
  }
  T* next_of(T& v) const {
    check_member(node(v));
    Node* n = node(v).next_;
    return n == &head_ ? nullptr : owner(n);
  }
  T* prev_of(T& v) const {
    check_member(node(v));
    Node* n = node(v).prev_;
    return n == &head_ ? nullptr : owner(n);
  }

  // Moves all elements of `other` to the end of this list.
  void append(IntrusiveList& other) {
    if (&other == this) return;
    while (T* v = other.pop_front()) push_back(*v);
  }
  void clear() noexcept {
    while (pop_front()) {
    }
  }

  // Iteration; the current element may be removed only through erase(it).
  class Iter {
   public:
    Iter(const IntrusiveList* l, Node* n) : l_(l), n_(n) {}
    T& operator*() const { return *owner(n_); }
    T* operator->() const { return owner(n_); }
    Iter& operator++() {
      n_ = n_->next_;
      return *this;
    }
    Iter& operator--() {
      n_ = n_->prev_;
      return *this;
    }
    bool operator==(const Iter& o) const { return n_ == o.n_; }

   private:
    friend class IntrusiveList;
    const IntrusiveList* l_;
    Node* n_;
  };
  Iter begin() const noexcept { return Iter(this, head_.next_); }
  Iter end() const noexcept { return Iter(this, const_cast<Node*>(&head_)); }
  // Removes the element at `it`; returns the iterator to the one after it.
  Iter erase(Iter it) {
    if (it.n_ == &head_) LIB_PANIC("erase of the end of a list");
    Node* nx = it.n_->next_;
    unlink(it.n_);
    return Iter(this, nx);
  }

  // Removes the elements for which pred(elem) is true, in order.
  template <class F>
  void remove_where(F&& pred) {
    for (Node* n = head_.next_; n != &head_;) {
      Node* nx = n->next_;
      if (pred(*owner(n))) unlink(n);
      n = nx;
    }
  }

 private:
  static Node& node(T& v) noexcept { return static_cast<Node&>(v); }
  static const Node& node(const T& v) noexcept { return static_cast<const Node&>(v); }
  static T* owner(Node* n) noexcept { return static_cast<T*>(n); }
  static T* owner(const Node* n) noexcept { return static_cast<T*>(const_cast<Node*>(n)); }
  void check_member(const Node& n) const {
    if (n.owner_ != this) LIB_PANIC("element is not on this list");
  }
  void link_before(Node* pos, Node& n) {
    if (n.owner_) LIB_PANIC("element is already on a list");
    n.prev_ = pos->prev_;
    n.next_ = pos;
    pos->prev_->next_ = &n;
    pos->prev_ = &n;
    n.owner_ = this;
    ++len_;
  }
  void unlink(Node* n) noexcept {
    n->prev_->next_ = n->next_;
    n->next_->prev_ = n->prev_;
    n->prev_ = n->next_ = nullptr;
    n->owner_ = nullptr;
    --len_;
  }

  Node head_;  // sentinel; never an element
  size_t len_ = 0;
};

}  // namespace lib
