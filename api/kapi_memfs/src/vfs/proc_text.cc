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

// The lines of /proc/meminfo in Linux's order; the HugePages_ counts carry no unit.
constexpr const char* kMeminfoNames[MEMINFO_LINES] = {
    "MemTotal",       "MemFree",        "MemAvailable",   "Buffers",         "Cached",
    "SwapCached",     "Active",         "Inactive",       "Active(anon)",    "Inactive(anon)",
    "Active(file)",   "Inactive(file)", "Unevictable",    "Mlocked",         "SwapTotal",
    "SwapFree",       "Zswap",          "Zswapped",       "Dirty",           "Writeback",
    "AnonPages",      "Mapped",         "Shmem",          "KReclaimable",    "Slab",
    "SReclaimable",   "SUnreclaim",     "KernelStack",    "PageTables",      "SecPageTables",
    "NFS_Unstable",   "Bounce",         "WritebackTmp",   "CommitLimit",     "Committed_AS",
    "VmallocTotal",   "VmallocUsed",    "VmallocChunk",   "Percpu",          "HardwareCorrupted",
    "AnonHugePages",  "ShmemHugePages", "ShmemPmdMapped", "FileHugePages",   "FilePmdMapped",
    "CmaTotal",       "CmaFree",        "Unaccepted",     "HugePages_Total", "HugePages_Free",
    "HugePages_Rsvd", "HugePages_Surp", "Hugepagesize",   "Hugetlb",         "DirectMap4k",
    "DirectMap2M",    "DirectMap1G",
};

// The digits of a decimal number (at least one, nothing else), accumulated while they fit.
Option<uint64_t> digits(StrView s, uint64_t max) {
  if (s.empty()) return None;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return None;
    v = v * 10 + uint64_t(c - '0');
    if (v > max) return None;
  }
  return v;
}

}  // namespace

KResult<lib::String> meminfo_text(const MeminfoFigures& m) {
  const uint64_t values[MEMINFO_LINES] = {
      m.total_kb, m.free_kb, m.available_kb, 0, m.cached_kb, 0,
      // Active, Inactive, Active(anon), Inactive(anon), Active(file), Inactive(file)
      m.anon_kb + m.cached_kb, 0, m.anon_kb, 0, m.cached_kb, 0,
      // Unevictable, Mlocked, SwapTotal, SwapFree, Zswap, Zswapped
      0, 0, 0, 0, 0, 0,
      // Dirty, Writeback, AnonPages, Mapped, Shmem
      m.dirty_kb, 0, m.anon_kb, 0, m.shmem_kb,
      // KReclaimable, Slab, SReclaimable, SUnreclaim, KernelStack, PageTables, SecPageTables
      0, m.slab_kb, 0, m.slab_kb, 0, m.page_tables_kb, 0,
      // NFS_Unstable, Bounce, WritebackTmp, CommitLimit, Committed_AS
      0, 0, 0, m.total_kb / 2, m.committed_kb,
      // VmallocTotal, VmallocUsed, VmallocChunk, Percpu, HardwareCorrupted
      0, 0, 0, 0, 0,
      // AnonHugePages .. Unaccepted
      0, 0, 0, 0, 0, 0, 0, 0,
      // HugePages_Total, _Free, _Rsvd, _Surp, Hugepagesize, Hugetlb
      0, 0, 0, 0, 2048, 0,
      // DirectMap4k, DirectMap2M, DirectMap1G
      m.direct_map_4k_kb, 0, 0};
  lib::String out;
  for (size_t i = 0; i < MEMINFO_LINES; ++i) {
    // "Name:" padded to 16 columns (a longer name takes one space), the value right-aligned
    // to end at column 24 where it fits.
    lib::fmt::ArrayString<64> line;
    (void)lib::fmt::write(line, "{}:", kMeminfoNames[i]);
    if (line.len() >= 16) (void)lib::fmt::write(line, " ");
    while (line.len() < 16) (void)lib::fmt::write(line, " ");
    lib::fmt::ArrayString<24> v;
    (void)lib::fmt::write(v, "{}", values[i]);
    for (size_t n = line.len() + v.len(); n < 24; ++n) (void)lib::fmt::write(line, " ");
    const bool unit = !StrView(kMeminfoNames[i]).starts_with("HugePages_");
    (void)lib::fmt::write(line, "{}{}", v.as_str(), unit ? StrView(" kB\n") : StrView("\n"));
    TRY(out.try_push_str(line.as_str()));
  }
  return out;
}
bool append_maps_line(lib::String& out, const MapsLine& l) {
  const uint32_t major = uint32_t(((l.device >> 32) & 0xfffff000) | ((l.device >> 8) & 0xfff));
  const uint32_t minor = uint32_t(((l.device >> 12) & 0xffffff00) | (l.device & 0xff));
  const char perms[4] = {l.read ? 'r' : '-', l.write ? 'w' : '-', l.exec ? 'x' : '-',
                         l.shared ? 's' : 'p'};
  auto line = lib::try_format("{:08x}-{:08x} {} {:08x} {:02x}:{:02x} {} ", l.start, l.end,
                              StrView(perms, 4), l.offset, major, minor, l.inode);
  if (line.is_err()) return false;
  if (!l.name.empty()) {
    // The name starts after column 72 (Linux pads the fields to 25 + 6 * 8 - 1 characters).
    while (line->len() < 72)
      if (line->try_push(' ').is_err()) return false;
    if (line->try_push(' ').is_err() || line->try_push_str(l.name).is_err()) return false;
  }
  if (line->try_push('\n').is_err()) return false;
  return out.try_push_str(line->as_str()).is_ok();
}

