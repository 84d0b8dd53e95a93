/*
 * Tests how the loader's settings are read, from single numbers up to a whole file on a volume.
 * Tables fix the accepted syntax, the error texts and what remains set after an error. Two tests
 * take Python as the reference, tomllib for shared TOML syntax and the strict decoder for UTF-8,
 * so python3 has to be on the path. The last test runs load_config over a fake volume and compares
 * the log lines, the resulting kernel paths and the count of open handles.
 */
#include "bootloader/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fakes.h"

namespace bootloader {
namespace {

using testing::FakeVolume;
using testing::LogRecorder;

// A directory of this test's own under the temporary directory, removed at the end: test
// runs of several trees at once must not write each other's files.
struct PrivateTempDir {
  // mkdtemp replaces the six X in place, so path holds the real name afterwards.
  std::string path = ::testing::TempDir() + "/config_test.XXXXXX";
  PrivateTempDir() {
    // On failure the tests go on in the shared temporary directory, which the destructor
    // recognises by its path and leaves alone.
    if (mkdtemp(path.data()) == nullptr) path = ::testing::TempDir();
  }
  ~PrivateTempDir() {
    if (path != ::testing::TempDir()) std::filesystem::remove_all(path);
  }
};

// Returns what the command wrote to standard output. The exit status is dropped and a failed popen
// gives an empty string, so callers detect failure by checking the output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Copies by pointer and length, so the comparison does not depend on a terminating zero.
std::vector<std::string> paths_of(const Config& c) {
  std::vector<std::string> out;
  for (const lib::String& s : c.kernel_paths)
    out.emplace_back(s.as_str().data(), s.as_str().size());
  return out;
}

// Success gives an empty string, which lets one comparison check both the outcome and the message.
std::string err_text(const lib::Result<uint64_t, ParseError>& r) {
  return r.is_ok() ? "" : std::string(r.error().data(), r.error().size());
}

// Pins the edges of the number syntax. Outer blanks, layers of double quotes and underscores are
// dropped, and a plus sign is accepted even after 0x, while a minus sign never is. The range ends
// at UINT64_MAX: one more is an error in decimal and in hex, but leading zeros do not count as
// overflow.
TEST(ParseNumber, Table) {
  struct Case {
    const char* text;
    uint64_t value;
    const char* error;
  } cases[] = {
      {"0x1_0000_0000", 0x100000000, ""},
      {"\"2097152\"", 0x200000, ""},
      {"  \"\"2_0_9_7_152\"\"  ", 0x200000, ""},
      {"0x", 0, "invalid hex number"},
      {"0X+", 0, "invalid hex number"},
      {"0x+10", 0x10, ""},
      {"0X-1", 0, "invalid hex number"},
      {"0xg", 0, "invalid hex number"},
      {"-1", 0, "invalid number"},
      {"+", 0, "invalid number"},
      {"+42", 42, ""},
      {"", 0, "invalid number"},
      {"\"\"", 0, "invalid number"},
      {"1 2", 0, "invalid number"},
      {"12a", 0, "invalid number"},
      {"0b101", 0, "invalid number"},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", 0, "invalid number"},
      {"0xffffffffffffffff", UINT64_MAX, ""},
      {"0x10000000000000000", 0, "invalid hex number"},
      {"0x0000000000000000000000000000000000000000001", 1, ""},
      {"0xDeadBeef", 0xdeadbeef, ""},
  };
  for (const Case& c : cases) {
    auto r = parse_number(c.text);
    EXPECT_EQ(err_text(r), c.error) << c.text;
    // The 0 in the failing rows is not compared.
    if (r.is_ok()) EXPECT_EQ(*r, c.value) << c.text;
  }
}

// Describes the whole configuration expected after parsing, also for rows that fail, since
// settings read before the error remain.
struct ConfigCase {
  const char* name;
  const char* text;
  const char* error;  // "" for none
  std::vector<std::string> paths;
  uint64_t base, offset, magic;
};

TEST(ParseConfig, Table) {
  const Config d = Config::defaults();
  const std::vector<std::string> dp = {"hello-kernel", "hello-kernel.bin"};
  // The numeric defaults come from Config itself, so rows that leave a setting alone follow a
  // change there; the default names above are spelled out and do not.
  const uint64_t db = d.kernel_base_paddr, doff = d.phys_virt_offset, dm = d.multiboot_magic;
  // Some rows show less obvious rules. A # starts a comment even inside quotes, so the name
  // a#b.elf cuts the line before its closing bracket and the value is no array. Only the first =
  // splits a line, and a repeated key takes its last value. An array with no names left after
  // empty ones are dropped keeps the default paths. In the row without '=', the base of 0x300000
  // from line one stays, while the magic on line three is never reached.
  const ConfigCase cases[] = {
      {"empty", "", "", dp, db, doff, dm},
      {"comments only", "# a\n\n   # b\n\t\n", "", dp, db, doff, dm},
      {"numbers", "kernel_base_paddr = 0x1_0000_0000\nmultiboot_magic=\"2097152\"\n", "", dp,
       0x100000000, doff, 0x200000},
      {"hex without digits", "multiboot_magic = 0x\n", "invalid hex number", dp, db, doff, dm},
      {"negative", "multiboot_magic = -1\n", "invalid number", dp, db, doff, dm},
      {"signed hex", "multiboot_magic = 0x+10", "", dp, db, doff, 0x10},
      {"array",
       "kernel_paths = [\"a.elf\" , b.bin ,  \"\" ]\n",
       "",
       {"a.elf", "b.bin"},
       db,
       doff,
       dm},
      {"empty array keeps", "kernel_paths = []\n", "", dp, db, doff, dm},
      {"quotes only", "kernel_paths = [\"\", \"\"\"\", ,]\n", "", dp, db, doff, dm},
      {"single quotes kept", "kernel_paths = ['k.elf']\n", "", {"'k.elf'"}, db, doff, dm},
      {"bare name", "kernel_paths = a.elf\n", "kernel_paths must be an array", dp, db, doff, dm},
      {"empty value", "kernel_paths =\n", "kernel_paths must be an array", dp, db, doff, dm},
      {"lone bracket", "kernel_paths = [\n", "kernel_paths must be an array", dp, db, doff, dm},
      {"hash in name", "kernel_paths = [\"a#b.elf\"]\n", "kernel_paths must be an array", dp, db,
       doff, dm},
      {"missing =", "kernel_base_paddr = 0x300000\nphys_virt_offset\nmultiboot_magic = 7\n",
       "missing '='", dp, 0x300000, doff, dm},
      {"crlf",
       "kernel_base_paddr = 0x300000\r\nkernel_paths = [\"x\"]\r\n",
       "",
       {"x"},
       0x300000,
       doff,
       dm},
      {"unknown keys ignored", "Kernel_Base_Paddr = zz\nfoo = [ not a number\n", "", dp, db, doff,
       dm},
      {"value holds =", "foo = a=b\nphys_virt_offset = 0 # zero\n", "", dp, db, 0, dm},
      {"twice", "kernel_base_paddr = 1\nkernel_base_paddr = 2\n", "", dp, 2, doff, dm},
      {"last line without newline", "phys_virt_offset = 5", "", dp, db, 5, dm},
      {"error stops later keys",
       "multiboot_magic = 0x2\nkernel_base_paddr = 1x\n"
       "phys_virt_offset = 0\n",
       "invalid number", dp, db, doff, 2},
  };
  for (const ConfigCase& c : cases) {
    // Starts each row from fresh defaults, so that no setting leaks from one row into the next.
    Config cfg = Config::defaults();
    auto r = parse_config(c.text, cfg);
    std::string err = r.is_ok() ? "" : std::string(r.error().data(), r.error().size());
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_EQ(paths_of(cfg), c.paths) << c.name;
    EXPECT_EQ(cfg.kernel_base_paddr, c.base) << c.name;
    EXPECT_EQ(cfg.phys_virt_offset, c.offset) << c.name;
    EXPECT_EQ(cfg.multiboot_magic, c.magic) << c.name;
  }
}

// The console's level: warnings by default; a known name, quoted or not, sets it; anything
// else is an error that leaves it.
TEST(ParseConfig, LogLevel) {
  using log::Level;
  // Names are case-sensitive, so INFO is refused, and the last of two valid lines wins. The final
  // row shows that a level read before an error elsewhere still holds.
  const struct {
    const char* text;
    const char* error;
    Level level;
  } cases[] = {{"", "", Level::Warn},
               {"log_level = \"info\"\n", "", Level::Info},
               {"log_level = trace # all\n", "", Level::Trace},
               {"log_level = error\nlog_level = debug\n", "", Level::Debug},
               {"log_level = \"verbose\"\n", "invalid log level", Level::Warn},
               {"log_level = INFO\n", "invalid log level", Level::Warn},
               {"log_level = info\nkernel_base_paddr = 1x\n", "invalid number", Level::Info}};
  for (const auto& c : cases) {
    Config cfg = Config::defaults();
    auto r = parse_config(c.text, cfg);
    std::string err = r.is_ok() ? "" : std::string(r.error().data(), r.error().size());
    EXPECT_EQ(err, c.error) << c.text;
    EXPECT_EQ(cfg.log_level, c.level) << c.text;
  }
}

// Files written in the part of the syntax that TOML shares give the values Python's
// tomllib reads from them.
TEST(ParseConfig, AgreesWithTomllib) {
  // New samples must be valid TOML: forms that only the loader accepts, such as unquoted names,
  // would make tomllib fail.
  const char* files[] = {
      "kernel_paths = [\"a.elf\", \"b.bin\"]\nkernel_base_paddr = 0x1_0000_0000\n"
      "phys_virt_offset = 0\nmultiboot_magic = 0x2BADB002\n",
      "# loader settings\n\nkernel_paths = [\"talvex.elf\"]  # the kernel\n"
      "multiboot_magic = 12345 # decimal\n",
      "kernel_base_paddr = 2_097_152\r\nkernel_paths = [ \"x.elf\" ]\r\n",
      "title = \"x\"\nkernel_base_paddr = 0xdead_beef\n",
      "phys_virt_offset = 0xffffffffffffffff\nmultiboot_magic = +7\n",
      "kernel_paths = [\"one.elf\",\"two.elf\",\"three.elf\",]\n",
  };
  // Prints one key=value line for each known key that is present, in a fixed order, with lists
  // joined by commas. The code building got has to produce the same format and order.
  const std::string script =
      "import sys, tomllib\n"
      "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "for k in ('kernel_paths', 'kernel_base_paddr', 'phys_virt_offset', 'multiboot_magic'):\n"
      "    v = d.get(k)\n"
      "    if v is None: continue\n"
      "    print(k + '=' + (','.join(v) if isinstance(v, list) else str(v)))\n";
  const PrivateTempDir tmp;
  const std::string& dir = tmp.path;
  // The temporary stream is destroyed at the end of the statement, so the script is on disk before
  // Python starts. The same holds for the sample below.
  std::ofstream(dir + "/read_toml.py") << script;
  for (const char* text : files) {
    // Each round overwrites the same file. Binary mode keeps the \r\n endings as written.
    std::ofstream(dir + "/sample.toml", std::ios::binary) << text;
    const std::string want = run("python3 " + dir + "/read_toml.py " + dir + "/sample.toml");
    // Empty output means Python was absent, lacks tomllib or rejected the sample; the test stops
    // there instead of reporting a misleading difference.
    ASSERT_FALSE(want.empty()) << "python3 tomllib did not read: " << text;
    Config cfg = Config::defaults();
    ASSERT_TRUE(parse_config(text, cfg).is_ok()) << text;
    std::string got;
    std::string joined;
    for (const auto& p : paths_of(cfg)) joined += (joined.empty() ? "" : ",") + p;
    const std::string t(text);
    // cfg holds defaults for keys the file lacks, which tomllib does not report, so a key is added
    // only if its name occurs in the text. For the sample with a title this gives just
    // kernel_base_paddr=3735928559. A sample must therefore not mention an unset key in a comment.
    if (t.find("kernel_paths") != std::string::npos) got += "kernel_paths=" + joined + "\n";
    if (t.find("kernel_base_paddr") != std::string::npos)
      got += "kernel_base_paddr=" + std::to_string(cfg.kernel_base_paddr) + "\n";
    if (t.find("phys_virt_offset") != std::string::npos)
      got += "phys_virt_offset=" + std::to_string(cfg.phys_virt_offset) + "\n";
    if (t.find("multiboot_magic") != std::string::npos)
      got += "multiboot_magic=" + std::to_string(cfg.multiboot_magic) + "\n";
    EXPECT_EQ(got, want) << text;
  }
}

// The UTF-8 check gives the verdict of Python's strict decoder: fixed cases (overlong
// forms, surrogates, values above U+10FFFF, truncated sequences) and random short strings
// biased towards bytes that start or continue sequences.
TEST(Utf8, AgreesWithPythonStrictDecoder) {
  // Several cases sit on both sides of a limit: ed 9f bf is U+D7FF, the last value before the
  // surrogates, and ee 80 80 is U+E000, the first after them; f4 8f bf bf is U+10FFFF and f4 90 80
  // 80 is one above it. The last entry passes its length because it begins with a zero byte.
  std::vector<std::string> inputs = {
      "",
      "plain",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9f\x98\x80",
      "\xc0\xaf",
      "\xc1\xbf",
      "\xe0\x80\xaf",
      "\xe0\xa0\x80",
      "\xed\x9f\xbf",
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xee\x80\x80",
      "\xf0\x8f\xbf\xbf",
      "\xf4\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xff",
      "\x80",
      "\xc3",
      "\xe2\x82",
      "a\xf0\x9f\x98",
      std::string("\0x", 2),
  };
  // The fixed seed gives the same strings on each run, so a reported case number can be found
  // again.
  std::mt19937 rng(7);
  // Holds bytes next to the limits of the encoding, such as 8f/90 and 9f/a0, where the range
  // allowed for a second byte changes with some lead bytes.
  const uint8_t pool[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1,
                          0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xf8, 0xff};
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Lengths run from 0 to 5, one more than the longest valid sequence, so a complete one can
    // also have a neighbour.
    const int len = int(rng() % 6);
    for (int k = 0; k < len; ++k) s.push_back(char(pool[rng() % sizeof pool]));
    inputs.push_back(s);
  }
  const PrivateTempDir tmp;
  const std::string& dir = tmp.path;
  {
    // The enclosing block closes the file, and so flushes it, before Python opens it.
    std::ofstream f(dir + "/utf8_cases.txt");
    for (const auto& s : inputs) {
      // Must be unsigned: a negative char would be widened, and c3 would print as ffffffc3, cut to
      // ff by the small buffer.
      for (unsigned char c : s) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        f << hex;
      }
      // An empty input still gets its own line, which decodes to no bytes and yields a verdict, so
      // line numbers and case numbers stay in step.
      f << "\n";
    }
  }
  // Prints 1 or 0 for each line. The script stands in double quotes for the shell, so it uses only
  // single quotes itself.
  const std::string verdicts =
      run("python3 -c \"import sys\n"
          "for line in open(sys.argv[1]):\n"
          "    b = bytes.fromhex(line.strip())\n"
          "    try: b.decode('utf-8', 'strict'); print(1)\n"
          "    except UnicodeDecodeError: print(0)\" " +
          dir + "/utf8_cases.txt");
  // Each verdict takes two characters, the digit and a newline, so case 3 is found at index 6.
  // This check keeps the indexing below in range if Python failed or stopped early.
  ASSERT_EQ(verdicts.size(), inputs.size() * 2);
  for (size_t i = 0; i < inputs.size(); ++i) {
    lib::Slice<const uint8_t> b(reinterpret_cast<const uint8_t*>(inputs[i].data()),
                                inputs[i].size());
    EXPECT_EQ(is_utf8(b), verdicts[2 * i] == '1') << "case " << i;
  }
}

