#include "ksignal/pending.h"

namespace ksignal {

PendingSignals::~PendingSignals() {
  for (RtQueue& q : info_rt_) {
    while (q.head != nullptr) {
      RtNode* n = q.head;
      q.head = n->next;
      (void)lib::Box<RtNode>::from_raw(n);
    }
  }
}

bool PendingSignals::put_signal(const SignalInfo& info) {
  const Signo s = info.signo();
  const uint8_t n = to_num(s);
  if (!is_realtime(s)) {
    if (set_.has(s)) return false;
    set_.add(s);
    info_std_[n] = info;
    return true;
  }
  RtNode* node = lib::Box<RtNode>::make(RtNode{info, nullptr}).into_raw();
  RtQueue& q = info_rt_[n - 32];
  if (q.tail != nullptr)
    q.tail->next = node;
  else
    q.head = node;
  q.tail = node;
  ++rt_len_;
  set_.add(s);
  return true;
}

size_t PendingSignals::discard(Signo s) {
  if (!set_.remove(s)) return 0;
  const uint8_t n = to_num(s);
  if (!is_realtime(s)) {
    (void)info_std_[n].take();
    return 0;
  }
  RtQueue& q = info_rt_[n - 32];
  size_t dropped = 0;
  while (q.head != nullptr) {
    RtNode* node = q.head;
    q.head = node->next;
    (void)lib::Box<RtNode>::from_raw(node);
    ++dropped;
  }
  q.tail = nullptr;
  rt_len_ -= dropped;
  return dropped;
}

lib::Option<SignalInfo> PendingSignals::dequeue_signal(SignalSet mask) {
  auto s = set_.dequeue(mask);
  if (s.is_none()) return lib::None;
  const uint8_t n = to_num(*s);
  if (!is_realtime(*s)) return info_std_[n].take();
  RtQueue& q = info_rt_[n - 32];
  RtNode* node = q.head;
  if (node == nullptr) return lib::None;
  q.head = node->next;
  if (q.head == nullptr)
    q.tail = nullptr;
  else
    set_.add(*s);
  --rt_len_;
  SignalInfo info = node->info;
  (void)lib::Box<RtNode>::from_raw(node);
  return info;
}

}  // namespace ksignal
