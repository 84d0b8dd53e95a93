/*
 * Implements the host-side fakes that the loader tests run against. A FakeVolume hands out a
 * FakeFs, which hands out a root FakeFile, which opens named nodes; an injected error is returned
 * before the normal result, and constructors and destructors keep the volume's handle count.
 * FakePages sends its allocations through take, which records the range and creates the page bytes
 * that fill, copy and read later look up. LogRecorder objects nest through one global pointer, so
 * they must be destroyed in reverse order of construction.
 */
#include "fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace bootloader::testing {

namespace {

// Lines of the innermost living recorder; record relies on it being set whenever the sink is
// installed.
std::vector<std::string>* g_lines = nullptr;

void record(log::Level, lib::StrView line) { g_lines->emplace_back(line.data(), line.size()); }

// Cuts after the first "] " only, so a later one inside the message stays. A line without a prefix
// comes back whole.
std::string strip_prefix(const std::string& line) {
  size_t p = line.find("] ");
  return p == std::string::npos ? line : line.substr(p + 2);
}

class FakeFile final : public File {
 public:
  // Keeps a reference to the volume and a pointer into its map, so the volume must outlive the
  // handle. Adding files meanwhile is fine: std::map does not move its elements.
  FakeFile(FakeVolume& vol, FakeNode* node) : vol_(vol), node_(node) { ++vol_.open_handles; }
  ~FakeFile() override { --vol_.open_handles; }

  efi::Result<bool> is_directory() override {
    if (!node_) return true;  // the root
    if (node_->classify_error) return lib::Err(*node_->classify_error);
    return node_->directory;
  }
  efi::Result<uint64_t> size() override {
    if (node_->size_error) return lib::Err(*node_->size_error);
    return node_->content.size();
  }
  efi::Result<size_t> read(uint8_t* buf, size_t len) override {
    if (node_->read_error) return lib::Err(*node_->read_error);
    // With 2500 bytes of content and a chunk of 1000, successive reads give 1000, 1000, 500 and
    // then 0, so callers have to loop.
    size_t n = std::min({len, node_->read_chunk, node_->content.size() - pos_});
    std::memcpy(buf, node_->content.data() + pos_, n);
    pos_ += n;
    return n;
  }
  efi::Result<lib::Box<File>> open(const efi::Char16* name) override {
    EXPECT_EQ(node_, nullptr) << "only the root is opened below";
    auto it = vol_.files.find(std::u16string(name));
    if (it == vol_.files.end()) return lib::Err(efi::NOT_FOUND);
    if (it->second.open_error) return lib::Err(*it->second.open_error);
    return lib::Box<File>(lib::Box<FakeFile>::make(vol_, &it->second));
  }

 private:
  FakeVolume& vol_;
  FakeNode* node_;
  size_t pos_ = 0;
};

class FakeFs final : public BootVolume {
 public:
  explicit FakeFs(FakeVolume& vol) : vol_(vol) { ++vol_.open_handles; }
  ~FakeFs() override { --vol_.open_handles; }
  efi::Result<lib::Box<File>> open_root() override {
    if (vol_.root_error) return lib::Err(*vol_.root_error);
    return lib::Box<File>(lib::Box<FakeFile>::make(vol_, nullptr));
  }

 private:
  FakeVolume& vol_;
};

}  // namespace

LogRecorder::LogRecorder() : outer_(g_lines) {
  // The pointer is set before the sink, so record cannot run with a null pointer.
  g_lines = &lines_;
  log::set_sink(record);
}
LogRecorder::~LogRecorder() {
  g_lines = outer_;
  // An inner recorder only gives the sink back to the outer one; the outermost removes it.
  if (!outer_) log::set_sink(nullptr);
}
const std::vector<std::string>& LogRecorder::lines() const { return lines_; }
std::vector<std::string> LogRecorder::messages() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(strip_prefix(l));
  return out;
}
bool LogRecorder::has(const std::string& message) const {
  for (const auto& l : lines_) {
    if (strip_prefix(l) == message) return true;
  }
  return false;
}
std::string LogRecorder::line_with(const std::string& part) const {
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) return l;
  }
  return "";
}

