/*
 * Keeps pending signals as a set of bits plus a linked list of records in arrival order. The set
 * answers what is pending, and the list supplies the details. A standard signal is held at most
 * once, while each real-time send gets its own record, counted in rt_len_.
 */
#include "ksignal/pending.h"

#include <new>

#include "lib/alloc.h"

namespace ksignal {

PendingSignals::~PendingSignals() {
  while (head_ != nullptr) remove(nullptr, head_);
}

void PendingSignals::remove(Node* prev, Node* n) {
  if (prev != nullptr)
    prev->next = n->next;
  else
    head_ = n->next;
  if (tail_ == n) tail_ = prev;
  n->~Node();
  lib::dealloc(n, alignof(Node));
}

kerrno::KResult<bool> PendingSignals::put_signal(const SignalInfo& info) {
  const Signo s = info.signo();
  const bool rt = is_realtime(s);
  // A repeat of a pending standard signal is merged; the first record stays.
  if (!rt && set_.has(s)) return false;
  void* mem = lib::try_alloc(sizeof(Node), alignof(Node));
  if (mem == nullptr) {
    if (rt) return lib::Err(kerrno::KErrorKind::NoMemory);
    // Without memory a standard signal is still pending, by its bit alone; dequeue_signal then
    // makes up a record.
    set_.add(s);
    return true;
  }
  Node* node = new (mem) Node{info, nullptr};
  if (tail_ != nullptr)
    tail_->next = node;
  else
    head_ = node;
  tail_ = node;
  if (rt) ++rt_len_;
  set_.add(s);
  return true;
}

size_t PendingSignals::discard(Signo s) {
  if (!set_.remove(s)) return 0;
  size_t dropped = 0;
  Node* prev = nullptr;
  for (Node* n = head_; n != nullptr;) {
    Node* next = n->next;
    if (n->info.signo() == s) {
      remove(prev, n);
      ++dropped;
    } else {
      prev = n;
    }
    n = next;
  }
  // Standard signals hold no slot, so the caller has none to release for them.
  if (!is_realtime(s)) return 0;
  rt_len_ -= dropped;
  return dropped;
}

lib::Option<SignalInfo> PendingSignals::dequeue_signal(SignalSet mask) {
  auto s = set_.dequeue(mask);
  if (s.is_none()) return lib::None;
  Node* prev = nullptr;
  Node* n = head_;
  while (n != nullptr && n->info.signo() != *s) {
    prev = n;
    n = n->next;
  }
  // A standard signal marked pending when its record could not be allocated.
  if (n == nullptr) return SignalInfo::new_user(*s, abi::SI_USER, 0);
  const SignalInfo info = n->info;
  if (is_realtime(*s)) {
    --rt_len_;
    // The bit must stay set while more records of this signal wait: with two SIGRTMIN queued,
    // taking the first puts the bit back for the second.
    for (Node* m = n->next; m != nullptr; m = m->next) {
      if (m->info.signo() == *s) {
        set_.add(*s);
        break;
      }
    }
  }
  remove(prev, n);
  return info;
}

}  // namespace ksignal
