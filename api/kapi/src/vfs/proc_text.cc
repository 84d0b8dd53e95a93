// The texts of procfs and the parsing of names and written contents: portable, so host
// tests check them byte for byte.
#include "kalloc/kalloc.h"
#include "kapi/vfs/proc.h"
#include "lib/fmt.h"

namespace kapi::vfs::proc {

using kerrno::KErrorKind;
using kerrno::KResult;
using lib::None;
using lib::Option;
using lib::StrView;

namespace {

constexpr char kMaps[] =
    "7f000000-7f001000 r--p 00000000 00:00 0          [vdso]\n"
    "7f001000-7f003000 r-xp 00001000 00:00 0          [vdso]\n"
    "7f003000-7f005000 r--p 00003000 00:00 0          [vdso]\n"
    "7f005000-7f007000 rw-p 00005000 00:00 0          [vdso]\n";

constexpr char kMeminfo[] =
    "MemTotal:       32536204 kB\n"
    "MemFree:         5506524 kB\n"
    "MemAvailable:   18768344 kB\n"
    "Buffers:            3264 kB\n"
    "Cached:         14454588 kB\n"
    "SwapCached:            0 kB\n"
    "Active:         18229700 kB\n"
    "Inactive:        6540624 kB\n"
    "Active(anon):   11380224 kB\n"
    "Inactive(anon):        0 kB\n"
    "Active(file):    6849476 kB\n"
    "Inactive(file):  6540624 kB\n"
    "Unevictable:      930088 kB\n"
    "Mlocked:            1136 kB\n"
    "SwapTotal:       4194300 kB\n"
    "SwapFree:        4194300 kB\n"
    "Zswap:                 0 kB\n"
    "Zswapped:              0 kB\n"
    "Dirty:             47952 kB\n"
    "Writeback:             0 kB\n"
    "AnonPages:      10992512 kB\n"
    "Mapped:          1361184 kB\n"
    "Shmem:           1068056 kB\n"
    "KReclaimable:     341440 kB\n"
    "Slab:             628996 kB\n"
    "SReclaimable:     341440 kB\n"
    "SUnreclaim:       287556 kB\n"
    "KernelStack:       28704 kB\n"
    "PageTables:        85308 kB\n"
    "SecPageTables:      2084 kB\n"
    "NFS_Unstable:          0 kB\n"
    "Bounce:                0 kB\n"
    "WritebackTmp:          0 kB\n"
    "CommitLimit:    20462400 kB\n"
    "Committed_AS:   45105316 kB\n"
    "VmallocTotal:   34359738367 kB\n"
    "VmallocUsed:      205924 kB\n"
    "VmallocChunk:          0 kB\n"
    "Percpu:            23840 kB\n"
    "HardwareCorrupted:     0 kB\n"
    "AnonHugePages:   1417216 kB\n"
    "ShmemHugePages:        0 kB\n"
    "ShmemPmdMapped:        0 kB\n"
    "FileHugePages:    477184 kB\n"
    "FilePmdMapped:    288768 kB\n"
    "CmaTotal:              0 kB\n"
    "CmaFree:               0 kB\n"
    "Unaccepted:            0 kB\n"
    "HugePages_Total:       0\n"
    "HugePages_Free:        0\n"
    "HugePages_Rsvd:        0\n"
    "HugePages_Surp:        0\n"
    "Hugepagesize:       2048 kB\n"
    "Hugetlb:               0 kB\n"
    "DirectMap4k:     1739900 kB\n"
    "DirectMap2M:    31492096 kB\n"
    "DirectMap1G:     1048576 kB\n";

// n is the sizeof of a char array, which counts the closing NUL, so one is taken off to keep that
// byte out of the text.
StrView view(const char* s, size_t n) { return StrView(s, n - 1); }

// The digits of a decimal number (at least one, nothing else), accumulated while they fit.
Option<uint64_t> digits(StrView s, uint64_t max) {
  // Without this test an empty string, or what is left of a lone "+" or "-" once the callers strip
  // it, would parse as 0.
  if (s.empty()) return None;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return None;
    v = v * 10 + uint64_t(c - '0');
    // Testing after each digit keeps v at or below max; callers pass at most UINT32_MAX, so the
    // next v * 10 + 9 can't wrap 64 bits. With that max, 4294967296 gets to 429496729, then goes
    // over on its last digit.
    if (v > max) return None;
  }
  return v;
}

}  // namespace

