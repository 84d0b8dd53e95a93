// Our own ELF header reader: the identification and the class-specific file header
// (ELFHeadersBuilder), the program-header table decoded into 64-bit records
// (ELFHeaders; a 32-bit file's records are widened field by field), the segment checks the
// loader runs before it touches an address space, and the auxiliary-vector entries that
// describe a loaded image (ELFParser).
//
//   auto b = ELFHeadersBuilder::new_(head);          // not ELF: the reason
//   auto [off, len] = b->ph_range();                 // read these bytes (or take them from head)
//   ELFHeaders h = TRY(std::move(*b).build(table));
//   ELFParser p(h, base);  auto aux = TRY(p.aux_vector(4096, interp_base));
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kerrno/kerror.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "lib/vec.h"

namespace kernel_elf_parser {

using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;

inline constexpr uint16_t ET_EXEC = 2;
inline constexpr uint16_t ET_DYN = 3;
inline constexpr uint16_t EM_386 = 3;
inline constexpr uint16_t EM_X86_64 = 62;
inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PT_INTERP = 3;
inline constexpr uint32_t PT_PHDR = 6;
inline constexpr uint32_t PF_X = 1;
inline constexpr uint32_t PF_W = 2;
inline constexpr uint32_t PF_R = 4;

// The program-header record of each class, in bytes.
inline constexpr uint16_t kPhent64 = 56;
inline constexpr uint16_t kPhent32 = 32;
// Largest program-header table accepted (bytes) and largest interpreter path (bytes with
// its terminating zero).
inline constexpr uint64_t kMaxPhTable = 64 * 1024;
inline constexpr uint64_t kMaxInterpPath = 4096;

// The Linux AT_* numbering.
enum class AuxType : uint64_t {
  Null = 0,
  Ignore = 1,
  ExecFd = 2,
  Phdr = 3,
  Phent = 4,
  Phnum = 5,
  Pagesz = 6,
  Base = 7,
  Flags = 8,
  Entry = 9,
  NotElf = 10,
  Uid = 11,
  Euid = 12,
  Gid = 13,
  Egid = 14,
  Platform = 15,
  Hwcap = 16,
  Clktck = 17,
  Secure = 23,
  BasePlatform = 24,
  Random = 25,
  Hwcap2 = 26,
  ExecFn = 31,
  SysinfoEhdr = 33,
};

struct AuxEntry {
  AuxType auxv_type;
  uint64_t auxv_val;
  bool operator==(const AuxEntry&) const = default;
};

enum class ElfClass : uint8_t { Elf32 = 1, Elf64 = 2 };

// The file header, widened; `ident` points at the 16 identification bytes of the head it
// was read from, which must outlive it.
struct ElfHeader {
  const uint8_t* ident = nullptr;
  ElfClass elf_class = ElfClass::Elf64;
  uint16_t e_type = 0;
  uint16_t e_machine = 0;
  uint32_t e_version = 0;
  uint64_t e_entry = 0;
  uint64_t e_phoff = 0;
  uint64_t e_shoff = 0;
  uint32_t e_flags = 0;
  uint16_t e_ehsize = 0;
  uint16_t e_phentsize = 0;
  uint16_t e_phnum = 0;
  uint16_t e_shentsize = 0;
  uint16_t e_shnum = 0;
  uint16_t e_shstrndx = 0;

  uint64_t ph_table_size() const { return uint64_t(e_phentsize) * e_phnum; }
};

// The ELF64 program-header layout; ELF32 records are widened into it.
struct ProgramHeader {
  uint32_t p_type = 0;
  uint32_t p_flags = 0;
  uint64_t p_offset = 0;
  uint64_t p_vaddr = 0;
  uint64_t p_paddr = 0;
  uint64_t p_filesz = 0;
  uint64_t p_memsz = 0;
  uint64_t p_align = 0;
};

struct ELFHeaders {
  ElfHeader header;
  lib::Vec<ProgramHeader> ph;

