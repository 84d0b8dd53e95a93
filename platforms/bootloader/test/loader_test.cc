/*
 * Tests kernel loading in two halves: load_kernel searching a fake volume for a file, and
 * load_kernel_image placing that file's bytes in fake physical memory. The ELF inputs are mostly
 * built by make_elf, whose segment bytes follow a formula that pattern repeats, so the tests can
 * read memory back and compare. FakePages is passed twice to the placer, once as the allocator and
 * once as the memory. Many checks match exact log messages, so rewording a log line in the loader
 * breaks them. The last test compares a real kernel image with what the LLVM tools say about it.
 */
#include "bootloader/loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes.h"

namespace bootloader {
namespace {

using testing::FakePages;
using testing::FakeVolume;
using testing::LogRecorder;

// Offset between physical and virtual addresses: physical 0x1500000 is seen at 0xffff800001500000.
constexpr uint64_t HIGH = 0xffff800000000000;

lib::Vec<lib::String> names(std::initializer_list<const char*> l) {
  lib::Vec<lib::String> v;
  for (const char* s : l) v.push(lib::String::from(s));
  return v;
}

std::string text(const lib::Vec<uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.as_slice().data()), v.len());
}

TEST(LoadKernel, SearchesTheListInOrder) {
  FakeVolume vol;
  vol.add("hello-kernel.bin", "RAW!");
  LogRecorder log;
  auto r = load_kernel(vol, names({"hello-kernel", "hello-kernel.bin"}));
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(text(*r), "RAW!");
  // Comparing the whole list fixes the order of the steps as well as their wording: a missing file
  // is logged and the search moves on to the next name.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "trying kernel path: hello-kernel",
                                "open failed for hello-kernel: NOT_FOUND",
                                "trying kernel path: hello-kernel.bin",
                                "kernel opened: hello-kernel.bin",
                                "kernel file size = 4 bytes",
                                "kernel file read = 4 bytes",
                            }));
  EXPECT_EQ(vol.open_handles, 0);
}

// Each case injects one failure and expects its status back. Where a loadable "k" is listed
// second, the error also proves that the search stopped at the first path. The bytes f0 9f 98 80
// are UTF-8 for U+1F600, which does not fit in one 16-bit UCS-2 unit.
TEST(LoadKernel, Failures) {
  struct Case {
    const char* name;
    void (*setup)(FakeVolume&);
    std::vector<const char*> paths;
    efi::Status status;
  } cases[] = {
      {"nothing opens", [](FakeVolume&) {}, {"a", "b"}, efi::NOT_FOUND},
      {"directory ends the search",
       [](FakeVolume& v) {
         // Looking the node up creates it, so "dir" opens successfully and only its classification
         // ends the search.
         v.node("dir").directory = true;
         v.add("k", "x");
       },
       {"dir", "k"},
       efi::UNSUPPORTED},
      {"name outside UCS-2",
       [](FakeVolume& v) { v.add("k", "x"); },
       {"\xf0\x9f\x98\x80", "k"},
       efi::INVALID_PARAMETER},
      {"classification error",
       [](FakeVolume& v) { v.node("k").classify_error = efi::DEVICE_ERROR; },
       {"k"},
       efi::DEVICE_ERROR},
      {"size error",
       [](FakeVolume& v) { v.node("k").size_error = efi::DEVICE_ERROR; },
       {"k"},
       efi::DEVICE_ERROR},
      {"read error",
       [](FakeVolume& v) {
         // The file gets content so that there are bytes to read and the injected read error can
         // be reached.
         v.add("k", "content");
         v.node("k").read_error = efi::NO_MEDIA;
       },
       {"k"},
       efi::NO_MEDIA},
      {"no file system",
       [](FakeVolume& v) { v.fs_error = efi::UNSUPPORTED; },
       {"k"},
       efi::UNSUPPORTED},
      {"no root", [](FakeVolume& v) { v.root_error = efi::NO_MEDIA; }, {"k"}, efi::NO_MEDIA},
  };
  for (const Case& c : cases) {
    FakeVolume vol;
    c.setup(vol);
    lib::Vec<lib::String> paths;
    for (const char* p : c.paths) paths.push(lib::String::from(p));
    LogRecorder log;
    auto r = load_kernel(vol, paths);
    ASSERT_TRUE(r.is_err()) << c.name;
    EXPECT_EQ(r.error(), c.status) << c.name;
    // Failed loads must also close the file, the root and the file system.
    EXPECT_EQ(vol.open_handles, 0) << c.name;
    if (c.status == efi::NOT_FOUND) {
      // line_with returns the line with its prefix, so the level and the target are checked too.
      EXPECT_EQ(log.line_with("not found in"),
                "[ERROR bootloader::loader] kernel file not found in EFI root");
    }
  }
}

