// Type-safe text formatting with Rust-style format strings.
//
//   String s = lib::format("{}:{} {:#x} {:?}", file, line, addr, name);
//   TRY(lib::fmt::write(sink, "fp={:#018x}, ip={:#018x}", fp, ip));
//   ArrayString<128> buf;  (void)lib::fmt::write(buf, "{:>4}: {}", i, sym);  // no heap
//
// Placeholders: {} display, {:?} debug, {:#?} pretty debug, {:x} {:X} {:o} {:b} {:p},
// {:x?}/{:X?} debug with hex integers; flags [[fill]align][+|-][#][0][width][.precision]
// as in Rust (`{:*^9}`, `{:#018x}`, `{:.3}`); positional `{0}`; `{{` and `}}` escape.
// The format string is checked against the arguments at compile time (count, every
// argument used, and whether each type supports the requested form); a format string
// only known at run time goes through `fmt::runtime(str)` and a mismatch is an Error.
//
// Making a type formattable ("hooks"): define either a const member function or a free
// function in the type's namespace (found by argument-dependent lookup):
//
//   lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;        // member, or
//   lib::fmt::Result fmt_display(const T& v, lib::fmt::Formatter& f);  // free function
//   ... fmt_debug(...) likewise, for {:?}.
//
// A Display hook also receives {:x}/{:o}/{:b} requests (see f.spec().kind) and may
// forward them with f.write_int(...). Debug hooks normally use the builders:
//   return f.debug_struct("Name").field("a", a_).field("b", b_).finish();
// which honour {:#?} (pretty, 4-space indent) and {:x?} like Rust's derived Debug.
// Hooks may also be templates over the formatter type (`template <class F> auto
// fmt_debug(F& f) const`) so that a header needs not include this one.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "lib/alloc.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace lib::fmt {

struct Error {
  constexpr bool operator==(const Error&) const = default;
};
using Result = lib::Result<void, Error>;

// Where formatted text goes. write_str returns false on an error (e.g. full buffer).
class Sink {
 public:
  virtual bool write_str(StrView s) = 0;
  virtual bool write_char(char32_t c);

 protected:
  ~Sink() = default;
};

enum class Kind : uint8_t { Display, Debug, LowerHex, UpperHex, Octal, Binary, Pointer };
enum class Align : uint8_t { Unknown, Left, Center, Right };
enum class DebugHex : uint8_t { None, Lower, Upper };

// One placeholder's options.
struct Spec {
  char32_t fill = ' ';
  Align align = Align::Unknown;
  Kind kind = Kind::Display;
  DebugHex debug_hex = DebugHex::None;
  bool plus = false;
  bool minus = false;
  bool alternate = false;
  bool zero = false;
  bool has_width = false;
  bool has_precision = false;
  size_t width = 0;
  size_t precision = 0;
};

namespace detail {

// One step through a format string: literal text, an argument, the end, or an error.
struct Piece {
  enum Type : uint8_t { Literal, Argument, End, Bad } type;
  StrView literal;
  size_t arg = 0;
  Spec spec;
};

class Parser {
 public:
  constexpr explicit Parser(StrView s) : s_(s) {}

  constexpr Piece next() {
    Piece p{};
    if (pos_ >= s_.size()) {
      p.type = Piece::End;
      return p;
    }
    size_t start = pos_;
    char c = s_.data()[pos_];
    if (c == '{' || c == '}') {
      if (pos_ + 1 < s_.size() && s_.data()[pos_ + 1] == c) {  // "{{" or "}}"
        p.type = Piece::Literal;
        p.literal = s_.slice(pos_, pos_ + 1);
        pos_ += 2;
        return p;
      }
      if (c == '}') return bad();
      return argument();
    }
    while (pos_ < s_.size() && s_.data()[pos_] != '{' && s_.data()[pos_] != '}') ++pos_;
    p.type = Piece::Literal;
    p.literal = s_.slice(start, pos_);
    return p;
  }

