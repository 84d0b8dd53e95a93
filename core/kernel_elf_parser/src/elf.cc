/*
 * Turns the raw bytes of an ELF file into decoded headers and decides whether the segments they
 * describe may be mapped. The work goes in steps: new_ checks the identification and file header,
 * build decodes the program-header table handed to it, and validate_image tests the segments at
 * their load addresses. ELFParser then derives the auxiliary vector from the same headers.
 * Validation and aux_vector both rely on phdr_addr, so headers accepted at a bias also have a
 * table address for the auxiliary vector.
 */
#include "kernel_elf_parser/elf.h"

#include "lib/sort.h"

namespace kernel_elf_parser {

namespace {

// These readers assemble little-endian values byte by byte, so p needs no alignment. They check no
// length; the caller must have done so.
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return uint32_t(rd16(p)) | uint32_t(rd16(p + 2)) << 16; }
uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }

constexpr size_t kEhdr32 = 52;
constexpr size_t kEhdr64 = 64;

// The classes order their fields differently: p_flags is the second word in ELF64 but follows
// p_memsz in ELF32. Narrow values are zero-extended.
ProgramHeader decode(ElfClass c, const uint8_t* p) {
  ProgramHeader h;
  if (c == ElfClass::Elf64) {
    h.p_type = rd32(p), h.p_flags = rd32(p + 4), h.p_offset = rd64(p + 8);
    h.p_vaddr = rd64(p + 16), h.p_paddr = rd64(p + 24), h.p_filesz = rd64(p + 32);
    h.p_memsz = rd64(p + 40), h.p_align = rd64(p + 48);
  } else {
    h.p_type = rd32(p), h.p_offset = rd32(p + 4), h.p_vaddr = rd32(p + 8);
    h.p_paddr = rd32(p + 12), h.p_filesz = rd32(p + 16), h.p_memsz = rd32(p + 20);
    h.p_flags = rd32(p + 24), h.p_align = rd32(p + 28);
  }
  return h;
}

// A PT_LOAD segment's pages once loaded.
struct Span {
  uint64_t begin, end;
};

KResult<void> bad() { return lib::Err(KError(KErrorKind::InvalidExecutable)); }

// Both ranges are half-open, so a range that begins exactly where the other ends does not overlap
// it.
bool overlaps(Span a, uint64_t begin, uint64_t end) { return a.begin < end && begin < a.end; }

// Appends the page spans of hdrs' loadable segments at bias, checking each on its own.
KResult<void> collect(const ELFHeaders& hdrs, uint64_t bias, lib::Vec<Span>& spans) {
  const ElfHeader& h = hdrs.header;
  // 32-bit headers decode without error and are refused only here.
  if (h.elf_class != ElfClass::Elf64 || h.e_machine != EM_X86_64) return bad();
  if (h.e_type != ET_EXEC && h.e_type != ET_DYN) return bad();
  bool any = false;
  for (const ProgramHeader& p : hdrs.ph) {
    if (p.p_type != PT_LOAD) continue;
    any = true;
    uint64_t file_end, start, end;
    if (p.p_filesz > p.p_memsz) return bad();
    // The three sums are checked for wrapping first, because the comparisons below would accept a
    // wrapped end.
    if (__builtin_add_overflow(p.p_offset, p.p_filesz, &file_end)) return bad();
    if (__builtin_add_overflow(p.p_vaddr, bias, &start)) return bad();
    if (__builtin_add_overflow(start, p.p_memsz, &end)) return bad();
    // A file page can be mapped in place only when address and file offset agree within the page.
    // The biased start is compared, so the bias must be a multiple of the page size.
    if (start % kPageSize != p.p_offset % kPageSize) return bad();
    if (p.p_memsz == 0) continue;  // maps nothing
    // Rounds outward to whole pages: with 4096-byte pages, 0x401234 to 0x401334 becomes 0x401000
    // to 0x402000. The next line tests the unrounded end, since rounding up could wrap.
    const Span s{start & ~(kPageSize - 1), (end + kPageSize - 1) & ~(kPageSize - 1)};
    if (end > kUserEnd || s.begin < kUserStart) return bad();
    if (overlaps(s, kHeapStart, kHeapEnd) || overlaps(s, kTrampolineStart, kTrampolineEnd) ||
        overlaps(s, kVdsoAreaStart, kVdsoAreaEnd) || overlaps(s, kStackStart, kStackTop))
      return bad();
    if (spans.try_push(s).is_err()) return lib::Err(KError(KErrorKind::NoMemory));
  }
  if (!any) return bad();
  // Fails early here instead of later in aux_vector, which needs this address.
  if (ELFParser(hdrs, bias).phdr_addr().is_none()) return bad();
  return lib::Ok();
}

}  // namespace