efi::Result<lib::Box<BootVolume>> FakeVolume::open_file_system() {
  if (fs_error) return lib::Err(*fs_error);
  return lib::Box<BootVolume>(lib::Box<FakeFs>::make(*this));
}

bool FakePages::owned(uint64_t page) const {
  for (const Range& r : given) {
    if (page >= r.start / 4096 && page < r.start / 4096 + r.pages) return true;
  }
  return false;
}

efi::Result<uint64_t> FakePages::take(uint64_t start, uint64_t pages) {
  if (fail_all) return lib::Err(*fail_all);
  if (start % 4096 != 0 || pages == 0) return lib::Err(efi::INVALID_PARAMETER);
  // The second test catches a wrapping page number: start page 0x200 plus UINT64_MAX pages gives
  // 0x1ff, which is below 0x200.
  if (pages > page_budget || start / 4096 + pages < start / 4096)
    return lib::Err(efi::OUT_OF_RESOURCES);
  // Every page is checked before anything changes, so a refused request leaves budget, ranges and
  // bytes as they were.
  for (uint64_t p = start / 4096; p < start / 4096 + pages; ++p) {
    if (owned(p)) return lib::Err(efi::NOT_FOUND);  // as the firmware: the pages are not free
  }
  page_budget -= pages;
  given.push_back({start, pages});
  for (uint64_t p = start / 4096; p < start / 4096 + pages; ++p)
    mem[p] = std::vector<uint8_t>(4096, 0xCC);
  return start;
}

efi::Result<uint64_t> FakePages::allocate_at(uint64_t paddr, uint64_t pages) {
  return take(paddr, pages);
}
efi::Result<uint64_t> FakePages::allocate_any(uint64_t pages) {
  next_any -= pages * 4096;
  return take(next_any, pages);
}
efi::Result<uint64_t> FakePages::allocate_below(uint64_t max_paddr, uint64_t pages) {
  // The limit is inclusive: for 0x1fffff and two pages, the end is 0x200000 and the start
  // 0x1fe000.
  uint64_t start = std::min(next_any, (max_paddr + 1) & ~uint64_t(4095)) - pages * 4096;
  next_any = std::min(next_any, start);
  return take(start, pages);
}

uint8_t* FakePages::byte_at(uint64_t paddr) {
  auto it = mem.find(paddr / 4096);
  if (it == mem.end()) {
    if (abort_on_violation) std::abort();
    ADD_FAILURE() << std::hex << "access to physical 0x" << paddr << " outside allocated pages";
    return nullptr;
  }
  return &it->second[paddr % 4096];
}

// Page by page: each piece must lie in an allocated page.
void FakePages::fill(uint64_t paddr, uint8_t byte, size_t len) {
  while (len > 0) {
    // Each page has its own vector, so a piece must stop at the page end: 0x20 bytes at 0x1ff0
    // become two pieces of 0x10.
    size_t n = std::min<size_t>(len, 4096 - paddr % 4096);
    uint8_t* b = byte_at(paddr);
    if (!b) return;
    std::memset(b, byte, n);
    paddr += n, len -= n;
  }
}

void FakePages::copy(uint64_t paddr, const void* src, size_t len) {
  auto* s = static_cast<const uint8_t*>(src);
  while (len > 0) {
    size_t n = std::min<size_t>(len, 4096 - paddr % 4096);
    uint8_t* b = byte_at(paddr);
    if (!b) return;
    std::memcpy(b, s, n);
    paddr += n, len -= n, s += n;
  }
}

std::string FakePages::read(uint64_t paddr, size_t len) const {
  std::string out;
  while (len > 0) {
    size_t n = std::min<size_t>(len, 4096 - paddr % 4096);
    uint8_t* b = const_cast<FakePages*>(this)->byte_at(paddr);
    // A missing page ends the read early, so the caller gets a string shorter than len.
    if (!b) return out;
    out.append(reinterpret_cast<const char*>(b), n);
    paddr += n, len -= n;
  }
  return out;
}

}  // namespace bootloader::testing
