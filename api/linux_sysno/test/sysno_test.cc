/*
 * Checks the numbering, the set, the map and the argument record against independent sources.
 * Names and numbers are compared with the system-call header installed on the host, plus a short
 * list of calls that header may lack. The set and the map are driven by long pseudo-random walks
 * next to a std::set or std::map model that gets the same operations, and the two are compared as
 * the walk goes on. The seeds are constants, so a failing step comes back on each run.
 */
#include "linux_sysno/sysno.h"

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/string.h"
#include "linux_sysno/args.h"
#include "linux_sysno/map.h"
#include "linux_sysno/set.h"

namespace linux_sysno {
namespace {

std::string str(lib::StrView s) { return std::string(s.data(), s.size()); }

template <class T>
std::string debug(const T& v) {
  return str(lib::format("{:?}", v).as_str());
}

// The Linux numbers as the host's kernel headers give them.
std::map<uint32_t, std::string> host_syscalls() {
  std::ifstream in("/usr/include/x86_64-linux-gnu/asm/unistd_64.h");
  // EXPECT is used because ASSERT can't return from a function that gives back a value. The
  // caller's size check stops the test if nothing was read.
  EXPECT_TRUE(in.good());
  std::map<uint32_t, std::string> out;
  std::regex def("#define __NR_([a-z0-9_]+) ([0-9]+)");
  std::string line;
  std::smatch m;
  // The whole line must match, so only plain numeric defines are taken.
  while (std::getline(in, line))
    if (std::regex_match(line, m, def)) out[std::stoul(m[2])] = m[1];
  return out;
}

TEST(Sysno, NamesAndNumbersMatchTheHostHeaders) {
  std::map<uint32_t, std::string> host = host_syscalls();
  // Guards the loop below, which would pass without checking anything if the header gave few or no
  // entries.
  ASSERT_GE(host.size(), 360u);
  for (const auto& [n, name] : host) {
    lib::Option<Sysno> s = Sysno::new_(n);
    ASSERT_TRUE(s.is_some()) << n << " " << name;
    EXPECT_EQ(str(s->name()), name) << n;
  }
  // Every Linux member the host knows is in its header; the rest are the newer calls.
  const std::map<uint32_t, std::string> newer = {{335, "uretprobe"},
                                                 {451, "cachestat"},
                                                 {452, "fchmodat2"},
                                                 {453, "map_shadow_stack"},
                                                 {454, "futex_wake"},
                                                 {455, "futex_wait"},
                                                 {456, "futex_requeue"},
                                                 {457, "statmount"},
                                                 {458, "listmount"},
                                                 {459, "lsm_get_self_attr"},
                                                 {460, "lsm_set_self_attr"},
                                                 {461, "lsm_list_modules"},
                                                 {462, "mseal"},
                                                 {463, "setxattrat"},
                                                 {464, "getxattrat"},
                                                 {465, "listxattrat"},
                                                 {466, "removexattrat"},
                                                 {467, "open_tree_attr"}};
  int linux_members = 0;
  // Stops below 500, where the TEE calls begin, since no Linux header lists those.
  for (uint32_t n = 0; n < 500; ++n) {
    lib::Option<Sysno> s = Sysno::new_(n);
    if (!s) continue;
    ++linux_members;
    // The first loop has already compared the names of these.
    if (host.count(n)) continue;
    ASSERT_TRUE(newer.count(n)) << n << " " << str(s->name());
    EXPECT_EQ(str(s->name()), newer.at(n));
  }
  // 336 calls from 0 to 335 and 44 from 424 to 467.
  EXPECT_EQ(linux_members, 336 + 44);
}

TEST(Sysno, NewGivesMembersOnlyInTheirRanges) {
  // Runs past the table's end at 572, so the holes 336 to 423 and 468 to 499 and the first numbers
  // beyond the table are all tried.
  for (uint64_t n = 0; n < 700; ++n) {
    bool member = n <= 335 || (n >= 424 && n <= 467) || (n >= 500 && n <= 571);
    lib::Option<Sysno> s = Sysno::new_(n);
    ASSERT_EQ(s.is_some(), member) << n;
    if (s) {
      EXPECT_EQ(s->value(), n);
      EXPECT_FALSE(s->name().empty()) << n;
    }
  }
  // The range check must see all 64 bits. The low half of 2^63 is zero, so cutting the number to
  // 32 bits first would wrongly give read.
  for (uint64_t n :
       {uint64_t(-1), uint64_t{1024}, uint64_t{1} << 63, uint64_t{572} + (uint64_t{1} << 32)})
    EXPECT_TRUE(Sysno::new_(n).is_none()) << n;
  EXPECT_EQ(*Sysno::new_(2), Sysno::open);
  EXPECT_EQ(Sysno::from_u32(2), Sysno::open);
  EXPECT_EQ(Sysno::from_i32(467), Sysno::open_tree_attr);
  EXPECT_EQ(Sysno::first(), Sysno::read);
  EXPECT_EQ(Sysno::last(), Sysno::tee_scn_test);
  EXPECT_EQ(str(Sysno::new_(500)->name()), "tee_scn_return");
  EXPECT_EQ(str(Sysno::new_(571)->name()), "tee_scn_test");
  EXPECT_EQ(debug(Sysno::write), "write");
  EXPECT_EQ(str(Sysno::fsopen.name()), "fsopen");
  EXPECT_EQ(str(Sysno::_sysctl.name()), "_sysctl");
  EXPECT_EQ(Sysno::newfstatat.value(), 262u);
}

// 336 is the first hole and 572 the first number past the table. The -1 case also checks that the
// message shows the signed value and not its unsigned form.
TEST(SysnoDeathTest, ConversionOfANonMemberPanics) {
  EXPECT_DEATH(Sysno::from_u32(336), "invalid syscall: 336");
  EXPECT_DEATH(Sysno::from_i32(-1), "invalid syscall: -1");
  EXPECT_DEATH(Sysno::from_u32(572), "invalid syscall: 572");
}

// Reads the set through its iterator, so comparisons with the model don't depend on the set's own
// equality or count.
std::set<uint32_t> numbers(const SysnoSet& s) {
  std::set<uint32_t> out;
  for (Sysno n : s) out.insert(n.value());
  return out;
}

TEST(SysnoSet, AgreesWithAStdSetModel) {
  EXPECT_EQ(SysnoSet::all().count(), Sysno::count());
  // Word 5 covers 320 to 383, of which 320 to 335 are members: 16 low bits. Word 7 covers 448 to
  // 511, with 448 to 467 in its low 20 bits and 500 to 511 in its top 12. Word 8 holds 512 to 571,
  // 60 bits.
  EXPECT_EQ(SysnoSet::all().words()[5], 0xFFFFu);
  EXPECT_EQ(SysnoSet::all().words()[7], 0xFFF00000000FFFFFull);
  EXPECT_EQ(SysnoSet::all().words()[8], (uint64_t{1} << 60) - 1);
  EXPECT_TRUE(SysnoSet::empty().is_empty());
  EXPECT_EQ(SysnoSet(), SysnoSet::empty());

  // A pseudo-random walk of inserts and removes over the members, checked after each step.
  std::vector<Sysno> members;
  for (Sysno s : SysnoSet::all()) members.push_back(s);
  ASSERT_EQ(members.size(), 452u);
  // Strictly rising order also rules out duplicates.
  for (size_t i = 1; i < members.size(); ++i) EXPECT_LT(members[i - 1], members[i]);
  SysnoSet a, b;
  std::set<uint32_t> ma, mb;
  uint32_t x = 12345;
  for (int step = 0; step < 3000; ++step) {
    // A linear congruential step that relies on unsigned wraparound. Its low bits repeat after
    // short periods, so the choices below are taken from higher bits.
    x = x * 1103515245 + 12345;
    Sysno s = members[(x >> 8) % members.size()];
    bool to_a = (x >> 30) & 1;
    SysnoSet& set = to_a ? a : b;
    std::set<uint32_t>& model = to_a ? ma : mb;
    if ((x >> 29) & 1) {
      // std::set reports in .second whether the value was new, which is what insert must return
      // too.
      EXPECT_EQ(set.insert(s), model.insert(s.value()).second);
    } else {
      EXPECT_EQ(set.remove(s), model.erase(s.value()) == 1);
    }
    EXPECT_EQ(set.contains(s), model.count(s.value()) == 1);
    // Rebuilding all the sets is slow, so the full comparison runs only on every 97th step,
    // starting with step 0.
    if (step % 97 == 0) {
      ASSERT_EQ(numbers(set), model);
      EXPECT_EQ(set.count(), model.size());
      std::set<uint32_t> u, i, d, sd;
      // Builds the expected results from the models alone. With ma = {1, 2} and mb = {2, 3}, i is
      // {2}, d is {1} and u is {1, 2, 3}. sd first collects all three, then loses the shared 2
      // below.
      for (uint32_t n : ma) (mb.count(n) ? i : d).insert(n), u.insert(n), sd.insert(n);
      for (uint32_t n : mb) {
        u.insert(n);
        if (!ma.count(n)) sd.insert(n);
      }
      for (uint32_t n : i) sd.erase(n);
      EXPECT_EQ(numbers(a.union_(b)), u);
      EXPECT_EQ(numbers(a | b), u);
      EXPECT_EQ(numbers(a.intersection(b)), i);
      EXPECT_EQ(numbers(a.difference(b)), d);
      EXPECT_EQ(numbers(a.symmetric_difference(b)), sd);
      SysnoSet c = a;
      c |= b;
      EXPECT_EQ(c, a | b);
    }
  }
}

TEST(SysnoSet, DebugFormAndIteration) {
  SysnoSet s{Sysno::openat, Sysno::read};
  // Members print in numeric order, read (0) before openat (257), whatever order they were given
  // in.
  EXPECT_EQ(debug(s), "{read, openat}");
  EXPECT_EQ(debug(SysnoSet()), "{}");
  SysnoSet t;
  t.extend(std::vector<Sysno>{Sysno::tee_scn_test, Sysno::close, Sysno::read});
  std::vector<Sysno> order;
  SysnoSetIter it = t.iter();
  while (lib::Option<Sysno> n = it.next()) order.push_back(*n);
  EXPECT_EQ(order, (std::vector<Sysno>{Sysno::read, Sysno::close, Sysno::tee_scn_test}));
  // An iterator that has run out must keep returning none.
  EXPECT_TRUE(it.next().is_none());
  constexpr SysnoSet k = SysnoSet::new_({Sysno::write, Sysno::tee_scn_return});
  static_assert(k.count() == 2 && k.contains(Sysno::tee_scn_return));
}

// Counts live values, so the map's drops can be checked.
struct Tracked {
  static inline int live = 0;
  int v;
  explicit Tracked(int x) : v(x) { ++live; }
  Tracked(const Tracked& o) : v(o.v) { ++live; }
  // A move counts as a new live value because the moved-from object still runs its destructor
  // later. Assignment neither starts nor ends a lifetime, so the operators below leave the count
  // alone.
  Tracked(Tracked&& o) noexcept : v(o.v) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() { --live; }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return f.write_fmt("{}", v); }
};

TEST(SysnoMap, AgreesWithAStdMapModelAndDropsExactlyItsValues) {
  {
    SysnoMap<Tracked> m;
    std::map<uint32_t, int> model;
    uint32_t x = 777;
    for (int step = 0; step < 2000; ++step) {
      x = x * 1103515245 + 12345;
      // Drawing from 0 to 599 also hits holes and numbers past the table, which new_ filters out.
      uint32_t n = (x >> 8) % 600;
      lib::Option<Sysno> s = Sysno::new_(n);
      if (!s) continue;
      if ((x >> 29) & 1) {
        lib::Option<Tracked> old = m.insert(*s, Tracked(step));
        EXPECT_EQ(old.is_some(), model.count(n) == 1);
        if (old) EXPECT_EQ(old->v, model[n]);
        model[n] = step;
      } else {
        lib::Option<Tracked> old = m.remove(*s);
        EXPECT_EQ(old.is_some(), model.count(n) == 1);
        if (old) EXPECT_EQ(old->v, model[n]);
        model.erase(n);
      }
      ASSERT_EQ(m.count(), model.size());
      // The temporary and the returned old value are gone by now, so the only live values are
      // those in the map. A leaked value would make the count too high, a double drop too low.
      ASSERT_EQ(Tracked::live, static_cast<int>(model.size()));
    }
    // Both maps yield keys in rising order, so they can be walked side by side. The check after
    // the loop catches a map that ends early.
    auto it = model.begin();
    for (SysnoMapEntry<Tracked> e : m) {
      ASSERT_NE(it, model.end());
      EXPECT_EQ(e.sysno.value(), it->first);
      EXPECT_EQ(e.value.v, it->second);
      ++it;
    }
    EXPECT_EQ(it, model.end());
  }
  // The inner block has ended, so the map's destructor must have dropped the values still stored.
  EXPECT_EQ(Tracked::live, 0);
}

TEST(SysnoMap, DebugFormInitAllAndLaterPairsWin) {
  SysnoMap<uint8_t> m;
  // openat comes twice, and the later 10 must replace the 1. The sum below is therefore 42 + 10 =
  // 52.
  m.extend(std::vector<std::pair<Sysno, uint8_t>>{
      {Sysno::openat, 1}, {Sysno::read, 42}, {Sysno::openat, 10}});
  EXPECT_EQ(debug(m), "{read: 42, openat: 10}");
  int sum = 0;
  for (uint8_t v : m.values()) sum += v;
  EXPECT_EQ(sum, 52);
  SysnoMap<uint8_t> all;
  all.init_all(7);
  EXPECT_EQ(all.count(), 452u);
  EXPECT_EQ(*all.get(Sysno::tee_scn_test), 7);
  EXPECT_TRUE(SysnoMap<uint8_t>().get(Sysno::read).is_none());
}

TEST(SyscallArgs, ShorthandFillsZeros) {
  EXPECT_EQ(syscall_args(1, 2), SyscallArgs::new_(1, 2, 0, 0, 0, 0));
  EXPECT_EQ(syscall_args(1, 2, 3, 4, 5, 6), SyscallArgs::new_(1, 2, 3, 4, 5, 6));
  // The falling values differ from their positions, so a swapped or shifted argument would show.
  const uint64_t w[6] = {9, 8, 7, 6, 5, 4};
  EXPECT_EQ(SyscallArgs::from_slice(w), SyscallArgs::new_(9, 8, 7, 6, 5, 4));
}

}  // namespace
}  // namespace linux_sysno