KResult<lib::String> meminfo2_text() {
  kalloc::Usages u = kalloc::global_allocator().usages();
  return TRY(lib::try_format("{:?}\n", u));
}

KResult<lib::String> interrupts_text(uint64_t ticks) {
  return TRY(lib::try_format("0: {}", ticks));
}

KResult<lib::String> status_text(const StatusFigures& s) {
  const char* word = s.state == 'Z'   ? "zombie"
                     : s.state == 'T' ? "stopped"
                     : s.state == 'S' ? "sleeping"
                                      : "running";
  // The name as Linux escapes it: a tab, a line feed and a backslash become "\t", "\n",
  // "\\".
  lib::String name;
  for (char c : s.name) {
    if (c == '\t') {
      TRY(name.try_push_str("\\t"));
    } else if (c == '\n') {
      TRY(name.try_push_str("\\n"));
    } else if (c == '\\') {
      TRY(name.try_push_str("\\\\"));
    } else {
      TRY(name.try_push(c));
    }
  }
  const char st[1] = {s.state};
  lib::String out;
  lib::fmt::StringSink sink(out);
  (void)lib::fmt::write(sink, "Name:\t{}\n", name.as_str());
  // The mask in octal, four digits with the leading zero ("0022").
  if (s.umask) (void)lib::fmt::write(sink, "Umask:\t{:04o}\n", *s.umask & 0777);
  (void)lib::fmt::write(
      sink,
      "State:\t{} ({})\nTgid:\t{}\nNgid:\t0\nPid:\t{}\nPPid:\t{}\nTracerPid:\t0\n"
      "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nNStgid:\t{}\nNSpid:\t{}\nNSpgid:\t{}\nNSsid:\t{}\n",
      StrView(st, 1), StrView(word), s.tgid, s.pid, s.ppid, s.tgid, s.pid, s.pgid, s.sid);
  if (s.has_memory) {
    (void)lib::fmt::write(sink, "VmSize:\t{:>8} kB\nVmRSS:\t{:>8} kB\nVmSwap:\t{:>8} kB\n",
                          s.vm_size_kb, s.vm_rss_kb, 0);
  }
  (void)lib::fmt::write(sink, "Threads:\t{}\nSigQ:\t{}/{}\n", s.threads, s.sig_queued,
                        s.sig_queue_max);
  (void)lib::fmt::write(sink,
                        "SigPnd:\t{:016x}\nShdPnd:\t{:016x}\nSigBlk:\t{:016x}\n"
                        "SigIgn:\t{:016x}\nSigCgt:\t{:016x}\n",
                        s.sig_pnd, s.shd_pnd, s.sig_blk, s.sig_ign, s.sig_cgt);
  (void)lib::fmt::write(
      sink, "Cpus_allowed:\t1\nCpus_allowed_list:\t0\nMems_allowed:\t1\nMems_allowed_list:\t0\n");
  // A text cut short by a failed allocation is no answer.
  if (sink.alloc_failed()) return lib::Err(KErrorKind::NoMemory);
  return out;
}

KResult<lib::Vec<uint8_t>> comm_bytes(StrView name) {
  lib::Vec<uint8_t> out;
  const size_t n = name.size() < 15 ? name.size() : 15;
  TRY(out.try_reserve(n + 1));
  for (size_t i = 0; i < n; ++i) (void)out.try_push(uint8_t(name[i]));  // room reserved
  (void)out.try_push('\n');
  return out;
}

kerrno::KResult<lib::Vec<uint8_t>> cmdline_bytes(lib::Slice<const lib::String> args) {
  size_t total = 0;
  for (const lib::String& a : args) total += a.len() + 1;
  lib::Vec<uint8_t> out;
  if (out.try_reserve_exact(total).is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
  for (const lib::String& a : args) {
    for (char c : a.as_str()) (void)out.try_push(uint8_t(c));  // room reserved
    (void)out.try_push(0);
  }
  return out;
}

KResult<lib::String> oom_score_adj_text(int32_t value) { return TRY(lib::try_format("{}", value)); }

Option<uint32_t> parse_id(StrView name) {
  if (!name.empty() && name[0] == '+') name = name.substr(1);
  auto v = digits(name, UINT32_MAX);
  if (!v) return None;
  return uint32_t(*v);
}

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
  auto v = digits(s, negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX));
  if (!v) return lib::Err(KErrorKind::InvalidInput);
  return Option<int32_t>(negative ? int32_t(-int64_t(*v)) : int32_t(*v));
}

KResult<Option<lib::String>> parse_comm(lib::Slice<const uint8_t> content) {
  if (content.size() == 0) return Option<lib::String>(None);
  size_t n = content.size() < 15 ? content.size() : 15;
  for (size_t i = 0; i < n; ++i) {
    if (content[i] == 0) {
      n = i;
      break;
    }
  }
  // The name is bytes in any encoding.
  auto name = lib::String::try_from(StrView(lib::Bytes(content.data(), n)));
  if (name.is_err()) return lib::Err(KErrorKind::NoMemory);
  return Option<lib::String>(std::move(name).unwrap());
}

}  // namespace kapi::vfs::proc
