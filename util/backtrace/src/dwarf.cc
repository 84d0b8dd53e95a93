// DWARF reading for symbolisation. See dwarf.h.
#include "backtrace/dwarf.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/sort.h"

namespace backtrace::dwarf {

namespace {

using lib::Bytes;
using lib::StrView;

// Tags, attributes and forms used here (DWARF 5, section 7).
constexpr uint64_t kTagCompileUnit = 0x11, kTagPartialUnit = 0x3c, kTagSkeletonUnit = 0x4a;
constexpr uint64_t kTagSubprogram = 0x2e, kTagInlinedSubroutine = 0x1d, kTagEntryPoint = 0x03;

constexpr uint64_t kAtName = 0x03, kAtStmtList = 0x10, kAtLowPc = 0x11, kAtHighPc = 0x12,
                   kAtLanguage = 0x13, kAtCompDir = 0x1b, kAtAbstractOrigin = 0x31,
                   kAtSpecification = 0x47, kAtRanges = 0x55, kAtCallColumn = 0x57,
                   kAtCallFile = 0x58, kAtCallLine = 0x59, kAtLinkageName = 0x6e,
                   kAtStrOffsetsBase = 0x72, kAtAddrBase = 0x73, kAtRnglistsBase = 0x74,
                   kAtMipsLinkageName = 0x2007, kAtGnuAddrBase = 0x2133, kAtGnuRangesBase = 0x2132;

enum Form : uint16_t {
  kFormAddr = 0x01,
  kFormBlock2 = 0x03,
  kFormBlock4 = 0x04,
  kFormData2 = 0x05,
  kFormData4 = 0x06,
  kFormData8 = 0x07,
  kFormString = 0x08,
  kFormBlock = 0x09,
  kFormBlock1 = 0x0a,
  kFormData1 = 0x0b,
  kFormFlag = 0x0c,
  kFormSdata = 0x0d,
  kFormStrp = 0x0e,
  kFormUdata = 0x0f,
  kFormRefAddr = 0x10,
  kFormRef1 = 0x11,
  kFormRef2 = 0x12,
  kFormRef4 = 0x13,
  kFormRef8 = 0x14,
  kFormRefUdata = 0x15,
  kFormIndirect = 0x16,
  kFormSecOffset = 0x17,
  kFormExprloc = 0x18,
  kFormFlagPresent = 0x19,
  kFormStrx = 0x1a,
  kFormAddrx = 0x1b,
  kFormRefSup4 = 0x1c,
  kFormStrpSup = 0x1d,
  kFormData16 = 0x1e,
  kFormLineStrp = 0x1f,
  kFormRefSig8 = 0x20,
  kFormImplicitConst = 0x21,
  kFormLoclistx = 0x22,
  kFormRnglistx = 0x23,
  kFormRefSup8 = 0x24,
  kFormStrx1 = 0x25,
  kFormStrx2 = 0x26,
  kFormStrx3 = 0x27,
  kFormStrx4 = 0x28,
  kFormAddrx1 = 0x29,
  kFormAddrx2 = 0x2a,
  kFormAddrx3 = 0x2b,
  kFormAddrx4 = 0x2c,
  kFormGnuAddrIndex = 0x1f01,
  kFormGnuStrIndex = 0x1f02,
  kFormGnuRefAlt = 0x1f20,
  kFormGnuStrpAlt = 0x1f21,
};

// Bounds-checked little-endian reader. A read past the end sets the error flag and
// yields zeros; callers check `ok()` at the points where it matters.
class Reader {
 public:
  // An empty reader: eof() is true at once and a read of one or more bytes fails. sub() hands one
  // back, marked failed, when its request does not fit.
  Reader() = default;
  explicit Reader(Bytes b) : d_(b.data()), len_(b.size()) {}
  // An offset past the end leaves the reader failed from the start. An offset equal to the size is
  // accepted and puts the reader at eof with ok() still true.
  Reader(Bytes b, uint64_t offset) : d_(b.data()), len_(b.size()) { seek(offset); }

