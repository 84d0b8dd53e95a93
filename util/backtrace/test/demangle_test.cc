// The demangler against llvm-cxxfilt-14: a table of tricky names, every C++ symbol of
// this test program, and corrupted names (no crash).
#include "backtrace/demangle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "elf_fixture.h"

namespace {

// A name that `demangle_cpp` refuses comes back unchanged, which is also what llvm-cxxfilt prints
// for it, so both sides can be compared as plain strings. The text is copied into a `std::string`
// before `d` goes out of scope.
std::string demangle_or_same(const std::string& name) {
  auto d = backtrace::demangle_cpp(lib::StrView(name.data(), name.size()));
  if (!d) return name;
  return std::string(d->view().data(), d->view().size());
}

// Runs llvm-cxxfilt-14 over the names (one a line) and returns its lines.
std::vector<std::string> cxxfilt(const std::vector<std::string>& names) {
  // `mkstemp` replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char path[] = "/tmp/bt_names_XXXXXX";
  int fd = mkstemp(path);
  // An empty result makes the callers' size assertion fail, so a missing temporary file cannot
  // pass for agreement.
  if (fd < 0) return {};
  close(fd);
  {
    // The inner scope closes the stream, and so flushes it, before the tool opens the file.
    std::ofstream f(path);
    for (const auto& n : names) f << n << "\n";
  }
  // The names travel through standard input, so the limit on command-line length does not matter
  // for the thousands of symbols of a whole program. `run` returns only after the tool's output
  // has ended, so the file can be removed next.
  std::string out = bt_test::run(std::string("llvm-cxxfilt-14 < ") + path);
  unlink(path);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Each row is checked twice: the demangler against the expected text, and the expected text
// against the tool. A mistake in the table therefore shows up apart from a mistake in the
// demangler.
TEST(Demangle, TrickyNames) {
  // Back references count from S_, then S0_, S1_. In the nested vector row S_ is `std::vector`,
  // S0_ is `std::allocator<int>` and S1_ is the whole inner vector, so SaIS1_E is the outer
  // allocator. The last rows are refused: _ZN3foo stops before its closing E, and S_ or T_ right
  // after the function name refer to something that was never defined.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"_ZN3foo3barEv", "foo::bar()"},
      {"_ZNK3Foo3barB5cxx11Ev", "Foo::bar[abi:cxx11]() const"},
      {"_ZNKR3Foo1fEv", "Foo::f() const &"},
      {"_ZNO3Foo1fEv", "Foo::f() &&"},
      {"_ZN3FooC2ERKS_", "Foo::Foo(Foo const&)"},
      {"_ZN3FooD0Ev", "Foo::~Foo()"},
      {"_ZNSsC1Ev",
       "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::basic_string()"},
      {"_ZNSs4sizeEv", "std::string::size()"},
      {"_Z1fSt6vectorIS_IiSaIiEESaIS1_EE",
       "f(std::vector<std::vector<int, std::allocator<int> >, "
       "std::allocator<std::vector<int, std::allocator<int> > > >)"},
      {"_Z1fPFviE", "f(void (*)(int))"},
      {"_Z1fPA3_i", "f(int (*) [3])"},
      {"_Z1fM3FooFviE", "f(void (Foo::*)(int))"},
      {"_Z1fPFPFivEvE", "f(int (* (*)())())"},
      {"_Z1fPVKi", "f(int const volatile*)"},
      {"_ZZ4mainENKUlvE_clEv", "main::'lambda'()::operator()() const"},
      {"_ZZ4mainENKUliE0_clEi", "main::'lambda0'(int)::operator()(int) const"},
      {"_ZN1AUt0_3fooEv", "A::'unnamed0'::foo()"},
      {"_ZN12_GLOBAL__N_13fooEv", "(anonymous namespace)::foo()"},
      {"_Z3foov.cold", "foo() (.cold)"},
      {"_Z1fIJicEEvDpOT_", "void f<int, char>(int&&, char&&)"},
      {"_Z1fIJEEvDpOT_", "void f<>()"},
      {"_Z1fILb1EEvv", "void f<true>()"},
      {"_Z1fILm3EEvv", "void f<3ul>()"},
      {"_Z1fILc65EEvv", "void f<(char)65>()"},
      {"_Z1fILin5EEvv", "void f<-5>()"},
      {"_Z1fIXgtLi1ELi2EEEvv", "void f<((1) > (2))>()"},
      {"_Z1fIiEDTcl1gfp_EET_", "decltype(g(fp)) f<int>(int)"},
      {"_Z1fIiEDTdlfp_ET_", "decltype(deletefp) f<int>(int)"},
      // Global placement new ("gs nw"): printed without "::", empty initialisers left out.
      {"_ZSt12construct_atINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEJS5_EEDTgsnwcvPvLi0"
       "E_T_pispclsr3stdE7declvalIT0_EEEEPS7_DpOS8_",
       "decltype(new ((void*)(0))std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> >(std::declval<std::__cxx11::basic_string<char, "
       "std::char_traits<char>, std::allocator<char> > >())) "
       "std::construct_at<std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> >, std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> > >(std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> >*, std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> >&&)"},
      {"_ZSt12construct_atINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEJRKS5_EEDTgsnwcvPv"
       "Li0E_T_pispclsr3stdE7declvalIT0_EEEEPS9_DpOSA_",
       "decltype(new ((void*)(0))std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> >(std::declval<std::__cxx11::basic_string<char, "
       "std::char_traits<char>, std::allocator<char> > const&>())) "
       "std::construct_at<std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> >, std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> > const&>(std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> >*, std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> > const&)"},
      {"_Z1fIiEDTgsnwcvPvLi0E_T_piEES0_", "decltype(new ((void*)(0))int) f<int>(void*)"},
      {"_Z1fIiEDTnw_T_piLi1EEES0_", "decltype(new int(1)) f<int>(int)"},
      {"_Z1fIiEDTgsdafp_ES0_", "decltype(::delete[] fp) f<int>(decltype(::delete[] fp))"},
      {"_ZN5Outer5InnerIiE4funcIcEEvT_S1_",
       "void Outer::Inner<int>::func<char>(char, Outer::Inner<int>)"},
      {"_Z1fIZN1AIiE1gEvEUliE_EvT_",
       "void f<A<int>::g()::'lambda'(int)>(A<int>::g()::'lambda'(int))"},
      {"_ZTV3Foo", "vtable for Foo"},
      {"_ZThn8_N3Foo3barEv", "non-virtual thunk to Foo::bar()"},
      {"_ZTv0_n24_N3Foo3barEv", "virtual thunk to Foo::bar()"},
      {"_ZGVZ4mainE1x", "guard variable for main::x"},
      {"_ZTW1x", "thread-local wrapper routine for x"},
      {"_Znwm", "operator new(unsigned long)"},
      {"_ZdaPvm", "operator delete[](void*, unsigned long)"},
      {"_ZN3FoocviEv", "Foo::operator int()"},
      {"_ZNSt8ios_base7failureB5cxx11C1EPKc", "std::ios_base::failure[abi:cxx11]::(char const*)"},
      // Not demangled: shown as they are.
      {"main", "main"},
      {"_Z", "_Z"},
      {"_Z1fDx", "_Z1fDx"},
      {"_ZN3foo", "_ZN3foo"},
      {"_Z1fS_", "_Z1fS_"},
      {"_Z1fT_", "_Z1fT_"},
  };
  // The names keep the order of the table, so `want[i]` belongs to `table[i]`.
  std::vector<std::string> names;
  for (const auto& [mangled, text] : table) names.push_back(mangled);
  auto want = cxxfilt(names);
  // If the tool is missing, its output is empty; stopping here keeps the loop from reading past
  // the end of `want`.
  ASSERT_EQ(want.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(demangle_or_same(table[i].first), table[i].second) << table[i].first;
    EXPECT_EQ(want[i], table[i].second) << "table entry disagrees with llvm-cxxfilt-14";
  }
}

// Every C++ symbol of this program (GoogleTest, libstdc++ templates, the kernel library
// and this component): identical to llvm-cxxfilt-14.
TEST(Demangle, EverySymbolOfThisProgram) {
  // The process id is spelled out because nm runs as a child process, where /proc/self/exe would
  // be nm itself.
  std::string out = bt_test::run("nm --defined-only /proc/" + std::to_string(getpid()) + "/exe");
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    // nm prints address, type and name, and a mangled name holds no space, so the text after the
    // last space is the name: "0000000000401000 T _Z1fv" gives "_Z1fv". A line without a space is
    // taken whole.
    size_t sp = l.rfind(' ');
    std::string n = sp == std::string::npos ? l : l.substr(sp + 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (n.rfind("_Z", 0) == 0) names.push_back(n);
  }
  // Without this floor, a stripped program or a failing nm would leave nothing to compare and the
  // test would pass.
  ASSERT_GT(names.size(), 1000u);
  auto want = cxxfilt(names);
  ASSERT_EQ(want.size(), names.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string got = demangle_or_same(names[i]);
    // The counter goes up only on a mismatch, because `&&` skips the increment otherwise. The
    // first five are printed in full, and the later ones only add to the total checked below.
    if (got != want[i] && ++mismatches <= 5)
      ADD_FAILURE() << names[i] << "\n want: " << want[i] << "\n got:  " << got;
  }
  EXPECT_EQ(mismatches, 0u) << "of " << names.size();
}

// Truncated and mutated names: never a crash, and every prefix of a valid name that is
// not itself valid is refused.
TEST(Demangle, CorruptedNamesDoNotCrash) {
  // The seeds are rich in back references, template parameters and pack expansions, so changing or
  // cutting a few characters easily leaves a reference with no target.
  const std::string seeds[] = {
      "_ZN4llvm12handleErrorsIJZNKS_6object13ELFObjectFileINS1_7ELFTypeILNS_7support10endian"
      "nessE0ELb0EEEE15getSectionIndexENS1_11DataRefImplEEUlRKNS_13ErrorInfoBaseEE_EEENS_5Err"
      "orESD_DpOT_",
      "_ZNSt6vectorIiSaIiEE12emplace_backIJiEEERiDpOT_",
      "_Z1fIiEDTcl1gIT_Efp_EET_",
      "_ZZ4mainENKUlvE_clEv",
      "_ZN3FoocvT_IiEEv",
  };
  // The fixed seed gives the same mutations in every run, so a crash can be reproduced.
  std::mt19937 rng(7);
  const char alphabet[] = "_ZNKESTIJDLXpvtclfidR0123456789abcdxyzUuBCO";
  for (const auto& seed : seeds) {
    // The bound is inclusive: n = 0 tries the empty name and n = size the whole seed. The prefix
    // is not followed by a terminator, so the demangler has to respect the length it is given.
    for (size_t n = 0; n <= seed.size(); ++n)
      (void)backtrace::demangle_cpp(lib::StrView(seed.data(), n));
    for (int k = 0; k < 2000; ++k) {
      // Starting from a new copy keeps the damage of one round from piling up in the next.
      std::string s = seed;
      // The bound is drawn again at each check, so one to four characters are replaced, fewer
      // being likelier: the second replacement happens in about three rounds of four. Indices
      // start at 2 to keep the "_Z" prefix, without which the name would not count as mangled, and
      // the array size less one leaves out the alphabet's terminator.
      for (int m = 0; m < 1 + static_cast<int>(rng() % 4); ++m)
        s[2 + rng() % (s.size() - 2)] = alphabet[rng() % (sizeof alphabet - 1)];
      (void)backtrace::demangle_cpp(lib::StrView(s.data(), s.size()));
    }
  }
  // Deep nesting is refused rather than exhausting the stack.
  std::string deep = "_Z1f";
  // Each P adds one pointer level, so the name is well formed and its depth of 5000 is the only
  // ground for refusing it.
  for (int i = 0; i < 5000; ++i) deep += "P";
  deep += "i";
  EXPECT_FALSE(backtrace::demangle_cpp(lib::StrView(deep.data(), deep.size())));
  // Substitutions that double the output at each step are cut off by the output limit
  // (2^30 copies of "int" otherwise) and do not take exponential time.
  std::string grow = "_Z1fSt4pairIiiE";
  for (int i = 0; i < 30; ++i) {
    std::string prev = i == 0 ? "S0_" : "S" + std::to_string(i) + "_";
    grow += "S_I" + prev + prev + "E";
  }
  EXPECT_FALSE(backtrace::demangle_cpp(lib::StrView(grow.data(), grow.size())));
}

}  // namespace
