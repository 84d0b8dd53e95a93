#include "khal/fdt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a flattened device tree blob.
class Builder {
 public:
  void begin(const std::string& name) {
    u32(1);
    str(name);
  }
  void end() { u32(2); }
  void prop(const std::string& name, const std::string& value) {
    u32(3);
    u32(uint32_t(value.size() + 1));
    u32(offset_of(name));
    str(value);
  }
  std::vector<uint8_t> finish() {
    u32(9);
    std::vector<uint8_t> blob(40);
    auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; i++) blob[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    const uint32_t off_struct = 40, off_strings = uint32_t(40 + structure_.size());
    blob.insert(blob.end(), structure_.begin(), structure_.end());
    blob.insert(blob.end(), strings_.begin(), strings_.end());
    put(0, khal::fdt::FDT_MAGIC);
    put(4, uint32_t(blob.size()));
    put(8, off_struct);
    put(12, off_strings);
    put(32, uint32_t(strings_.size()));
    put(36, uint32_t(structure_.size()));
    return blob;
  }

 private:
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) structure_.push_back(uint8_t(v >> (24 - 8 * i)));
  }
  void str(const std::string& s) {
    structure_.insert(structure_.end(), s.begin(), s.end());
    structure_.push_back(0);
    while (structure_.size() % 4) structure_.push_back(0);
  }
  uint32_t offset_of(const std::string& name) {
    const uint32_t off = uint32_t(strings_.size());
    strings_.insert(strings_.end(), name.begin(), name.end());
    strings_.push_back(0);
    return off;
  }
  std::vector<uint8_t> structure_, strings_;
};

std::vector<uint8_t> sample() {
  Builder b;
  b.begin("");
  b.prop("model", "talvex-test");
  b.begin("memory@0");
  b.prop("bootargs", "not-this-one");
  b.end();
  b.begin("chosen");
  b.prop("stdout-path", "/serial@3f8");
  b.prop("bootargs", "console=ttyS0 quiet");
  b.end();
  b.end();
  return b.finish();
}

TEST(Fdt, FindsChosenBootargs) {
  const auto blob = sample();
  auto tree = khal::fdt::parse(blob.data(), blob.size());
  ASSERT_TRUE(tree.is_some());
  auto v = khal::fdt::find_property(*tree, "/chosen", "bootargs");
  ASSERT_TRUE(v.is_some());
  EXPECT_EQ(std::string(v->data(), v->size()), "console=ttyS0 quiet");
  auto m = khal::fdt::find_property(*tree, "/", "model");
  ASSERT_TRUE(m.is_some());
  EXPECT_EQ(std::string(m->data(), m->size()), "talvex-test");
  EXPECT_TRUE(khal::fdt::find_property(*tree, "/chosen", "missing").is_none());
  EXPECT_TRUE(khal::fdt::find_property(*tree, "/absent", "bootargs").is_none());
}

TEST(Fdt, RefusesWhatIsNotATree) {
  // A Multiboot information block, a short buffer, and a tree claiming to be larger
  // than the memory it sits in.
  std::vector<uint8_t> multiboot(64, 0);
  multiboot[0] = 0x4f;
  EXPECT_TRUE(khal::fdt::parse(multiboot.data(), multiboot.size()).is_none());
  auto blob = sample();
  EXPECT_TRUE(khal::fdt::parse(blob.data(), 20).is_none());
  EXPECT_TRUE(khal::fdt::parse(blob.data(), blob.size() - 1).is_none());
}

// Every truncation and every corrupted byte of a tree is read without going out of bounds
// (ASan checks the reads).
TEST(Fdt, DamagedTreesAreReadSafely) {
  const auto good = sample();
  for (size_t cut = 40; cut < good.size(); cut++) {
    std::vector<uint8_t> blob(good.begin(), good.begin() + cut);
    auto tree = khal::fdt::parse(blob.data(), blob.size());
    if (tree.is_some()) (void)khal::fdt::find_property(*tree, "/chosen", "bootargs");
  }
  for (size_t i = 0; i < good.size(); i++)
    for (uint8_t v : {uint8_t(0), uint8_t(0xff), uint8_t(3)}) {
      auto blob = good;
      blob[i] = v;
      auto tree = khal::fdt::parse(blob.data(), blob.size());
      if (tree.is_some()) (void)khal::fdt::find_property(*tree, "/chosen", "bootargs");
    }
}

}  // namespace
