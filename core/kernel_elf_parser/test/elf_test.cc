// The ELF reader against real programs: fixtures built at test time with gcc (-static,
// -static-pie, PIE with an interpreter, -m32 where multilib exists) and musl-gcc -static,
// every header and program-header field compared with `readelf -hlW`; then a table of
// malformed images.
#include "kernel_elf_parser/elf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kernel_elf_parser;

// Collects what the command writes to standard output. The status is the raw value from pclose,
// where 0 means that the command succeeded.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

// Declared ahead because TmpCleanup uses it before its definition.
std::string tmp_dir();

// Removes the fixtures' directory when the tests end.
class TmpCleanup : public ::testing::Environment {
 public:
  // Calling tmp_dir here creates the directory if no test has asked for it yet, and the command
  // then removes it.
  void TearDown() override { run("rm -rf " + tmp_dir()); }
};
// Registered while statics are initialised, so no main of our own is needed. GoogleTest takes
// ownership of the object, which therefore must not be deleted here.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new TmpCleanup);

std::string tmp_dir() {
  // The lambda runs on the first call only, so all fixtures share one directory. mkdtemp writes
  // over the six X characters, which is why the template is a local array and not a pointer to a
  // literal.
  static std::string dir = [] {
    char tmpl[] = "/tmp/elfparserXXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

// Builds hello.c with `cc flags` once; the output path, or "" when the compiler cannot.
std::string build(const std::string& name, const std::string& cc_flags) {
  // Failures are remembered too, as "", so a compiler that cannot build a fixture is not run again
  // for it. The key is the name alone: one name must always be used with the same flags.
  static std::map<std::string, std::string> built;
  auto it = built.find(name);
  if (it != built.end()) return it->second;
  const std::string out = tmp_dir() + "/" + name;
  int st = 0;
  // FIXTURE_DIR must expand to a string literal, since it is joined to its neighbours at compile
  // time. The redirection sends compiler messages into the output that is dropped here.
  run(cc_flags + " -O1 -o " + out + " " FIXTURE_DIR "/hello.c 2>&1", &st);
  return built[name] = st == 0 ? out : "";
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Parses a whole file as the loader does: the head (at most 4096 bytes), then the table.
lib::Result<ELFHeaders, std::string> parse(const std::vector<uint8_t>& file) {
  const size_t head = file.size() < 4096 ? file.size() : 4096;
  auto b = ELFHeadersBuilder::new_(lib::Slice<const uint8_t>(file.data(), head));
  // The message is copied into a string of its own so that the result does not depend on the
  // builder's error.
  if (b.is_err()) return lib::Err(std::string(b.unwrap_err().data(), b.unwrap_err().size()));
  auto [off, len] = b->ph_range();
  std::vector<uint8_t> table(len, 0);
  // Bytes of the table that lie past the end of the file stay zero, so a truncated table still
  // reaches build at full length, with the missing entries decoded as type 0. The sum off + i
  // cannot wrap because new_ has refused such ranges.
  for (uint64_t i = 0; i < len && off + i < file.size(); ++i) table[i] = file[off + i];
  // build can only be called on an rvalue, so the builder is used up here.
  auto h = std::move(*b).build(lib::Slice<const uint8_t>(table.data(), table.size()));
  if (h.is_err()) return lib::Err(std::string("build failed"));
  return std::move(*h);
}

// Base 0 takes the notation from the text, so "0x40" and "64" both give 64. Text that does not
// start with a number throws, which fails the test when readelf printed no such line.
uint64_t num(const std::string& s) { return std::stoull(s, nullptr, 0); }

// One row of readelf's program-header table. The type and flags stay text, as printed.
struct ReadelfPh {
  std::string type;
  uint64_t offset, vaddr, paddr, filesz, memsz, align;
  std::string flags;
};

struct Readelf {
  std::map<std::string, std::string> header;  // "Entry point address" -> "0x401650"
  std::vector<ReadelfPh> ph;
};

// Reads the output in two modes. Lines of the form "key: value" go into the header map until the
// "Program Headers:" title; after it, rows are split into words until a blank line ends the table.
// The W option keeps each row on one line, which the word positions below depend on.
Readelf readelf(const std::string& path) {
  Readelf r;
  std::istringstream in(run("readelf -hlW " + path));
  std::string line;
  bool in_ph = false;
  while (std::getline(in, line)) {
    if (line.find("Program Headers:") != std::string::npos) {
      in_ph = true;
      std::getline(in, line);  // column titles
      continue;
    }
    if (in_ph) {
      std::istringstream ls(line);
      std::vector<std::string> t;
      for (std::string w; ls >> w;) t.push_back(w);
      if (t.empty()) {
        // A blank line ends the table only once a row has been read.
        if (!r.ph.empty()) in_ph = false;
        continue;
      }
      if (t[0][0] == '[') continue;  // [Requesting program interpreter: ...]
      // A full row has at least eight words: the type, five numbers, one or more flag words and
      // the alignment.
      if (t.size() < 8) continue;
      // The alignment is taken from the back because the flags before it may be one word or
      // several.
      ReadelfPh p{t[0], num(t[1]), num(t[2]), num(t[3]), num(t[4]), num(t[5]), num(t.back()), ""};
      // readelf leaves a blank for a missing flag, so "R E" arrives as two words. They are joined
      // again to "RE", the form flag_text produces.
      for (size_t i = 6; i + 1 < t.size(); ++i) p.flags += t[i];
      r.ph.push_back(p);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon), val = line.substr(colon + 1);
    // Strips the indentation, so that keys can be looked up by their plain text.
    key.erase(0, key.find_first_not_of(' '));
    val.erase(0, val.find_first_not_of(' '));
    r.header[key] = val;
  }
  return r;
}

// Uses readelf's letters and order, where E stands for execute.
std::string flag_text(uint32_t f) {
  std::string s;
  if (f & PF_R) s += 'R';
  if (f & PF_W) s += 'W';
  if (f & PF_X) s += 'E';
  return s;
}

// Types that are not in this table give 0xffffffff, and the caller then skips the type comparison
// for that row while still comparing its other fields.
uint32_t type_number(const std::string& name) {
  static const std::map<std::string, uint32_t> names = {{"NULL", 0},
                                                        {"LOAD", 1},
                                                        {"DYNAMIC", 2},
                                                        {"INTERP", 3},
                                                        {"NOTE", 4},
                                                        {"PHDR", 6},
                                                        {"TLS", 7},
                                                        {"GNU_EH_FRAME", 0x6474e550},
                                                        {"GNU_STACK", 0x6474e551},
                                                        {"GNU_RELRO", 0x6474e552},
                                                        {"GNU_PROPERTY", 0x6474e553}};
  auto it = names.find(name);
  return it == names.end() ? 0xffffffff : it->second;
}

// Several values carry a unit or a remark, such as "64 (bytes into file)", and are cut at the
// first space or comma before conversion. When there is no such character, find returns npos and
// substr keeps the whole text.
void expect_matches_readelf(const std::string& path, const ELFHeaders& h) {
  Readelf r = readelf(path);
  const ElfHeader& e = h.header;
  EXPECT_EQ(r.header["Class"], e.elf_class == ElfClass::Elf64 ? "ELF64" : "ELF32");
  EXPECT_EQ(num(r.header["Entry point address"]), e.e_entry);
  EXPECT_EQ(num(r.header["Start of program headers"].substr(
                0, r.header["Start of program headers"].find(' '))),
            e.e_phoff);
  EXPECT_EQ(num(r.header["Start of section headers"].substr(
                0, r.header["Start of section headers"].find(' '))),
            e.e_shoff);
  EXPECT_EQ(num(r.header["Flags"].substr(0, r.header["Flags"].find(','))), e.e_flags);
  EXPECT_EQ(
      num(r.header["Size of this header"].substr(0, r.header["Size of this header"].find(' '))),
      e.e_ehsize);
  EXPECT_EQ(num(r.header["Size of program headers"].substr(
                0, r.header["Size of program headers"].find(' '))),
            e.e_phentsize);
  EXPECT_EQ(num(r.header["Number of program headers"]), e.e_phnum);
  EXPECT_EQ(num(r.header["Size of section headers"].substr(
                0, r.header["Size of section headers"].find(' '))),
            e.e_shentsize);
  EXPECT_EQ(num(r.header["Number of section headers"]), e.e_shnum);
  EXPECT_EQ(num(r.header["Section header string table index"]), e.e_shstrndx);
  // readelf prints two lines with the key "Version", one for the identification and one for
  // e_version. The later line replaces the earlier in the map, so this compares e_version.
  EXPECT_EQ(num(r.header["Version"].substr(0, r.header["Version"].find(' '))), e.e_version);
  const std::string type = r.header["Type"];
  // rfind with position 0 tests for a prefix, because readelf adds a description after the type.
  EXPECT_EQ(type.rfind(e.e_type == ET_EXEC ? "EXEC" : "DYN", 0), 0u) << type;
  // Stops this helper when the counts differ, since the loop indexes both lists with the same i.
  ASSERT_EQ(r.ph.size(), h.ph.len());
  for (size_t i = 0; i < r.ph.size(); ++i) {
    const ReadelfPh& w = r.ph[i];
    const ProgramHeader& g = h.ph[i];
    if (type_number(w.type) != 0xffffffff) EXPECT_EQ(type_number(w.type), g.p_type) << w.type;
    EXPECT_EQ(w.offset, g.p_offset) << i;
    EXPECT_EQ(w.vaddr, g.p_vaddr) << i;
    EXPECT_EQ(w.paddr, g.p_paddr) << i;
    EXPECT_EQ(w.filesz, g.p_filesz) << i;
    EXPECT_EQ(w.memsz, g.p_memsz) << i;
    EXPECT_EQ(w.align, g.p_align) << i;
    EXPECT_EQ(w.flags, flag_text(g.p_flags)) << i;
  }
}

// All ones stands for an entry that is absent, which lets a test check with one comparison that
// there is no Base.
uint64_t aux(const lib::Vec<AuxEntry>& v, AuxType t) {
  for (const AuxEntry& e : v)
    if (e.auxv_type == t) return e.auxv_val;
  return ~uint64_t(0);
}

// How to build one kind of program, with the ELF type and the presence of an interpreter that the
// result must show.
struct Fixture {
  const char* name;
  const char* cc;
  uint16_t type;
  bool interp;
};

const Fixture kFixtures[] = {
    {"static", "gcc -static -no-pie", ET_EXEC, false},
    {"static-pie", "gcc -static-pie", ET_DYN, false},
    {"pie", "gcc -pie -fPIE", ET_DYN, true},
    {"musl", "musl-gcc -static", ET_EXEC, false},
};

// Takes each fixture through the loader's order of work: parse the headers, choose the bias,
// validate the segments, build the auxiliary vector. The first part checks the decoded fields
// against readelf, the rest checks what is computed from them.
TEST(ElfFixtures, HeadersMatchReadelfAndTheImageLoads) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const std::string path = build(f.name, f.cc);
    // A fixture that cannot be built fails the test here; only the 32-bit one may be skipped.
    ASSERT_NE(path, "") << "cannot build with " << f.cc;
    const auto file = slurp(path);
    auto h = parse(file);
    ASSERT_TRUE(h.is_ok()) << h.unwrap_err();
    expect_matches_readelf(path, *h);
    EXPECT_EQ(h->header.e_type, f.type);
    EXPECT_EQ(h->find(PT_INTERP).is_some(), f.interp);

    const uint64_t bias = load_bias(*h, kProgramBias);
    // Position-independent programs are moved to kProgramBias, while ET_EXEC programs stay at
    // their linked addresses with bias 0.
    EXPECT_EQ(bias, f.type == ET_DYN ? kProgramBias : 0u);
    lib::Option<uint64_t> interp_base;
    if (f.interp) {
      // The program's interpreter, from the host, at the interpreter's bias.
      const ProgramHeader& seg = *h->find(PT_INTERP);
      auto [off, len] = interp_range(seg).unwrap();
      auto name = interp_path(lib::Slice<const uint8_t>(file.data() + off, len));
      ASSERT_TRUE(name.is_ok());
      // The path is a view into file, so it is copied into a string before being used as a file
      // name.
      const std::string ld(name->data(), name->size());
      EXPECT_EQ(ld, "/lib64/ld-linux-x86-64.so.2");
      const auto ld_file = slurp(ld);
      auto ldh = parse(ld_file);
      ASSERT_TRUE(ldh.is_ok());
      expect_matches_readelf(ld, *ldh);
      // Both images are validated in one call, so this also shows that the two biases keep them
      // apart. The pair holds a reference, and ldh must outlive the call.
      EXPECT_TRUE(
          validate_image(*h, bias, std::pair<const ELFHeaders&, uint64_t>(*ldh, kInterpBias))
              .is_ok());
      interp_base = kInterpBias;
    } else {
      EXPECT_TRUE(validate_image(*h, bias, lib::None).is_ok());
    }

    ELFParser p(*h, bias);
    auto v = p.aux_vector(4096, interp_base).unwrap();
    // Five entries for a static program, and a sixth, Base, for one with an interpreter.
    EXPECT_EQ(v.len(), f.interp ? 6u : 5u);
    EXPECT_EQ(aux(v, AuxType::Phent), 56u);
    EXPECT_EQ(aux(v, AuxType::Phnum), h->header.e_phnum);
    EXPECT_EQ(aux(v, AuxType::Pagesz), 4096u);
    EXPECT_EQ(aux(v, AuxType::Entry), h->header.e_entry + bias);
    EXPECT_EQ(aux(v, AuxType::Base), f.interp ? kInterpBias : ~uint64_t(0));
    // The table lies in the first loadable segment at file offset 0.
    const ProgramHeader& first = *h->find(PT_LOAD);
    EXPECT_EQ(first.p_offset, 0u);
    EXPECT_EQ(aux(v, AuxType::Phdr), first.p_vaddr + h->header.e_phoff + bias);
    // For the usual link address the sum is known: 0x400000 plus the 64 bytes of the ELF64 header
    // gives 0x400040.
    if (f.type == ET_EXEC && first.p_vaddr == 0x400000) EXPECT_EQ(aux(v, AuxType::Phdr), 0x400040u);
  }
}

// Parsing and loading are separate decisions: an ELF32 file must give correct headers, with its
// narrow fields widened, and still be refused by validate_image.
TEST(ElfFixtures, Elf32HeadersAreWidenedButNotLoaded) {
  const std::string path = build("m32", "gcc -m32 -static");
  if (path.empty()) GTEST_SKIP() << "no 32-bit multilib";
  auto h = parse(slurp(path));
  ASSERT_TRUE(h.is_ok()) << h.unwrap_err();
  EXPECT_EQ(h->header.elf_class, ElfClass::Elf32);
  EXPECT_EQ(h->header.e_phentsize, kPhent32);
  expect_matches_readelf(path, *h);
  // This machine runs 64-bit code only.
  EXPECT_EQ(validate_image(*h, 0, lib::None).unwrap_err(), KError(KErrorKind::InvalidExecutable));
}

// ---- Malformed images, made by patching the static fixture ----

void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); }
// memcpy allows any offset, aligned or not. The value goes in with the host's byte order, which
// must be little-endian for the parser to read the same number back.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); }
void put64(std::vector<uint8_t>& f, size_t at, uint64_t v) { std::memcpy(&f[at], &v, 8); }

