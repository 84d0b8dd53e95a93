// procfs's texts byte for byte, the parsing of directory names and of the contents written
// to oom_score_adj and comm.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../../../mm/memspace/test/host_env.h"
#include "kapi/vfs/proc.h"
#include "kcore/task_stat.h"

namespace {

using namespace kapi::vfs::proc;
using kerrno::KError;
using kerrno::KErrorKind;

// Copies by explicit length, so a zero byte inside a text reaches the comparison instead of ending
// it. The cmdline check depends on this.
std::string str(lib::StrView s) { return std::string(s.data(), s.size()); }
std::string str(const lib::String& s) { return str(s.as_str()); }
std::string str(const lib::Vec<uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}
// A failed result is recorded as a test failure and turned into an empty string, so the caller's
// comparison still runs and the error is never dereferenced.
template <class T>
std::string str(const kerrno::KResult<T>& r) {
  EXPECT_TRUE(r.is_ok());
  return r.is_ok() ? str(*r) : std::string();
}
// Built on the string's own storage, so the string has to outlive the use of the result; the
// callers pass strings held in their case tables.
lib::Bytes bytes(const std::string& s) {
  return lib::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(ProcfsText, FixedTexts) {
  // meminfo: 57 lines, "Name:" in 16 columns and the value right-aligned in 8 more, " kB"
  // but for the huge-page counts; the figures where they belong, 0 where nothing is counted.
  MeminfoFigures f;
  f.total_kb = 2000000;
  f.free_kb = 1500000;
  f.available_kb = 1500000;
  f.cached_kb = 3000;
  f.shmem_kb = 1000;
  f.dirty_kb = 8;
  f.anon_kb = 4000;
  f.slab_kb = 5000;
  f.page_tables_kb = 60;
  f.committed_kb = 123456789;
  f.direct_map_4k_kb = 2097152;
  const std::string meminfo = str(meminfo_text(f));
  // Each of these lines is 28 bytes: 16 for the name, 8 for the value, 3 for " kB" and the
  // newline, hence 84 for three.
  EXPECT_EQ(
      meminfo.substr(0, 84),
      "MemTotal:        2000000 kB\nMemFree:         1500000 kB\nMemAvailable:    1500000 kB\n");
  size_t lines = 0;
  std::map<std::string, std::string> values;
  for (size_t start = 0; start < meminfo.size(); ++lines) {
    size_t end = meminfo.find('\n', start);
    // Every line, the last included, must end in a newline. This has to stop the test: with npos,
    // the step to end + 1 would wrap to 0 and the loop would start over without end.
    ASSERT_NE(end, std::string::npos);
    std::string line = meminfo.substr(start, end - start);
    // The length check comes first because size() - 3 is unsigned and would wrap on a shorter
    // line.
    const bool kb = line.size() > 3 && line.substr(line.size() - 3) == " kB";
    const size_t value_end = kb ? line.size() - 3 : line.size();
    // Committed_AS has nine digits here, one more than its column holds: 16 + 9 = 25. The value
    // pushes the line wider and is not cut.
    EXPECT_EQ(value_end, line.rfind("Committed_AS:", 0) == 0 ? 25u : 24u) << line;
    // rfind with position 0 is a starts-with test. Case matters: Hugepagesize does not match the
    // prefix, so it must carry " kB".
    EXPECT_EQ(!kb, line.rfind("HugePages_", 0) == 0) << line;
    const size_t colon = line.find(':');
    const size_t digits = line.find_first_not_of(' ', colon + 1);
    values[line.substr(0, colon)] = line.substr(digits, value_end - digits);
    start = end + 1;
  }
  EXPECT_EQ(lines, 57u);
  // Some values are derived: SUnreclaim repeats the 5000 of Slab, and CommitLimit is half of the
  // 2000000 total. Hugepagesize is 2048 although no figure above sets it.
  const std::pair<const char*, const char*> expect[] = {{"Cached", "3000"},
                                                        {"Shmem", "1000"},
                                                        {"AnonPages", "4000"},
                                                        {"Slab", "5000"},
                                                        {"SUnreclaim", "5000"},
                                                        {"PageTables", "60"},
                                                        {"SwapTotal", "0"},
                                                        {"Dirty", "8"},
                                                        {"CommitLimit", "1000000"},
                                                        {"Committed_AS", "123456789"},
                                                        {"Hugepagesize", "2048"},
                                                        {"DirectMap4k", "2097152"},
                                                        {"HugePages_Total", "0"},
                                                        {"VmallocTotal", "0"},
                                                        {"Buffers", "0"}};
  // A name absent from the text yields an empty string from operator[], which matches no expected
  // value, so a missing line fails too.
  for (const auto& [name, value] : expect) EXPECT_EQ(values[name], value) << name;

  // A maps line as Linux writes it: the name from column 74, none after "0 " for
  // anonymous memory; device numbers in Linux's encoding.
  lib::String maps;
  // All lines go into one string that is compared once at the end, so each call must append and
  // leave the earlier lines alone.
  MapsLine l;
  l.start = 0x400000;
  l.end = 0x401000;
  l.read = l.exec = true;
  l.offset = 0x2000;
  l.device = (uint64_t(8) << 8) | 3;  // 08:03
  l.inode = 1234;
  l.name = "/bin/true";
  ASSERT_TRUE(append_maps_line(maps, l));
  // Back to the defaults, so that the offset, device, inode and exec flag of the file mapping do
  // not leak into the anonymous one.
  l = MapsLine{};
  l.start = 0x7ffff7dd0000;
  l.end = 0x7ffff7dd2000;
  l.read = l.write = l.shared = true;
  ASSERT_TRUE(append_maps_line(maps, l));
  // Same range as before, now named and private: the last flag turns from s to p, and the name is
  // padded to its column although the inode is a single digit.
  l.name = "[heap]";
  l.shared = false;
  ASSERT_TRUE(append_maps_line(maps, l));
  EXPECT_EQ(str(maps),
            "00400000-00401000 r-xp 00002000 08:03 1234                               /bin/true\n"
            "7ffff7dd0000-7ffff7dd2000 rw-s 00000000 00:00 0 \n"
            "7ffff7dd0000-7ffff7dd2000 rw-p 00000000 00:00 0                          [heap]\n");

  // Neither this text nor that of oom_score_adj ends in a newline, unlike the others here.
  EXPECT_EQ(str(interrupts_text(0)), "0: 0");
  EXPECT_EQ(str(interrupts_text(12345)), "0: 12345");
  StatusFigures st;
  // The tab must come out as a backslash and a "t", since a raw one would look like the separator
  // between a field's name and its value.
  st.name = "a\tb";
  st.state = 'T';
  // Differs from pid so that Tgid and NStgid cannot be swapped with Pid and NSpid unnoticed.
  st.tgid = 7;
  st.pid = 9;
  st.ppid = 1;
  st.pgid = 7;
  st.sid = 1;
  st.threads = 2;
  st.vm_size_kb = 1024;
  st.vm_rss_kb = 12;
  st.sig_queue_max = 1024;
  st.sig_blk = 0x10000;
  st.sig_cgt = 0x4002;
  st.umask = 022;
  EXPECT_EQ(
      str(status_text(st)),
      "Name:\ta\\tb\nUmask:\t0022\nState:\tT (stopped)\nTgid:\t7\nNgid:\t0\nPid:\t9\nPPid:\t1\n"
      "TracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nNStgid:\t7\nNSpid:\t9\n"
      "NSpgid:\t7\nNSsid:\t1\nVmSize:\t    1024 kB\nVmRSS:\t      12 kB\n"
      "VmSwap:\t       0 kB\nThreads:\t2\nSigQ:\t0/1024\nSigPnd:\t0000000000000000\n"
      "ShdPnd:\t0000000000000000\nSigBlk:\t0000000000010000\nSigIgn:\t0000000000000000\n"
      "SigCgt:\t0000000000004002\nCpus_allowed:\t1\nCpus_allowed_list:\t0\n"
      "Mems_allowed:\t1\nMems_allowed_list:\t0\n");
  // Linux's figures for other masks.
  for (auto [mask, line] : {std::pair<uint32_t, const char*>{0, "\nUmask:\t0000\nState:"},
                            {0777, "\nUmask:\t0777\nState:"},
                            {07, "\nUmask:\t0007\nState:"}}) {
    // The expected piece includes the start of the State line, so the mask must be exactly four
    // octal digits with nothing after them.
    st.umask = mask;
    EXPECT_NE(str(status_text(st)).find(line), std::string::npos) << mask;
  }
  st.umask = lib::None;
  st.state = 'Z';
  // vm_size_kb still holds 1024, so it is this flag and not a zero figure that removes the VmSize
  // line. In the same way an absent umask drops its line, while a mask of 0 prints 0000.
  st.has_memory = false;
  const std::string zombie = str(status_text(st));
  EXPECT_NE(zombie.find("State:\tZ (zombie)\n"), std::string::npos);
  EXPECT_EQ(zombie.find("VmSize"), std::string::npos);
  EXPECT_EQ(zombie.find("Umask"), std::string::npos);
  EXPECT_EQ(str(oom_score_adj_text(200)), "200");
  EXPECT_EQ(str(oom_score_adj_text(-1000)), "-1000");
}

TEST(ProcfsText, Meminfo2ShowsTheHeapCounters) {
  memspace_test::ensure_heap();
  const std::string s = str(meminfo2_text());
  // The counters depend on what the heap has handed out, so only their labels are checked, apart
  // from Global, which must be 0.
  EXPECT_EQ(s.rfind("UsageStats { ByteHeap: ", 0), 0u) << s;
  EXPECT_NE(s.find(", VirtMem: "), std::string::npos);
  EXPECT_NE(s.find(", PageCache: "), std::string::npos);
  EXPECT_NE(s.find(", PageTable: "), std::string::npos);
  EXPECT_NE(s.find(", Dma: "), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 14), ", Global: 0 }\n") << s;
}

TEST(ProcfsText, CommAndCmdline) {
  EXPECT_EQ(str(comm_bytes("sh")), "sh\n");
  // The name is cut to 15 bytes before the newline is added, so 20 letters give 16 bytes in all.
  EXPECT_EQ(str(comm_bytes("abcdefghijklmnopqrst")), "abcdefghijklmno\n");
  EXPECT_EQ(str(comm_bytes("")), "\n");

  lib::Vec<lib::String> args;
  EXPECT_EQ(str(cmdline_bytes(args.as_slice()).unwrap()), "");
  args.push(lib::String::from("ls"));
  args.push(lib::String::from("-l"));
  args.push(lib::String::from(""));
  // Every argument ends in a zero byte, an empty one being just that byte: 3 + 3 + 1 = 7. The
  // length is spelled out because the plain constructor would stop after "ls".
  EXPECT_EQ(str(cmdline_bytes(args.as_slice()).unwrap()), std::string("ls\0-l\0\0", 7));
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
  // Runs up to and including the final newline, which closes the last field. Splitting at spaces
  // works only because the comm has none.
  for (size_t i = 0; i <= line.size() - 1; ++i) {
    if (line[i] == ' ' || line[i] == '\n') {
      fields.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  // Must stop the test on a mismatch, as the next check indexes the vector. Index 37 is the 38th
  // field, the exit signal.
  ASSERT_EQ(fields.size(), 52u);
  EXPECT_EQ(fields[37], "17");
}

TEST(ProcfsText, Ids) {
  struct Case {
    const char* name;
    lib::Option<uint32_t> id;
  };
  // One plus sign and leading zeros are accepted, spaces and any other trailing or leading
  // characters are not. The limit is exactly UINT32_MAX, and the 23-digit row would overflow 64
  // bits as well, so a wrapped sum must not pass as an id.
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
  struct Case {
    std::string content;
    bool ok;
    // None with ok set means the write succeeds but carries no value, as the empty write does.
    lib::Option<int32_t> value;
  };
  // At most one trailing newline is allowed, and only after a digit. The parser's range is that of
  // int32_t, so 2147483647 passes here and one more is an error.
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
    // Stops on a mismatch, because the branches below unwrap the value or the error according to
    // c.ok.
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
  // The name ends at the first zero byte or after 15 bytes, and a newline is kept as part of it. A
  // leading zero byte therefore sets an empty name, which differs from an empty write that changes
  // nothing.
  const Case cases[] = {
      {"", true, nullptr},
      {"abcdefghijklmnopqrst", true, "abcdefghijklmno"},
      {"xy\n" + std::string(13, '\0'), true, "xy\n"},  // two letters over "sh\n" and zeros
      {std::string("a\0b", 3), true, "a"},
      {std::string("\0abc", 4), true, ""},
      {"\xc3\xa9t\xc3\xa9", true, "\xc3\xa9t\xc3\xa9"},
      {"\xff\xfe", true, "\xff\xfe"},                          // bytes, not text
      {"abcdefghijklmn\xc3\xa9", true, "abcdefghijklmn\xc3"},  // the cut splits a character
  };
  for (const Case& c : cases) {
    auto r = parse_comm(bytes(c.content));
    ASSERT_EQ(r.is_ok(), c.ok) << c.content;
    if (!c.ok) {
      EXPECT_EQ(r.unwrap_err(), KError(KErrorKind::InvalidInput));
      continue;
    }
    // A reference into r, so it is valid only while r lives.
    auto& n = r.unwrap();
    if (c.name == nullptr) {
      EXPECT_TRUE(n.is_none());
    } else {
      ASSERT_TRUE(n.is_some());
      EXPECT_EQ(str(*n), c.name);
    }
  }
}

}  // namespace
