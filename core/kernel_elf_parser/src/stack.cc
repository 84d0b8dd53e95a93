/*
 * Lays out the first stack of a new program and turns a script's first line into the argument list
 * of its interpreter. app_stack_region works in two passes: it moves an address down from the top
 * to find the stack pointer, then fills a zeroed buffer using the same target addresses. Both
 * passes must count the same strings and entries, or the writes would miss their places. It does
 * not apply the limit of check_arg_size itself.
 */
#include "kernel_elf_parser/stack.h"

#include "linux_sysno/errno.h"

namespace kernel_elf_parser {

namespace {

KError no_memory() { return KError(KErrorKind::NoMemory); }

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Lets an entry supplied by the caller take precedence over the one app_stack_region would add.
bool has(lib::Slice<const AuxEntry> auxv, AuxType t) {
  for (const AuxEntry& e : auxv)
    if (e.auxv_type == t) return true;
  return false;
}

// Decodes the UTF-8 character starting at s[i] (the text is valid UTF-8); its length.
size_t char_at(lib::StrView s, size_t i, char32_t* c) {
  const uint8_t b = uint8_t(s[i]);
  // The lead byte gives the length, and its mask strips the length bits. The bytes e2 80 83 have n
  // = 3 and start with 2, then become 0x80 and 0x2003, a white-space character. Nothing checks i +
  // k against the size, so the text must be valid.
  size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  char32_t v = n == 1 ? b : n == 2 ? b & 0x1f : n == 3 ? b & 0x0f : b & 0x07;
  for (size_t k = 1; k < n; ++k) v = v << 6 | (uint8_t(s[i + k]) & 0x3f);
  *c = v;
  return n;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

lib::StrView trim_unicode(lib::StrView s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    char32_t c;
    size_t n = char_at(s, b, &c);
    if (!is_white_space(c)) break;
    b += n;
  }
  while (e > b) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last character, never
    // below b.
    size_t start = e - 1;
    while (start > b && (uint8_t(s[start]) & 0xc0) == 0x80) --start;
    char32_t c;
    char_at(s, start, &c);
    if (!is_white_space(c)) break;
    e = start;
  }
  return lib::StrView(s.data() + b, e - b);
}

// Space, tab, line feed, form feed, carriage return.
bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

lib::StrView trim_ascii(lib::StrView s) {
  size_t b = 0, e = s.size();
  while (b < e && is_ascii_ws(s[b])) ++b;
  while (e > b && is_ascii_ws(s[e - 1])) --e;
  return lib::StrView(s.data() + b, e - b);
}

KResult<void> push_str(lib::Vec<lib::String>& v, lib::StrView s) {
  auto str = lib::String::try_from(s);
  if (str.is_err() || v.try_push(std::move(*str)).is_err()) return lib::Err(no_memory());
  return lib::Ok();
}

}  // namespace

KResult<void> check_arg_size(lib::Slice<const lib::String> args,
                             lib::Slice<const lib::String> envs) {
  size_t total = 0;
  for (auto list : {args, envs}) {
    for (const lib::String& s : list) {
      // Each string costs its bytes, a zero and an 8-byte pointer: "ls" counts 11. Testing after
      // every addition stops the sum long before it could wrap; a total of exactly kMaxArgBytes
      // passes.
      total += s.size() + 1 + sizeof(uint64_t);
      if (total > kMaxArgBytes) return lib::Err(KError(linux_sysno::Errno(kE2BIG)));
    }
  }
  return lib::Ok();
}

