#include "khal/fdt.h"

namespace khal::fdt {

namespace {

constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Bounds-checked reads over the structure block.
struct Cursor {
  const uint8_t* base;
  size_t len;
  size_t pos = 0;
  bool u32(uint32_t* v) {
    if (pos + 4 > len) return false;
    *v = be32(base + pos);
    pos += 4;
    return true;
  }
  // A NUL-terminated name, then padding to 4 bytes.
  bool name(lib::StrView* out) {
    size_t end = pos;
    while (end < len && base[end] != 0) end++;
    if (end >= len) return false;
    *out = lib::StrView(reinterpret_cast<const char*>(base + pos), end - pos);
    pos = (end + 1 + 3) & ~size_t(3);
    return pos <= len;
  }
};

lib::Option<lib::StrView> string_at(const Fdt& f, uint32_t off) {
  if (off >= f.size_strings) return lib::None;
  const char* s = reinterpret_cast<const char*>(f.base + f.off_strings + off);
  size_t n = 0;
  while (off + n < f.size_strings && s[n] != 0) n++;
  if (off + n >= f.size_strings) return lib::None;
  return lib::StrView(s, n);
}

}  // namespace

lib::Option<Fdt> parse(const uint8_t* blob, size_t max_len) {
  if (blob == nullptr || max_len < 40 || be32(blob) != FDT_MAGIC) return lib::None;
  Fdt f{blob, be32(blob + 4), be32(blob + 8), be32(blob + 36), be32(blob + 12), be32(blob + 32)};
  if (f.total_size < 40 || f.total_size > max_len) return lib::None;
  if (f.off_struct > f.total_size || f.size_struct > f.total_size - f.off_struct) return lib::None;
  if (f.off_strings > f.total_size || f.size_strings > f.total_size - f.off_strings)
    return lib::None;
  return f;
}

lib::Option<lib::StrView> find_property(const Fdt& f, lib::StrView path, lib::StrView prop) {
  // Path components after the root, matched one depth at a time.
  lib::StrView want[8];
  size_t want_n = 0;
  for (lib::StrView rest = path; !rest.empty();) {
    if (rest[0] == '/') {
      rest = rest.slice_from(1);
      continue;
    }
    const size_t cut = rest.find('/').unwrap_or(rest.size());
    if (want_n == 8) return lib::None;
    want[want_n++] = rest.slice_to(cut);
    rest = rest.slice_from(cut);
  }
  Cursor c{f.base + f.off_struct, f.size_struct};
  size_t depth = 0;    // nesting of the node being read (root = 1)
  size_t matched = 0;  // leading path components matched by the open nodes
  for (;;) {
    uint32_t tok;
    if (!c.u32(&tok)) return lib::None;
    switch (tok) {
      case FDT_BEGIN_NODE: {
        lib::StrView name;
        if (!c.name(&name)) return lib::None;
        depth++;
        // A node name may carry a unit address: "memory@0" matches "memory".
        const lib::StrView base = name.slice_to(name.find('@').unwrap_or(name.size()));
        if (depth >= 2 && matched == depth - 2 && matched < want_n && base == want[matched])
          matched++;
        break;
      }
      case FDT_END_NODE:
        if (depth == 0) return lib::None;
        if (matched == depth - 1 && matched > 0) matched--;
        depth--;
        break;
      case FDT_PROP: {
        uint32_t len, nameoff;
        if (!c.u32(&len) || !c.u32(&nameoff) || len > c.len - c.pos) return lib::None;
        const uint8_t* value = c.base + c.pos;
        c.pos = (c.pos + len + 3) & ~size_t(3);
        if (depth == want_n + 1 && matched == want_n) {
          auto name = string_at(f, nameoff);
          if (name.is_some() && *name == prop) {
            size_t n = len;
            while (n > 0 && value[n - 1] == 0) n--;
            return lib::StrView(reinterpret_cast<const char*>(value), n);
          }
        }
        break;
      }
      case FDT_NOP:
        break;
      case FDT_END:
      default:
        return lib::None;
    }
  }
}

}  // namespace khal::fdt