// Offset of field `field` of the n-th PT_LOAD record (ELF64).
size_t load_field(const std::vector<uint8_t>& f, int n, size_t field) {
  // Reads e_phoff at byte 32 and e_phnum at byte 56 of the ELF64 header, then steps through
  // records of 56 bytes.
  uint64_t phoff;
  std::memcpy(&phoff, &f[32], 8);
  uint16_t phnum;
  std::memcpy(&phnum, &f[56], 2);
  for (size_t i = 0; i < phnum; ++i) {
    uint32_t type;
    std::memcpy(&type, &f[phoff + 56 * i], 4);
    // n goes down only at PT_LOAD records, because the type is tested first. With n = 1 the first
    // such record lowers it to 0 and the second one matches.
    if (type == PT_LOAD && n-- == 0) return phoff + 56 * i + field;
  }
  // Zero means that there is no such record. It cannot be a real result here, as offset 0 holds
  // the ELF magic.
  return 0;
}

// Byte offsets within an ELF64 program header.
constexpr size_t P_TYPE = 0, P_OFFSET = 8, P_VADDR = 16, P_FILESZ = 32, P_MEMSZ = 40;

TEST(ElfMalformed, HeadersThatDoNotParseAreNotElf) {
  const auto good = slurp(build("static", "gcc -static -no-pie"));
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* what;
    void (*patch)(std::vector<uint8_t>&);
  };
  // Each patch breaks one rule of new_. Ten bytes are too few for the identification, while 40
  // pass it but not the 64-byte header. 65535 entries of 56 bytes make a table of 3669960 bytes,
  // above the size limit. An e_phoff of 2^64 - 9 wraps as soon as the table size is added.
  const Case cases[] = {
      {"short header", [](std::vector<uint8_t>& f) { f.resize(10); }},
      {"header cut at 40", [](std::vector<uint8_t>& f) { f.resize(40); }},
      {"no magic", [](std::vector<uint8_t>& f) { f[1] = 'X'; }},
      {"class 3", [](std::vector<uint8_t>& f) { f[4] = 3; }},
      {"big endian", [](std::vector<uint8_t>& f) { f[5] = 2; }},
      {"e_phentsize 0", [](std::vector<uint8_t>& f) { put16(f, 54, 0); }},
      {"e_phentsize 55", [](std::vector<uint8_t>& f) { put16(f, 54, 55); }},
      {"e_phentsize 64", [](std::vector<uint8_t>& f) { put16(f, 54, 64); }},
      {"e_phnum 65535", [](std::vector<uint8_t>& f) { put16(f, 56, 65535); }},
      {"table range wraps", [](std::vector<uint8_t>& f) { put64(f, 32, ~uint64_t(0) - 8); }},
  };
  for (const Case& c : cases) {
    // Every case patches a fresh copy, so no damage carries over to the next.
    auto f = good;
    c.patch(f);
    EXPECT_TRUE(parse(f).is_err()) << c.what;
  }
}