// The summary line expected for an empty file, which parses without error and leaves the defaults
// in place. The text is compared exactly, including the lower-case hex.
const char* kSummaryDefaults =
    "qvboot.toml: kernel_paths=[\"hello-kernel\", \"hello-kernel.bin\"] "
    "kernel_base_paddr=0x200000 phys_virt_offset=0xffff800000000000 "
    "multiboot_magic=0x2badb002";

// Each row of the failure table: its line and level, and the settings used.
TEST(LoadConfig, FailureTable) {
  // setup is a plain function pointer, so the lambdas in the rows cannot capture anything. lines
  // is the complete log in order: an extra or missing record fails the row.
  struct Row {
    const char* name;
    void (*setup)(FakeVolume&);
    std::vector<std::string> lines;
    std::vector<std::string> paths;
  };
  const std::vector<std::string> dp = {"hello-kernel", "hello-kernel.bin"};
  // A file that is refused or is a directory is reported just like a missing one, at info level. A
  // failed classification adds a warning before that same line. After a parse error the summary is
  // still logged, and the path k read before the error is used.
  const Row rows[] = {
      {"no file system",
       [](FakeVolume& v) { v.fs_error = efi::UNSUPPORTED; },
       {"[WARN  bootloader::config] config: get_image_file_system failed: UNSUPPORTED"},
       dp},
      {"no root",
       [](FakeVolume& v) { v.root_error = efi::DEVICE_ERROR; },
       {"[WARN  bootloader::config] config: open_volume failed: DEVICE_ERROR"},
       dp},
      {"missing",
       [](FakeVolume&) {},
       {"[INFO  bootloader::config] qvboot.toml not found, using defaults"},
       dp},
      {"refused",
       [](FakeVolume& v) { v.node("qvboot.toml").open_error = efi::ACCESS_DENIED; },
       {"[INFO  bootloader::config] qvboot.toml not found, using defaults"},
       dp},
      {"directory",
       [](FakeVolume& v) { v.node("qvboot.toml").directory = true; },
       {"[INFO  bootloader::config] qvboot.toml not found, using defaults"},
       dp},
      {"unclassified",
       [](FakeVolume& v) { v.node("qvboot.toml").classify_error = efi::DEVICE_ERROR; },
       {"[WARN  bootloader::config] qvboot.toml: open failed: DEVICE_ERROR",
        "[INFO  bootloader::config] qvboot.toml not found, using defaults"},
       dp},
      {"size query",
       [](FakeVolume& v) { v.node("qvboot.toml").size_error = efi::DEVICE_ERROR; },
       {"[WARN  bootloader::config] qvboot.toml read failed: DEVICE_ERROR"},
       dp},
      {"read",
       [](FakeVolume& v) {
         // The content names a kernel other than the defaults, so the row would fail if anything
         // from a failed read were used.
         v.add("qvboot.toml", "kernel_paths = [\"x\"]\n");
         v.node("qvboot.toml").read_error = efi::VOLUME_CORRUPTED;
       },
       {"[WARN  bootloader::config] qvboot.toml read failed: VOLUME_CORRUPTED"},
       dp},
      {"not utf-8",
       [](FakeVolume& v) { v.add("qvboot.toml", "kernel_paths = [\"\xff\"]\n"); },
       {"[WARN  bootloader::config] qvboot.toml is not valid UTF-8, using defaults"},
       dp},
      {"parse error",
       [](FakeVolume& v) { v.add("qvboot.toml", "kernel_paths = [\"k\"]\nphys_virt_offset\n"); },
       {"[ERROR bootloader::config] qvboot.toml parse error: missing '='",
        "[INFO  bootloader::config] qvboot.toml: kernel_paths=[\"k\"] kernel_base_paddr=0x200000 "
        "phys_virt_offset=0xffff800000000000 multiboot_magic=0x2badb002"},
       {"k"}},
      {"empty",
       [](FakeVolume& v) { v.add("qvboot.toml", ""); },
       {std::string("[INFO  bootloader::config] ") + kSummaryDefaults},
       dp},
      {"read in pieces",
       [](FakeVolume& v) {
         // Both names must arrive whole although the file is read in pieces, so one short read
         // must not be taken for the end of the file.
         v.add("qvboot.toml", "# settings\nkernel_paths = [\"a.elf\", \"b.bin\"]\n");
         v.node("qvboot.toml").read_chunk = 3;
       },
       {"[INFO  bootloader::config] qvboot.toml: kernel_paths=[\"a.elf\", \"b.bin\"] "
        "kernel_base_paddr=0x200000 phys_virt_offset=0xffff800000000000 "
        "multiboot_magic=0x2badb002"},
       {"a.elf", "b.bin"}},
  };
  for (const Row& row : rows) {
    FakeVolume vol;
    row.setup(vol);
    // Created after setup and just before the call, so that it records what load_config logs.
    LogRecorder log;
    Config cfg = load_config(vol);
    EXPECT_EQ(log.lines(), row.lines) << row.name;
    EXPECT_EQ(paths_of(cfg), row.paths) << row.name;
    // Checked for every row because each failure leaves load_config at a different point, with
    // different handles open by then.
    EXPECT_EQ(vol.open_handles, 0) << row.name << ": handles left open";
  }
}

}  // namespace
}  // namespace bootloader
