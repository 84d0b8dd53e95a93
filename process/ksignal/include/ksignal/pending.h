// Queued signals: one record per pending standard signal, a first-in-first-out queue per
// real-time signal. Lower numbers are taken first.
//
// Records are allocated as they are queued and freed as they are taken, so a process with
// nothing pending holds no record memory: the queue is one list in arrival order, which a
// dequeue searches for the oldest record of the number it takes.
#pragma once

#include <cstddef>

#include "kerrno/kerror.h"
#include "ksignal/types.h"

namespace ksignal {

class PendingSignals {
 public:
  PendingSignals() = default;
  PendingSignals(const PendingSignals&) = delete;
  PendingSignals& operator=(const PendingSignals&) = delete;
  ~PendingSignals();

  // Queues a copy of `info`; false when a standard signal of that number is already pending
  // (the earlier record stays). When no record can be allocated a standard signal is still
  // marked pending (it is then taken as sent by SI_USER from pid 0, as Linux does), and a
  // real-time one is refused with NoMemory.
  kerrno::KResult<bool> put_signal(const SignalInfo& info);
  // The next pending signal whose number is in `mask`.
  lib::Option<SignalInfo> dequeue_signal(SignalSet mask);

  // Drops every record of `s`; the number of real-time records dropped.
  size_t discard(Signo s);
  // The same for every signal of `set`.
  size_t discard(SignalSet set) {
    size_t n = 0;
    SignalSet left = set & set_;
    while (auto s = left.dequeue(left)) n += discard(*s);
    return n;
  }

  SignalSet set() const { return set_; }
  // Real-time records queued.
  size_t rt_len() const { return rt_len_; }

 private:
  struct Node {
    SignalInfo info;
    Node* next;
  };
  // Unlinks `n`, whose predecessor is `prev` (null for the head), and frees it.
  void remove(Node* prev, Node* n);

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  SignalSet set_;
  size_t rt_len_ = 0;
};

}  // namespace ksignal