// ---- ELF placement ----

struct Seg {
  // ELF segment type; the tests use 1 (loadable), 2 (dynamic) and 4 (note).
  uint32_t type;
  // The tests fill these by position, so changing the order silently changes what every segment
  // list means.
  uint64_t vaddr, paddr, filesz, memsz;
  uint64_t offset = UINT64_MAX;  // default: the segment's bytes follow the headers
};

// An ELF64 file with the given program headers; each segment's file bytes are a pattern
// derived from its index.
std::string make_elf(uint64_t entry, const std::vector<Seg>& segs) {
  // A 64-byte ELF header followed by 56 bytes per program header. With three segments the first
  // data byte is at 64 + 168 = 232 (0xe8).
  std::string f(64 + 56 * segs.size(), '\0');
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  std::memcpy(&f[0],
              "\x7f"
              "ELF",
              4);
  // Class 2 marks a 64-bit file. Identification bytes not set here stay zero.
  f[4] = 2;
  // The type of v decides how many bytes are written, hence the explicit casts at the calls. The
  // string is indexed anew each time because appending segment data may move its buffer. Values go
  // in host byte order.
  auto put = [&f](size_t off, auto v) { std::memcpy(&f[off], &v, sizeof v); };
  // These four fields are the entry address, the program header table's offset, the size of one
  // header and the number of headers.
  put(0x18, entry);
  put(0x20, uint64_t(64));
  put(0x36, uint16_t(56));
  put(0x38, uint16_t(segs.size()));
  for (size_t i = 0; i < segs.size(); ++i) {
    uint64_t off = segs[i].offset;
    // Without an explicit offset, the data is appended in list order. Only filesz bytes are
    // stored; the rest of memsz exists in memory alone.
    if (off == UINT64_MAX) {
      off = f.size();
      for (uint64_t k = 0; k < segs[i].filesz; ++k) f.push_back(char('A' + i + k % 7));
    }
    const size_t h = 64 + 56 * i;
    put(h, segs[i].type);
    // Flags 7 means readable, writable and executable. The alignment field at 0x30 is left zero.
    put(h + 4, uint32_t(7));
    put(h + 8, off);
    put(h + 0x10, segs[i].vaddr);
    put(h + 0x18, segs[i].paddr);
    put(h + 0x20, segs[i].filesz);
    put(h + 0x28, segs[i].memsz);
  }
  return f;
}

// A view that owns nothing: the string must outlive it. A temporary, as in bytes("abc"), lasts
// until the end of the call it is passed to.
lib::Slice<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Must stay the same formula as in make_elf. Segment 2, for example, begins CDEFGHI and then
// repeats from C.
std::string pattern(size_t i, uint64_t n) {
  std::string s;
  for (uint64_t k = 0; k < n; ++k) s.push_back(char('A' + i + k % 7));
  return s;
}

