// A waker for tests that counts wakes, clones and drops.
#pragma once

#include "ktask/future.h"

// Every waker holds a bare pointer to this object, so it must stay in place and outlive them all.
struct CountingWaker {
  int wakes = 0;
  int clones = 0;
  int drops = 0;
  int makes = 0;
  // References alive.
  int live() const { return makes + clones - drops; }

  ktask::Waker make() {
    ++makes;
    return ktask::Waker::from_raw(this, &VTABLE);
  }

  static CountingWaker* self(const void* d) {
    return const_cast<CountingWaker*>(static_cast<const CountingWaker*>(d));
  }
  static const void* clone(const void* d) {
    self(d)->clones++;
    return d;
  }
  // Waking by value uses up the reference, so it counts as a drop too: make() then wake() brings
  // live() back to 0.
  static void wake(const void* d) {
    self(d)->wakes++;
    self(d)->drops++;
  }
  static void wake_by_ref(const void* d) { self(d)->wakes++; }
  static void drop(const void* d) { self(d)->drops++; }
  static constexpr ktask::RawWakerVTable VTABLE{&clone, &wake, &wake_by_ref, &drop};
};
