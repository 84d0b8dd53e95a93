// FnRef<R(Args...)>: a borrowed callable, a function pointer and the object it is called
// on. It does not own the object, which must outlive every call; it never allocates.
//
//   auto f = [&](int x) { return x + base; };
//   lib::FnRef<int(int)> r(f);
//   int y = r(1);
#pragma once

#include <type_traits>
#include <utility>

namespace lib {

template <class Sig>
class FnRef;
template <class R, class... Args>
class FnRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef>) FnRef(F& f)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(a)...);
        }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

}  // namespace lib