TEST(LoadElf, HighHalfSegmentsGoBelowTheOffset) {
  // The entry is 0x40 bytes into the first segment. The second header is not loadable, but it
  // still counts as an index, so the third segment's bytes are pattern(2).
  const std::string f = make_elf(HIGH + 0x1500040, {{1, HIGH + 0x1500000, 0x1500000, 0x180, 0x2000},
                                                    {2, 0, 0, 0, 0},
                                                    {1, HIGH + 0x1502000, 0x1502000, 0x10, 0x10}});
  FakePages pages;
  LogRecorder log;
  auto r = load_kernel_image(bytes(f), 0x200000, HIGH, pages, pages);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->entry, HIGH + 0x1500040);
  EXPECT_EQ(r->start, HIGH + 0x1500000);
  // The end is exact, not rounded to a page: 0x1502000 + 0x10.
  EXPECT_EQ(r->end, HIGH + 0x1502010);
  EXPECT_EQ(pages.read(0x1500000, 0x180), pattern(0, 0x180));
  // Fresh fake pages hold 0xCC, so zeros here prove that the loader cleared the part beyond
  // filesz.
  EXPECT_EQ(pages.read(0x1500180, 0x2000 - 0x180), std::string(0x2000 - 0x180, '\0'));
  EXPECT_EQ(pages.read(0x1502000, 0x10), pattern(2, 0x10));
  EXPECT_TRUE(log.has("kernel image is_elf = true"));
  EXPECT_TRUE(log.has("phdr_to_phys: vaddr=0xffff800001500000 paddr=0x1500000"));
  EXPECT_TRUE(log.has(
      "load_elf: segment vaddr=0xffff800001500000 -> paddr=0x1500000 memsz=0x2000 filesz=0x180 "
      "pages=2 (aligned paddr=0x1500000 offset=0x0)"));
  EXPECT_TRUE(log.has("load_elf: allocating tail 0x1500000..0x1502000 pages=2"));
  // The offset is the first data position 0xe8 plus the 0x180 bytes of segment 0.
  EXPECT_TRUE(
      log.has("phdr[1]: type=2 flags=0x7 off=0x268 vaddr=0x0 paddr=0x0 filesz=0x0 "
              "memsz=0x0"));
}

// Subtracting HIGH from a zero address would wrap to 0x800000000000; the test expects the header's
// physical field, 0x1600000, to be used instead.
TEST(LoadElf, VirtualAddressZeroUsesThePhysicalField) {
  const std::string f = make_elf(
      HIGH + 0x1500000, {{1, HIGH + 0x1500000, 0x1500000, 8, 8}, {1, 0, 0x1600000, 0x20, 0x40}});
  FakePages pages;
  LogRecorder log;
  auto r = load_kernel_image(bytes(f), 0x200000, HIGH, pages, pages);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(pages.read(0x1600000, 0x20), pattern(1, 0x20));
  EXPECT_EQ(r->start, 0x1600000u);  // the template's address is physical: below the image
  EXPECT_TRUE(log.has("phdr_to_phys: vaddr=0x1600000 paddr=0x1600000"));
}

// Segments sharing pages, a segment starting in the last page of the previous one, a
// segment below an earlier one and one of no pages: every uncovered page is taken once,
// and every segment is still zero-filled and copied.
TEST(LoadElf, SharedAndUnsortedPages) {
  // Physically b is 0x2000000, and segments are placed in file order. The third runs from
  // 0x2000f00 to 0x2002100, so it touches three pages, the first of them already taken.
  const uint64_t b = HIGH + 0x2000000;
  const std::string f = make_elf(b, {
                                        {1, b + 0x000, 0, 0x100, 0x100},   // page 0
                                        {1, b + 0x200, 0, 0x100, 0x180},   // page 0 again
                                        {1, b + 0xf00, 0, 0x200, 0x1200},  // pages 0..1
                                        {1, b - 0x3000, 0, 0x10, 0x5000},  // below: -3..1
                                        {1, b + 0x8000, 0, 0, 0},          // no pages
                                    });
  FakePages pages;
  LogRecorder log;
  auto r = load_kernel_image(bytes(f), 0, HIGH, pages, pages);
  ASSERT_TRUE(r.is_ok()) << log.lines().back();
  const auto msgs = log.messages();
  auto count = [&](const std::string& m) { return std::count(msgs.begin(), msgs.end(), m); };
  EXPECT_EQ(count("load_elf: allocating tail 0x2000000..0x2001000 pages=1"), 1);
  EXPECT_EQ(count("load_elf: allocation already covered"), 1);
  EXPECT_EQ(count("load_elf: allocating tail 0x2001000..0x2003000 pages=2"), 1);
  // The segment covers 0x1ffd000 to 0x2002000, but everything from 0x2000000 up is taken, so only
  // the three pages below are requested.
  EXPECT_EQ(count("load_elf: allocating tail 0x1ffd000..0x2000000 pages=3"), 1);
  EXPECT_EQ(count("load_elf: allocation fully overlapped, no new pages"), 1);
  // The ranges hold 1, 2 and 3 pages. The fake refuses a page it has already given, so a repeated
  // request would have failed the load.
  EXPECT_EQ(pages.given.size(), 3u);
  // The segment below was written last over the ones before it: its file bytes, then zeros.
  EXPECT_EQ(pages.read(0x1ffd000, 0x10), pattern(3, 0x10));
  // This span reaches 0x2002000 and covers the bytes of the first two segments and most of the
  // third, which the zero fill has to erase.
  EXPECT_EQ(pages.read(0x1ffd010, 0x5000 - 0x10), std::string(0x5000 - 0x10, '\0'));
  EXPECT_EQ(r->start, b - 0x3000);
  // The empty segment takes no pages, yet its address still extends the reported range.
  EXPECT_EQ(r->end, b + 0x8000);
}

