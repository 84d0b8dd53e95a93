// Itanium C++ ABI symbol demangling for back traces.
//
//   if (auto d = backtrace::demangle_cpp("_ZN3foo3barEv")) print(d->view());  // "foo::bar()"
//
// The output follows the conventions of LLVM's demangler ("char const*", "> >",
// "'lambda'(int)", "(anonymous namespace)", clone suffixes as " (.cold)").
#pragma once

#include <cstddef>

#include "lib/option.h"
#include "lib/str.h"

namespace backtrace {

// An owned, heap-allocated demangled name.
class DemangledName {
 public:
  DemangledName(char* text, size_t len) noexcept : text_(text), len_(len) {}
  DemangledName(DemangledName&& o) noexcept : text_(o.text_), len_(o.len_) {
    o.text_ = nullptr;
    o.len_ = 0;
  }
  DemangledName& operator=(DemangledName&& o) noexcept;
  DemangledName(const DemangledName&) = delete;
  DemangledName& operator=(const DemangledName&) = delete;
  ~DemangledName();

  lib::StrView view() const noexcept { return {text_, len_}; }

 private:
  char* text_;
  size_t len_;
};

// Demangles a name of the form "_Z<encoding>[.<suffix>]". None when the text is not
// such a name, is malformed, uses a construct this demangler does not read, or when
// memory runs out; callers then show the name as it is.
lib::Option<DemangledName> demangle_cpp(lib::StrView mangled);

}  // namespace backtrace
