// procfs's texts byte for byte, the parsing of directory names and of the contents written
// to oom_score_adj and comm.
#include <gtest/gtest.h>

#include <string>

#include "../../../mm/memspace/test/host_env.h"
#include "../../../net/ostrel/test/sha256.h"
#include "kapi/vfs/proc.h"
#include "kcore/task_stat.h"

namespace {

using namespace kapi::vfs::proc;
using kerrno::KError;
using kerrno::KErrorKind;

std::string str(lib::StrView s) { return std::string(s.data(), s.size()); }
std::string str(const lib::String& s) { return str(s.as_str()); }
// The size is passed explicitly, so zero bytes in the content survive into the string and can be
// compared.
std::string str(const lib::Vec<uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}
// Hands over pointer and length, so content with zero bytes inside reaches the parsers whole.
lib::Bytes bytes(const std::string& s) {
  return lib::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The size and digest pin meminfo to the byte. The loop after them restates the layout line by
// line, so that a broken line is named instead of just a different digest.
TEST(ProcfsText, FixedTexts) {
  const std::string meminfo = str(meminfo_text());
  EXPECT_EQ(meminfo.size(), 1587u);
  ostrel_test::Sha256 h;
  h.update(reinterpret_cast<const uint8_t*>(meminfo.data()), meminfo.size());
  EXPECT_EQ(h.hex(), "26a680a948a6f5a4c1f4ae84efcb7831f22c5f4267149559c52cd748b13f9785");
  size_t lines = 0;
  for (size_t start = 0; start < meminfo.size(); ++lines) {
    size_t end = meminfo.find('\n', start);
    // Every line, the last included, must end in a newline. The assertion also stops the loop
    // before npos is used as a length.
    ASSERT_NE(end, std::string::npos);
    std::string line = meminfo.substr(start, end - start);
    // Finds where the number ends: a 27-character line ending in " kB" has its last digit in
    // column 24.
    const bool kb = line.size() > 3 && line.substr(line.size() - 3) == " kB";
    const size_t value_end = kb ? line.size() - 3 : line.size();
    // rfind with position 0 can match only at the start, so it serves as a prefix test. Values are
    // right-aligned to column 24; VmallocTotal alone runs three columns further.
    EXPECT_EQ(value_end, line.rfind("VmallocTotal:", 0) == 0 ? 27u : 24u) << line;
    EXPECT_EQ(!kb, line.rfind("HugePages_", 0) == 0) << line;
    start = end + 1;
  }
  // The totals agree: one VmallocTotal line of 31 bytes, four HugePages_ lines of 25 and 52 others
  // of 28, newlines included, make 1587.
  EXPECT_EQ(lines, 57u);

  const std::string maps = str(maps_text());
  // Four lines of 56 bytes each, which is why the last one starts at 168. In each line the offset
  // equals the start address minus 7f000000.
  EXPECT_EQ(maps.size(), 224u);
  EXPECT_EQ(maps.substr(0, 56), "7f000000-7f001000 r--p 00000000 00:00 0          [vdso]\n");
  EXPECT_NE(maps.find("7f001000-7f003000 r-xp 00001000 00:00 0          [vdso]\n"),
            std::string::npos);
  EXPECT_NE(maps.find("7f003000-7f005000 r--p 00003000 00:00 0          [vdso]\n"),
            std::string::npos);
  EXPECT_EQ(maps.substr(168), "7f005000-7f007000 rw-p 00005000 00:00 0          [vdso]\n");

  // Unlike meminfo and maps, this text and the status text below end without a newline.
  EXPECT_EQ(str(interrupts_text(0)), "0: 0");
  EXPECT_EQ(str(interrupts_text(12345)), "0: 12345");
  EXPECT_EQ(str(status_text(7, 9)),
            "Tgid:\t7\nPid:\t9\nUid:\t0 0 0 0\nGid:\t0 0 0 0\nCpus_allowed:\t1\n"
            "Cpus_allowed_list:\t0\nMems_allowed:\t1\nMems_allowed_list:\t0");
  EXPECT_EQ(str(oom_score_adj_text(200)), "200");
  EXPECT_EQ(str(oom_score_adj_text(-1000)), "-1000");
}

TEST(ProcfsText, Meminfo2ShowsTheHeapCounters) {
  // The heap is set up before its counters are formatted. Their values depend on what has run so
  // far, so mostly labels are checked.
  memspace_test::ensure_heap();
  const std::string s = str(meminfo2_text());
  EXPECT_EQ(s.rfind("UsageStats { ByteHeap: ", 0), 0u) << s;
  EXPECT_NE(s.find(", VirtMem: "), std::string::npos);
  EXPECT_NE(s.find(", PageCache: "), std::string::npos);
  EXPECT_NE(s.find(", PageTable: "), std::string::npos);
  EXPECT_NE(s.find(", Dma: "), std::string::npos);
  // 14 is the length of the expected tail, newline included.
  EXPECT_EQ(s.substr(s.size() - 14), ", Global: 0 }\n") << s;
}

TEST(ProcfsText, CommAndCmdline) {
  // The result is always 16 bytes here: the name cut to 15, a newline, then zeros. "sh" gives 3
  // bytes and 13 zeros, while a 15-byte name leaves no room for any.
  EXPECT_EQ(str(comm_bytes("sh")), std::string("sh\n") + std::string(13, '\0'));
  EXPECT_EQ(str(comm_bytes("abcdefghijklmnopqrst")), "abcdefghijklmno\n");
  EXPECT_EQ(str(comm_bytes("")), std::string("\n") + std::string(15, '\0'));

  lib::Vec<lib::String> args;
  EXPECT_EQ(str(cmdline_bytes(args.as_slice())), "");
  args.push(lib::String::from("ls"));
  args.push(lib::String::from("-l"));
  args.push(lib::String::from(""));
  // Each argument is followed by one zero byte, even an empty one: 3 + 3 + 1 = 7. The explicit
  // length keeps std::string from stopping at the first zero.
  EXPECT_EQ(str(cmdline_bytes(args.as_slice())), std::string("ls\0-l\0\0", 7));
}

TEST(ProcfsText, TaskStatLine) {
  kcore::task::TaskStat s;
  s.pid = 7;
  s.set_comm("init");
  s.state = 'R';
  s.exit_signal = 17;
  const std::string line = str(lib::format("{}", s));
  EXPECT_EQ(line.rfind("7 (init) R ", 0), 0u);
  EXPECT_EQ(line.back(), '\n');
  std::vector<std::string> fields;
  size_t start = 0;
  // Splits at blanks; the final newline closes the last field. This works because the name "init"
  // holds no blank, which would add a field.
  for (size_t i = 0; i <= line.size() - 1; ++i) {
    if (line[i] == ' ' || line[i] == '\n') {
      fields.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  ASSERT_EQ(fields.size(), 52u);
  // Index 37 is the 38th field, counted from 1, which is where Linux puts the exit signal.
  EXPECT_EQ(fields[37], "17");
}

TEST(ProcfsText, Ids) {
  struct Case {
    const char* name;
    lib::Option<uint32_t> id;
  };
  // Accepted are decimal digits with at most one leading plus, up to 4294967295. One more than
  // that must be refused rather than wrap to 0.
  const Case cases[] = {
      {"7", 7u},
      {"+7", 7u},
      {"007", 7u},
      {"0", 0u},
      {"4294967295", UINT32_MAX},
      {"-7", lib::None},
      {"4294967296", lib::None},
      {"", lib::None},
      {"+", lib::None},
      {"-", lib::None},
      {"7a", lib::None},
      {" 7", lib::None},
      {"++7", lib::None},
      {"self", lib::None},
      {"99999999999999999999999", lib::None},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_id(c.name), c.id) << c.name;
}

TEST(ProcfsText, OomScoreAdjWrites) {
  // ok and value are separate because an empty write succeeds yet yields no value.
  struct Case {
    std::string content;
    bool ok;
    lib::Option<int32_t> value;
  };
  // One trailing newline is allowed and no other blank. The parser takes the full int32_t range,
  // so a limit such as -1000 to 1000 is not applied at this step.
  const Case cases[] = {
      {"", true, lib::None},
      {"-1000", true, -1000},
      {"-1000\n", true, -1000},  // `echo -1000 > oom_score_adj`
      {"+5", true, 5},
      {"500", true, 500},  // the digit 5 written over "200"
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, lib::None},
      {"5\n0", false, lib::None},  // "5\n" written over "200"
      {"5\n\n", false, lib::None},
      {" 5", false, lib::None},
      {"-", false, lib::None},
      {"\n", false, lib::None},
      {"\xff", false, lib::None},
  };
  for (const Case& c : cases) {
    auto r = parse_oom_score_adj(bytes(c.content));
    // ASSERT ends the test on a mismatch, before unwrap or unwrap_err is called on the wrong kind
    // of result.
    ASSERT_EQ(r.is_ok(), c.ok) << c.content;
    if (c.ok)
      EXPECT_EQ(r.unwrap(), c.value) << c.content;
    else
      EXPECT_EQ(r.unwrap_err(), KError(KErrorKind::InvalidInput)) << c.content;
  }
}

TEST(ProcfsText, CommWrites) {
  struct Case {
    std::string content;
    bool ok;
    const char* name;  // null: nothing changes
  };
  // The name ends at the first zero byte or after 15 bytes, and what remains must be valid UTF-8.
  // A newline is kept as part of the name.
  const Case cases[] = {
      {"", true, nullptr},
      {"abcdefghijklmnopqrst", true, "abcdefghijklmno"},
      {"xy\n" + std::string(13, '\0'), true, "xy\n"},  // two letters over "sh\n" and zeros
      {std::string("a\0b", 3), true, "a"},
      {std::string("\0abc", 4), true, ""},
      {"\xc3\xa9t\xc3\xa9", true, "\xc3\xa9t\xc3\xa9"},
      {"\xff\xfe", false, nullptr},
      {"abcdefghijklmn\xc3\xa9", false, nullptr},  // the 15-byte cut splits a character
  };
  for (const Case& c : cases) {
    auto r = parse_comm(bytes(c.content));
    ASSERT_EQ(r.is_ok(), c.ok) << c.content;
    if (!c.ok) {
      EXPECT_EQ(r.unwrap_err(), KError(KErrorKind::InvalidInput));
      continue;
    }
    auto& n = r.unwrap();
    // Null expects no name at all, which differs from "": content starting with a zero byte does
    // set an empty name.
    if (c.name == nullptr) {
      EXPECT_TRUE(n.is_none());
    } else {
      ASSERT_TRUE(n.is_some());
      EXPECT_EQ(str(*n), c.name);
    }
  }
}

}  // namespace