// Without the ELF magic the file is placed whole at the given load address and entered at its
// first byte. Three bytes take a full page, but the end is reported as start + 3.
TEST(LoadElf, RawImage) {
  FakePages pages;
  LogRecorder log;
  auto r = load_kernel_image(bytes("abc"), 0x200000, HIGH, pages, pages);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->entry, HIGH + 0x200000);
  EXPECT_EQ(r->start, HIGH + 0x200000);
  EXPECT_EQ(r->end, HIGH + 0x200003);
  EXPECT_EQ(pages.given.size(), 1u);
  EXPECT_EQ(pages.given[0].pages, 1u);
  EXPECT_EQ(pages.read(0x200000, 3), "abc");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "kernel image size = 3 bytes",
                                "kernel image is_elf = false",
                                "load_bin: paddr=0x200000 vaddr=0xffff800000200000 size=3 pages=1",
                                "load_bin: allocate_pages ok!",
                            }));

  FakePages busy;
  busy.fail_all = efi::NOT_FOUND;
  // While this recorder lives it hides the first one, so it sees only the second load.
  LogRecorder log2;
  auto r2 = load_kernel_image(bytes("abc"), 0x200000, HIGH, busy, busy);
  ASSERT_TRUE(r2.is_err());
  EXPECT_EQ(r2.error(), efi::NOT_FOUND);
  EXPECT_TRUE(log2.has("load_bin: allocate_pages failed: NOT_FOUND"));
}

TEST(LoadElf, AllocationFailureIsReturned) {
  // 0x1800 bytes of memory round up to two pages, which is why the message reports size=0x2000.
  const std::string f = make_elf(HIGH + 0x1500000, {{1, HIGH + 0x1500000, 0, 8, 0x1800}});
  FakePages pages;
  pages.fail_all = efi::OUT_OF_RESOURCES;
  LogRecorder log;
  auto r = load_kernel_image(bytes(f), 0, HIGH, pages, pages);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), efi::OUT_OF_RESOURCES);
  EXPECT_TRUE(
      log.has("load_elf: allocate_pages failed at address 0x1500000, pages=2, "
              "size=0x2000, error=OUT_OF_RESOURCES"));
}