TEST(ElfMalformed, SegmentsThatCannotBeLoadedAreRefused) {
  const auto good = slurp(build("static", "gcc -static -no-pie"));
  ASSERT_FALSE(good.empty());
  // The unpatched file must pass first; otherwise the refusals below would prove nothing about the
  // patches.
  ASSERT_TRUE(validate_image(*parse(good), 0, lib::None).is_ok());
  struct Case {
    const char* what;
    void (*patch)(std::vector<uint8_t>&);
  };
  // These files still parse, and it is validate_image that must refuse them. The addresses chosen
  // for the region cases are multiples of 4096, so a segment with a page-aligned offset still
  // passes the check of address against offset and reaches the range checks.
  const Case cases[] = {
      {"file size above memory size",
       [](std::vector<uint8_t>& f) {
         uint64_t m;
         std::memcpy(&m, &f[load_field(f, 0, P_MEMSZ)], 8);
         // One byte more than the segment has in memory, the smallest excess that must be refused.
         put64(f, load_field(f, 0, P_FILESZ), m + 1);
       }},
      {"file range wraps",
       [](std::vector<uint8_t>& f) { put64(f, load_field(f, 1, P_OFFSET), ~uint64_t(0)); }},
      {"address wraps",
       [](std::vector<uint8_t>& f) { put64(f, load_field(f, 1, P_VADDR), ~uint64_t(0) - 0xfff); }},
      {"address and offset differ modulo 4096",
       [](std::vector<uint8_t>& f) {
         uint64_t v;
         std::memcpy(&v, &f[load_field(f, 1, P_VADDR)], 8);
         // Moving only the address by 8 makes it disagree with the file offset within the page.
         put64(f, load_field(f, 1, P_VADDR), v + 8);
       }},
      {"segment at page 0",
       [](std::vector<uint8_t>& f) { put64(f, load_field(f, 0, P_VADDR), 0); }},
      {"segment beyond user space",
       [](std::vector<uint8_t>& f) { put64(f, load_field(f, 1, P_VADDR), 0x800000000000); }},
      {"segment over the heap region",
       [](std::vector<uint8_t>& f) { put64(f, load_field(f, 1, P_VADDR), 0x40000000); }},
      {"segment over the signal-return page",
       [](std::vector<uint8_t>& f) { put64(f, load_field(f, 1, P_VADDR), 0x60001000); }},
      {"segment over the vDSO",
       [](std::vector<uint8_t>& f) { put64(f, load_field(f, 1, P_VADDR), 0x60004000); }},
      {"segment over the stack",
       [](std::vector<uint8_t>& f) { put64(f, load_field(f, 1, P_VADDR), 0x7ffefffff000); }},
      {"overlapping segments",
       [](std::vector<uint8_t>& f) {
         uint64_t v;
         std::memcpy(&v, &f[load_field(f, 0, P_VADDR)], 8);
         // The second segment gets the first one's address, and offset 0 to go with it. With the
         // first segment at a page boundary, address and offset still agree, so the overlap is
         // what gets refused.
         put64(f, load_field(f, 1, P_VADDR), v);
         put64(f, load_field(f, 1, P_OFFSET), 0);
       }},
      {"no loadable segment",
       [](std::vector<uint8_t>& f) {
         // Works from the highest number down, since turning a record into type 4 (NOTE) renumbers
         // the PT_LOAD records after it. Going upward would skip every second one. Numbers with no
         // record give 0 and are passed over.
         for (int n = 4; n >= 0; --n)
           if (size_t at = load_field(f, n, P_TYPE)) put32(f, at, 4);
       }},
      {"relocatable object", [](std::vector<uint8_t>& f) { put16(f, 16, 1); }},
      {"other machine", [](std::vector<uint8_t>& f) { put16(f, 18, 183); }},
      {"no header covers the table",
       [](std::vector<uint8_t>& f) { put64(f, 32, f.size() + 0x100000); }},
  };
  for (const Case& c : cases) {
    auto f = good;
    c.patch(f);
    auto h = parse(f);
    if (h.is_err()) {
      // Records the failure and goes on, so one bad case does not hide the others.
      ADD_FAILURE() << c.what << ": does not parse";
      continue;
    }
    EXPECT_EQ(validate_image(*h, 0, lib::None).unwrap_err(), KError(KErrorKind::InvalidExecutable))
        << c.what;
  }
}