 private:
  constexpr Piece bad() {
    Piece p{};
    p.type = Piece::Bad;
    pos_ = s_.size();
    return p;
  }
  constexpr bool at(char c) const { return pos_ < s_.size() && s_.data()[pos_] == c; }
  constexpr bool digit() const {
    return pos_ < s_.size() && s_.data()[pos_] >= '0' && s_.data()[pos_] <= '9';
  }
  constexpr bool number(size_t& out) {
    out = 0;
    while (digit()) {
      size_t d = static_cast<size_t>(s_.data()[pos_] - '0');
      if (out > (SIZE_MAX - d) / 10) return false;
      out = out * 10 + d;
      ++pos_;
    }
    return true;
  }
  static constexpr bool align_char(char32_t c, Align& a) {
    switch (c) {
      case '<':
        a = Align::Left;
        return true;
      case '^':
        a = Align::Center;
        return true;
      case '>':
        a = Align::Right;
        return true;
      default:
        return false;
    }
  }

  constexpr Piece argument() {
    Piece p{};
    p.type = Piece::Argument;
    ++pos_;  // '{'
    if (digit()) {
      if (!number(p.arg)) return bad();
    } else {
      p.arg = next_implicit_++;
    }
    Spec& sp = p.spec;
    if (at(':')) {
      ++pos_;
      // [[fill]align]
      if (pos_ < s_.size()) {
        auto [fc, flen] = StrView::decode(s_, pos_);
        Align a = Align::Unknown;
        if (pos_ + flen < s_.size() &&
            align_char(static_cast<uint8_t>(s_.data()[pos_ + flen]), a)) {
          sp.fill = fc;
          sp.align = a;
          pos_ += flen + 1;
        } else if (align_char(static_cast<uint8_t>(s_.data()[pos_]), a)) {
          sp.align = a;
          ++pos_;
        }
      }
      if (at('+')) {
        sp.plus = true;
        ++pos_;
      } else if (at('-')) {
        sp.minus = true;
        ++pos_;
      }
      if (at('#')) {
        sp.alternate = true;
        ++pos_;
      }
      if (at('0')) {
        sp.zero = true;
        ++pos_;
      }
      if (digit()) {
        sp.has_width = true;
        if (!number(sp.width)) return bad();
      }
      if (at('.')) {
        ++pos_;
        if (!digit()) return bad();
        sp.has_precision = true;
        if (!number(sp.precision)) return bad();
      }
      if (at('?')) {
        sp.kind = Kind::Debug;
        ++pos_;
      } else if (at('x') || at('X')) {
        bool upper = at('X');
        ++pos_;
        if (at('?')) {
          sp.kind = Kind::Debug;
          sp.debug_hex = upper ? DebugHex::Upper : DebugHex::Lower;
          ++pos_;
        } else {
          sp.kind = upper ? Kind::UpperHex : Kind::LowerHex;
        }
      } else if (at('o')) {
        sp.kind = Kind::Octal;
        ++pos_;
      } else if (at('b')) {
        sp.kind = Kind::Binary;
        ++pos_;
      } else if (at('p')) {
        sp.kind = Kind::Pointer;
        ++pos_;
      }
    }
    if (!at('}')) return bad();
    ++pos_;
    return p;
  }

  StrView s_;
  size_t pos_ = 0;
  size_t next_implicit_ = 0;
};

}  // namespace detail

class Formatter;
template <class... Args>
class FmtStr;

// A type-erased argument: the value and the function that formats it.
struct Arg {
  const void* value = nullptr;
  Result (*format)(const void*, Formatter&) = nullptr;
};

// A format string with its erased arguments (like Rust's fmt::Arguments). It points at
// the arguments, so it lives no longer than the statement that made it.
class Arguments {
 public:
  constexpr Arguments(StrView fmt, const Arg* args, size_t n) : fmt_(fmt), args_(args), n_(n) {}
  constexpr StrView format_str() const { return fmt_; }
  constexpr Slice<const Arg> args() const { return {args_, n_}; }
  Result fmt_display(Formatter& f) const;

 private:
  StrView fmt_;
  const Arg* args_;
  size_t n_;
};

Result write_args(Sink& out, const Arguments& args);

class DebugStruct;
class DebugTuple;
class DebugList;
class DebugSet;
class DebugMap;