KResult<lib::Vec<uint8_t>> app_stack_region(lib::Slice<const lib::String> args,
                                            lib::Slice<const lib::String> envs,
                                            lib::Slice<const AuxEntry> auxv, uint64_t top,
                                            const uint8_t random[16],
                                            lib::Option<lib::StrView> execfn) {
  // Addresses, from the top down, as the layout places them.
  uint64_t pos = top - 16;
  const uint64_t random_at = pos;
  size_t strings = execfn.is_some() ? execfn->size() + 1 : 0;
  for (auto list : {envs, args})
    for (const lib::String& s : list) strings += s.size() + 1;
  pos -= strings;
  // Keeps at least one zero word above the auxiliary vector for the AT_NULL type, however the
  // rounding falls.
  pos -= 8;
  pos &= ~uint64_t(15);
  // Below this point come args + envs + 3 words and the 16-byte auxiliary pairs. An even string
  // count makes the number of words odd, so 8 more bytes keep the stack pointer a multiple of 16.
  if ((args.size() + envs.size()) % 2 == 0) pos -= 8;
  const bool add_random = !has(auxv, AuxType::Random);
  // AT_EXECFN needs a string to point to. This condition is also what makes reading *first_arg
  // below valid.
  const bool add_execfn = !has(auxv, AuxType::ExecFn) && (args.size() > 0 || execfn.is_some());
  const size_t naux = auxv.size() + add_random + add_execfn;
  pos -= 16 * naux;
  pos -= 8 * (envs.size() + 1);
  pos -= 8 * (args.size() + 1);
  pos -= 8;
  // Example: top 0x1000, args {"ls"}, nothing else. Random bytes at 0xff0, strings down to 0xfed,
  // the zero word to 0xfe5, rounded to 0xfe0; two auxiliary pairs give 0xfc0, the envp zero 0xfb8,
  // argv 0xfa8, argc 0xfa0.
  const uint64_t sp = pos;

  lib::Vec<uint8_t> img;
  // The zero fill supplies the string terminators, the zero words ending both pointer arrays, the
  // padding and AT_NULL; none of them is written later.
  if (img.try_resize(size_t(top - sp), 0).is_err()) return lib::Err(no_memory());
  uint8_t* base = img.data();
  auto at = [&](uint64_t addr) { return base + (addr - sp); };

  for (size_t i = 0; i < 16; ++i) at(random_at)[i] = random[i];
  // Strings from the top down: environment strings first, each one below the previous.
  uint64_t s = random_at;
  lib::Option<uint64_t> execfn_at;
  // Copied even when auxv already holds AT_EXECFN, matching the space counted above.
  if (execfn.is_some()) {
    s -= execfn->size() + 1;
    for (size_t k = 0; k < execfn->size(); ++k) at(s)[k] = uint8_t((*execfn)[k]);
    execfn_at = s;
  }
  uint64_t w = sp;
  put64(at(w), args.size());
  w += 8;
  uint64_t argv = w, envp = w + 8 * (args.size() + 1);
  lib::Option<uint64_t> first_arg;
  // Pointers go up the array while the strings go down in memory.
  for (size_t i = 0; i < envs.size(); ++i) {
    s -= envs[i].size() + 1;
    for (size_t k = 0; k < envs[i].size(); ++k) at(s)[k] = uint8_t(envs[i][k]);
    put64(at(envp + 8 * i), s);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    s -= args[i].size() + 1;
    for (size_t k = 0; k < args[i].size(); ++k) at(s)[k] = uint8_t(args[i][k]);
    put64(at(argv + 8 * i), s);
    if (i == 0) first_arg = s;
  }
  // Pointer arrays end in zero words (already zero); the auxiliary vector follows envp.
  w = envp + 8 * (envs.size() + 1);
  if (add_execfn) {
    put64(at(w), uint64_t(AuxType::ExecFn)),
        put64(at(w + 8), execfn_at.is_some() ? *execfn_at : *first_arg);
    w += 16;
  }
  if (add_random) {
    put64(at(w), uint64_t(AuxType::Random)), put64(at(w + 8), random_at);
    w += 16;
  }
  for (const AuxEntry& e : auxv) {
    put64(at(w), uint64_t(e.auxv_type)), put64(at(w + 8), e.auxv_val);
    w += 16;
  }
  return img;
}

KResult<lib::Vec<lib::String>> shebang_args(lib::Slice<const uint8_t> head,
                                            lib::StrView script_path,
                                            lib::Slice<const lib::String> args) {
  if (head.size() < 2 || head[0] != '#' || head[1] != '!')
    return lib::Err(KError(KErrorKind::InvalidExecutable));
  // Without a newline within the limit, the line ends at the limit or at the end of the head.
  const size_t limit = head.size() < kShebangLimit ? head.size() : kShebangLimit;
  size_t end = limit;
  for (size_t i = 2; i < limit; ++i) {
    if (head[i] == '\n') {
      end = i;
      break;
    }
  }
  // The line is bytes: text is trimmed of Unicode white space, other bytes of ASCII's.
  const lib::Bytes raw(head.data() + 2, end - 2);
  auto text = lib::StrView::from_utf8(raw);
  const lib::StrView line = text ? trim_unicode(*text) : trim_ascii(lib::StrView(raw));
  lib::StrView interp = line, arg;
  bool has_arg = false;
  for (size_t i = 0; i < line.size(); ++i) {
    // Splits at the first ASCII white space only: "/bin/sh -e  x" gives "/bin/sh" and the single
    // argument "-e  x". As the line is already trimmed, something always follows the split, so arg
    // is not empty.
    if (is_ascii_ws(line[i])) {
      interp = trim_ascii(lib::StrView(line.data(), i));
      arg = trim_ascii(lib::StrView(line.data() + i + 1, line.size() - i - 1));
      has_arg = true;
      break;
    }
  }
  if (interp.empty()) return lib::Err(KError(KErrorKind::InvalidExecutable));
  lib::Vec<lib::String> out;
  if (out.try_reserve_exact(args.size() + 2).is_err()) return lib::Err(no_memory());
  TRY(push_str(out, interp));
  if (has_arg) TRY(push_str(out, arg));
  TRY(push_str(out, script_path));
  // args[0] is dropped because the script path takes its place.
  for (size_t i = 1; i < args.size(); ++i) TRY(push_str(out, args[i]));
  return out;
}

}  // namespace kernel_elf_parser