  // The first program header of `type`, in table order.
  lib::Option<const ProgramHeader&> find(uint32_t type) const;
};

class ELFHeadersBuilder {
 public:
  // Parses the file header from the head bytes. Besides the identification and the
  // header itself, the program-header table must be decodable: entries of exactly the
  // class's record size (or none), at most kMaxPhTable bytes, a range that does not wrap.
  // The message says what failed.
  static lib::Result<ELFHeadersBuilder, lib::StrView> new_(lib::Slice<const uint8_t> head);

  const ElfHeader& header() const { return header_; }
  // (file offset, byte count) of the program-header table.
  std::pair<uint64_t, uint64_t> ph_range() const {
    return {header_.e_phoff, header_.ph_table_size()};
  }
  // Decodes the table (ph_range's bytes); NoMemory when the records cannot be allocated,
  // InvalidExecutable when the bytes are fewer than the table.
  KResult<ELFHeaders> build(lib::Slice<const uint8_t> table) &&;

 private:
  explicit ELFHeadersBuilder(ElfHeader h) : header_(h) {}
  ElfHeader header_;
};

// The address ranges the loader reserves in every process image (segments must stay clear
// of them), and the user range.
inline constexpr uint64_t kUserStart = 0x1000;
inline constexpr uint64_t kUserEnd = 0x800000000000;
inline constexpr uint64_t kHeapStart = 0x40000000;
inline constexpr uint64_t kHeapEnd = 0x40010000;
inline constexpr uint64_t kTrampolineStart = 0x60001000;
inline constexpr uint64_t kTrampolineEnd = 0x60002000;
// The vDSO's time page and image (kcore/vdso.h).
inline constexpr uint64_t kVdsoAreaStart = 0x60002000;
inline constexpr uint64_t kVdsoAreaEnd = 0x60005000;
inline constexpr uint64_t kStackStart = 0x7ffefff80000;
inline constexpr uint64_t kStackTop = 0x7fff00000000;
inline constexpr uint64_t kProgramBias = 0x1000;
inline constexpr uint64_t kInterpBias = 0x4000000;
inline constexpr uint64_t kPageSize = 4096;

// The load bias of an image: `hint` for ET_DYN, 0 otherwise.
inline uint64_t load_bias(const ELFHeaders& h, uint64_t hint) {
  return h.header.e_type == ET_DYN ? hint : 0;
}

// The checks that make an image loadable here, all InvalidExecutable: type ET_EXEC or ET_DYN
// for x86-64 (ELF64); at least one PT_LOAD; for every PT_LOAD file size ≤ memory size, file
// range and address range without overflow, address and offset equal modulo 4096, its
// pages inside the user range and clear of the heap region, the signal-return page, the
// vDSO and the stack; no two segments of the program or the interpreter sharing a page; a program
// header covering the program-header table. `interp` with its bias when one is loaded.
KResult<void> validate_image(const ELFHeaders& prog, uint64_t prog_bias,
                             lib::Option<std::pair<const ELFHeaders&, uint64_t>> interp);

// The interpreter path of a PT_INTERP segment's bytes: a zero byte at the end and nowhere
// else, valid UTF-8 before it (InvalidInput otherwise).
KResult<lib::StrView> interp_path(lib::Slice<const uint8_t> seg);

// (file offset, byte count) of a PT_INTERP segment: InvalidExecutable for a path longer
// than kMaxInterpPath or a range that wraps.
KResult<std::pair<uint64_t, uint64_t>> interp_range(const ProgramHeader& seg);

class ELFParser {
 public:
  ELFParser(const ELFHeaders& headers, uint64_t base) : headers_(&headers), base_(base) {}

  const ELFHeaders& headers() const { return *headers_; }
  uint64_t base() const { return base_; }
  uint64_t entry() const { return headers_->header.e_entry + base_; }
  // The loaded address of the program-header table: the first header (any type) whose file
  // range holds e_phoff; none when no header does.
  lib::Option<uint64_t> phdr_addr() const;
  // PHDR, PHENT, PHNUM, PAGESZ, ENTRY and, with an interpreter, BASE, in this order.
  // InvalidExecutable when no header covers the table.
  KResult<lib::Vec<AuxEntry>> aux_vector(uint64_t page_size,
                                         lib::Option<uint64_t> interp_base) const;

 private:
  const ELFHeaders* headers_;
  uint64_t base_;
};

}  // namespace kernel_elf_parser