class Formatter {
 public:
  explicit Formatter(Sink& out, const Spec& spec = Spec{}) : out_(&out), spec_(spec) {}

  Result write_str(StrView s) {
    if (!out_->write_str(s)) return Err(Error{});
    return Ok();
  }
  Result write_char(char32_t c) {
    if (!out_->write_char(c)) return Err(Error{});
    return Ok();
  }
  // Formats into this formatter's output, like Rust's write!(f, ...).
  template <class... Args>
  Result write_fmt(FmtStr<std::type_identity_t<Args>...> f, const Args&... args);

  // Writes `s` honouring width, fill, alignment (default left) and precision (truncates).
  Result pad(StrView s);
  // Writes a number given as its digits: adds the sign, the prefix (with '#'), and pads
  // per width/fill/alignment (default right) or with zeros after the sign ('0').
  Result pad_integral(bool is_nonnegative, StrView prefix, StrView digits);
  // Formats an integer per the placeholder: decimal, or hex/octal/binary for those kinds
  // and for {:x?}. `negative` only applies to decimal output.
  Result write_int(uint64_t magnitude, bool negative = false);
  Result write_pointer(uintptr_t p);
  // Rust-style Debug of text and characters (quoted, escaped).
  Result debug_str(StrView s);
  Result debug_char(char32_t c);
  Result display_char(char32_t c);

  // Formats `v` with this formatter's options (for hooks that delegate).
  template <class T>
  Result display(const T& v);
  template <class T>
  Result debug(const T& v);

  DebugStruct debug_struct(StrView name);
  DebugTuple debug_tuple(StrView name);
  DebugList debug_list();
  DebugSet debug_set();
  DebugMap debug_map();

  const Spec& spec() const { return spec_; }
  Spec& spec_mut() { return spec_; }
  Sink& sink() const { return *out_; }
  bool alternate() const { return spec_.alternate; }
  Option<size_t> width() const { return spec_.has_width ? Option<size_t>(spec_.width) : None; }
  Option<size_t> precision() const {
    return spec_.has_precision ? Option<size_t>(spec_.precision) : None;
  }
  char32_t fill() const { return spec_.fill; }
  Align align() const { return spec_.align; }
  bool sign_plus() const { return spec_.plus; }
  bool sign_minus() const { return spec_.minus; }
  bool sign_aware_zero_pad() const { return spec_.zero; }
  bool debug_lower_hex() const { return spec_.debug_hex == DebugHex::Lower; }
  bool debug_upper_hex() const { return spec_.debug_hex == DebugHex::Upper; }
  // Pretty ({:#?}) debug output requested.
  bool pretty() const { return spec_.alternate && spec_.kind == Kind::Debug; }

 private:
  // Writes the fill before the content; returns how much fill goes after it.
  lib::Result<size_t, Error> padding(size_t pad, Align default_align);
  Result fill_n(size_t n);

  Sink* out_;
  Spec spec_;
};

// ---- builders (Rust's DebugStruct & co.) ----

class DebugStruct {
 public:
  template <class T>
  DebugStruct& field(StrView name, const T& v);
  DebugStruct& field_arg(StrView name, const Arg& v);
  Result finish();
  // Ends with ", .." to show that fields were left out.
  Result finish_non_exhaustive();

 private:
  friend class Formatter;
  explicit DebugStruct(Formatter& f, StrView name);
  Formatter& f_;
  Result res_;
  bool has_fields_ = false;
};

class DebugTuple {
 public:
  template <class T>
  DebugTuple& field(const T& v);
  DebugTuple& field_arg(const Arg& v);
  Result finish();

 private:
  friend class Formatter;
  explicit DebugTuple(Formatter& f, StrView name);
  Formatter& f_;
  Result res_;
  size_t fields_ = 0;
  bool empty_name_;
};

// Shared by lists and sets.
class DebugInner {
 public:
  DebugInner& entry_arg(const Arg& v);

 protected:
  DebugInner(Formatter& f, StrView open);
  Result finish_with(StrView close);
  Formatter& f_;
  Result res_;
  bool has_fields_ = false;
};

