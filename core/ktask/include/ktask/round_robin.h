// The ready list: scheduler entries linked through their own list node, each with a signed
// time slice (its turn: MAX_TIME_SLICE ticks). Three bands, taken in this order:
//   woken   tasks that woke from a wait or yielded with turn left, and new tasks on their
//           creator's credit (see SchedEntry), in that order;
//   active  tasks with turn left that did not give it up (preempted tasks, kernel tasks);
//   expired tasks that used their turn, each with a fresh one, in the order they used it.
// When woken and active are empty the expired band becomes the active one, so CPU-bound
// tasks take their whole turns in round-robin order among themselves, while a task that
// waits goes ahead of those that used their time. A waking task keeps the slice it had
// (it is refilled only when used up), so the credit a task gains by waiting is bounded by
// one turn per round: one that blocks briefly over and over and gets charged its ticks
// goes to the back of the expired band like any other. Never allocates; an entry already
// queued is never inserted twice.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/intrusive_list.h"

namespace ktask {

struct ReadyTag {};

// What an entry carries for the ready list.
//
// A new task's first turn is on credit: its ticks are paid by its creator (by whoever pays
// the creator's, when the creator is itself on credit), first from the creator's own turn
// while more than one tick of it is left (the last stays the creator's), then from its next
// turn (a debt of at most one turn, paid back when its turn is refilled, and let go once a
// round has passed: the others have had their turns meanwhile). The credit ends
// with the new task's first turn, at its first wait (it goes on with what is left of that
// turn, as its own), or as soon as the creator can pay no more (it owes a whole turn, or it
// exited and so can pay nothing back); the task then takes turns of its own. (A task that
// stayed on credit while it mostly slept would have its own children paid by an account
// its creator, waiting, never refills.) So a task made when its creator has a tick or less left
// still starts at once (as a woken one), while a creator and the tasks it makes take no more
// than about two turns a round (its own and one of credit): a loop that forks CPU-bound
// children cannot keep its neighbours from the processor.
class SchedEntry : public lib::ListNode<ReadyTag> {
 public:
  static constexpr intptr_t MAX_TIME_SLICE = 5;

  intptr_t time_slice() const { return time_slice_.load(std::memory_order_relaxed); }
  void set_time_slice(intptr_t v) { time_slice_.store(v, std::memory_order_relaxed); }
  // Charges one tick; true when the turn is used up (the task on credit whose creator can
  // pay no more has its turn ended here).
  bool tick() {
    const bool used = time_slice_.fetch_sub(1, std::memory_order_relaxed) - 1 <= 0;
    if (SchedEntry* p = payer()) {
      if (!p->pay_one()) {
        set_time_slice(0);
        return true;
      }
    }
    return used;
  }
  // True while the task has not been charged a tick of its current turn.
  bool fresh_turn() const { return time_slice() >= MAX_TIME_SLICE; }
  // Whether the task may go on with its turn: slice left, and a creator who can pay for it
  // while on credit.
  bool turn_left() const {
    if (time_slice() <= 0) return false;
    const SchedEntry* p = payer();
    return p == nullptr || p->can_pay();
  }
  // Starts a new task's first turn on `creator`'s credit. Returns the entry that pays (the
  // caller keeps it alive for as long as this entry lives), or nullptr when that one owes a
  // whole turn and has its last tick: the new task then has no slice (the expired band).
  SchedEntry* start_on_credit(SchedEntry& creator) {
    SchedEntry* p = creator.payer();
    if (p == nullptr) p = &creator;
    if (!p->can_pay()) {
      set_time_slice(0);
      return nullptr;
    }
    set_time_slice(MAX_TIME_SLICE);
    payer_.store(p, std::memory_order_relaxed);
    return p;
  }
  SchedEntry* payer() const { return payer_.load(std::memory_order_relaxed); }
  void end_credit() { payer_.store(nullptr, std::memory_order_relaxed); }
  bool on_credit() const { return payer() != nullptr; }
  // Ticks owed to the next turn for tasks this one made, in the current round.
  intptr_t debt() const {
    return debt_round_.load(std::memory_order_relaxed) == ROUND.load(std::memory_order_relaxed)
               ? debt_.load(std::memory_order_relaxed)
               : 0;
  }
  // Every task with turn left has had it (the ready list's expired band became the active
  // one): what creators owe from the round before is let go.
  static void next_round() { ROUND.fetch_add(1, std::memory_order_relaxed); }
  // At its exit: the task pays for nobody any more (what it owes is never paid back, so the
  // tasks it made go on turns of their own).
  void stop_paying() {
    set_time_slice(0);
    stopped_.store(true, std::memory_order_relaxed);
  }
  // A fresh turn, less what is owed (at most all but one tick of it); ends any credit.
  void refill() {
    payer_.store(nullptr, std::memory_order_relaxed);
    const intptr_t owed = debt();
    const intptr_t pay = owed < MAX_TIME_SLICE - 1 ? owed : MAX_TIME_SLICE - 1;
    set_debt(owed - pay);
    set_time_slice(MAX_TIME_SLICE - pay);
  }

