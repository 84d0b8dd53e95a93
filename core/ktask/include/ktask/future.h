// The future core every kernel wait is built on: a future is an object with
// `using Output = T;` and `Poll<T> poll(Context& cx)`. A pending poll has arranged for the
// context's waker to be woken when the future may make progress; `block_on` (ktask/api.h)
// runs a future on the calling task. Poll-based state machines, no coroutines.
//
//   auto f = ktask::poll_fn([&](ktask::Context& cx) -> ktask::Poll<int> {
//     if (ready) return ktask::Ready(42);
//     slot.register_waker(cx.waker());
//     return ktask::Pending;
//   });
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "lib/option.h"
#include "lib/panic.h"

namespace ktask {

// The output of futures that complete without a value.
struct Unit {
  constexpr bool operator==(const Unit&) const = default;
};

struct PendingType {
  constexpr bool operator==(const PendingType&) const = default;
};
inline constexpr PendingType Pending{};

template <class T>
struct ReadyValue {
  T value;
};
template <class T>
constexpr ReadyValue<std::decay_t<T>> Ready(T&& v) {
  return {std::forward<T>(v)};
}
constexpr ReadyValue<Unit> Ready() { return {Unit{}}; }

// The result of one poll: the output, or pending.
template <class T>
class [[nodiscard]] Poll {
 public:
  using value_type = T;

  constexpr Poll(PendingType) noexcept {}
  template <class U>
  requires std::is_constructible_v<T, U&&>
  constexpr Poll(ReadyValue<U>&& r) : value_(T(std::move(r.value))) {}

  constexpr bool is_ready() const noexcept { return value_.is_some(); }
  constexpr bool is_pending() const noexcept { return value_.is_none(); }
  // The output of a ready poll (panics on pending).
  constexpr T& value() & { return value_.unwrap(); }
  constexpr T take() && { return std::move(value_).unwrap(); }

  template <class F>
  constexpr auto map(F&& f) && -> Poll<std::invoke_result_t<F, T&&>> {
    if (is_pending()) return Pending;
    return Ready(f(std::move(value_).unwrap()));
  }

 private:
  lib::Option<T> value_;
};

// A waker: a data pointer and a table of operations on it, so that any kind of waker (a
// task's, a counting test waker, the no-op waker) is one type. Two wakers wake the same
// thing when both words are equal (`will_wake`); poll sets and the single-slot cell use it
// to avoid storing a duplicate.
struct RawWakerVTable {
  // Takes one more reference; returns the data word of the copy.
  const void* (*clone)(const void* data);
  // Wakes and releases the reference.
  void (*wake)(const void* data);
  void (*wake_by_ref)(const void* data);
  // Releases the reference without waking.
  void (*drop)(const void* data);
};

namespace detail {
inline const void* noop_clone(const void* d) { return d; }
inline void noop_op(const void*) {}
inline constexpr RawWakerVTable NOOP_VTABLE{&noop_clone, &noop_op, &noop_op, &noop_op};
}  // namespace detail

class Waker {
 public:
  // The no-op waker.
  constexpr Waker() noexcept : data_(nullptr), vt_(&detail::NOOP_VTABLE) {}
  // Takes over one reference of `data` described by `vt`.
  static Waker from_raw(const void* data, const RawWakerVTable* vt) noexcept {
    return Waker(data, vt);
  }
  static Waker noop() noexcept { return Waker(); }

  Waker(const Waker& o) noexcept : data_(o.vt_->clone(o.data_)), vt_(o.vt_) {}
  Waker(Waker&& o) noexcept : data_(o.data_), vt_(o.vt_) { o.clear(); }
  Waker& operator=(const Waker& o) noexcept {
    if (this != &o) {
      Waker copy(o);
      swap(copy);
    }
    return *this;
  }
  Waker& operator=(Waker&& o) noexcept {
    if (this != &o) {
      Waker taken(std::move(o));
      swap(taken);
    }
    return *this;
  }
  ~Waker() { vt_->drop(data_); }

  // Wakes and consumes this waker (it becomes the no-op waker).
  void wake() && {
    const void* d = data_;
    const RawWakerVTable* vt = vt_;
    clear();
    vt->wake(d);
  }
  void wake_by_ref() const { vt_->wake_by_ref(data_); }
  // Whether both wakers wake the same thing (same data word, same operations).
  bool will_wake(const Waker& o) const noexcept { return data_ == o.data_ && vt_ == o.vt_; }
  bool is_noop() const noexcept { return vt_ == &detail::NOOP_VTABLE; }