class DebugList : public DebugInner {
 public:
  template <class T>
  DebugList& entry(const T& v);
  template <class R>
  DebugList& entries(const R& range);
  Result finish() { return finish_with("]"); }

 private:
  friend class Formatter;
  explicit DebugList(Formatter& f) : DebugInner(f, "[") {}
};

class DebugSet : public DebugInner {
 public:
  template <class T>
  DebugSet& entry(const T& v);
  template <class R>
  DebugSet& entries(const R& range);
  Result finish() { return finish_with("}"); }

 private:
  friend class Formatter;
  explicit DebugSet(Formatter& f) : DebugInner(f, "{") {}
};

class DebugMap {
 public:
  template <class K, class V>
  DebugMap& entry(const K& k, const V& v);
  template <class K>
  DebugMap& key(const K& k);
  template <class V>
  DebugMap& value(const V& v);
  // A range of pairs (anything with .first and .second, or key()/value()).
  template <class R>
  DebugMap& entries(const R& range);
  DebugMap& key_arg(const Arg& k);
  DebugMap& value_arg(const Arg& v);
  Result finish();

 private:
  friend class Formatter;
  explicit DebugMap(Formatter& f);
  Formatter& f_;
  Result res_;
  bool has_fields_ = false;
  bool has_key_ = false;
  bool on_newline_ = true;  // pretty mode: state of the indenting writer across key/value
};

// ---- type dispatch ----

