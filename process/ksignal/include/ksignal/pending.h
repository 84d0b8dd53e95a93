// Queued signals: one record per pending standard signal, a first-in-first-out queue per
// real-time signal. Lower numbers are taken first.
#pragma once

#include <cstddef>

#include "ksignal/types.h"
#include "lib/box.h"

namespace ksignal {

class PendingSignals {
 public:
  PendingSignals() = default;
  PendingSignals(const PendingSignals&) = delete;
  PendingSignals& operator=(const PendingSignals&) = delete;
  ~PendingSignals();

  // Queues a copy of `info`; false when a standard signal of that number is already pending
  // (the earlier record stays).
  bool put_signal(const SignalInfo& info);
  // The next pending signal whose number is in `mask`.
  lib::Option<SignalInfo> dequeue_signal(SignalSet mask);

  // Drops every record of `s`; the number of real-time records dropped.
  size_t discard(Signo s);

  SignalSet set() const { return set_; }
  // Real-time records queued.
  size_t rt_len() const { return rt_len_; }

 private:
  struct RtNode {
    SignalInfo info;
    RtNode* next;
  };
  struct RtQueue {
    RtNode* head = nullptr;
    RtNode* tail = nullptr;
  };
  RtQueue info_rt_[33];
  SignalSet set_;
  lib::Option<SignalInfo> info_std_[32];
  size_t rt_len_ = 0;
};

}  // namespace ksignal
