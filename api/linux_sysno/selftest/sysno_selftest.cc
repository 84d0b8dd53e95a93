// Self-tests of the system-call numbering library: members and names, the set, the map, the
// argument record and the error numbers.
#include "lib/fmt.h"
#include "lib/string.h"
#include "lib/vec.h"
#include "linux_sysno/args.h"
#include "linux_sysno/errno.h"
#include "linux_sysno/map.h"
#include "linux_sysno/set.h"
#include "linux_sysno/sysno.h"
#include "unittest/unittest.h"

using linux_sysno::Errno;
using linux_sysno::SyscallArgs;
using linux_sysno::Sysno;
using linux_sysno::SysnoMap;
using linux_sysno::SysnoMapEntry;
using linux_sysno::SysnoSet;
using unittest::TestResult;

namespace {

bool text_is(const lib::String& s, lib::StrView want) { return s.as_str() == want; }
// Tries each start position in turn and stops at the first match. An empty part is found at
// position 0, even in an empty string.
bool contains(const lib::String& s, lib::StrView part) {
  lib::StrView h = s.as_str();
  if (part.size() > h.size()) return false;
  // The bound is written as a sum, so no subtraction can wrap. For a 14-byte text and a 6-byte
  // part, the last start tried is 8, where the part ends flush with the text.
  for (size_t i = 0; i + part.size() <= h.size(); ++i)
    if (h.substr(i, part.size()) == part) return true;
  return false;
}
// A length of at least 2 is required so that a single character can't serve as both the first and
// the last one.
bool starts_ends(const lib::String& s, char first, char last) {
  lib::StrView h = s.as_str();
  return h.size() >= 2 && h[0] == first && h[h.size() - 1] == last;
}

// This set and the next share close and openat and differ only in read against write. The set
// operation tests below lean on that overlap: the union has 3 + 3 - 2 = 4 members and the
// difference has one.
constexpr SysnoSet set_rco() { return SysnoSet{Sysno::read, Sysno::close, Sysno::openat}; }
constexpr SysnoSet set_wco() { return SysnoSet{Sysno::write, Sysno::close, Sysno::openat}; }
constexpr SysnoSet set_rwco() {
  return SysnoSet{Sysno::read, Sysno::write, Sysno::close, Sysno::openat};
}

// Counts by walking the range instead of calling its count(), so iteration is tested separately
// from the container's own counting.
template <class R>
size_t count_iter(const R& r) {
  size_t n = 0;
  for (const auto& e : r) {
    (void)e;
    ++n;
  }
  return n;
}

// The two functions return different values, so a map that mixed up its entries would show when
// the stored pointers are called.
int give_one() { return 1; }
int give_minus_one() { return -1; }

}  // namespace