namespace detail {

void fmt_display() = delete;  // stop unqualified lookup: hooks are found by ADL only
void fmt_debug() = delete;

template <class T>
concept MemberDisplay = requires(const T& v, Formatter& f) {
  { v.fmt_display(f) } -> std::same_as<Result>;
};
template <class T>
concept AdlDisplay = requires(const T& v, Formatter& f) {
  { fmt_display(v, f) } -> std::same_as<Result>;
};
template <class T>
concept MemberDebug = requires(const T& v, Formatter& f) {
  { v.fmt_debug(f) } -> std::same_as<Result>;
};
template <class T>
concept AdlDebug = requires(const T& v, Formatter& f) {
  { fmt_debug(v, f) } -> std::same_as<Result>;
};
template <class T>
concept HasDisplayHook = MemberDisplay<T> || AdlDisplay<T>;
template <class T>
concept HasDebugHook = MemberDebug<T> || AdlDebug<T>;

template <class T>
concept CharLike = std::is_same_v<T, char> || std::is_same_v<T, char32_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char8_t> || std::is_same_v<T, wchar_t>;
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !CharLike<T>;

template <class T>
inline constexpr bool is_char_array = false;
template <size_t N>
inline constexpr bool is_char_array<char[N]> = true;
template <size_t N>
inline constexpr bool is_char_array<const char[N]> = true;

template <class T>
concept CString = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
template <class T>
concept StrLike = std::is_same_v<T, StrView> || std::is_same_v<T, String> || CString<T> ||
    is_char_array<T> || requires(const T& v) {
  { v.as_str() } -> std::same_as<StrView>;
  typename T::is_fixed_string;
};

template <class T>
constexpr StrView as_str(const T& v) {
  if constexpr (is_char_array<T>) {
    size_t n = 0;
    while (n < sizeof(T) && v[n] != '\0') ++n;
    return StrView(v, n);
  } else if constexpr (CString<T>) {
    return StrView(v);
  } else if constexpr (std::is_same_v<T, StrView>) {
    return v;
  } else {
    return v.as_str();
  }
}

template <class T>
concept Pointer = std::is_pointer_v<T> && !CString<T>;

template <class T>
inline constexpr bool is_option = false;
template <class T>
inline constexpr bool is_option<Option<T>> = true;
template <class T>
inline constexpr bool is_result = false;
template <class T, class E>
inline constexpr bool is_result<lib::Result<T, E>> = true;
template <class T>
inline constexpr bool is_pair = false;
template <class A, class B>
inline constexpr bool is_pair<std::pair<A, B>> = true;

template <class T>
concept Range = !StrLike<T> && (std::is_array_v<T> || requires(const T& v) {
  v.begin() != v.end();
  *v.begin();
});
template <class T>
struct RangeElem {
  using type = std::remove_cvref_t<decltype(*std::declval<const T&>().begin())>;
};
template <class T, size_t N>
struct RangeElem<T[N]> {
  using type = std::remove_cv_t<T>;
};
template <class T>
using range_elem_t = typename RangeElem<T>::type;

template <class T>
concept TupleLike = requires {
  std::tuple_size<T>::value;
}
&&!Range<T> && !is_pair<T>;

enum Cap : uint8_t { kCapDisplay = 1, kCapDebug = 2, kCapInt = 4, kCapPtr = 8 };

template <class T, size_t... I>
consteval uint8_t tuple_caps(std::index_sequence<I...>);

// What a type supports: display, debug, integer forms, {:p}.
template <class T>
consteval uint8_t caps_of() {
  uint8_t c = 0;
  if constexpr (HasDisplayHook<T>) c |= kCapDisplay | kCapInt;
  if constexpr (HasDebugHook<T>) c |= kCapDebug;
  if constexpr (HasDisplayHook<T> || HasDebugHook<T>) {
    return c;
  } else if constexpr (Integer<T>) {
    return kCapDisplay | kCapDebug | kCapInt;
  } else if constexpr (std::is_same_v<T, bool> || CharLike<T>) {
    return kCapDisplay | kCapDebug;
  } else if constexpr (StrLike<T>) {
    return kCapDisplay | kCapDebug | (CString<T> ? kCapPtr : 0);
  } else if constexpr (Pointer<T>) {
    return kCapDebug | kCapPtr;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return kCapDebug | kCapPtr;
  } else if constexpr (is_option<T>) {
    using V = std::remove_cvref_t<typename T::value_type>;
    return (caps_of<V>() & kCapDebug);
  } else if constexpr (is_result<T>) {
    using V = typename T::value_type;
    using E = typename T::error_type;
    uint8_t v = std::is_void_v<V> ? kCapDebug : caps_of<V>();
    return v & caps_of<E>() & kCapDebug;
  } else if constexpr (is_pair<T>) {
    return caps_of<std::remove_cvref_t<typename T::first_type>>() &
           caps_of<std::remove_cvref_t<typename T::second_type>>() & kCapDebug;
  } else if constexpr (Range<T>) {
    return caps_of<range_elem_t<T>>() & kCapDebug;
  } else if constexpr (TupleLike<T>) {
    return tuple_caps<T>(std::make_index_sequence<std::tuple_size<T>::value>());
  } else {
    return 0;
  }
}

template <class T, size_t... I>
consteval uint8_t tuple_caps(std::index_sequence<I...>) {
  return (kCapDebug & ... & caps_of<std::remove_cvref_t<std::tuple_element_t<I, T>>>());
}

constexpr uint8_t cap_needed(const Spec& s) {
  switch (s.kind) {
    case Kind::Display:
      return kCapDisplay;
    case Kind::Debug:
      return kCapDebug;
    case Kind::Pointer:
      return kCapPtr;
    default:
      return kCapInt;
  }
}

template <class T>
Result display_value(const T& v, Formatter& f);
template <class T>
Result debug_value(const T& v, Formatter& f);

template <class T>
Result int_value(const T& v, Formatter& f) {
  const Spec& s = f.spec();
  bool radix = s.kind != Kind::Display && !(s.kind == Kind::Debug && s.debug_hex == DebugHex::None);
  using U = std::make_unsigned_t<T>;
  if constexpr (std::is_signed_v<T>) {
    if (!radix && v < 0)
      return f.write_int(static_cast<uint64_t>(0) - static_cast<uint64_t>(v), true);
  }
  return f.write_int(static_cast<uint64_t>(static_cast<U>(v)), false);
}

template <class T>
Result display_value(const T& v, Formatter& f) {
  if constexpr (MemberDisplay<T>) {
    return v.fmt_display(f);
  } else if constexpr (AdlDisplay<T>) {
    return fmt_display(v, f);
  } else if constexpr (Integer<T>) {
    return int_value(v, f);
  } else if constexpr (std::is_same_v<T, bool>) {
    return f.pad(v ? "true" : "false");
  } else if constexpr (CharLike<T>) {
    return f.display_char(static_cast<char32_t>(v));
  } else if constexpr (StrLike<T>) {
    return f.pad(as_str(v));
  } else {
    static_assert(sizeof(T) == 0, "type has no display form");
  }
}

template <class T, size_t... I>
Result debug_tuple_like(const T& v, Formatter& f, std::index_sequence<I...>);

template <class T>
Result debug_value(const T& v, Formatter& f) {
  if constexpr (MemberDebug<T>) {
    return v.fmt_debug(f);
  } else if constexpr (AdlDebug<T>) {
    return fmt_debug(v, f);
  } else if constexpr (Integer<T>) {
    return int_value(v, f);
  } else if constexpr (std::is_same_v<T, bool>) {
    return f.pad(v ? "true" : "false");
  } else if constexpr (CharLike<T>) {
    return f.debug_char(static_cast<char32_t>(v));
  } else if constexpr (StrLike<T>) {
    return f.debug_str(as_str(v));
  } else if constexpr (Pointer<T>) {
    return f.write_pointer(reinterpret_cast<uintptr_t>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return f.write_pointer(0);
  } else if constexpr (is_option<T>) {
    if (v.is_none()) return f.write_str("None");
    return f.debug_tuple("Some").field(*v).finish();
  } else if constexpr (is_result<T>) {
    if (v.is_err()) return f.debug_tuple("Err").field(v.error()).finish();
    if constexpr (std::is_void_v<typename T::value_type>) {
      return f.write_str("Ok(())");
    } else {
      return f.debug_tuple("Ok").field(v.value()).finish();
    }
  } else if constexpr (is_pair<T>) {
    return f.debug_tuple("").field(v.first).field(v.second).finish();
  } else if constexpr (Range<T>) {
    return f.debug_list().entries(v).finish();
  } else if constexpr (TupleLike<T>) {
    return debug_tuple_like(v, f, std::make_index_sequence<std::tuple_size<T>::value>());
  } else {
    static_assert(sizeof(T) == 0, "type has no debug form");
  }
}

template <class T, size_t... I>
Result debug_tuple_like(const T& v, Formatter& f, std::index_sequence<I...>) {
  using std::get;
  DebugTuple t = f.debug_tuple("");
  (t.field(get<I>(v)), ...);
  return t.finish();
}

template <class T>
Result format_thunk(const void* p, Formatter& f) {
  const T& v = *static_cast<const T*>(p);
  constexpr uint8_t caps = caps_of<T>();
  switch (f.spec().kind) {
    case Kind::Display:
      if constexpr ((caps & kCapDisplay) != 0) return display_value(v, f);
      break;
    case Kind::Debug:
      if constexpr ((caps & kCapDebug) != 0) return debug_value(v, f);
      break;
    case Kind::Pointer:
      if constexpr ((caps & kCapPtr) != 0) {
        if constexpr (std::is_same_v<T, std::nullptr_t>)
          return f.write_pointer(0);
        else
          return f.write_pointer(reinterpret_cast<uintptr_t>(v));
      }
      break;
    default:
      if constexpr ((caps & kCapInt) != 0) {
        if constexpr (Integer<T>)
          return int_value(v, f);
        else
          return display_value(v, f);  // hooks handle the integer forms themselves
      }
      break;
  }
  return Err(Error{});
}

template <class T>
Arg make_arg(const T& v) {
  return Arg{static_cast<const void*>(&v), &format_thunk<T>};
}

template <class T>
Result debug_thunk(const void* p, Formatter& f) {
  return debug_value(*static_cast<const T*>(p), f);
}
// An argument always formatted with Debug (builder fields).
template <class T>
Arg make_debug_arg(const T& v) {
  static_assert((caps_of<T>() & kCapDebug) != 0, "type has no debug form");
  return Arg{static_cast<const void*>(&v), &debug_thunk<T>};
}

// Not constexpr: reaching it while checking a format string at compile time makes the
// compiler report the call, naming the problem.
void format_string_error(const char* what);

}  // namespace detail

// A format string for arguments of types Args, checked at compile time.
struct RuntimeFormat {
  StrView str;
};
// A format string known only at run time: checked while formatting (Error on mismatch).
constexpr RuntimeFormat runtime(StrView s) { return RuntimeFormat{s}; }

template <class... Args>
class FmtStr {
 public:
  consteval FmtStr(const char* s) : str_(s) { check(); }
  constexpr FmtStr(RuntimeFormat r) : str_(r.str) {}
  constexpr StrView get() const { return str_; }

