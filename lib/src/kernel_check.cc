// Kernel builds only: instantiates the header-only library with the kernel's flags
// (freestanding, no exceptions, no floating point), so a header that needs the hosted
// runtime fails the kernel build rather than its first user.
#include "lib/alloc.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace lib {

template class Vec<int>;
template class Slice<uint8_t>;
template class Arc<String>;
template class Weak<String>;
template class Box<String>;
template class Option<int>;

namespace kernel_check {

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
  Arc<Base> b = a;
  Weak<Base> w = b.downgrade();
  if (w.upgrade()) ++n;
  Box<Base> bx = Box<Derived>::make();
  ArrayString<64> buf;
  Option<int> o = 3;
  (void)fmt::write(buf, "{:#018x} {:?} {:>4?} {:#?}", n, s, o, strings);
  String f = format("{}", buf);
  return n + str.size() + f.size();
}

}  // namespace kernel_check
}  // namespace lib