StrView meminfo_text() { return view(kMeminfo, sizeof kMeminfo); }
StrView maps_text() { return view(kMaps, sizeof kMaps); }

lib::String meminfo2_text() {
  kalloc::Usages u = kalloc::global_allocator().usages();
  return lib::format("{:?}\n", u);
}

lib::String interrupts_text(uint64_t ticks) { return lib::format("0: {}", ticks); }

// Tgid takes the first number and Pid the second; both are uint32_t, so swapped arguments would
// still compile. The last line ends without a line feed.
lib::String status_text(uint32_t tgid, uint32_t tid) {
  return lib::format(
      "Tgid:\t{}\nPid:\t{}\nUid:\t0 0 0 0\nGid:\t0 0 0 0\nCpus_allowed:\t1\n"
      "Cpus_allowed_list:\t0\nMems_allowed:\t1\nMems_allowed_list:\t0",
      tgid, tid);
}

// Gives 16 bytes whatever the name: up to 15 of its bytes, a line feed right after them, then
// zeros. "init" has the line feed at index 4 and 11 zeros behind it.
lib::Vec<uint8_t> comm_bytes(StrView name) {
  lib::Vec<uint8_t> out;
  out.resize(16, 0);
  const size_t n = name.size() < 15 ? name.size() : 15;
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(name[i]);
  out[n] = '\n';
  return out;
}

// Every argument is closed by a NUL, the last too: {"sh", "-c"} gives 6 bytes. An empty argument
// still leaves its NUL.
lib::Vec<uint8_t> cmdline_bytes(lib::Slice<const lib::String> args) {
  lib::Vec<uint8_t> out;
  for (const lib::String& a : args) {
    for (char c : a.as_str()) out.push(uint8_t(c));
    out.push(0);
  }
  return out;
}

lib::String oom_score_adj_text(int32_t value) { return lib::format("{}", value); }

// One leading + is dropped, so "+7" and "007" both give 7, while "++7", "-1" and "" give None.
Option<uint32_t> parse_id(StrView name) {
  if (!name.empty() && name[0] == '+') name = name.substr(1);
  auto v = digits(name, UINT32_MAX);
  if (!v) return None;
  return uint32_t(*v);
}

// An empty write gives None, which is no error. One line feed and one sign are taken off, so
// "-17\n" gives -17, but "5\n\n" is InvalidInput.
KResult<Option<int32_t>> parse_oom_score_adj(lib::Slice<const uint8_t> content) {
  if (content.size() == 0) return Option<int32_t>(None);
  auto text = StrView::from_utf8(lib::Bytes(content.data(), content.size()));
  if (!text) return lib::Err(KErrorKind::InvalidInput);
  StrView s = *text;
  // `echo N > oom_score_adj` writes one line feed after the number.
  if (!s.empty() && s[s.size() - 1] == '\n') s = s.substr(0, s.size() - 1);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s = s.substr(1);
  }
  // A negative number may have the magnitude 2147483648, one more than the largest positive one,
  // so that INT32_MIN can be written.
  auto v = digits(s, negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX));
  if (!v) return lib::Err(KErrorKind::InvalidInput);
  // The sign is applied in 64 bits because 2147483648 has no int32_t form.
  return Option<int32_t>(negative ? int32_t(-int64_t(*v)) : int32_t(*v));
}

// Keeps the bytes before the first NUL, 15 at most, and checks only those as UTF-8. An empty write
// gives None, but one that starts with a NUL gives an empty name.
KResult<Option<lib::String>> parse_comm(lib::Slice<const uint8_t> content) {
  if (content.size() == 0) return Option<lib::String>(None);
  size_t n = content.size() < 15 ? content.size() : 15;
  for (size_t i = 0; i < n; ++i) {
    if (content[i] == 0) {
      n = i;
      break;
    }
  }
  auto text = StrView::from_utf8(lib::Bytes(content.data(), n));
  if (!text) return lib::Err(KErrorKind::InvalidInput);
  auto name = lib::String::try_from(*text);
  if (name.is_err()) return lib::Err(KErrorKind::NoMemory);
  return Option<lib::String>(std::move(name).unwrap());
}

}  // namespace kapi::vfs::proc
