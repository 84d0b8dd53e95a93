// The non-template half of the formatter: the format-string interpreter, padding,
// number and string rendering, and the Debug builders.
#include "lib/fmt.h"

namespace lib::fmt {

// Turns a parsed format string and its type-erased arguments into text pushed through a Sink.
// write_args walks the pieces and gives each argument its own Formatter, whose spec drives
// padding, number bases and string escaping. The Debug builders write their opening text at once,
// remember the first error, and close in a finish call; in pretty mode they route each field
// through an indenting sink. A false from a sink becomes an Err that stops the rendering, and text
// already written stays written.
bool Sink::write_char(char32_t c) {
  char tmp[4];
  size_t n = encode_utf8(c, tmp);
  return write_str(StrView(tmp, n));
}

// Pulls pieces until End. The string is parsed as output proceeds, so a Bad piece late in it fails
// only after the earlier literals and arguments have reached the sink.
Result write_args(Sink& out, const Arguments& a) {
  detail::Parser p(a.format_str());
  Slice<const Arg> args = a.args();
  for (;;) {
    detail::Piece pc = p.next();
    switch (pc.type) {
      case detail::Piece::End:
        return Ok();
      case detail::Piece::Bad:
        return Err(Error{});
      case detail::Piece::Literal:
        if (!out.write_str(pc.literal)) return Err(Error{});
        break;
      case detail::Piece::Argument: {
        // The index comes from the format string, so it is checked against the argument count
        // before use; a slot with a null format function is refused the same way.
        if (pc.arg >= args.size() || !args.data()[pc.arg].format) return Err(Error{});
        const Arg& arg = args.data()[pc.arg];
        // A fresh Formatter per argument keeps one argument's spec changes from reaching the next.
        Formatter f(out, pc.spec);
        TRY(arg.format(arg.value, f));
        break;
      }
    }
  }
}

Result Arguments::fmt_display(Formatter& f) const { return write_args(f.sink(), *this); }

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts as one.
size_t char_count(StrView s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Byte length of the first `chars` characters of `s` (all of it if shorter).
size_t prefix_bytes(StrView s, size_t chars) {
  // Steps by whole decoded characters so a cut never splits one: for "aé€" and 2 characters, i
  // goes 0, 1, 3.
  size_t i = 0;
  for (; i < s.size() && chars > 0; --chars) i += StrView::decode(s, i).second;
  return i;
}

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Writes `c` escaped as Rust's Debug does (within the given quote); returns the length
// written to `out` (16 bytes of room), 0 when the character needs no escape.
size_t escape_char(char32_t c, char quote, char* out) {
  auto two = [&](char b) {
    out[0] = '\\';
    out[1] = b;
    return size_t{2};
  };
  switch (c) {
    case '\t':
      return two('t');
    case '\r':
      return two('r');
    case '\n':
      return two('n');
    case '\\':
      return two('\\');
    case '\0':
      return two('0');
    // Only the quote that delimits the output is escaped, so a string shows ' bare and a char
    // shows " bare.
    case '"':
      if (quote == '"') return two('"');
      return 0;
    case '\'':
      if (quote == '\'') return two('\'');
      return 0;
    default:
      break;
  }
  uint32_t v = static_cast<uint32_t>(c);
  // What still needs escaping here is the control ranges: below 0x20, 0x7F, and 0x80 to 0x9F.
  if (v >= 0x20 && v != 0x7F && !(v >= 0x80 && v < 0xA0)) return 0;
  size_t n = 0;
  out[n++] = '\\';
  out[n++] = 'u';
  out[n++] = '{';
  int shift = 28;
  while (shift > 0 && ((v >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out[n++] = kLowerDigits[(v >> shift) & 0xF];
  out[n++] = '}';
  return n;
}

// Indents everything written through it by four spaces after each newline: the
// nesting of pretty ({:#?}) output.
class PadAdapter final : public Sink {
 public:
  // The line state is held by reference so that it can outlive one adapter; DebugMap hands the
  // same flag to the adapter for a key and the one for its value.
  PadAdapter(Sink& inner, bool& on_newline) : inner_(inner), on_newline_(on_newline) {}
  bool write_str(StrView s) override {
    while (!s.empty()) {
      Option<size_t> nl = s.find('\n');
      size_t n = nl ? *nl + 1 : s.size();
      StrView line = s.slice_to(n);
      // The indent is written only when more text follows a newline, so a closing bracket sent to
      // the inner sink directly stays unindented. Adapters stack, each adding its own four spaces.
      if (on_newline_ && !inner_.write_str("    ")) return false;
      on_newline_ = line.ends_with('\n');
      if (!inner_.write_str(line)) return false;
      s = s.slice_from(n);
    }
    return true;
  }

 private:
  Sink& inner_;
  bool& on_newline_;
};

}  // namespace

Result Formatter::fill_n(size_t n) {
  char tmp[4];
  size_t len = encode_utf8(spec_.fill, tmp);
  for (size_t i = 0; i < n; ++i) TRY(write_str(StrView(tmp, len)));
  return Ok();
}

// Writes the fill that goes before the content and returns the count the caller must write after
// it with fill_n. An odd remainder goes behind: centring with pad 5 gives 2 before and 3 after.
lib::Result<size_t, Error> Formatter::padding(size_t pad, Align default_align) {
  Align a = spec_.align == Align::Unknown ? default_align : spec_.align;
  size_t pre = 0, post = 0;
  switch (a) {
    case Align::Left:
      post = pad;
      break;
    case Align::Right:
    case Align::Unknown:
      pre = pad;
      break;
    case Align::Center:
      pre = pad / 2;
      post = (pad + 1) / 2;
      break;
  }
  TRY(fill_n(pre));
  return post;
}

Result Formatter::pad(StrView s) {
  if (!spec_.has_width && !spec_.has_precision) return write_str(s);
  // Precision truncates first, then width pads what is left: "hello" with width 5 and precision 3
  // becomes "hel" plus two fill characters. Both count characters, not bytes.
  if (spec_.has_precision) s = s.slice_to(prefix_bytes(s, spec_.precision));
  if (!spec_.has_width) return write_str(s);
  size_t chars = char_count(s);
  if (chars >= spec_.width) return write_str(s);
  size_t post = TRY(padding(spec_.width - chars, Align::Left));
  TRY(write_str(s));
  return fill_n(post);
}

// Sign and prefix count towards the width. For 255 as hex with prefix and width 10, "0xff" takes
// 4, leaving 6 to fill: zeros give 0x000000ff, while space fill goes in front of the prefix.
Result Formatter::pad_integral(bool is_nonnegative, StrView prefix, StrView digits) {
  size_t width = char_count(digits);
  char sign = 0;
  if (!is_nonnegative) {
    sign = '-';
    ++width;
  } else if (spec_.plus) {
    sign = '+';
    ++width;
  }
  if (spec_.alternate)
    width += char_count(prefix);
  else
    prefix = StrView();
  auto write_prefix = [&]() -> Result {
    if (sign) TRY(write_str(StrView(&sign, 1)));
    return write_str(prefix);
  };
  if (!spec_.has_width || width >= spec_.width) {
    TRY(write_prefix());
    return write_str(digits);
  }
  // Zero fill must come after the sign and prefix, and it overrides the requested fill and
  // alignment, so the spec is changed for this one call.
  if (spec_.zero) {
    Spec saved = spec_;
    spec_.fill = '0';
    spec_.align = Align::Right;
    // The lambda confines the early returns of TRY, so the saved spec is restored on failure too.
    Result r = [&]() -> Result {
      TRY(write_prefix());
      size_t post = TRY(padding(spec_.width - width, Align::Right));
      TRY(write_str(digits));
      return fill_n(post);
    }();
    spec_ = saved;
    return r;
  }
  size_t post = TRY(padding(spec_.width - width, Align::Right));
  TRY(write_prefix());
  TRY(write_str(digits));
  return fill_n(post);
}

Result Formatter::write_int(uint64_t magnitude, bool negative) {
  unsigned shift = 0;  // 0: decimal, else bits per digit
  const char* digits = kLowerDigits;
  StrView prefix;
  switch (spec_.kind) {
    case Kind::LowerHex:
    case Kind::Pointer:
      shift = 4, prefix = "0x";
      break;
    case Kind::UpperHex:
      shift = 4, prefix = "0x", digits = kUpperDigits;
      break;
    case Kind::Octal:
      shift = 3, prefix = "0o";
      break;
    case Kind::Binary:
      shift = 1, prefix = "0b";
      break;
    case Kind::Debug:
      if (spec_.debug_hex == DebugHex::Lower) shift = 4, prefix = "0x";
      if (spec_.debug_hex == DebugHex::Upper) shift = 4, prefix = "0x", digits = kUpperDigits;
      break;
    case Kind::Display:
      break;
  }
  // 64 bytes hold the longest case, a 64-bit value in binary. Digits are filled in from the end,
  // and the do loops make zero print as "0".
  char buf[64];
  size_t pos = sizeof(buf);
  if (shift == 0) {
    do {
      buf[--pos] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude);
  } else {
    // The other bases print the bits of magnitude with no minus sign, so a caller that wants two's
    // complement has to pass that bit pattern.
    negative = false;
    uint64_t mask = (uint64_t{1} << shift) - 1;
    do {
      buf[--pos] = digits[magnitude & mask];
      magnitude >>= shift;
    } while (magnitude);
  }
  return pad_integral(!negative, prefix, StrView(buf + pos, sizeof(buf) - pos));
}

Result Formatter::write_pointer(uintptr_t p) {
  Spec saved = spec_;
  // The alternate form zero-fills to the full pointer width unless a width was given: with 8-byte
  // pointers, 2 + 16 = 18 characters.
  if (spec_.alternate) {
    spec_.zero = true;
    if (!spec_.has_width) {
      spec_.has_width = true;
      spec_.width = 2 + 2 * sizeof(uintptr_t);
    }
  }
  // Set after the test above, because the 0x prefix is wanted in both forms and pad_integral drops
  // it without this flag.
  spec_.alternate = true;
  spec_.kind = Kind::Pointer;
  Result r = write_int(p);
  spec_ = saved;
  return r;
}

Result Formatter::debug_str(StrView s) {
  TRY(write_str("\""));
  // Start of the pending text that needs no escape. It is written in one piece when an escape
  // interrupts it or the string ends.
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = StrView::decode(s, i);
    char esc[16 * 4];
    size_t elen = 0;
    // Decoding yields U+FFFD for bad bytes, but the string may also really contain that character,
    // which is three bytes starting with EF. Only the former is shown as \xNN per byte.
    bool invalid = c == 0xFFFD && !(n == 3 && s.data()[i] == '\xEF');
    if (invalid) {
      for (size_t k = 0; k < n; ++k) {
        auto b = static_cast<uint8_t>(s.data()[i + k]);
        esc[elen++] = '\\';
        esc[elen++] = 'x';
        esc[elen++] = kLowerDigits[b >> 4];
        esc[elen++] = kLowerDigits[b & 0xF];
      }
    } else {
      elen = escape_char(c, '"', esc);
    }
    if (elen) {
      TRY(write_str(s.slice(run, i)));
      TRY(write_str(StrView(esc, elen)));
      run = i + n;
    }
    i += n;
  }
  TRY(write_str(s.slice_from(run)));
  return write_str("\"");
}

Result Formatter::debug_char(char32_t c) {
  char buf[16];
  size_t n = escape_char(c, '\'', buf);
  // escape_char returns 0 for a character that can stand as it is, which is then encoded into the
  // same buffer.
  if (n == 0) n = encode_utf8(c, buf);
  TRY(write_str("'"));
  TRY(write_str(StrView(buf, n)));
  return write_str("'");
}

Result Formatter::display_char(char32_t c) {
  char buf[4];
  size_t n = encode_utf8(c, buf);
  return pad(StrView(buf, n));
}

DebugStruct Formatter::debug_struct(StrView name) { return DebugStruct(*this, name); }
DebugTuple Formatter::debug_tuple(StrView name) { return DebugTuple(*this, name); }
DebugList Formatter::debug_list() { return DebugList(*this); }
DebugSet Formatter::debug_set() { return DebugSet(*this); }
DebugMap Formatter::debug_map() { return DebugMap(*this); }

// ---- builders ----

DebugStruct::DebugStruct(Formatter& f, StrView name) : f_(f), res_(f.write_str(name)) {}

// Once a write has failed, later fields are skipped and finish returns that error. One field x of
// 1 gives "P { x: 1 }", or in pretty form the field on its own indented line with a trailing
// comma.
DebugStruct& DebugStruct::field_arg(StrView name, const Arg& v) {
  if (res_.is_err()) return *this;
  res_ = [&]() -> Result {
    if (f_.pretty()) {
      if (!has_fields_) TRY(f_.write_str(" {\n"));
      bool on_newline = true;
      PadAdapter pad(f_.sink(), on_newline);
      // The value formats through the indenting sink with the same spec, so a builder nested
      // inside it is pretty as well and indents one level deeper.
      Formatter sub(pad, f_.spec());
      TRY(sub.write_str(name));
      TRY(sub.write_str(": "));
      TRY(v.format(v.value, sub));
      return sub.write_str(",\n");
    }
    TRY(f_.write_str(has_fields_ ? ", " : " { "));
    TRY(f_.write_str(name));
    TRY(f_.write_str(": "));
    return v.format(v.value, f_);
  }();
  has_fields_ = true;
  return *this;
}

Result DebugStruct::finish() {
  // With no fields no brace was opened, so the bare name is the whole output.
  if (res_.is_err() || !has_fields_) return res_;
  return f_.write_str(f_.pretty() ? "}" : " }");
}

Result DebugStruct::finish_non_exhaustive() {
  if (res_.is_err()) return res_;
  if (!has_fields_) return f_.write_str(" { .. }");
  if (!f_.pretty()) return f_.write_str(", .. }");
  bool on_newline = true;
  PadAdapter pad(f_.sink(), on_newline);
  if (!pad.write_str("..\n")) return Err(Error{});
  return f_.write_str("}");
}

DebugTuple::DebugTuple(Formatter& f, StrView name)
    : f_(f), res_(f.write_str(name)), empty_name_(name.empty()) {}

DebugTuple& DebugTuple::field_arg(const Arg& v) {
  if (res_.is_err()) return *this;
  res_ = [&]() -> Result {
    if (f_.pretty()) {
      if (fields_ == 0) TRY(f_.write_str("(\n"));
      bool on_newline = true;
      PadAdapter pad(f_.sink(), on_newline);
      Formatter sub(pad, f_.spec());
      TRY(v.format(v.value, sub));
      return sub.write_str(",\n");
    }
    TRY(f_.write_str(fields_ == 0 ? "(" : ", "));
    return v.format(v.value, f_);
  }();
  ++fields_;
  return *this;
}

Result DebugTuple::finish() {
  if (res_.is_err() || fields_ == 0) return res_;
  // A lone element of an unnamed tuple gets a trailing comma, "(1,)", to tell it from a
  // parenthesised value; the pretty form already ends each element with one.
  if (fields_ == 1 && empty_name_ && !f_.pretty()) TRY(f_.write_str(","));
  return f_.write_str(")");
}

DebugInner::DebugInner(Formatter& f, StrView open) : f_(f), res_(f.write_str(open)) {}

DebugInner& DebugInner::entry_arg(const Arg& v) {
  if (res_.is_err()) return *this;
  res_ = [&]() -> Result {
    if (f_.pretty()) {
      // The line break waits for the first entry, so an empty collection keeps its brackets
      // together.
      if (!has_fields_) TRY(f_.write_str("\n"));
      bool on_newline = true;
      PadAdapter pad(f_.sink(), on_newline);
      Formatter sub(pad, f_.spec());
      TRY(v.format(v.value, sub));
      return sub.write_str(",\n");
    }
    if (has_fields_) TRY(f_.write_str(", "));
    return v.format(v.value, f_);
  }();
  has_fields_ = true;
  return *this;
}

Result DebugInner::finish_with(StrView close) {
  if (res_.is_err()) return res_;
  return f_.write_str(close);
}

DebugMap::DebugMap(Formatter& f) : f_(f), res_(f.write_str("{")) {}

// Keys and values must alternate, tracked by has_key_. A second key, a value without a key, or a
// key left over at finish gives an error.
DebugMap& DebugMap::key_arg(const Arg& k) {
  if (res_.is_err()) return *this;
  if (has_key_) {  // a key without its value
    res_ = Err(Error{});
    return *this;
  }
  res_ = [&]() -> Result {
    if (f_.pretty()) {
      if (!has_fields_) TRY(f_.write_str("\n"));
      on_newline_ = true;
      PadAdapter pad(f_.sink(), on_newline_);
      Formatter sub(pad, f_.spec());
      TRY(k.format(k.value, sub));
      return sub.write_str(": ");
    }
    if (has_fields_) TRY(f_.write_str(", "));
    TRY(k.format(k.value, f_));
    return f_.write_str(": ");
  }();
  has_key_ = true;
  return *this;
}

DebugMap& DebugMap::value_arg(const Arg& v) {
  if (res_.is_err()) return *this;
  if (!has_key_) {
    res_ = Err(Error{});
    return *this;
  }
  res_ = [&]() -> Result {
    if (f_.pretty()) {
      // The flag is false after the key's ": ", so the value continues on that line, yet its own
      // later lines are indented.
      PadAdapter pad(f_.sink(), on_newline_);
      Formatter sub(pad, f_.spec());
      TRY(v.format(v.value, sub));
      return sub.write_str(",\n");
    }
    return v.format(v.value, f_);
  }();
  has_key_ = false;
  has_fields_ = true;
  return *this;
}

Result DebugMap::finish() {
  if (res_.is_err()) return res_;
  if (has_key_) return Err(Error{});
  return f_.write_str("}");
}

// ---- sinks ----

namespace detail {

// Copies what fits and returns false if anything was cut; len must not exceed cap. The cut moves
// back to a character boundary: with room 2, "a€" stores only "a".
bool append_truncating(char* buf, size_t cap, size_t& len, StrView s) {
  size_t room = cap - len;
  size_t n = s.size();
  bool fits = n <= room;
  if (!fits) {
    n = room;
    while (n > 0 && !s.is_char_boundary(n)) --n;
  }
  for (size_t i = 0; i < n; ++i) buf[len + i] = s.data()[i];
  len += n;
  return fits;
}

void format_string_error(const char* what) {
  panic_str(what, SourceLocation{__FILE__, __LINE__, 0});
}

}  // namespace detail

bool BufSink::write_str(StrView s) {
  bool ok = detail::append_truncating(buf_, cap_, len_, s);
  // Stays set once any write has been cut, even if a later one fits.
  truncated_ |= !ok;
  return ok;
}

lib::Result<String, AllocError> try_vformat(const Arguments& args) {
  String s;
  StringSink sink(s);
  (void)write_args(sink, args);
  // Only a failed allocation is reported; the result of write_args is dropped, so another
  // formatting error still returns the string.
  if (sink.alloc_failed()) return Err(AllocError{});
  return s;
}

}  // namespace lib::fmt