// Gives the first match in table order, as a reference into ph that lives no longer than these
// headers.
lib::Option<const ProgramHeader&> ELFHeaders::find(uint32_t type) const {
  for (const ProgramHeader& p : ph)
    if (p.p_type == type) return p;
  return lib::None;
}

lib::Result<ELFHeadersBuilder, lib::StrView> ELFHeadersBuilder::new_(
    lib::Slice<const uint8_t> head) {
  const uint8_t* b = head.data();
  // Must precede the reads of b[0] to b[6]; the class found there then decides how long the full
  // header has to be.
  if (head.size() < 16) return lib::Err(lib::StrView("file too short for an ELF identification"));
  if (b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F')
    return lib::Err(lib::StrView("no ELF magic"));
  if (b[4] != 1 && b[4] != 2) return lib::Err(lib::StrView("unknown ELF class"));
  if (b[5] != 1) return lib::Err(lib::StrView("not little-endian"));
  if (b[6] != 1) return lib::Err(lib::StrView("unknown ELF version"));
  ElfHeader h;
  h.ident = b;
  h.elf_class = ElfClass(b[4]);
  const bool is64 = h.elf_class == ElfClass::Elf64;
  if (head.size() < (is64 ? kEhdr64 : kEhdr32))
    return lib::Err(lib::StrView("file too short for the ELF header"));
  h.e_type = rd16(b + 16), h.e_machine = rd16(b + 18), h.e_version = rd32(b + 20);
  if (is64) {
    h.e_entry = rd64(b + 24), h.e_phoff = rd64(b + 32), h.e_shoff = rd64(b + 40);
    h.e_flags = rd32(b + 48);
    // Moves b to e_ehsize. From there on both classes have the same six 16-bit fields, so one set
    // of reads serves both.
    b += 52;
  } else {
    h.e_entry = rd32(b + 24), h.e_phoff = rd32(b + 28), h.e_shoff = rd32(b + 32);
    h.e_flags = rd32(b + 36);
    b += 40;
  }
  h.e_ehsize = rd16(b), h.e_phentsize = rd16(b + 2), h.e_phnum = rd16(b + 4);
  h.e_shentsize = rd16(b + 6), h.e_shnum = rd16(b + 8), h.e_shstrndx = rd16(b + 10);

  // With no entries the entry size does not matter. Otherwise it must match exactly, since build
  // steps through the table by it while decode reads a whole record.
  if (h.e_phnum != 0 && h.e_phentsize != (is64 ? kPhent64 : kPhent32))
    return lib::Err(lib::StrView("program-header entry size does not match the ELF class"));
  if (h.ph_table_size() > kMaxPhTable)
    return lib::Err(lib::StrView("program-header table too large"));
  uint64_t end;
  if (__builtin_add_overflow(h.e_phoff, h.ph_table_size(), &end))
    return lib::Err(lib::StrView("program-header table range overflows"));
  return ELFHeadersBuilder(h);
}

KResult<ELFHeaders> ELFHeadersBuilder::build(lib::Slice<const uint8_t> table) && {
  const uint64_t size = header_.ph_table_size();
  if (table.size() < size) return lib::Err(KError(KErrorKind::InvalidExecutable));
  ELFHeaders out{header_, {}};
  // Room for all entries is taken at once, so running out of memory is reported here and not in
  // the pushes below.
  if (out.ph.try_reserve_exact(header_.e_phnum).is_err())
    return lib::Err(KError(KErrorKind::NoMemory));
  for (size_t i = 0; i < header_.e_phnum; ++i)
    out.ph.push(decode(header_.elf_class, table.data() + i * header_.e_phentsize));
  return out;
}

KResult<void> validate_image(const ELFHeaders& prog, uint64_t prog_bias,
                             lib::Option<std::pair<const ELFHeaders&, uint64_t>> interp) {
  lib::Vec<Span> spans;
  TRY(collect(prog, prog_bias, spans));
  // The interpreter's spans join the same list, so a clash between the two images is found like
  // one within a single image.
  if (interp) TRY(collect(interp->first, interp->second, spans));
  lib::sort(spans.data(), spans.len(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // After sorting by begin, comparing neighbours is enough. Two segments that merely share a page
  // also fail, because the spans are whole pages.
  for (size_t i = 1; i < spans.len(); ++i)
    if (spans[i].begin < spans[i - 1].end) return bad();
  return lib::Ok();
}

KResult<std::pair<uint64_t, uint64_t>> interp_range(const ProgramHeader& seg) {
  uint64_t end;
  if (seg.p_filesz > kMaxInterpPath || __builtin_add_overflow(seg.p_offset, seg.p_filesz, &end))
    return lib::Err(KError(KErrorKind::InvalidExecutable));
  return std::pair<uint64_t, uint64_t>{seg.p_offset, seg.p_filesz};
}

KResult<lib::StrView> interp_path(lib::Slice<const uint8_t> seg) {
  if (seg.size() == 0 || seg[seg.size() - 1] != 0)
    return lib::Err(KError(KErrorKind::InvalidInput));
  // The bound leaves out the final zero byte; a zero before it would cut the path short.
  for (size_t i = 0; i + 1 < seg.size(); ++i)
    if (seg[i] == 0) return lib::Err(KError(KErrorKind::InvalidInput));
  // A path: bytes in any encoding.
  return lib::StrView(lib::Bytes(seg.data(), seg.size() - 1));
}

lib::Option<uint64_t> ELFParser::phdr_addr() const {
  const uint64_t off = headers_->header.e_phoff;
  for (const ProgramHeader& p : headers_->ph) {
    // Subtracting after the first comparison avoids a sum that could wrap. With e_phoff 64 in a
    // segment at offset 0 and address 0x400000, the result at base 0 is 0x400040.
    if (off >= p.p_offset && off - p.p_offset < p.p_filesz)
      return p.p_vaddr + (off - p.p_offset) + base_;
  }
  return lib::None;
}

KResult<lib::Vec<AuxEntry>> ELFParser::aux_vector(uint64_t page_size,
                                                  lib::Option<uint64_t> interp_base) const {
  auto phdr = phdr_addr();
  if (!phdr) return lib::Err(KError(KErrorKind::InvalidExecutable));
  lib::Vec<AuxEntry> v;
  // Five fixed entries, and Base when there is an interpreter.
  if (v.try_reserve_exact(6).is_err()) return lib::Err(KError(KErrorKind::NoMemory));
  const ElfHeader& h = headers_->header;
  v.push({AuxType::Phdr, *phdr});
  v.push({AuxType::Phent, h.e_phentsize});
  v.push({AuxType::Phnum, h.e_phnum});
  v.push({AuxType::Pagesz, page_size});
  v.push({AuxType::Entry, entry()});
  if (interp_base) v.push({AuxType::Base, *interp_base});
  return v;
}

}  // namespace kernel_elf_parser