// The same file serves as program and interpreter. At two different biases the images stay apart;
// at the same bias each page of one falls on a page of the other, which the shared span list must
// catch.
TEST(ElfMalformed, ProgramAndInterpreterMustNotShareAPage) {
  const auto file = slurp(build("static-pie", "gcc -static-pie"));
  auto a = parse(file), b = parse(file);
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  using Interp = std::pair<const ELFHeaders&, uint64_t>;
  EXPECT_TRUE(validate_image(*a, kProgramBias, Interp(*b, kInterpBias)).is_ok());
  EXPECT_EQ(validate_image(*a, kProgramBias, Interp(*b, kProgramBias)).unwrap_err(),
            KError(KErrorKind::InvalidExecutable));
}

TEST(ElfMalformed, InterpreterPaths) {
  // The length is passed explicitly because the samples contain zero bytes, at which a C string
  // would end.
  auto bytes = [](const char* s, size_t n) {
    return lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(s), n);
  };
  // Eleven bytes: ten of path and the closing zero, which is not part of the result.
  EXPECT_EQ(interp_path(bytes("/lib/ld.so\0", 11)).unwrap(), lib::StrView("/lib/ld.so"));
  EXPECT_EQ(interp_path(bytes("/lib/ld.so", 10)).unwrap_err(), KError(KErrorKind::InvalidInput));
  EXPECT_EQ(interp_path(bytes("/lib\0/ld.so\0", 12)).unwrap_err(),
            KError(KErrorKind::InvalidInput));
  // ff and fe never occur in UTF-8, so this shows that the path is taken as plain bytes.
  EXPECT_EQ(interp_path(bytes("/l\xff\xfe\0", 5)).unwrap(), lib::StrView("/l\xff\xfe"));  // bytes
  EXPECT_EQ(interp_path(bytes("", 0)).unwrap_err(), KError(KErrorKind::InvalidInput));
  ProgramHeader seg;
  // 5000 bytes are over the path limit, while 4096, tried next, are accepted.
  seg.p_type = PT_INTERP, seg.p_offset = 0x318, seg.p_filesz = 5000;
  EXPECT_EQ(interp_range(seg).unwrap_err(), KError(KErrorKind::InvalidExecutable));
  seg.p_filesz = 4096;
  EXPECT_TRUE(interp_range(seg).is_ok());
  // The length of 28 is well within the limit, so only the overflow check can refuse this one:
  // 2^64 - 11 plus 28 wraps to 17.
  seg.p_offset = ~uint64_t(0) - 10, seg.p_filesz = 28;
  EXPECT_EQ(interp_range(seg).unwrap_err(), KError(KErrorKind::InvalidExecutable));
}

}  // namespace
