#include "coverage/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using coverage::ProfileSections;

uint64_t word(const lib::Vec<uint8_t>& v, size_t i) {
  uint64_t w = 0;
  for (int b = 7; b >= 0; --b) w = (w << 8) | v[8 * i + size_t(b)];
  return w;
}

std::vector<uint8_t> bytes_of(const lib::Vec<uint8_t>& v, size_t from, size_t n) {
  return std::vector<uint8_t>(v.data() + from, v.data() + from + n);
}

// Sections laid out in one buffer, as a linker would: the data records, the counters and
// the names at chosen offsets, filled with recognisable bytes.
struct Image {
  alignas(8) uint8_t mem[512];
  ProfileSections at(size_t data_off, size_t records, size_t counters_off, size_t counters,
                     size_t names_off, size_t names) {
    for (size_t i = 0; i < sizeof mem; ++i) mem[i] = uint8_t(i * 7 + 1);
    return ProfileSections{lib::Bytes(mem + data_off, records * coverage::DATA_RECORD_SIZE),
                           lib::Bytes(mem + counters_off, counters * coverage::COUNTER_SIZE),
                           lib::Bytes(mem + names_off, names)};
  }
};

TEST(CaptureSections, HeaderWordsAndSectionsVerbatim) {
  struct Case {
    size_t data_off, records, counters_off, counters, names_off, names;
  };
  // Counters after the data (the usual layout) and before it (the delta wraps); names of
  // every length modulo 8.
  const Case cases[] = {
      {0, 2, 96, 3, 120, 5}, {0, 1, 48, 1, 56, 8},   {8, 1, 56, 4, 88, 1},
      {64, 2, 0, 8, 160, 0}, {256, 3, 8, 2, 40, 15}, {0, 0, 8, 1, 16, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "records " << c.records << " counters " << c.counters << " names " << c.names);
    Image img;
    ProfileSections s =
        img.at(c.data_off, c.records, c.counters_off, c.counters, c.names_off, c.names);
    auto r = coverage::capture_sections(s);
    ASSERT_TRUE(r.is_ok());
    const lib::Vec<uint8_t>& v = *r;
    const size_t padded = (c.names + 7) / 8 * 8;
    ASSERT_EQ(v.size(), 88 + s.data.size() + s.counters.size() + padded);
    EXPECT_EQ(v.size() % 8, 0u);

    EXPECT_EQ(word(v, 0), 0xff6c70726f667281ull);
    EXPECT_EQ(word(v, 1), 8u);
    EXPECT_EQ(word(v, 2), 0u);
    EXPECT_EQ(word(v, 3), c.records);
    EXPECT_EQ(word(v, 4), 0u);
    EXPECT_EQ(word(v, 5), c.counters);
    EXPECT_EQ(word(v, 6), 0u);
    EXPECT_EQ(word(v, 7), c.names);
    EXPECT_EQ(word(v, 8), uint64_t(c.counters_off) - uint64_t(c.data_off));
    EXPECT_EQ(word(v, 9), reinterpret_cast<uintptr_t>(img.mem + c.names_off));
    EXPECT_EQ(word(v, 10), 1u);

    size_t at = 88;
    EXPECT_EQ(bytes_of(v, at, s.data.size()), std::vector<uint8_t>(s.data.begin(), s.data.end()));
    at += s.data.size();
    EXPECT_EQ(bytes_of(v, at, s.counters.size()),
              std::vector<uint8_t>(s.counters.begin(), s.counters.end()));
    at += s.counters.size();
    EXPECT_EQ(bytes_of(v, at, c.names), std::vector<uint8_t>(s.names.begin(), s.names.end()));
    EXPECT_EQ(bytes_of(v, at + c.names, padded - c.names),
              std::vector<uint8_t>(padded - c.names, 0));
  }
}

TEST(CaptureSections, NoCountersIsAnEmptyProfile) {
  Image img;
  // A build without coverage has empty sections; records or names without counters are
  // no profile either.
  for (ProfileSections s :
       {ProfileSections{}, img.at(0, 0, 0, 0, 0, 0), img.at(0, 2, 96, 0, 96, 9)}) {
    auto r = coverage::capture_sections(s);
    ASSERT_TRUE(r.is_ok());
    EXPECT_TRUE(r->empty());
  }
}

TEST(CaptureSections, NoMemory) {
  Image img;
  ProfileSections s = img.at(0, 2, 96, 3, 120, 5);
  lib::testing::alloc_fail_after = 0;
  auto r = coverage::capture_sections(s);
  lib::testing::alloc_fail_after = -1;
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.unwrap_err(), kerrno::KError(kerrno::KErrorKind::NoMemory));
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The fixture program (CMakeLists) writes our profile from an exit handler just before
// clang's runtime writes its own: both must be the same bytes, and LLVM's tools must read
// ours.
TEST(CaptureSections, EqualsClangRuntimeProfile) {
  char dir[] = "/tmp/coverage_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string ours = std::string(dir) + "/ours.profraw";
  const std::string theirs = std::string(dir) + "/runtime.profraw";
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 LLVM_PROFILE_FILE=" + theirs + " " +
                          COVERAGE_FIXTURE + " " + ours + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<uint8_t> a = read_file(ours), b = read_file(theirs);
  ASSERT_GT(a.size(), 88u);
  EXPECT_EQ(a, b);
  const std::string show =
      "llvm-profdata-14 show --all-functions --counts " + ours + " 2>&1 | grep -c 'Function count'";
  FILE* p = popen(show.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[32] = {};
  size_t n = fread(out, 1, sizeof out - 1, p);
  pclose(p);
  // loop_sum, never_called, twice<int>, twice<long>, shapes_total and the shapes' members.
  EXPECT_GE(std::atoi(std::string(out, n).c_str()), 5);
  std::remove(ours.c_str());
  std::remove(theirs.c_str());
  rmdir(dir);
}

}  // namespace
