// Kernel builds only: instantiates the header-only library with the kernel's flags
// (freestanding, no exceptions, no floating point), so a header that needs the hosted
// runtime fails the kernel build rather than its first user.
#include "lib/alloc.h"
#include "lib/arc.h"
#include "lib/bitflags.h"
#include "lib/box.h"
#include "lib/fmt.h"
#include "lib/hash_map.h"
#include "lib/intrusive_list.h"
#include "lib/lru_map.h"
#include "lib/option.h"
#include "lib/ordered_map.h"
#include "lib/panic.h"
#include "lib/range.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/small_vec.h"
#include "lib/str.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace lib {

// Forces the library templates through the compiler with the flags of this build. The explicit
// instantiations compile the ordinary members of each class for one element type, while use_all
// covers what they leave out, such as member templates, conversions between pointer types and the
// formatter, by calling it. Results are folded into n and the returned sum.
template class Vec<int>;
template class Slice<uint8_t>;
template class Arc<String>;
template class Weak<String>;
template class Box<String>;
template class Option<int>;

template class ArrayVec<int, 4>;
template class HashMap<uint64_t, int>;
template class OrderedMap<uint64_t, int>;

namespace kernel_check {

LIB_BITFLAGS(Perm, uint32_t, (READ, 1), (WRITE, 2));
// The list links come from the ListNode base, so queueing a Waiter needs no separate node.
struct Waiter : ListNode<> {};

// The virtual destructor lets a Derived be destroyed through a Base pointer, as the Box conversion
// below requires.
struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

size_t use_all(StrView s) {
  size_t n = 0;
  for (StrView p : s.split(',')) n += p.size();
  for (StrView p : s.split_ascii_whitespace()) n += p.size();
  for (char32_t c : s.chars()) n += c;
  String str = String::from(s);
  str.push_char(U'x');
  Vec<String> strings;
  if (strings.try_push(str.clone()).is_ok()) n += strings.pop()->size();
  auto a = Arc<Derived>::make();
  // Converts Arc<Derived> to Arc<Base> by copy, so the object stays alive and the weak upgrade
  // below can succeed.
  Arc<Base> b = a;
  Weak<Base> w = b.downgrade();
  if (w.upgrade()) ++n;
  Box<Base> bx = Box<Derived>::make();
  ArrayString<64> buf;
  Option<int> o = 3;
  (void)fmt::write(buf, "{:#018x} {:?} {:>4?} {:#?}", n, s, o, strings);
  String f = format("{}", buf);
  SmallVec<String, 2> sv;
  sv.push(String::from(s));
  HashMap<String, int> hm;
  hm.insert(String::from(s), 1);
  if (hm.get(s)) ++n;
  OrderedMap<uint64_t, String> om;
  om.insert(n, String::from(s));
  auto upper = om.split_off(uint64_t{3});
  for (auto [k, v] : om.range(1u, 9u)) n += k + v.size();
  Waiter waiter;
  IntrusiveList<Waiter> q;
  q.push_back(waiter);
  // Unlinks waiter again before it and the list go out of scope.
  q.pop_front();
  LruMap<uint64_t, String> lru(4);
  if (lru.try_insert(n, String::from(s)).is_ok()) n += lru.size();
  f.push_str(format("{:?} {:?} {:?}", Perm::READ | Perm::WRITE, hm, upper));
  return n + str.size() + f.size();
}

}  // namespace kernel_check
}  // namespace lib