  const void* data() const noexcept { return data_; }
  const RawWakerVTable* vtable() const noexcept { return vt_; }

  void swap(Waker& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(vt_, o.vt_);
  }

 private:
  constexpr Waker(const void* d, const RawWakerVTable* vt) noexcept : data_(d), vt_(vt) {}
  void clear() noexcept {
    data_ = nullptr;
    vt_ = &detail::NOOP_VTABLE;
  }

  const void* data_;
  const RawWakerVTable* vt_;
};

// What a poll receives: the waker to keep when it reports pending.
class Context {
 public:
  explicit Context(const Waker& w) noexcept : waker_(&w) {}
  const Waker& waker() const noexcept { return *waker_; }

 private:
  const Waker* waker_;
};

template <class F>
concept Future = requires(F& f, Context& cx) {
  typename F::Output;
  { f.poll(cx) } -> std::same_as<Poll<typename F::Output>>;
};

template <class F>
using OutputOf = typename std::remove_cvref_t<F>::Output;

// A future whose poll is a callable taking the context and returning a Poll.
template <class Fn>
class PollFn {
 public:
  using Output = typename std::invoke_result_t<Fn&, Context&>::value_type;
  explicit PollFn(Fn f) : f_(std::move(f)) {}
  Poll<Output> poll(Context& cx) { return f_(cx); }

 private:
  Fn f_;
};
template <class Fn>
PollFn<std::decay_t<Fn>> poll_fn(Fn&& f) {
  return PollFn<std::decay_t<Fn>>(std::forward<Fn>(f));
}

// A future that, once completed, is emptied (the inner future is destroyed at once) and
// reports pending on every later poll; a selection that took its branch never takes it
// again.
template <Future F>
class Fuse {
 public:
  using Output = typename F::Output;
  explicit Fuse(F f) : inner_(std::move(f)) {}
  Poll<Output> poll(Context& cx) {
    if (inner_.is_none()) return Pending;
    Poll<Output> p = inner_->poll(cx);
    if (p.is_ready()) inner_ = lib::None;
    return p;
  }
  bool is_terminated() const { return inner_.is_none(); }

 private:
  lib::Option<F> inner_;
};
template <class F>
Fuse<std::decay_t<F>> fuse(F&& f) {
  return Fuse<std::decay_t<F>>(std::forward<F>(f));
}

// A future that polls another one in place: for futures that cannot move (a listener, a
// started sleep) inside a combinator. The referenced future must outlive it.
template <Future F>
class ByRef {
 public:
  using Output = typename F::Output;
  explicit ByRef(F& f) : f_(&f) {}
  Poll<Output> poll(Context& cx) { return f_->poll(cx); }

 private:
  F* f_;
};
template <Future F>
ByRef<F> by_ref(F& f) {
  return ByRef<F>(f);
}

// The output of a two-way selection: which side completed first, with its value.
template <class L, class R>
class Either {
 public:
  static Either left(L v) {
    Either e;
    e.l_ = std::move(v);
    return e;
  }
  static Either right(R v) {
    Either e;
    e.r_ = std::move(v);
    return e;
  }
  bool is_left() const { return l_.is_some(); }
  bool is_right() const { return r_.is_some(); }
  L& left_value() { return l_.unwrap(); }
  R& right_value() { return r_.unwrap(); }

 private:
  Either() = default;
  lib::Option<L> l_;
  lib::Option<R> r_;
};

// Polls `a`, then `b`, at every poll; the first to complete decides the output (`a` wins
// when both are ready at the same poll). The other future is dropped with the selection.
template <Future A, Future B>
class Select {
 public:
  using Output = Either<typename A::Output, typename B::Output>;
  Select(A a, B b) : a_(std::move(a)), b_(std::move(b)) {}
  Poll<Output> poll(Context& cx) {
    if (done_) LIB_PANIC("select polled after completion");
    Poll<typename A::Output> pa = a_.poll(cx);
    if (pa.is_ready()) {
      done_ = true;
      return Ready(Output::left(std::move(pa).take()));
    }
    Poll<typename B::Output> pb = b_.poll(cx);
    if (pb.is_ready()) {
      done_ = true;
      return Ready(Output::right(std::move(pb).take()));
    }
    return Pending;
  }
  A& first() { return a_; }
  B& second() { return b_; }

 private:
  A a_;
  B b_;
  bool done_ = false;
};
template <class A, class B>
Select<std::decay_t<A>, std::decay_t<B>> select(A&& a, B&& b) {
  return Select<std::decay_t<A>, std::decay_t<B>>(std::forward<A>(a), std::forward<B>(b));
}

}  // namespace ktask