  bool ok() const { return !err_; }
  bool eof() const { return pos_ >= len_; }
  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return pos_ < len_ ? len_ - pos_ : 0; }
  // Moving to a valid position does not clear an earlier error; the flag is sticky for the life of
  // the reader.
  void seek(uint64_t p) {
    if (p > len_) {
      err_ = true;
      pos_ = len_;
    } else {
      pos_ = p;
    }
  }
  // Jumping to the end as well as setting the flag makes loops that test only eof() or remaining()
  // stop too.
  void fail() {
    err_ = true;
    pos_ = len_;
  }
  // Limits reading to the next `n` bytes.
  Reader sub(uint64_t n) {
    // The new reader counts positions from 0 at the start of the slice, so its pos() is not a
    // section offset. When the request does not fit, both readers are marked failed, so a caller
    // may test either one.
    Reader r;
    if (n > remaining()) {
      fail();
      r.err_ = true;
      return r;
    }
    r.d_ = d_ + pos_;
    r.len_ = n;
    pos_ += n;
    return r;
  }
  void skip(uint64_t n) {
    if (n > remaining())
      fail();
    else
      pos_ += n;
  }
  // n must be at most 8, because byte i is shifted left by 8 * i. The bytes 34 12 with n = 2 give
  // 0x1234. Odd widths such as 3 are needed for the strx3 and addrx3 forms.
  uint64_t uint(unsigned n) {
    if (n > remaining()) {
      fail();
      return 0;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t{d_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(uint(1)); }
  uint16_t u16() { return static_cast<uint16_t>(uint(2)); }
  uint32_t u32() { return static_cast<uint32_t>(uint(4)); }
  uint64_t u64() { return uint(8); }
  // Each byte carries seven bits, lowest group first, and a set top bit means another byte
  // follows. The bytes 0x90 0x03 give 0x10 | (3 << 7) = 400.
  uint64_t uleb() {
    uint64_t v = 0;
    unsigned shift = 0;
    for (;;) {
      if (eof()) {
        fail();
        return 0;
      }
      uint8_t b = d_[pos_++];
      // Shifting a 64-bit value by 64 or more is undefined, so groups beyond that are dropped, yet
      // their bytes are still consumed to keep the reader in step with the data.
      if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
      shift += 7;
      if (!(b & 0x80)) return v;
    }
  }
  int64_t sleb() {
    uint64_t v = 0;
    unsigned shift = 0;
    uint8_t b;
    for (;;) {
      if (eof()) {
        fail();
        return 0;
      }
      b = d_[pos_++];
      if (shift < 64) v |= uint64_t{b & 0x7fu} << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    // By now shift is past the last group read, and bit 0x40 of the last byte is the sign. The
    // single byte 0x7e leaves shift at 7 and fills every bit from 7 up, giving -2. With shift at
    // 64 or more there is nothing left to fill.
    if (shift < 64 && (b & 0x40)) v |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(v);
  }
  // A NUL-terminated string; the terminator is consumed but not included.
  StrView cstr() {
    // A string with no terminator before the end fails the reader instead of returning the
    // truncated tail.
    for (uint64_t i = pos_; i < len_; ++i) {
      if (d_[i] == 0) {
        StrView s(reinterpret_cast<const char*>(d_ + pos_), i - pos_);
        pos_ = i + 1;
        return s;
      }
    }
    fail();
    return {};
  }
  Bytes bytes(uint64_t n) {
    if (n > remaining()) {
      fail();
      return {};
    }
    Bytes b(d_ + pos_, n);
    pos_ += n;
    return b;
  }
  // The initial length of a unit: sets *dwarf64 and returns the length.
  uint64_t initial_length(bool* dwarf64) {
    // The value 0xffffffff is an escape saying that the real length follows in 8 bytes and that
    // offsets in this unit are 8 bytes wide too.
    uint64_t l = u32();
    *dwarf64 = false;
    if (l == 0xffffffffu) {
      *dwarf64 = true;
      return u64();
    }
    // The values 0xfffffff0 to 0xfffffffe are reserved. The reader is failed but the value is
    // still returned, so callers must test ok() before using the length.
    if (l >= 0xfffffff0u) fail();
    return l;
  }
  // The width follows the 32-bit or 64-bit DWARF format, not the address size: a unit with 8-byte
  // addresses commonly has 4-byte offsets.
  uint64_t offset(bool dwarf64) { return dwarf64 ? u64() : u32(); }

 private:
  const uint8_t* d_ = nullptr;
  uint64_t len_ = 0;
  uint64_t pos_ = 0;
  bool err_ = false;
};

// NUL-terminated string at `offset` in a string section.
StrView str_at(Bytes sec, uint64_t offset) {
  // A bad offset and an unterminated string both come back as an empty view, so callers cannot
  // tell them from a string that is really empty.
  Reader r(sec, offset);
  if (!r.ok()) return {};
  StrView s = r.cstr();
  return r.ok() ? s : StrView();
}

bool is_absolute(StrView p) { return p.starts_with('/'); }

// --- abbreviations

struct AttrSpec {
  uint64_t name;
  // Kept at full width so that a huge form number in the data reaches the default case of
  // read_value rather than being cut down to a known form.
  uint64_t form;
  // The value of an implicit_const attribute is stored in the abbreviation and takes no bytes in
  // the entry, so it has to travel with the spec. It is 0 for other forms.
  int64_t implicit_const;
};
struct Abbrev {
  uint64_t code;
  uint64_t tag;
  bool children;
  // A slice of the table's shared spec list. Indices are stored rather than pointers because the
  // list may move as it grows.
  size_t first_spec, spec_count;
};

// One abbreviation set, decoded by parse() and then queried with find() and spec(). parse()
// appends to what is there, so each table should be parsed once; entry_name assigns a fresh table
// before it parses another unit's set.
class AbbrevTable {
 public:
  bool parse(Bytes sec, uint64_t offset) {
    Reader r(sec, offset);
    while (r.ok()) {
      uint64_t code = r.uleb();
      if (!r.ok()) return false;
      // A zero code is the one successful end of a set. Running out of data before it makes the
      // whole table unusable.
      if (code == 0) return true;
      // Braces guarantee left-to-right evaluation, so the tag is read before the children byte.
      // The spec count starts at 0 and grows in the loop below.
      Abbrev a{code, r.uleb(), r.u8() != 0, specs_.size(), 0};
      for (;;) {
        uint64_t name = r.uleb(), form = r.uleb();
        if (!r.ok()) return false;
        // Both halves must be zero to end the list; a pair with just one zero is kept as a spec.
        if (name == 0 && form == 0) break;
        // This constant follows the form directly in the abbreviation. Leaving it unread would
        // make the next name and form pair start in the wrong place.
        int64_t ic = form == kFormImplicitConst ? r.sleb() : 0;
        specs_.push(AttrSpec{name, form, ic});
        ++a.spec_count;
      }
      abbrevs_.push(a);
    }
    // Reached when the starting offset lies beyond the section, so the loop never ran.
    return false;
  }
  // The result points into the table's own storage, so the table has to outlive it and must not be
  // parsed again meanwhile. Code 2 in a table numbered 1, 2, 3 is found at index 1 without a
  // search.
  const Abbrev* find(uint64_t code) const {
    // Codes are usually 1..n in order.
    if (code >= 1 && code <= abbrevs_.size() && abbrevs_[code - 1].code == code)
      return &abbrevs_[code - 1];
    // Linear search for tables with gaps or another order. Null means the entry using this code
    // cannot be decoded, nor can what follows it, since its length is unknown.
    for (const Abbrev& a : abbrevs_)
      if (a.code == code) return &a;
    return nullptr;
  }
  const AttrSpec& spec(size_t i) const { return specs_[i]; }

 private:
  lib::Vec<Abbrev> abbrevs_;
  lib::Vec<AttrSpec> specs_;
};

// --- attribute values

enum class VClass : uint8_t {
  // The default of a Value, so in an Entry it marks an attribute that did not occur.
  None,
  Address,
  AddrIndex,
  Constant,
  SConstant,
  Str,
  StrOffset,
  LineStrOffset,
  StrIndex,
  // Relative to the start of the unit, unlike RefAddr, which is already an offset in .debug_info.
  Ref,
  RefAddr,
  SecOffset,
  RngListIndex,
  Block,
  Flag,
  // The bytes were consumed but the value was not kept.
  Other
};

// An undigested attribute value. u holds the number, index or offset as stored, and UnitView turns
// it into a string, address or range list. s is set just for signed constants, whose bits are also
// copied to u, and str just for strings stored inline.
struct Value {
  VClass cls = VClass::None;
  uint64_t u = 0;
  int64_t s = 0;
  StrView str;
};

using Unit = Context::Unit;

// Reads one attribute value of `form`; false when the form is unknown or data ran out.
bool read_value(Reader& r, uint64_t form, const Unit& u, int64_t implicit_const, Value* v,
                int indirect_depth = 0) {
  *v = Value();
  // Entries carry no length, so each case must consume exactly the bytes its form occupies, even
  // when the value is of no use. One byte too many or too few would garble the attributes and
  // entries after it.
  switch (form) {
    case kFormAddr:
      v->cls = VClass::Address;
      v->u = r.uint(u.addr_size);
      break;
    case kFormAddrx:
    case kFormGnuAddrIndex:
      v->cls = VClass::AddrIndex;
      v->u = r.uleb();
      break;
    case kFormAddrx1:
    case kFormAddrx2:
    case kFormAddrx3:
    case kFormAddrx4:
      v->cls = VClass::AddrIndex;
      // The width comes from the form number: kFormAddrx3 is 0x2b, and 0x2b - 0x29 + 1 = 3 bytes.
      // This relies on the four forms being consecutive, as do the strx forms below.
      v->u = r.uint(static_cast<unsigned>(form - kFormAddrx1 + 1));
      break;
    case kFormData1:
      v->cls = VClass::Constant;
      v->u = r.u8();
      break;
    case kFormData2:
      v->cls = VClass::Constant;
      v->u = r.u16();
      break;
    case kFormData4:
      v->cls = VClass::Constant;
      v->u = r.u32();
      break;
    case kFormData8:
      v->cls = VClass::Constant;
      v->u = r.u64();
      break;
    case kFormData16:
      v->cls = VClass::Other;
      r.skip(16);
      break;
    case kFormUdata:
      v->cls = VClass::Constant;
      v->u = r.uleb();
      break;
    case kFormSdata:
      v->cls = VClass::SConstant;
      v->s = r.sleb();
      v->u = static_cast<uint64_t>(v->s);
      break;
    case kFormImplicitConst:
      v->cls = VClass::SConstant;
      v->s = implicit_const;
      v->u = static_cast<uint64_t>(implicit_const);
      break;
    case kFormFlag:
      v->cls = VClass::Flag;
      v->u = r.u8();
      break;
    case kFormFlagPresent:
      v->cls = VClass::Flag;
      // The presence of the attribute is the value; no bytes are read.
      v->u = 1;
      break;
    case kFormString:
      v->cls = VClass::Str;
      v->str = r.cstr();
      break;
    case kFormStrp:
      v->cls = VClass::StrOffset;
      v->u = r.offset(u.dwarf64);
      break;
    case kFormLineStrp:
      v->cls = VClass::LineStrOffset;
      v->u = r.offset(u.dwarf64);
      break;
    case kFormStrx:
    case kFormGnuStrIndex:
      v->cls = VClass::StrIndex;
      v->u = r.uleb();
      break;
    case kFormStrx1:
    case kFormStrx2:
    case kFormStrx3:
    case kFormStrx4:
      v->cls = VClass::StrIndex;
      v->u = r.uint(static_cast<unsigned>(form - kFormStrx1 + 1));
      break;
    case kFormStrpSup:
    case kFormGnuStrpAlt:
    case kFormGnuRefAlt:
      v->cls = VClass::Other;
      // These refer to a separate supplementary file, so the offset is read only to step over it.
      r.offset(u.dwarf64);
      break;
    case kFormRef1:
      v->cls = VClass::Ref;
      v->u = r.u8();
      break;
    case kFormRef2:
      v->cls = VClass::Ref;
      v->u = r.u16();
      break;
    case kFormRef4:
      v->cls = VClass::Ref;
      v->u = r.u32();
      break;
    case kFormRef8:
      v->cls = VClass::Ref;
      v->u = r.u64();
      break;
    case kFormRefUdata:
      v->cls = VClass::Ref;
      v->u = r.uleb();
      break;
    case kFormRefAddr:
      v->cls = VClass::RefAddr;
      // DWARF 2 gave this form the size of an address and later versions the size of an offset.
      // With 8-byte addresses and 32-bit DWARF that is 8 bytes against 4.
      v->u = u.version <= 2 ? r.uint(u.addr_size) : r.offset(u.dwarf64);
      break;
    case kFormRefSig8:
      v->cls = VClass::Other;
      r.skip(8);
      break;
    case kFormRefSup4:
      v->cls = VClass::Other;
      r.skip(4);
      break;
    case kFormRefSup8:
      v->cls = VClass::Other;
      r.skip(8);
      break;
    case kFormSecOffset:
      v->cls = VClass::SecOffset;
      v->u = r.offset(u.dwarf64);
      break;
    case kFormRnglistx:
      v->cls = VClass::RngListIndex;
      v->u = r.uleb();
      break;
    case kFormLoclistx:
      v->cls = VClass::Other;
      r.uleb();
      break;
    case kFormBlock1:
      v->cls = VClass::Block;
      // The length prefix is read first and the skip then starts after it. A length beyond the
      // remaining data fails the reader, which the final return reports.
      r.skip(r.u8());
      break;
    case kFormBlock2:
      v->cls = VClass::Block;
      r.skip(r.u16());
      break;
    case kFormBlock4:
      v->cls = VClass::Block;
      r.skip(r.u32());
      break;
    case kFormBlock:
    case kFormExprloc:
      v->cls = VClass::Block;
      r.skip(r.uleb());
      break;
    case kFormIndirect: {
      // The real form is stored in the data and may itself be indirect, so the nesting is capped
      // to keep the input from driving the recursion deeper and deeper.
      if (indirect_depth > 4) return false;
      uint64_t f = r.uleb();
      // An implicit constant lives in the abbreviation, and a form read from the entry has none to
      // supply.
      if (f == kFormImplicitConst) return false;
      return read_value(r, f, u, 0, v, indirect_depth + 1);
    }
    default:
      // The size of an unknown form is unknown as well, so nothing after it in the entry can be
      // located.
      return false;
  }
  return r.ok();
}

// --- unit-relative resolution

class UnitView {
 public:
  UnitView(const Sections& s, const Unit& u) : s_(s), u_(u) {}
  const Unit& unit() const { return u_; }

  StrView string(const Value& v) const {
    switch (v.cls) {
      case VClass::Str:
        return v.str;
      case VClass::StrOffset:
        return str_at(s_.str, v.u);
      case VClass::LineStrOffset:
        return str_at(s_.line_str, v.u);
      case VClass::StrIndex: {
        // The index selects a slot in .debug_str_offsets, and the slot holds the offset in
        // .debug_str. With 4-byte offsets, a base of 8 and index 3, the slot is at 8 + 3 * 4 = 20.
        uint64_t size = u_.dwarf64 ? 8 : 4, off;
        // An unchecked wrap could land on a small, valid offset and return an unrelated string.
        if (__builtin_mul_overflow(v.u, size, &off) ||
            __builtin_add_overflow(off, u_.str_offsets_base, &off))
          return {};
        Reader r(s_.str_offsets, off);
        uint64_t so = r.offset(u_.dwarf64);
        return r.ok() ? str_at(s_.str, so) : StrView();
      }
      default:
        return {};
    }
  }
  bool address(const Value& v, uint64_t* out) const {
    if (v.cls == VClass::Address) {
      *out = v.u;
      return true;
    }
    if (v.cls == VClass::AddrIndex) return address_index(v.u, out);
    return false;
  }
  bool address_index(uint64_t index, uint64_t* out) const {
    uint64_t off;
    // With 8-byte addresses, a base of 8 and index 5, the address is read at 8 + 5 * 8 = 48 in
    // .debug_addr.
    if (__builtin_mul_overflow(index, uint64_t{u_.addr_size}, &off) ||
        __builtin_add_overflow(off, u_.addr_base, &off))
      return false;
    // A read past the end stores zero in *out, so only the return value tells whether the address
    // is real.
    Reader r(s_.addr, off);
    *out = r.uint(u_.addr_size);
    return r.ok();
  }

  // Calls f(begin, end) for each range of a DW_AT_ranges value; false on bad data.
  template <class F>
  bool for_each_range(const Value& v, F&& f) const {
    if (u_.version >= 5) {
      uint64_t off;
      // The slot table starts at rnglists_base, and the offsets in it are relative to that same
      // base. With base 12, 4-byte offsets and index 1, the slot is at 16; if it holds 0x20, the
      // list starts at 12 + 32 = 44.
      if (v.cls == VClass::RngListIndex) {
        uint64_t size = u_.dwarf64 ? 8 : 4, at;
        if (__builtin_mul_overflow(v.u, size, &at) ||
            __builtin_add_overflow(at, u_.rnglists_base, &at))
          return false;
        Reader r(s_.rnglists, at);
        uint64_t rel = r.offset(u_.dwarf64);
        if (!r.ok() || __builtin_add_overflow(rel, u_.rnglists_base, &off)) return false;
      } else if (v.cls == VClass::SecOffset || v.cls == VClass::Constant) {
        off = v.u;
      } else {
        return false;
      }
      return rnglist(off, f);
    }
    // Older DWARF versions write section offsets with the plain data4 and data8 forms, so a
    // Constant is accepted as an offset.
    if (v.cls != VClass::SecOffset && v.cls != VClass::Constant) return false;
    return ranges_v4(v.u, f);
  }

 private:
  // Ranges are reported as they are decoded, so f may have run several times before false is
  // returned. The callers here ignore the result and keep the ranges they got.
  template <class F>
  bool rnglist(uint64_t off, F& f) const {
    Reader r(s_.rnglists, off);
    // Offset pairs count from the unit's low_pc until a base entry replaces it.
    uint64_t base = u_.low_pc;
    while (r.ok()) {
      uint8_t kind = r.u8();
      uint64_t a = 0, b = 0;
      switch (kind) {
        case 0:  // end_of_list
          return r.ok();
        case 1:  // base_addressx
          // Base entries describe no range, so they go on to the next entry instead of reaching
          // the check that calls f.
          if (!address_index(r.uleb(), &base)) return false;
          continue;
        case 2: {  // startx_endx
          uint64_t i = r.uleb(), j = r.uleb();
          if (!address_index(i, &a) || !address_index(j, &b)) return false;
          break;
        }
        case 3: {  // startx_length
          uint64_t i = r.uleb(), len = r.uleb();
          if (!address_index(i, &a)) return false;
          // If the sum wraps, b ends up below a and the comparison after the switch drops the
          // range.
          b = a + len;
          break;
        }
        case 4: {  // offset_pair
          uint64_t x = r.uleb(), y = r.uleb();
          // With base 0x1000, the pair 0x10, 0x30 stands for 0x1010 up to but not including
          // 0x1030.
          a = base + x;
          b = base + y;
          break;
        }
        case 5:  // base_address
          base = r.uint(u_.addr_size);
          continue;
        case 6:  // start_end
          a = r.uint(u_.addr_size);
          b = r.uint(u_.addr_size);
          break;
        case 7:  // start_length
          a = r.uint(u_.addr_size);
          b = a + r.uleb();
          break;
        default:
          return false;
      }
      // Short reads yield zeros, so the flag is tested before the values are handed to f.
      if (!r.ok()) return false;
      if (a < b) f(a, b);
    }
    return false;
  }

  template <class F>
  bool ranges_v4(uint64_t off, F& f) const {
    Reader r(s_.ranges, off);
    uint64_t base = u_.low_pc;
    // The largest address of the unit's size, used as a marker: a pair that begins with it sets a
    // new base and is not a range.
    uint64_t max = u_.addr_size == 4 ? 0xffffffffu : ~uint64_t{0};
    while (r.ok()) {
      uint64_t a = r.uint(u_.addr_size), b = r.uint(u_.addr_size);
      if (!r.ok()) return false;
      // Only a pair of two zeros ends the list. A pair such as 4, 4 is an empty range, which is
      // skipped below while the list goes on.
      if (a == 0 && b == 0) return true;
      if (a == max) {
        base = b;
        continue;
      }
      // The pair is compared before the base is added, since both halves are offsets from it.
      if (a < b) f(base + a, base + b);
    }
    return false;
  }

  // References, not copies: the sections and the unit must outlive the view, and changes made to
  // the unit later are seen through it. read_unit_entry depends on this when it sets low_pc after
  // building its view.
  const Sections& s_;
  const Unit& u_;
};

// The attributes of one entry that symbolisation needs.
struct Entry {
  uint64_t offset = 0;  // in .debug_info
  uint64_t tag = 0;
  bool children = false;
  bool has_low = false, has_high = false, high_is_offset = false, has_ranges = false;
  bool low_is_index = false, high_is_index = false;  // addrx forms
  // Raw until entry_ranges resolves them: either may be an index into .debug_addr, and high may be
  // a length.
  uint64_t low = 0, high = 0;
  Value ranges;
  Value name, linkage_name, origin;  // origin: abstract_origin or specification
  uint64_t call_file = 0, call_line = 0, call_column = 0;
  // A separate flag is needed because 0 is a usable file index in DWARF 5 and cannot stand for an
  // absent attribute.
  bool has_call_file = false;
};

// Reads the entry at the reader's position. Returns false on bad data; sets *null for
// a null entry (end of a sibling list).
bool read_entry(Reader& r, const Unit& u, const AbbrevTable& abbrevs, Entry* e, bool* null) {
  *e = Entry();
  // Callers slice .debug_info from its beginning to the end of the unit, so the reader's position
  // is also the section offset. A reader made with sub() would give wrong offsets here.
  e->offset = r.pos();
  uint64_t code = r.uleb();
  if (!r.ok()) return false;
  *null = code == 0;
  if (code == 0) return true;
  const Abbrev* a = abbrevs.find(code);
  if (!a) return false;
  e->tag = a->tag;
  e->children = a->children;
  for (size_t i = 0; i < a->spec_count; ++i) {
    const AttrSpec& spec = abbrevs.spec(a->first_spec + i);
    Value v;
    // Every attribute is decoded, including those the switch ignores, because that is how the
    // reader reaches the next entry.
    if (!read_value(r, spec.form, u, spec.implicit_const, &v)) return false;
    switch (spec.name) {
      case kAtLowPc:
        e->has_low = v.cls == VClass::Address || v.cls == VClass::AddrIndex;
        e->low = v.u;
        e->low_is_index = v.cls == VClass::AddrIndex;
        break;
      case kAtHighPc:
        e->has_high = true;
        e->high = v.u;
        // A constant is a length counted from low_pc; an address form is the end address itself.
        e->high_is_offset = v.cls == VClass::Constant || v.cls == VClass::SConstant;
        e->high_is_index = v.cls == VClass::AddrIndex;
        break;
      case kAtRanges:
        e->has_ranges = true;
        e->ranges = v;
        break;
      case kAtName:
        e->name = v;
        break;
      case kAtLinkageName:
      case kAtMipsLinkageName:
        e->linkage_name = v;
        break;
      case kAtAbstractOrigin:
      case kAtSpecification:
        if (v.cls == VClass::Ref || v.cls == VClass::RefAddr) {
          e->origin.cls = v.cls;
          // Both kinds are stored as .debug_info offsets, so entry_name need not know which one it
          // had. In a unit at 0x200, a relative reference of 0x35 becomes 0x235. Other reference
          // classes leave origin unset, which ends the name search there.
          e->origin.u = v.cls == VClass::Ref ? v.u + u.offset : v.u;
        }
        break;
      case kAtCallFile:
        e->has_call_file = v.cls == VClass::Constant || v.cls == VClass::SConstant;
        e->call_file = v.u;
        break;
      case kAtCallLine:
        e->call_line = v.u;
        break;
      case kAtCallColumn:
        e->call_column = v.u;
        break;
      default:
        break;
    }
  }
  return r.ok();
}

// Calls f(begin, end) for each address range of an entry.
template <class F>
void entry_ranges(const UnitView& uv, const Entry& e, F&& f) {
  // A range list takes precedence over low and high, even if the list turns out to be damaged.
  if (e.has_ranges) {
    uv.for_each_range(e.ranges, f);
    return;
  }
  if (!e.has_low || !e.has_high) return;
  uint64_t low = e.low, high = e.high;
  if (e.low_is_index && !uv.address_index(e.low, &low)) return;
  // With low 0x1000 and a stored high of 0x40, the range is 0x1000 to 0x1040. A sum that overflows
  // means the entry reports no range.
  if (e.high_is_offset) {
    if (__builtin_add_overflow(low, e.high, &high)) return;
  } else if (e.high_is_index && !uv.address_index(e.high, &high)) {
    return;
  }
  if (low < high) f(low, high);
}

// The end is exclusive, so for a range 0x10 to 0x20 the address 0x20 does not match. An entry
// without addresses, such as a declaration, reports no ranges and never matches.
bool entry_contains(const UnitView& uv, const Entry& e, uint64_t addr) {
  bool found = false;
  entry_ranges(uv, e, [&](uint64_t a, uint64_t b) {
    if (a <= addr && addr < b) found = true;
  });
  return found;
}

// --- line programs

struct FileEntry {
  StrView name;
  // Index into LineHeader::dirs; file_path checks it against the size, since it comes straight
  // from the data.
  uint64_t dir;
};

struct LineHeader {
  uint16_t version = 0;
  bool dwarf64 = false;
  uint8_t addr_size = 8;
  uint8_t min_inst_length = 1;
  bool default_is_stmt = true;
  int8_t line_base = 0;
  uint8_t line_range = 1;
  uint8_t opcode_base = 1;
  // Points at the operand counts in .debug_line. The count for opcode n is at index n - 1, and
  // there are opcode_base - 1 of them.
  const uint8_t* opcode_lengths = nullptr;
  lib::Vec<StrView> dirs;
  lib::Vec<FileEntry> files;
  // Offsets from the start of .debug_line, not from the start of this header.
  uint64_t program_begin = 0, program_end = 0;
};

// Reads an entry-format list and its entries (DWARF 5 directory and file tables).
bool read_entry_table(Reader& r, const Sections& s, const Unit& cu, bool dwarf64,
                      lib::Vec<FileEntry>* out) {
  struct Fmt {
    uint64_t type, form;
  };
  uint8_t nfmt = r.u8();
  Fmt fmts[16];
  // Must come before the loop below, which fills a fixed array of 16.
  if (nfmt > 16) return false;
  for (uint8_t i = 0; i < nfmt; ++i) fmts[i] = Fmt{r.uleb(), r.uleb()};
  uint64_t count = r.uleb();
  if (!r.ok()) return false;
  // A line table has its own offset width, which may differ from the unit's. The copy takes that
  // width from the line header and keeps the unit's string base for indexed names.
  Unit lu = cu;
  lu.dwarf64 = dwarf64;
  UnitView uv(s, lu);
  for (uint64_t i = 0; i < count && r.ok(); ++i) {
    FileEntry fe{StrView(), 0};
    for (uint8_t j = 0; j < nfmt; ++j) {
      Value v;
      // Columns other than path and directory, for instance checksums, are decoded too so that the
      // reader arrives at the next one.
      if (!read_value(r, fmts[j].form, lu, 0, &v)) return false;
      if (fmts[j].type == 1) fe.name = uv.string(v);  // DW_LNCT_path
      if (fmts[j].type == 2) fe.dir = v.u;            // DW_LNCT_directory_index
    }
    out->push(fe);
  }
  return r.ok();
}

bool read_line_header(const Sections& s, const Unit& cu, uint64_t offset, LineHeader* h) {
  Reader r(s.line, offset);
  uint64_t len = r.initial_length(&h->dwarf64);
  if (!r.ok()) return false;
  uint64_t start = r.pos();
  // Checked before program_end is computed, so the end neither wraps nor passes the end of the
  // section.
  if (len > r.remaining()) return false;
  h->program_end = start + len;
  h->version = r.u16();
  if (h->version < 2 || h->version > 5) return false;
  // From version 5 the line header states its own address size; earlier ones leave it to the unit.
  if (h->version >= 5) {
    h->addr_size = r.u8();
    r.u8();  // segment selector size
  } else {
    h->addr_size = cu.addr_size;
  }
  uint64_t header_len = r.offset(h->dwarf64);
  uint64_t after_header = r.pos();
  if (!r.ok() || header_len > h->program_end - after_header) return false;
  // Taken from the stored header length, not from where the file table ends, so any extra header
  // data is stepped over.
  h->program_begin = after_header + header_len;
  h->min_inst_length = r.u8();
  if (h->version >= 4) r.u8();  // maximum operations per instruction
  h->default_is_stmt = r.u8() != 0;
  h->line_base = static_cast<int8_t>(r.u8());
  h->line_range = r.u8();
  h->opcode_base = r.u8();
  // find_row divides by line_range, and opcode_base - 1 is the number of length bytes read next,
  // so neither may be zero.
  if (!r.ok() || h->line_range == 0 || h->opcode_base == 0) return false;
  Bytes lengths = r.bytes(h->opcode_base - 1u);
  h->opcode_lengths = lengths.data();
  if (!r.ok()) return false;
  if (h->version >= 5) {
    lib::Vec<FileEntry> dirs;
    // In version 5 both tables number their entries from 0, so they go into the vectors without a
    // placeholder.
    if (!read_entry_table(r, s, cu, h->dwarf64, &dirs)) return false;
    for (const FileEntry& d : dirs) h->dirs.push(d.name);
    if (!read_entry_table(r, s, cu, h->dwarf64, &h->files)) return false;
  } else {
    // Directory 0 is the compilation directory.
    h->dirs.push(cu.comp_dir);
    for (;;) {
      StrView d = r.cstr();
      if (!r.ok()) return false;
      if (d.empty()) break;
      h->dirs.push(d);
    }
    // File indices start at 1: entry 0 is a placeholder.
    h->files.push(FileEntry{StrView(), 0});
    for (;;) {
      StrView n = r.cstr();
      if (!r.ok()) return false;
      if (n.empty()) break;
      uint64_t dir = r.uleb();
      // The modification time and file length are read only to get past them.
      r.uleb();
      r.uleb();
      h->files.push(FileEntry{n, dir});
    }
  }
  return r.ok();
}

// An absolute part replaces everything gathered so far. "/src" and "lib" give "/src/lib", and
// adding "/usr" to that gives just "/usr". An empty part changes nothing.
void append_path(lib::String& out, StrView part) {
  if (part.empty()) return;
  if (is_absolute(part)) {
    out.clear();
  } else if (!out.empty() && !out.as_str().ends_with('/')) {
    out.push('/');
  }
  out.push_str(part);
}

lib::Option<lib::String> file_path(const LineHeader& h, const Unit& cu, uint64_t index) {
  if (index >= h.files.size()) return lib::None;
  const FileEntry& fe = h.files[index];
  if (fe.name.empty() && index == 0 && h.version < 5) return lib::None;
  lib::String path;
  if (!is_absolute(fe.name)) {
    // A directory index out of range counts as an empty directory, leaving the path to be built
    // from the compilation directory. With comp_dir "/b", directory "src" and name "a.c" the
    // result is "/b/src/a.c".
    StrView dir = fe.dir < h.dirs.size() ? h.dirs[fe.dir] : StrView();
    if (!is_absolute(dir)) append_path(path, cu.comp_dir);
    append_path(path, dir);
  }
  append_path(path, fe.name);
  return path;
}

// Runs a line program to find the row covering `addr`.
bool find_row(const Sections& s, const LineHeader& h, uint64_t addr, uint64_t* file, uint64_t* line,
              uint64_t* column) {
  Reader all(s.line, h.program_begin);
  if (!all.ok() || h.program_end < h.program_begin) return false;
  Reader r = all.sub(h.program_end - h.program_begin);
  struct Row {
    uint64_t addr, file, line, column;
  };
  auto reset = [&](Row& st) { st = Row{0, 1, 1, 0}; };
  Row st;
  reset(st);
  Row prev{};
  bool have_prev = false;
  auto emit = [&](bool end_seq) -> bool {
    if (have_prev && prev.addr <= addr && addr < st.addr) {
      *file = prev.file;
      *line = prev.line;
      *column = prev.column;
      return true;
    }
    // The closing row of a sequence supplies an end address and describes no code. Forgetting the
    // previous row keeps the gap before the next sequence from being matched.
    if (end_seq) {
      have_prev = false;
    } else {
      prev = st;
      have_prev = true;
    }
    return false;
  };
  while (!r.eof() && r.ok()) {
    uint8_t op = r.u8();
    // A special opcode advances address and line together and emits a row. With opcode_base 13,
    // line_base -5 and line_range 14, opcode 75 gives adj 62: the address moves by 62 / 14 = 4
    // instructions and the line by -5 + 62 % 14 = 1.
    if (op >= h.opcode_base) {
      uint8_t adj = static_cast<uint8_t>(op - h.opcode_base);
      st.addr += static_cast<uint64_t>(adj / h.line_range) * h.min_inst_length;
      // The step may be negative; converted to unsigned, it still subtracts correctly through
      // wraparound.
      st.line += static_cast<uint64_t>(int64_t{h.line_base} + adj % h.line_range);
      if (emit(false)) return true;
      continue;
    }
    switch (op) {
      case 0: {  // extended
        uint64_t len = r.uleb();
        // The main reader moves past the whole operation here, so unknown extended opcodes are
        // skipped without special handling.
        Reader ext = r.sub(len);
        if (!r.ok() || len == 0) return false;
        uint8_t sub = ext.u8();
        if (sub == 1) {  // end_sequence
          if (emit(true)) return true;
          reset(st);
        } else if (sub == 2) {  // set_address
          // The length includes the opcode byte, so the address takes the other len - 1 bytes,
          // capped at the 8 that uint() can assemble.
          st.addr = ext.uint(static_cast<unsigned>(len - 1 > 8 ? 8 : len - 1));
        }
        break;
      }
      case 1:  // copy
        if (emit(false)) return true;
        break;
      case 2:  // advance_pc
        st.addr += r.uleb() * h.min_inst_length;
        break;
      case 3:  // advance_line
        st.line += static_cast<uint64_t>(r.sleb());
        break;
      case 4:  // set_file
        st.file = r.uleb();
        break;
      case 5:  // set_column
        st.column = r.uleb();
        break;
      // These take no operands and change only state that is not tracked here.
      case 6:   // negate_stmt
      case 7:   // set_basic_block
      case 10:  // set_prologue_end
      case 11:  // set_epilogue_begin
        break;
      case 8:  // const_add_pc
        // Applies the address step of special opcode 255 but leaves the line alone and emits no
        // row. With opcode_base 13 and line_range 14 the step is 242 / 14 = 17 instructions.
        st.addr += static_cast<uint64_t>((255u - h.opcode_base) / h.line_range) * h.min_inst_length;
        break;
      case 9:  // fixed_advance_pc
        // Unlike the other advances, this operand is not scaled by min_inst_length.
        st.addr += r.u16();
        break;
      default:  // unknown standard opcode: skip its operands
        // The index is in range because op is below opcode_base on this path.
        for (uint8_t i = 0; i < h.opcode_lengths[op - 1]; ++i) r.uleb();
        break;
    }
  }
  return false;
}

lib::Option<Location> unit_location(const Sections& s, const Unit& u, uint64_t addr) {
  if (!u.stmt_list) return lib::None;
  LineHeader h;
  if (!read_line_header(s, u, *u.stmt_list, &h)) return lib::None;
  uint64_t file = 0, line = 0, column = 0;
  if (!find_row(s, h, addr, &file, &line, &column)) return lib::None;
  Location loc;
  // May be empty when the file index cannot be resolved; the line and column are still reported.
  loc.file = file_path(h, u, file);
  // A line that does not fit in 32 bits, for example one that wrapped below zero, is reported as
  // 0.
  loc.line = line <= 0xffffffffu ? static_cast<uint32_t>(line) : 0;
  loc.column = column <= 0xffffffffu ? static_cast<uint32_t>(column) : 0;
  return loc;
}

// --- unit headers

struct UnitHeader {
  Unit u;
  // Headers before version 5 carry no unit type, so they count as compile units (1).
  uint8_t unit_type = 1;
  bool ok = false;
  bool bad_version = false;
};

UnitHeader read_unit_header(Reader& r) {
  UnitHeader h;
  // Set before anything can fail, so that create() can name the offset in its error.
  h.u.offset = r.pos();
  uint64_t len = r.initial_length(&h.u.dwarf64);
  if (!r.ok() || len > r.remaining()) return h;
  // The length does not count the length field itself. A 32-bit unit at offset 0 with length 0x50
  // ends at 0x54.
  h.u.end = r.pos() + len;
  h.u.version = r.u16();
  if (r.ok() && (h.u.version < 2 || h.u.version > 5)) {
    h.bad_version = true;
    return h;
  }
  // Version 5 puts the unit type and address size ahead of the abbreviation offset; older headers
  // put the address size last.
  if (h.u.version >= 5) {
    h.unit_type = r.u8();
    h.u.addr_size = r.u8();
    h.u.abbrev_offset = r.offset(h.u.dwarf64);
    if (h.unit_type == 4 || h.unit_type == 5) r.skip(8);  // skeleton/split: dwo id
    if (h.unit_type == 2 || h.unit_type == 6) {           // type units
      r.skip(8);
      r.offset(h.u.dwarf64);
    }
  } else {
    h.u.abbrev_offset = r.offset(h.u.dwarf64);
    h.u.addr_size = r.u8();
  }
  h.u.die_offset = r.pos();
  h.ok = r.ok() && h.u.die_offset <= h.u.end && (h.u.addr_size == 4 || h.u.addr_size == 8) &&
         h.u.version >= 2 && h.u.version <= 5;
  return h;
}

// Finds the unit holding a .debug_info offset.
const Unit* unit_of(const lib::Vec<Unit>& units, uint64_t offset) {
  // The search needs units ordered by end offset, which holds because create() appends them in
  // section order. It finds the first unit ending after the offset.
  const size_t lo =
      lib::partition_point(units.size(), [&](size_t i) { return units[i].end <= offset; });
  // Units that create() skipped leave gaps in the list, so the candidate's start must be checked
  // too.
  if (lo < units.size() && units[lo].die_offset <= offset && offset < units[lo].end)
    return &units[lo];
  return nullptr;
}

// Reads the entry at an absolute .debug_info offset.
bool entry_at(const Sections& s, const Unit& u, const AbbrevTable& abbrevs, uint64_t offset,
              Entry* e) {
  if (offset < u.die_offset || offset >= u.end || u.end > s.info.size()) return false;
  // The slice starts at 0 and not at the unit, which lets the absolute offset be used directly.
  Reader r(s.info.slice_to(u.end), offset);
  bool null;
  return r.ok() && read_entry(r, u, abbrevs, e, &null) && !null;
}

// The name of a function entry: its linkage name, else its name, else that of the
// entry it refers to (abstract origin or specification), to a bounded depth.
StrView entry_name(const Sections& s, const lib::Vec<Unit>& units, const Unit& u,
                   const AbbrevTable& abbrevs, const Entry& start) {
  Entry e = start;
  const Unit* cur = &u;
  // Holds the abbreviations when the chain leaves the starting unit; tab points either at the
  // caller's table or at this one, and must always belong to cur.
  AbbrevTable other;
  const AbbrevTable* tab = &abbrevs;
  // The limit also ends chains that refer back to themselves.
  for (int depth = 0; depth < 16; ++depth) {
    // Rebuilt for each step because string bases differ between units.
    UnitView uv(s, *cur);
    if (e.linkage_name.cls != VClass::None) {
      StrView n = uv.string(e.linkage_name);
      if (!n.empty()) return n;
    }
    if (e.name.cls != VClass::None) {
      StrView n = uv.string(e.name);
      if (!n.empty()) return n;
    }
    if (e.origin.cls == VClass::None) return {};
    uint64_t target = e.origin.u;
    // A reference within the current unit can reuse its table; only one that leaves it needs
    // another unit looked up and parsed.
    if (target < cur->die_offset || target >= cur->end) {
      const Unit* nu = unit_of(units, target);
      if (!nu) return {};
      if (nu != cur) {
        other = AbbrevTable();
        if (!other.parse(s.abbrev, nu->abbrev_offset)) return {};
        tab = &other;
        cur = nu;
      }
    }
    Entry next;
    if (!entry_at(s, *cur, *tab, target, &next)) return {};
    e = next;
  }
  return {};
}

// Reads the unit entry's attributes into `u`.
bool read_unit_entry(const Sections& s, Unit& u, const AbbrevTable& abbrevs, uint64_t* tag,
                     lib::Vec<std::pair<uint64_t, uint64_t>>* ranges) {
  Reader r(s.info.slice_to(u.end), u.die_offset);
  uint64_t code = r.uleb();
  if (!r.ok() || code == 0) return false;
  const Abbrev* a = abbrevs.find(code);
  if (!a) return false;
  *tag = a->tag;
  // The bases must be known before index forms can be resolved, and they may come
  // after the attributes that use them: collect raw values first.
  Value low, high, rng, comp_dir;
  bool has_low = false, has_high = false, has_rng = false;
  for (size_t i = 0; i < a->spec_count; ++i) {
    const AttrSpec& spec = abbrevs.spec(a->first_spec + i);
    Value v;
    if (!read_value(r, spec.form, u, spec.implicit_const, &v)) return false;
    switch (spec.name) {
      case kAtLowPc:
        low = v, has_low = true;
        break;
      case kAtHighPc:
        high = v, has_high = true;
        break;
      case kAtRanges:
        rng = v, has_rng = true;
        break;
      case kAtStmtList:
        // As with range lists, older versions store this offset in a plain data form.
        if (v.cls == VClass::SecOffset || v.cls == VClass::Constant) u.stmt_list = v.u;
        break;
      case kAtLanguage:
        u.language = static_cast<uint16_t>(v.u);
        break;
      case kAtCompDir:
        comp_dir = v;
        break;
      case kAtStrOffsetsBase:
        u.str_offsets_base = v.u;
        break;
      case kAtAddrBase:
      case kAtGnuAddrBase:
        u.addr_base = v.u;
        break;
      case kAtRnglistsBase:
      case kAtGnuRangesBase:
        u.rnglists_base = v.u;
        break;
      default:
        break;
    }
  }
  // Built only after the loop, when all base attributes have been stored in the unit.
  UnitView uv(s, u);
  u.comp_dir = uv.string(comp_dir);
  // Must precede the range list below, whose entries use low_pc as their initial base.
  if (has_low) uv.address(low, &u.low_pc);
  auto add = [&](uint64_t a, uint64_t b) { ranges->push({a, b}); };
  if (has_rng) {
    uv.for_each_range(rng, add);
  } else if (has_low && has_high) {
    uint64_t lo = u.low_pc, hi;
    bool ok = true;
    if (high.cls == VClass::Constant || high.cls == VClass::SConstant)
      ok = !__builtin_add_overflow(lo, high.u, &hi);
    else
      ok = uv.address(high, &hi);
    if (ok && lo < hi) add(lo, hi);
  }
  // Having no ranges is not a failure: create() then falls back to the unit's functions.
  return true;
}

// Walks all entries of a unit, calling f(entry, depth) for each non-null entry. Stops
// when f returns false or the data is malformed.
template <class F>
void walk_unit(const Sections& s, const Unit& u, const AbbrevTable& abbrevs, F&& f) {
  // The walk begins at the unit's own entry, which is passed to f with depth 0; its direct
  // children have depth 1.
  Reader r(s.info.slice_to(u.end), u.die_offset);
  size_t depth = 0;
  while (r.ok() && r.pos() < u.end) {
    Entry e;
    bool null;
    if (!read_entry(r, u, abbrevs, &e, &null)) return;
    // A null entry closes the innermost open list of children. At depth 0 none is open, so the
    // tree is finished.
    if (null) {
      if (depth == 0) return;
      --depth;
      continue;
    }
    if (!f(e, depth)) return;
    // Raised only after f has run, so an entry is reported at its own depth and not that of its
    // children.
    if (e.children) ++depth;
  }
}

// Collects the subprogram ranges of a unit that has no ranges of its own.
void scan_unit_functions(const Sections& s, const Unit& u, const AbbrevTable& abbrevs,
                         lib::Vec<std::pair<uint64_t, uint64_t>>* ranges) {
  // This decodes every entry of the unit, which is why create() does it only when the unit's own
  // entry gave no ranges.
  UnitView uv(s, u);
  walk_unit(s, u, abbrevs, [&](const Entry& e, size_t) {
    if (e.tag == kTagSubprogram)
      entry_ranges(uv, e, [&](uint64_t a, uint64_t b) { ranges->push({a, b}); });
    return true;
  });
}

// The binary searches in find_location and lookup need the order by begin; the end merely breaks
// ties.
void sort_ranges(lib::Vec<Context::Range>& v) {
  lib::sort(v.data(), v.size(), [](const Context::Range& a, const Context::Range& b) {
    return a.begin < b.begin || (a.begin == b.begin && a.end < b.end);
  });
}

}  // namespace

bool is_cplusplus(uint16_t lang) {
  return lang == kLangCPlusPlus || lang == kLangCPlusPlus03 || lang == kLangCPlusPlus11 ||
         lang == kLangCPlusPlus14 || lang == kLangCPlusPlus17 || lang == kLangCPlusPlus20;
}

lib::fmt::Result Error::fmt_display(lib::fmt::Formatter& f) const {
  switch (kind) {
    case Kind::NoDebugInfo:
      return f.write_str("no compilation units in .debug_info");
    case Kind::BadUnitHeader:
      return f.write_fmt("malformed unit header at .debug_info offset {:#x}", offset);
    case Kind::UnsupportedVersion:
      return f.write_fmt("unsupported DWARF version in unit at offset {:#x}", offset);
    case Kind::BadAbbrev:
      return f.write_fmt("malformed abbreviations at .debug_abbrev offset {:#x}", offset);
  }
  return lib::Ok();
}

lib::Result<Context, Error> Context::create(const Sections& s) {
  Context ctx;
  ctx.s_ = s;
  Reader r(s.info);
  lib::Vec<std::pair<uint64_t, uint64_t>> rs;
  // Runs parallel to ctx.units_, one flag for each accepted unit.
  lib::Vec<bool> has_ranges;
  while (!r.eof()) {
    UnitHeader h = read_unit_header(r);
    if (!h.ok) {
      // Units read so far stay usable; a broken first unit is an error.
      if (ctx.units_.empty()) {
        return lib::Err(
            Error{h.bad_version ? Error::Kind::UnsupportedVersion : Error::Kind::BadUnitHeader,
                  h.u.offset});
      }
      break;
    }
    // Moves on before the unit is examined, so each continue below resumes at the next header.
    r.seek(h.u.end);
    // Accepts compile, partial and skeleton units. Type units and split units are passed over.
    bool compile = h.unit_type == 1 || h.unit_type == 3 || h.unit_type == 4;
    if (!compile) continue;
    AbbrevTable abbrevs;
    if (!abbrevs.parse(s.abbrev, h.u.abbrev_offset)) {
      // Bad abbreviations are fatal only while no unit has been accepted; later on they cost just
      // the one unit.
      if (ctx.units_.empty()) return lib::Err(Error{Error::Kind::BadAbbrev, h.u.abbrev_offset});
      continue;
    }
    uint64_t tag = 0;
    // The vector is shared by all iterations, and leftovers would be credited to the wrong unit.
    rs.clear();
    if (!read_unit_entry(s, h.u, abbrevs, &tag, &rs)) continue;
    if (tag != kTagCompileUnit && tag != kTagPartialUnit && tag != kTagSkeletonUnit) continue;
    if (rs.empty()) scan_unit_functions(s, h.u, abbrevs, &rs);
    size_t index = ctx.units_.size();
    ctx.units_.push(h.u);
    has_ranges.push(!rs.empty());
    // The last field is max_end, which stays 0 until the ranges are sorted.
    for (auto [a, b] : rs) ctx.ranges_.push(Range{a, b, index, 0});
  }
  if (ctx.units_.empty()) return lib::Err(Error{Error::Kind::NoDebugInfo, 0});

  // .debug_aranges for units whose entries gave no ranges.
  Reader ar(s.aranges);
  while (!ar.eof() && ar.ok()) {
    bool d64;
    uint64_t len = ar.initial_length(&d64);
    if (!ar.ok()) break;
    // Advances the outer reader past the whole set, so a set that is rejected does not disturb the
    // next.
    Reader set = ar.sub(len);
    if (!ar.ok()) break;
    uint16_t version = set.u16();
    uint64_t info_off = set.offset(d64);
    uint8_t asize = set.u8(), ssize = set.u8();
    if (!set.ok() || version != 2 || (asize != 4 && asize != 8) || ssize != 0) continue;
    // Tuples are aligned to twice the address size from the set's start.
    uint64_t hdr = (d64 ? 12 : 4) + set.pos();
    // In a 32-bit set the header takes 4 + 8 = 12 bytes. With 8-byte addresses the alignment is
    // 16, so 4 bytes are skipped.
    uint64_t align = 2u * asize;
    uint64_t pad = (align - hdr % align) % align;
    set.skip(pad);
    const Unit* u = unit_of(ctx.units_, info_off + 1);
    if (!u || u->offset != info_off) continue;
    size_t index = static_cast<size_t>(u - ctx.units_.begin());
    if (has_ranges[index]) continue;
    while (set.ok() && !set.eof()) {
      uint64_t a = set.uint(asize), l = set.uint(asize);
      if (!set.ok() || (a == 0 && l == 0)) break;
      uint64_t b;
      if (l && !__builtin_add_overflow(a, l, &b)) ctx.ranges_.push(Range{a, b, index, 0});
    }
  }

  // Sorting has to come first, because max_end is a running maximum over the sorted order.
  sort_ranges(ctx.ranges_);
  uint64_t max_end = 0;
  for (Range& rg : ctx.ranges_) {
    // max_end is the furthest end among this range and all before it. For 0x10-0x90, 0x20-0x30 and
    // 0x40-0x50 it is 0x90 each time, so a search for 0x60 continues back from the third range to
    // the first.
    if (rg.end > max_end) max_end = rg.end;
    rg.max_end = max_end;
  }
  return ctx;
}

lib::Option<Location> Context::find_location(uint64_t addr) const {
  // Units whose ranges contain addr: scan back from the last range starting at or
  // before addr while earlier ranges may still reach it.
  const size_t lo =
      lib::partition_point(ranges_.size(), [&](size_t i) { return ranges_[i].begin <= addr; });
  // Once max_end is not above addr, no earlier range can contain it and the scan stops. With no
  // candidates lo is 0 and the body never runs.
  for (size_t i = lo; i-- > 0 && ranges_[i].max_end > addr;) {
    const Range& rg = ranges_[i];
    // A range that ended too early does not end the scan, since an earlier and longer one may
    // still cover addr.
    if (addr >= rg.end) continue;
    if (auto loc = unit_location(s_, units_[rg.unit], addr)) return loc;
  }
  return lib::None;
}

lib::Vec<FunctionFrame> Context::lookup(uint64_t addr) const {
  lib::Vec<FunctionFrame> frames;
  const size_t lo =
      lib::partition_point(ranges_.size(), [&](size_t i) { return ranges_[i].begin <= addr; });
  // The largest size_t value serves as "no unit yet", as no index reaches it.
  size_t tried_unit = ~size_t{0};
  lib::Option<Location> fallback;
  for (size_t i = lo; i-- > 0 && ranges_[i].max_end > addr;) {
    const Range& rg = ranges_[i];
    // Neighbouring ranges often belong to one unit, and walking its entries a second time would
    // find the same thing.
    if (addr >= rg.end || rg.unit == tried_unit) continue;
    tried_unit = rg.unit;
    const Unit& u = units_[rg.unit];
    AbbrevTable abbrevs;
    if (!abbrevs.parse(s_.abbrev, u.abbrev_offset)) continue;
    UnitView uv(s_, u);

    // The function containing addr and, inside it, the inlined calls containing it,
    // outermost first.
    lib::Vec<Entry> chain;
    size_t chain_depth = 0;
    walk_unit(s_, u, abbrevs, [&](const Entry& e, size_t depth) {
      // Entries arrive parent first, so one at the function's own depth or above means its subtree
      // is over, and returning false ends the walk.
      if (!chain.empty() && depth <= chain_depth) return false;  // left the function
      bool fn = e.tag == kTagSubprogram || e.tag == kTagEntryPoint;
      bool inl = e.tag == kTagInlinedSubroutine;
      // A subprogram starts the chain and after that only inlined calls extend it, so each element
      // is nested in the one before.
      if ((chain.empty() && fn) || (!chain.empty() && inl)) {
        if (entry_contains(uv, e, addr)) {
          if (chain.empty()) chain_depth = depth;
          chain.push(e);
        }
      }
      return true;
    });

    lib::Option<Location> loc = unit_location(s_, u, addr);
    if (chain.empty()) {
      // The first location found without a function is kept, while the scan goes on for a unit
      // that does have one.
      if (!fallback && loc) fallback = std::move(loc);
      continue;
    }
    LineHeader lh;
    // Call sites give file numbers from the same table the line rows use, so the header is read
    // again to resolve them.
    bool have_lh = u.stmt_list && read_line_header(s_, u, *u.stmt_list, &lh);
    // Innermost first: each function's location is the call site recorded on the
    // function it inlined, and the innermost one's is the line-table row.
    for (size_t k = chain.size(); k-- > 0;) {
      FunctionFrame f;
      f.name = entry_name(s_, units_, u, abbrevs, chain[k]);
      f.language = u.language;
      // If main inlines a and a inlines b, the chain is main, a, b. The frames come out as b at
      // the line-table row, a at the call site stored on b, and main at the call site stored on a.
      if (k + 1 == chain.size()) {
        f.location = std::move(loc);
      } else {
        const Entry& callee = chain[k + 1];
        Location l;
        if (have_lh && callee.has_call_file) l.file = file_path(lh, u, callee.call_file);
        // Missing call attributes were left at 0, and values that do not fit become 0 as well.
        l.line = callee.call_line <= 0xffffffffu ? static_cast<uint32_t>(callee.call_line) : 0;
        l.column =
            callee.call_column <= 0xffffffffu ? static_cast<uint32_t>(callee.call_column) : 0;
        f.location = std::move(l);
      }
      frames.push(std::move(f));
    }
    // The first unit with a matching function settles the result; frames from several units are
    // never mixed.
    return frames;
  }
  // The line table knew the address but no function did, so a single frame with only a location is
  // returned. If that is missing too, the result is empty.
  if (fallback) {
    FunctionFrame f;
    f.location = std::move(fallback);
    frames.push(std::move(f));
  }
  return frames;
}

}  // namespace backtrace::dwarf
