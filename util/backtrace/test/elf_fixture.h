// Test support: builds the symbolisation fixture with the host compiler, loads an ELF
// file's debug sections, and runs LLVM's tools as reference oracles.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "backtrace/dwarf.h"

namespace bt_test {

// Returns what the command writes to standard output. The exit status is dropped, and a failed
// start looks like a command that printed nothing, so callers have to check the text. The shell
// runs the command, which is why redirections work.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct Symbol {
  uint64_t addr, size;
  std::string name;
};

// `section` hands out views into `data`, so the object must outlive whatever uses them and must
// not be loaded again meanwhile.
struct ElfFile {
  std::vector<uint8_t> data;
  std::map<std::string, std::pair<uint64_t, uint64_t>> sections;  // name -> (offset, size)
  std::vector<Symbol> functions;

  bool load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    data.assign(std::istreambuf_iterator<char>(f), {});
    if (data.size() < sizeof(Elf64_Ehdr)) return false;
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(data.data());
    auto* sh = reinterpret_cast<const Elf64_Shdr*>(data.data() + eh->e_shoff);
    // Section names are offsets into this string table, so it has to be located before the loop.
    const Elf64_Shdr& strtab = sh[eh->e_shstrndx];
    const Elf64_Shdr* symtab = nullptr;
    for (int i = 0; i < eh->e_shnum; ++i) {
      std::string name =
          reinterpret_cast<const char*>(data.data() + strtab.sh_offset + sh[i].sh_name);
      // A NOBITS section takes no room in the file; its recorded size would make a view run over
      // unrelated bytes.
      sections[name] = {sh[i].sh_offset, sh[i].sh_type == SHT_NOBITS ? 0 : sh[i].sh_size};
      if (sh[i].sh_type == SHT_SYMTAB) symtab = &sh[i];
    }
    if (symtab) {
      // The symbol table's link field is the index of the string table that holds its names.
      const Elf64_Shdr& names = sh[symtab->sh_link];
      auto* syms = reinterpret_cast<const Elf64_Sym*>(data.data() + symtab->sh_offset);
      for (size_t i = 0; i < symtab->sh_size / sizeof(Elf64_Sym); ++i) {
        // Symbols of size zero, undefined functions among them, cover no addresses to probe.
        if (ELF64_ST_TYPE(syms[i].st_info) != STT_FUNC || syms[i].st_size == 0) continue;
        functions.push_back(
            {syms[i].st_value, syms[i].st_size,
             reinterpret_cast<const char*>(data.data() + names.sh_offset + syms[i].st_name)});
      }
    }
    return true;
  }

  // A missing section gives an empty view, which is normal: a DWARF 4 build has no
  // .debug_rnglists.
  lib::Bytes section(const std::string& name) const {
    auto it = sections.find(name);
    if (it == sections.end()) return {};
    return lib::Bytes(data.data() + it->second.first, it->second.second);
  }

  backtrace::dwarf::Sections debug_sections() const {
    backtrace::dwarf::Sections s;
    s.abbrev = section(".debug_abbrev");
    s.addr = section(".debug_addr");
    s.aranges = section(".debug_aranges");
    s.info = section(".debug_info");
    s.line = section(".debug_line");
    s.line_str = section(".debug_line_str");
    s.ranges = section(".debug_ranges");
    s.rnglists = section(".debug_rnglists");
    s.str = section(".debug_str");
    s.str_offsets = section(".debug_str_offsets");
    return s;
  }
};

// Compiles the fixture (copied into a fresh directory so that it is compiled by a
// relative path with a relative include directory) with the given flags. Returns the
// path of the executable, or "" on failure.
inline std::string build_fixture(const std::string& tag, const std::string& flags) {
  char tmpl[] = "/tmp/bt_fixture_XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  std::string dir = tmpl;
  // The steps are chained, so a failed copy stops the build. The compiler's error output is merged
  // into `out` for the message below.
  std::string cmd = "cp -r " BT_FIXTURE_DIR "/. " + dir + " && cd " + dir + " && clang++-14 " +
                    flags + " symbolize_fixture.cc -o " + tag + " 2>&1";
  std::string out = run(cmd);
  std::string exe = dir + "/" + tag;
  // `run` reports no status, so success is judged by the executable's presence; the directory is
  // new, so it cannot be left over from an earlier build.
  if (std::ifstream(exe).good()) return exe;
  fprintf(stderr, "fixture build failed: %s\n", out.c_str());
  return "";
}

}  // namespace bt_test
