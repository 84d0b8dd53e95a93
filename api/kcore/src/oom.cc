// The out-of-memory victim choice.
#include "kcore/oom.h"

namespace kcore::oom {

// The candidate flagged `first` is taken only when no other holds pages. The rest compare by
// resident plus held pages; a tie, say 500 each, goes to the lower pid.
Choice choose_victim(lib::Slice<const Candidate> c) {
  const Candidate* best = nullptr;
  const Candidate* first = nullptr;
  for (const Candidate& x : c) {
    if (x.resident + x.held == 0) continue;
    if (x.first) {
      first = &x;
      continue;
    }
    const size_t pages = x.resident + x.held;
    const size_t most = best == nullptr ? 0 : best->resident + best->held;
    if (best == nullptr || pages > most || (pages == most && x.pid < best->pid)) best = &x;
  }
  if (best == nullptr) best = first;
  if (best == nullptr) return Choice{};
  return Choice{Choice::Kind::Kill, best->pid};
}

}  // namespace kcore::oom
