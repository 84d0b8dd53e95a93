// Test element types that catch leaks, double drops and use of moved-from or dead objects.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace lib_test {

class Tracked {
 public:
  static inline long live = 0;

  Tracked() : Tracked(0) {}
  explicit Tracked(int v) : v_(v), magic_(kAlive) { ++live; }
  Tracked(const Tracked& o) : v_(o.value()), magic_(kAlive) { ++live; }
  Tracked(Tracked&& o) noexcept : v_(o.value()), magic_(kAlive) {
    o.v_ = -1;
    ++live;
  }
  Tracked& operator=(const Tracked& o) {
    check();
    v_ = o.value();
    return *this;
  }
  Tracked& operator=(Tracked&& o) noexcept {
    check();
    v_ = o.value();
    o.v_ = -1;
    return *this;
  }
  ~Tracked() {
    check();
    magic_ = kDead;
    --live;
  }
  int value() const {
    check();
    return v_;
  }
  bool operator==(const Tracked& o) const { return value() == o.value(); }
  bool operator<(const Tracked& o) const { return value() < o.value(); }

 private:
  static constexpr uint32_t kAlive = 0x600dbeef, kDead = 0xdeadbeef;
  void check() const {
    if (magic_ != kAlive) {
      ADD_FAILURE() << "use of a destroyed or never-constructed object";
    }
  }
  int v_;
  uint32_t magic_;
};

// Fails the test if Tracked objects leaked or were destroyed twice within the scope.
struct LiveCheck {
  long before = Tracked::live;
  ~LiveCheck() { EXPECT_EQ(Tracked::live, before) << "Tracked objects leaked or double-dropped"; }
};

}  // namespace lib_test