 private:
  consteval void check() const {
    constexpr size_t n = sizeof...(Args);
    constexpr uint8_t caps[] = {detail::caps_of<std::remove_cvref_t<Args>>()..., 0};
    bool used[n + 1] = {};
    detail::Parser p(str_);
    for (;;) {
      detail::Piece pc = p.next();
      if (pc.type == detail::Piece::End) break;
      if (pc.type == detail::Piece::Bad) detail::format_string_error("malformed format string");
      if (pc.type != detail::Piece::Argument) continue;
      if (pc.arg >= n) detail::format_string_error("format string refers to a missing argument");
      if ((caps[pc.arg] & detail::cap_needed(pc.spec)) == 0)
        detail::format_string_error("argument type does not support this placeholder");
      used[pc.arg] = true;
    }
    for (size_t i = 0; i < n; ++i)
      if (!used[i]) detail::format_string_error("argument never used in the format string");
  }

  StrView str_;
};

template <class... Args>
using FormatString = FmtStr<std::type_identity_t<Args>...>;

// The erased arguments of one format call; see Arguments for its lifetime.
template <size_t N>
struct ArgStore {
  StrView fmt;
  Arg args[N + 1];
  operator Arguments() const { return Arguments(fmt, args, N); }
  Result fmt_display(Formatter& f) const { return Arguments(*this).fmt_display(f); }
};

template <class... Args>
ArgStore<sizeof...(Args)> format_args(FormatString<Args...> f, const Args&... args) {
  return ArgStore<sizeof...(Args)>{f.get(), {detail::make_arg(args)..., Arg{}}};
}

template <class... Args>
Result write(Sink& out, FormatString<Args...> f, const Args&... args) {
  const Arg a[] = {detail::make_arg(args)..., Arg{}};
  return write_args(out, Arguments(f.get(), a, sizeof...(Args)));
}

template <class... Args>
Result Formatter::write_fmt(FmtStr<std::type_identity_t<Args>...> f, const Args&... args) {
  const Arg a[] = {detail::make_arg(args)..., Arg{}};
  return write_args(*out_, Arguments(f.get(), a, sizeof...(Args)));
}

template <class T>
Result Formatter::display(const T& v) {
  return detail::display_value(v, *this);
}
template <class T>
Result Formatter::debug(const T& v) {
  return detail::debug_value(v, *this);
}

template <class T>
DebugStruct& DebugStruct::field(StrView name, const T& v) {
  return field_arg(name, detail::make_debug_arg(v));
}
template <class T>
DebugTuple& DebugTuple::field(const T& v) {
  return field_arg(detail::make_debug_arg(v));
}
template <class T>
DebugList& DebugList::entry(const T& v) {
  entry_arg(detail::make_debug_arg(v));
  return *this;
}
template <class R>
DebugList& DebugList::entries(const R& range) {
  for (const auto& v : range) entry(v);
  return *this;
}
template <class T>
DebugSet& DebugSet::entry(const T& v) {
  entry_arg(detail::make_debug_arg(v));
  return *this;
}
template <class R>
DebugSet& DebugSet::entries(const R& range) {
  for (const auto& v : range) entry(v);
  return *this;
}
template <class K, class V>
DebugMap& DebugMap::entry(const K& k, const V& v) {
  key_arg(detail::make_debug_arg(k));
  return value_arg(detail::make_debug_arg(v));
}
template <class K>
DebugMap& DebugMap::key(const K& k) {
  return key_arg(detail::make_debug_arg(k));
}
template <class V>
DebugMap& DebugMap::value(const V& v) {
  return value_arg(detail::make_debug_arg(v));
}
template <class R>
DebugMap& DebugMap::entries(const R& range) {
  for (const auto& e : range) {
    if constexpr (requires {
                    e.first;
                    e.second;
                  })
      entry(e.first, e.second);
    else
      entry(e.key(), e.value());
  }
  return *this;
}

// ---- sinks ----

// Writes into a caller's buffer, never allocating. On overflow it keeps what fits (cut
// at a character boundary), remembers the truncation and reports an error.
class BufSink : public Sink {
 public:
  constexpr BufSink(char* buf, size_t cap) : buf_(buf), cap_(cap) {}
  explicit BufSink(MutBytes b) : buf_(reinterpret_cast<char*>(b.data())), cap_(b.size()) {}
  bool write_str(StrView s) override;
  StrView as_str() const { return StrView(buf_, len_); }
  size_t len() const { return len_; }
  bool truncated() const { return truncated_; }
  void clear() {
    len_ = 0;
    truncated_ = false;
  }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
  bool truncated_ = false;
};

namespace detail {
// Appends what fits of `s` to buf[len..cap); false when something was cut off.
bool append_truncating(char* buf, size_t cap, size_t& len, StrView s);
}  // namespace detail

// A string of at most N bytes stored inline (no heap); a Sink, so formattable into.
template <size_t N>
class ArrayString final : public Sink {
 public:
  using is_fixed_string = void;
  constexpr ArrayString() = default;
  ArrayString(const ArrayString& o) : len_(o.len_), truncated_(o.truncated_) {
    for (size_t i = 0; i < len_; ++i) buf_[i] = o.buf_[i];
  }
  ArrayString& operator=(const ArrayString& o) {
    len_ = o.len_;
    truncated_ = o.truncated_;
    for (size_t i = 0; i < len_; ++i) buf_[i] = o.buf_[i];
    return *this;
  }
  // Holds the text (truncated to N bytes if longer).
  static ArrayString from(StrView s) {
    ArrayString a;
    a.write_str(s);
    return a;
  }
  bool write_str(StrView s) override {
    bool ok = detail::append_truncating(buf_, N, len_, s);
    truncated_ |= !ok;
    return ok;
  }
  StrView as_str() const { return StrView(buf_, len_); }
  operator StrView() const { return as_str(); }
  const char* data() const { return buf_; }
  size_t len() const { return len_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  static constexpr size_t capacity() { return N; }
  bool truncated() const { return truncated_; }
  void clear() {
    len_ = 0;
    truncated_ = false;
  }
  friend bool operator==(const ArrayString& a, StrView b) { return a.as_str() == b; }

 private:
  char buf_[N] = {};
  size_t len_ = 0;
  bool truncated_ = false;
};

// Appends to a String; fails (AllocError recorded) when memory runs out.
class StringSink final : public Sink {
 public:
  explicit StringSink(String& s) : s_(s) {}
  bool write_str(StrView s) override {
    if (s_.try_push_str(s).is_ok()) return true;
    alloc_failed_ = true;
    return false;
  }
  bool alloc_failed() const { return alloc_failed_; }

 private:
  String& s_;
  bool alloc_failed_ = false;
};

// Formats into a new String. Only running out of memory is an error; an error from a
// type's hook leaves the text written up to that point.
lib::Result<String, AllocError> try_vformat(const Arguments& args);

}  // namespace lib::fmt

namespace lib {

template <class... Args>
lib::Result<String, AllocError> try_format(fmt::FormatString<Args...> f, const Args&... args) {
  const fmt::Arg a[] = {fmt::detail::make_arg(args)..., fmt::Arg{}};
  return fmt::try_vformat(fmt::Arguments(f.get(), a, sizeof...(Args)));
}

// As try_format; panics when memory runs out.
template <class... Args>
LIB_INFALLIBLE String format(fmt::FormatString<Args...> f, const Args&... args) {
  const fmt::Arg a[] = {fmt::detail::make_arg(args)..., fmt::Arg{}};
  return detail::ok_or_panic(fmt::try_vformat(fmt::Arguments(f.get(), a, sizeof...(Args))));
}

using fmt::ArrayString;

}  // namespace lib