// Malformed files are load errors, never raw images, and nothing is written outside the
// pages taken (the fake reports any such write).
TEST(LoadElf, BadFiles) {
  // The base file has one 16-byte segment and is 64 + 56 + 16 = 136 bytes long, with its entry at
  // the segment's start. Each case breaks it in one respect.
  const uint64_t e = HIGH + 0x1500000;
  auto base = [&] { return make_elf(e, {{1, e, 0, 0x10, 0x10}}); };
  // Takes the file by value, so calls can be nested to change several fields. The value's type
  // sets the width written.
  auto patch = [](std::string f, size_t off, auto v) {
    std::memcpy(&f[off], &v, sizeof v);
    return f;
  };
  const size_t ph = 64;
  // Two headers would need 176 bytes, more than the 136 in the file. An offset of -4 plus 16 bytes
  // wraps to 12, which looks in range unless the overflow is checked. The entry e + 0x10 is one
  // past the segment's last byte. In the case of address plus size, the sum wraps to 0x1000, and
  // the entry is moved along with the segment so that it is not the cause of the error.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"short header", std::string("\x7f"
                                   "ELF\x02",
                                   5) +
                           std::string(20, '\0')},
      {"32-bit class", patch(base(), 4, uint8_t(1))},
      {"header size", patch(base(), 0x36, uint16_t(64))},
      {"headers past the end", patch(base(), 0x38, uint16_t(2))},
      {"header offset wraps", patch(base(), 0x20, uint64_t(-8))},
      {"segment data past the end", patch(base(), ph + 0x20, uint64_t(0x1000))},
      {"file offset wraps", patch(base(), ph + 8, uint64_t(-4))},
      {"more file than memory bytes", patch(base(), ph + 0x28, uint64_t(8))},
      {"memory size wraps", patch(base(), ph + 0x28, uint64_t(-0x100))},
      {"address plus size wraps",
       patch(patch(patch(base(), ph + 0x10, uint64_t(-0x1000)), ph + 0x28, uint64_t(0x2000)), 0x18,
             uint64_t(-0x1000))},
      {"entry outside every segment", patch(base(), 0x18, e + 0x10)},
      {"entry in a non-loadable segment",
       make_elf(HIGH + 0x1600000, {{1, e, 0, 0x10, 0x10}, {4, HIGH + 0x1600000, 0, 0, 0x10}})},
  };
  for (const auto& [name, f] : cases) {
    FakePages pages;
    LogRecorder log;
    auto r = load_kernel_image(bytes(f), 0x200000, HIGH, pages, pages);
    ASSERT_TRUE(r.is_err()) << name;
    EXPECT_EQ(r.error(), efi::LOAD_ERROR) << name;
    EXPECT_FALSE(log.has("kernel image is_elf = false")) << name;
  }
}

// ---- The real kernel image ----

std::string run_command(const std::string& cmd) {
  // Returns the command's standard output, or an empty string if it cannot be started. The exit
  // status is dropped, so callers must check the output.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A file that cannot be opened gives an empty string, which the test below takes as not built.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The production kernel placed by the loader equals llvm-objcopy's flat binary of it,
// followed by zeros up to the memory size; entry and range are what llvm-readelf reports.
TEST(LoadElf, ProductionKernelMatchesLlvmTools) {
  const std::string image = TALVEX_KERNEL_IMAGE;
  const std::string f = slurp(image);
  if (f.empty()) GTEST_SKIP() << image << " not built";
  const std::string dir = ::testing::TempDir();
  // The flat binary starts at the lowest load address and has no bytes for trailing
  // zero-initialised data, so it can be shorter than the memory size.
  run_command("llvm-objcopy-14 -O binary " + image + " " + dir + "/kernel.bin");
  const std::string flat = slurp(dir + "/kernel.bin");
  ASSERT_FALSE(flat.empty());
  const std::string hdr = run_command("llvm-readelf-14 -lh " + image);

  uint64_t entry = 0, vaddr = 0, paddr = 0, memsz = 0;
  std::istringstream in(hdr);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Entry point address:") != std::string::npos)
      entry = std::stoull(line.substr(line.find("0x")), nullptr, 16);
    std::istringstream words(line);
    std::string type, off, va, pa, fs, ms;
    // A segment row holds type, offset, virtual address, physical address, file size and memory
    // size. The vaddr test keeps the first LOAD row.
    if (words >> type >> off >> va >> pa >> fs >> ms && type == "LOAD" && vaddr == 0) {
      vaddr = std::stoull(va, nullptr, 16);
      paddr = std::stoull(pa, nullptr, 16);
      memsz = std::stoull(ms, nullptr, 16);
    }
  }
  // Zero means that the text was not recognised; stop before comparing with it.
  ASSERT_NE(entry, 0u);
  ASSERT_NE(memsz, 0u);

  FakePages pages;
  auto r = load_kernel_image(bytes(f), 0x200000, HIGH, pages, pages);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->entry, entry);
  EXPECT_EQ(r->start, vaddr);
  EXPECT_EQ(r->end, vaddr + memsz);  // one loadable segment
  // Also keeps the subtractions below from wrapping.
  ASSERT_LE(flat.size(), memsz);
  // Comparing inside EXPECT_TRUE avoids printing both images on a mismatch.
  EXPECT_TRUE(pages.read(paddr, flat.size()) == flat);
  EXPECT_TRUE(pages.read(paddr + flat.size(), memsz - flat.size()) ==
              std::string(memsz - flat.size(), '\0'));
}

}  // namespace
}  // namespace bootloader