 private:
  bool can_pay() const {
    return !stopped_.load(std::memory_order_relaxed) &&
           (time_slice() > 1 || debt() < MAX_TIME_SLICE);
  }
  void set_debt(intptr_t d) {
    debt_.store(d, std::memory_order_relaxed);
    debt_round_.store(ROUND.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  // One tick of a borrower's turn: from this turn while more than one tick is left, else
  // owed to the next one. False when a whole turn is owed already.
  bool pay_one() {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    if (time_slice() > 1) {
      time_slice_.fetch_sub(1, std::memory_order_relaxed);
      return true;
    }
    const intptr_t owed = debt();
    if (owed >= MAX_TIME_SLICE) return false;
    set_debt(owed + 1);
    return true;
  }

  std::atomic<intptr_t> time_slice_{MAX_TIME_SLICE};
  std::atomic<intptr_t> debt_{0};
  std::atomic<uint64_t> debt_round_{0};
  std::atomic<bool> stopped_{false};
  // Rounds of the ready list (one processor, one list).
  static inline constinit std::atomic<uint64_t> ROUND{0};
  std::atomic<SchedEntry*> payer_{nullptr};
};

template <class E>
class RoundRobin {
 public:
  constexpr RoundRobin() = default;

  // A new task: one on its creator's credit goes where a woken one goes (back of the woken
  // band), any other to the back of the active band; to the back of the expired band
  // (refilled) when it was given no turn. False (nothing changes) when already queued.
  bool add(E& e) {
    if (queued(e)) return false;
    if (!e.turn_left()) {
      expire(e);
    } else if (e.on_credit()) {
      woken_.push_back(e);
    } else {
      active().push_back(e);
    }
    return true;
  }
  E* pick_next() {
    if (E* e = woken_.pop_front()) return e;
    if (active().is_empty()) {  // every task with turn left has had it
      cur_ ^= 1;
      SchedEntry::next_round();
    }
    return active().pop_front();
  }
  // A preempted task with slice left goes to the front of the active band, so it goes on
  // with its turn after the woken tasks; anything else with slice left (a yield) to the back
  // of the woken band, as a task that waited and woke; a task whose slice is used up to the
  // back of the expired band with a fresh one. False when the entry is already queued.
  bool put_back(E& e, bool preempted) {
    if (queued(e)) return false;
    if (!e.turn_left()) {
      expire(e);
    } else if (preempted) {
      active().push_front(e);
    } else {
      woken_.push_back(e);
    }
    return true;
  }
  // A task that woke from a wait: back of the woken band with the slice it has left, or the
  // expired band when it has none. A wait ends a new task's credit: from its first wait on
  // it runs on what is left of its own first turn. False when the entry is already queued.
  bool wake(E& e) {
    if (queued(e)) return false;
    e.end_credit();
    if (!e.turn_left()) {
      expire(e);
    } else {
      woken_.push_back(e);
    }
    return true;
  }
  bool has_woken() const { return !woken_.is_empty(); }
  bool contains(const E& e) const {
    return woken_.contains(e) || bands_[0].contains(e) || bands_[1].contains(e);
  }
  size_t len() const { return woken_.len() + bands_[0].len() + bands_[1].len(); }
  bool is_empty() const { return len() == 0; }

 private:
  using List = lib::IntrusiveList<E, ReadyTag>;
  static bool queued(const E& e) {
    return static_cast<const lib::ListNode<ReadyTag>&>(e).is_linked();
  }
  List& active() { return bands_[cur_]; }
  void expire(E& e) {
    e.refill();
    bands_[cur_ ^ 1].push_back(e);
  }
  List woken_;
  List bands_[2];
  unsigned cur_ = 0;
};

}  // namespace ktask
