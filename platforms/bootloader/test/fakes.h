// Host stand-ins for the firmware: a boot volume of named files, a page allocator that
// refuses pages already given, physical memory that checks every write lies in allocated
// pages, and a recorder of log lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bootloader/env.h"
#include "bootloader/log.h"

namespace bootloader::testing {

// Records every log line while alive.
class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  const std::vector<std::string>& lines() const;
  // Messages only (the "[LEVEL target] " prefix removed).
  std::vector<std::string> messages() const;
  bool has(const std::string& message) const;
  // The whole line of the first message containing `part`, or "".
  std::string line_with(const std::string& part) const;

 private:
  std::vector<std::string> lines_;
  std::vector<std::string>* outer_;  // the recorder this one hides, if any
};

struct FakeNode {
  bool directory = false;
  std::string content;
  std::optional<efi::Status> open_error;      // Open refuses
  std::optional<efi::Status> classify_error;  // the file-information query fails
  std::optional<efi::Status> size_error;      // (second and later queries)
  std::optional<efi::Status> read_error;      // the first read fails
  size_t read_chunk = 1000;                   // bytes per successful read
};

class FakeVolume final : public VolumeSource {
 public:
  std::map<std::u16string, FakeNode> files;
  std::optional<efi::Status> fs_error, root_error;
  // Open handles (files, the root and the file system): 0 once everything was closed.
  int open_handles = 0;

  void add(const std::string& name, std::string content) {
    files[u16(name)].content = std::move(content);
  }
  FakeNode& node(const std::string& name) { return files[u16(name)]; }
  static std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

  efi::Result<lib::Box<BootVolume>> open_file_system() override;
};

class FakePages final : public PageAllocator, public PhysMemory {
 public:
  struct Range {
    uint64_t start, pages;
  };
  std::vector<Range> given;
  uint64_t next_any = 0x7e000000;  // allocate_any hands out pages downwards from here
  std::optional<efi::Status> fail_all;
  uint64_t page_budget = UINT64_MAX;             // pages left to give; beyond: OUT_OF_RESOURCES
  bool abort_on_violation = false;               // for the fuzzer: a stray access aborts
  std::map<uint64_t, std::vector<uint8_t>> mem;  // page number -> its bytes (0xCC fresh)

  efi::Result<uint64_t> allocate_at(uint64_t paddr, uint64_t pages) override;
  efi::Result<uint64_t> allocate_any(uint64_t pages) override;
  efi::Result<uint64_t> allocate_below(uint64_t max_paddr, uint64_t pages) override;
  void fill(uint64_t paddr, uint8_t byte, size_t len) override;
  void copy(uint64_t paddr, const void* src, size_t len) override;

  bool owned(uint64_t page) const;
  // Bytes [paddr, paddr + len) (all must have been allocated).
  std::string read(uint64_t paddr, size_t len) const;

 private:
  efi::Result<uint64_t> take(uint64_t start, uint64_t pages);
  uint8_t* byte_at(uint64_t paddr);
};

}  // namespace bootloader::testing