// ---------------------------------------------------------------------------------------------
#define UNITTEST_MODULE "linux_sysno::tests"
namespace sysno_tests {

UNITTEST(test_name) {
  UT_ASSERT(Sysno::write.name() == "write");
  UT_ASSERT(Sysno::fsopen.name() == "fsopen");
  return TestResult::Ok;
}

// Both checks are made while compiling, which also proves that first() works in constant
// expressions. At run time the test has nothing left to do.
UNITTEST(test_first) {
  static_assert(Sysno::first() == Sysno::read);
  static_assert(Sysno::first().value() == 0);
  return TestResult::Ok;
}

// The cast of -1 gives the largest 64-bit number, so new_ must reject it by its range check before
// it indexes the bit table. 1024 is rejected the same way.
UNITTEST(test_syscallno) {
  UT_ASSERT(Sysno::new_(2) == lib::Option<Sysno>(Sysno::open));
  UT_ASSERT(Sysno::from_u32(2) == Sysno::open);
  UT_ASSERT(Sysno::new_(static_cast<uint64_t>(-1)).is_none());
  UT_ASSERT(Sysno::new_(1024).is_none());
  return TestResult::Ok;
}

// 452 is the sum of three runs of numbers: 336 for 0 to 335, 44 for 424 to 467 and 72 for 500 to
// 571. Adding a call to the list means changing this number and count() together.
UNITTEST(test_syscall_len) {
  static_assert(Sysno::count() == 452);
  static_assert(Sysno::last() == Sysno::tee_scn_test);
  return TestResult::Ok;
}

}  // namespace sysno_tests
#undef UNITTEST_MODULE
// ---------------------------------------------------------------------------------------------
#define UNITTEST_MODULE "linux_sysno::args::tests"
namespace args_tests {

// Covers each argument count from one to six. Arguments left out at the end must read as zero.
UNITTEST(syscall_args_macro_test) {
  static_assert(linux_sysno::syscall_args(1) == SyscallArgs::new_(1, 0, 0, 0, 0, 0));
  static_assert(linux_sysno::syscall_args(1, 2) == SyscallArgs::new_(1, 2, 0, 0, 0, 0));
  static_assert(linux_sysno::syscall_args(1, 2, 3) == SyscallArgs::new_(1, 2, 3, 0, 0, 0));
  static_assert(linux_sysno::syscall_args(1, 2, 3, 4) == SyscallArgs::new_(1, 2, 3, 4, 0, 0));
  static_assert(linux_sysno::syscall_args(1, 2, 3, 4, 5) == SyscallArgs::new_(1, 2, 3, 4, 5, 0));
  static_assert(linux_sysno::syscall_args(1, 2, 3, 4, 5, 6) == SyscallArgs::new_(1, 2, 3, 4, 5, 6));
  return TestResult::Ok;
}

UNITTEST(syscall_args_from_u64_slice) {
  // The array is constexpr so that from_slice can be evaluated inside the static_assert.
  constexpr uint64_t words[6] = {1, 2, 3, 4, 5, 6};
  static_assert(SyscallArgs::from_slice(words) == SyscallArgs::new_(1, 2, 3, 4, 5, 6));
  return TestResult::Ok;
}

}  // namespace args_tests
#undef UNITTEST_MODULE
// ---------------------------------------------------------------------------------------------
#define UNITTEST_MODULE "linux_sysno::set::tests"
namespace set_tests {

UNITTEST(test_all) {
  UT_ASSERT_EQ(SysnoSet::all().count(), size_t{452});
  UT_ASSERT_EQ(SysnoSet::empty().count(), size_t{0});
  return TestResult::Ok;
}

// Only the number of steps is checked here, not the order in which members arrive.
UNITTEST(test_iter) {
  lib::Vec<Sysno> v;
  for (Sysno s : set_rco()) v.push(s);
  UT_ASSERT_EQ(v.len(), size_t{3});
  return TestResult::Ok;
}

// The shared close and openat must merge instead of counting twice, which leaves exactly the four
// members of set_rwco().
UNITTEST(test_bitor) {
  UT_ASSERT_EQ(set_rco() | set_wco(), set_rwco());
  return TestResult::Ok;
}

UNITTEST(test_count) {
  UT_ASSERT_EQ(SysnoSet::empty().count(), size_t{0});
  // tee_scn_test is 571, bit 59 of word 8, so the count has to include the last word of the set.
  UT_ASSERT_EQ((SysnoSet{Sysno::openat, Sysno::tee_scn_test}).count(), size_t{2});
  return TestResult::Ok;
}

UNITTEST(test_debug) {
  lib::String s = lib::format("{:?}", SysnoSet{Sysno::read, Sysno::openat});
  // The length pins the whole layout: two braces, 4 letters of read, 2 for the separator and 6 of
  // openat make 14. The checks below then look for the pieces without fixing their order.
  UT_ASSERT_EQ(s.as_str().size(), size_t{14});
  UT_ASSERT(starts_ends(s, '{', '}'));
  UT_ASSERT(contains(s, ", "));
  UT_ASSERT(contains(s, "read"));
  UT_ASSERT(contains(s, "openat"));
  return TestResult::Ok;
}

UNITTEST(test_union) {
  // The expected set lists its members in another order, which must not matter to equality.
  UT_ASSERT_EQ(set_rco().union_(set_wco()),
               (SysnoSet{Sysno::read, Sysno::write, Sysno::openat, Sysno::close}));
  return TestResult::Ok;
}

UNITTEST(test_words) {
  static_assert(SysnoSet::kWords == 9);
  // Nine words give 576 bits, enough for numbers 0 to 571. Eight would stop at 511 and lose the
  // calls from 512 up.
  static_assert(SysnoSet::kWords * SysnoSet::kBitsPer >= Sysno::kTableSize);
  return TestResult::Ok;
}

UNITTEST(test_insert) {
  SysnoSet s;
  UT_ASSERT(s.insert(Sysno::read));
  UT_ASSERT(s.insert(Sysno::close));
  UT_ASSERT(s.insert(Sysno::openat));
  // insert reports whether the member was new, so repeating openat gives false and leaves the
  // count at three.
  UT_ASSERT(!s.insert(Sysno::openat));
  UT_ASSERT_EQ(s.count(), size_t{3});
  return TestResult::Ok;
}

UNITTEST(test_remove) {
  // The lambda runs at once, during compilation. This lets a changing operation such as remove be
  // tested on a constexpr set, which can't itself be modified.
  constexpr SysnoSet s = [] {
    SysnoSet t = set_rco();
    t.remove(Sysno::read);
    return t;
  }();
  static_assert(s.count() == 2 && !s.contains(Sysno::read) && s.contains(Sysno::close));
  return TestResult::Ok;
}

UNITTEST(test_default) {
  UT_ASSERT_EQ(SysnoSet(), SysnoSet::empty());
  return TestResult::Ok;
}

UNITTEST(test_bits_per) {
  static_assert(SysnoSet::kBitsPer == 64);
  return TestResult::Ok;
}

UNITTEST(test_contains) {
  // Takes the lowest and the highest member, so both the first and the last word of the set are
  // read.
  constexpr SysnoSet s = SysnoSet::new_({Sysno::read, Sysno::tee_scn_test});
  static_assert(s.contains(Sysno::read) && s.contains(Sysno::tee_scn_test));
  static_assert(!s.contains(Sysno::write));
  return TestResult::Ok;
}

// Goes from empty to filled and back, so remove must clear the bit and not just hide it. The final
// insert sets a bit in the last word, which an emptiness test that stopped early would miss.
UNITTEST(test_is_empty) {
  SysnoSet s;
  UT_ASSERT(s.is_empty());
  s.insert(Sysno::openat);
  UT_ASSERT(!s.is_empty());
  s.remove(Sysno::openat);
  UT_ASSERT(s.is_empty());
  s.insert(Sysno::tee_scn_test);
  UT_ASSERT(!s.is_empty());
  return TestResult::Ok;
}

UNITTEST(test_const_new) {
  // The members are given out of numeric order, and all three must still be counted.
  constexpr SysnoSet s = SysnoSet::new_({Sysno::openat, Sysno::read, Sysno::close});
  static_assert(s.count() == 3);
  return TestResult::Ok;
}

UNITTEST(test_from_iter) {
  lib::Vec<Sysno> v;
  v.push(Sysno::openat);
  v.push(Sysno::read);
  v.push(Sysno::close);
  SysnoSet s;
  // extend adds to the set from any range of members, here a vector in no numeric order.
  s.extend(v);
  UT_ASSERT(s.contains(Sysno::openat));
  UT_ASSERT(s.contains(Sysno::read));
  UT_ASSERT(s.contains(Sysno::close));
  UT_ASSERT_EQ(s.count(), size_t{3});
  return TestResult::Ok;
}

UNITTEST(test_into_iter) {
  const SysnoSet s = set_rco();
  // Iterating through a const reference must compile and must see the same three members.
  const SysnoSet& r = s;
  UT_ASSERT_EQ(count_iter(r), size_t{3});
  return TestResult::Ok;
}

UNITTEST(test_iter_full) {
  UT_ASSERT_EQ(count_iter(SysnoSet::all()), size_t{452});
  return TestResult::Ok;
}

UNITTEST(test_difference) {
  // Keeps what is on the left and not on the right. write is only on the right, so it must not
  // appear in the result.
  UT_ASSERT_EQ(set_rco().difference(set_wco()), SysnoSet{Sysno::read});
  return TestResult::Ok;
}

UNITTEST(test_iter_empty) {
  lib::Vec<Sysno> v;
  for (Sysno s : SysnoSet::empty()) v.push(s);
  UT_ASSERT(v.is_empty());
  return TestResult::Ok;
}

// Runs the operator once with a temporary on the right and once with a const reference. Both must
// change the left side in place to the full union.
UNITTEST(test_bitorassign) {
  SysnoSet a = set_rco();
  a |= set_wco();
  UT_ASSERT_EQ(a, set_rwco());
  SysnoSet b = set_rco();
  const SysnoSet w = set_wco();
  const SysnoSet& wr = w;
  b |= wr;
  UT_ASSERT_EQ(b, set_rwco());
  return TestResult::Ok;
}

UNITTEST(test_intersection) {
  // fsopen is only in b, while read and write are only in the left set, so members missing from
  // either side are dropped.
  SysnoSet b{Sysno::openat, Sysno::close, Sysno::fsopen};
  UT_ASSERT_EQ(set_rwco().intersection(b), (SysnoSet{Sysno::openat, Sysno::close}));
  return TestResult::Ok;
}

UNITTEST(test_symmetric_difference) {
  // b lies wholly inside the left set, so the result is simply the left set without the members of
  // b.
  SysnoSet b{Sysno::openat, Sysno::close};
  UT_ASSERT_EQ(set_rwco().symmetric_difference(b), (SysnoSet{Sysno::read, Sysno::write}));
  return TestResult::Ok;
}

}  // namespace set_tests
#undef UNITTEST_MODULE
// ---------------------------------------------------------------------------------------------
#define UNITTEST_MODULE "linux_sysno::map::tests"
namespace map_tests {

namespace {
using IntFn = int (*)();

// Both entries are new to the empty maps passed in, so each caller starts with exactly two
// entries.
void fill_read_openat(SysnoMap<uint8_t>& m) {
  m.insert(Sysno::read, 42);
  m.insert(Sysno::openat, 10);
}
}  // namespace

UNITTEST(test_fn) {
  SysnoMap<IntFn> m;
  m.insert(Sysno::openat, give_one);
  m.insert(Sysno::close, give_minus_one);
  UT_ASSERT_EQ(m.count(), size_t{2});
  return TestResult::Ok;
}

UNITTEST(test_iter) {
  SysnoMap<uint8_t> m;
  fill_read_openat(m);
  lib::Vec<Sysno> keys;
  for (SysnoMapEntry<uint8_t> e : m.iter()) keys.push(e.sysno);
  UT_ASSERT_EQ(keys.len(), size_t{2});
  return TestResult::Ok;
}

// insert returns the value it replaced, so a new key gives none. The keys include the first and
// last members, so both ends of the table are used.
UNITTEST(test_count) {
  SysnoMap<uint8_t> m;
  UT_ASSERT_EQ(m.count(), size_t{0});
  UT_ASSERT(m.insert(Sysno::openat, 42).is_none());
  UT_ASSERT_EQ(m.count(), size_t{1});
  UT_ASSERT(m.insert(Sysno::first(), 4).is_none());
  UT_ASSERT_EQ(m.count(), size_t{2});
  UT_ASSERT(m.insert(Sysno::last(), 5).is_none());
  UT_ASSERT_EQ(m.count(), size_t{3});
  // The sum is 42 + 4 + 5 = 51, which shows that values() visits each stored value once and skips
  // unused slots.
  int sum = 0;
  for (uint8_t v : m.values()) sum += v;
  UT_ASSERT_EQ(sum, 51);
  return TestResult::Ok;
}

UNITTEST(test_debug) {
  SysnoMap<uint8_t> m;
  fill_read_openat(m);
  lib::String s = lib::format("{:?}", m);
  // Two braces, 8 characters for "read: 42", 2 for the separator and 10 for "openat: 10" make 22.
  UT_ASSERT_EQ(s.as_str().size(), size_t{22});
  UT_ASSERT(starts_ends(s, '{', '}'));
  UT_ASSERT(contains(s, ", "));
  UT_ASSERT(contains(s, "read: 42"));
  UT_ASSERT(contains(s, "openat: 10"));
  return TestResult::Ok;
}

UNITTEST(test_default) {
  SysnoMap<uint8_t> m;
  UT_ASSERT_EQ(m.count(), size_t{0});
  return TestResult::Ok;
}

// Goes further than test_fn: the pointers are read back through get and called, so each key must
// lead to its own function.
UNITTEST(test_fn_macro) {
  SysnoMap<IntFn> m;
  m.insert(Sysno::openat, give_one);
  m.insert(Sysno::close, give_minus_one);
  lib::Option<const IntFn&> o = m.get(Sysno::openat);
  lib::Option<const IntFn&> c = m.get(Sysno::close);
  UT_ASSERT(o.is_some() && c.is_some());
  UT_ASSERT_EQ((*o)(), 1);
  UT_ASSERT_EQ((*c)(), -1);
  return TestResult::Ok;
}

UNITTEST(test_init_all) {
  SysnoMap<uint8_t> m;
  m.init_all(42);
  // The is_some() test comes first, because the option may only be dereferenced when it holds a
  // value.
  UT_ASSERT(m.get(Sysno::openat).is_some() && *m.get(Sysno::openat) == 42);
  UT_ASSERT(m.get(Sysno::close).is_some() && *m.get(Sysno::close) == 42);
  return TestResult::Ok;
}

UNITTEST(test_is_empty) {
  SysnoMap<uint8_t> m;
  UT_ASSERT(m.is_empty());
  m.insert(Sysno::openat, 42);
  UT_ASSERT(!m.is_empty());
  UT_ASSERT(m.get(Sysno::openat).is_some() && *m.get(Sysno::openat) == 42);
  m.remove(Sysno::openat);
  UT_ASSERT(m.is_empty());
  return TestResult::Ok;
}

UNITTEST(test_into_iter) {
  SysnoMap<uint8_t> m;
  fill_read_openat(m);
  const SysnoMap<uint8_t>& r = m;
  UT_ASSERT_EQ(count_iter(r), size_t{2});
  return TestResult::Ok;
}

// remove hands the stored value back to the caller and empties the slot, so a second remove of the
// same key gives none.
UNITTEST(test_insert_remove) {
  SysnoMap<uint8_t> m;
  UT_ASSERT(m.insert(Sysno::openat, 4).is_none());
  lib::Option<uint8_t> v = m.remove(Sysno::openat);
  UT_ASSERT(v.is_some() && *v == 4);
  UT_ASSERT(m.remove(Sysno::openat).is_none());
  return TestResult::Ok;
}

}  // namespace map_tests
#undef UNITTEST_MODULE
// ---------------------------------------------------------------------------------------------
#define UNITTEST_MODULE "linux_sysno::errno::test"
namespace errno_tests {

UNITTEST(basic) {
  Errno e = Errno::ENOENT;
  UT_ASSERT(e.name().is_some() && *e.name() == "ENOENT");
  UT_ASSERT(e.description().is_some() && *e.description() == "No such file or directory");
  // The display form shows the number negated, as a kernel call returns it, while the debug form
  // below is the bare name.
  UT_ASSERT(text_is(lib::format("{}", e), "-2 ENOENT (No such file or directory)"));
  UT_ASSERT(text_is(lib::format("{:?}", e), "ENOENT"));
  return TestResult::Ok;
}

// Results from -4095 to -1 are errors and are stored with the sign turned, so -2 becomes ENOENT.
// Both sides of the lower limit are tested: -4095 is an error, but -4096 is an ordinary value.
UNITTEST(from_ret) {
  UT_ASSERT(Errno::from_ret(5).is_ok() && Errno::from_ret(5).unwrap() == 5);
  UT_ASSERT(Errno::from_ret(-2).is_err() && Errno::from_ret(-2).unwrap_err() == Errno::ENOENT);
  UT_ASSERT(Errno::from_ret(-4095).is_err());
  UT_ASSERT(Errno::from_ret(-4096).is_ok());
  return TestResult::Ok;
}

}  // namespace errno_tests
#undef UNITTEST_MODULE
