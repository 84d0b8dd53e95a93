// /proc/mounts and /proc/<id>/mountinfo: the mount tree in Linux's formats, one line per
// live mount in the order they were made (their device numbers grow with each mount).
#include <utility>

#include "kapi/vfs/proc.h"
#include "lib/fmt.h"

namespace kapi::vfs::proc {

namespace {

using fs_ng_vfs::Mountpoint;

struct Row {
  Mountpoint* mount;
  Mountpoint* parent;  // null for the top
};

// The names Linux uses for what each file system is: source, type and the options after
// "rw" or "ro".
struct Kind {
  lib::StrView source;
  lib::StrView type;
  lib::StrView options;
};

Kind kind_of(lib::StrView fs) {
  if (fs == "ext4") return {"/dev/vda", "ext4", ",relatime"};
  if (fs == "devfs") return {"devtmpfs", "devtmpfs", ",nosuid,relatime,mode=755"};
  if (fs == "proc") return {"proc", "proc", ",nosuid,nodev,noexec,relatime"};
  if (fs == "tmpfs") return {"tmpfs", "tmpfs", ",nosuid,nodev,relatime"};
  return {fs, fs, ",relatime"};
}

lib::StrView rw_of(const Mountpoint& m) { return m.read_only() ? "ro" : "rw"; }
lib::StrView symfollow_of(const Mountpoint& m) { return m.no_symfollow() ? ",nosymfollow" : ""; }

// The live mounts below `top`, in the order they were made.
kerrno::KResult<lib::Vec<Row>> rows_of(const lib::Arc<Mountpoint>& top) {
  lib::Vec<Row> rows;
  bool short_of_memory = false;
  auto add = [&](Mountpoint& m) {
    Mountpoint* parent = nullptr;
    if (auto at = m.location(); at.is_some()) parent = at->mountpoint().get();
    if (rows.try_push(Row{&m, parent}).is_err()) short_of_memory = true;
  };
  Mountpoint::for_each(top, add);
  if (short_of_memory) return lib::Err(kerrno::KErrorKind::NoMemory);
  for (size_t i = 1; i < rows.size(); ++i)
    for (size_t j = i; j > 0 && rows[j - 1].mount->device() > rows[j].mount->device(); --j)
      std::swap(rows[j - 1], rows[j]);
  return rows;
}

// Where the mount sits, as seen from the top ("/" for the top itself).
kerrno::KResult<lib::String> path_of(const Mountpoint& m) {
  auto at = m.location();
  if (at.is_none()) return TRY(lib::String::try_from("/"));
  fs_ng_vfs::PathBuf p = TRY(at->try_absolute_path());
  if (p.as_str().empty()) return TRY(lib::String::try_from("/"));
  return std::move(p).into_string();
}

// Mount ids as Linux numbers them: the first is 21.
uint32_t id_of(const lib::Vec<Row>& rows, const Mountpoint* m) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].mount == m) return uint32_t(21 + i);
  return 1;
}

}  // namespace

kerrno::KResult<lib::String> mounts_text(const lib::Arc<fs_ng_vfs::Mountpoint>& top) {
  lib::String out;
  lib::fmt::StringSink sink(out);
  for (const Row& r : TRY(rows_of(top))) {
    const Kind k = kind_of(r.mount->filesystem().name());
    const lib::String path = TRY(path_of(*r.mount));
    (void)lib::fmt::write(sink, "{} {} {} {}{}{} 0 0\n", k.source, path.as_str(), k.type,
                          rw_of(*r.mount), k.options, symfollow_of(*r.mount));
    if (sink.alloc_failed()) return lib::Err(kerrno::KErrorKind::NoMemory);
  }
  return out;
}

kerrno::KResult<lib::String> mountinfo_text(const lib::Arc<fs_ng_vfs::Mountpoint>& top) {
  lib::String out;
  lib::fmt::StringSink sink(out);
  const lib::Vec<Row> rows = TRY(rows_of(top));
  for (const Row& r : rows) {
    const Kind k = kind_of(r.mount->filesystem().name());
    const uint64_t dev = r.mount->device();
    // Device numbers split as stat's st_dev does (Linux's encoding).
    const uint64_t major = ((dev >> 8) & 0xfff) | ((dev >> 32) & ~uint64_t(0xfff));
    const uint64_t minor = (dev & 0xff) | ((dev >> 12) & ~uint64_t(0xff));
    const uint32_t parent = r.parent == nullptr ? 1 : id_of(rows, r.parent);
    const lib::String path = TRY(path_of(*r.mount));
    (void)lib::fmt::write(sink, "{} {} {}:{} / {} {}{}{} - {} {} {}\n", id_of(rows, r.mount),
                          parent, major, minor, path.as_str(), rw_of(*r.mount), k.options,
                          symfollow_of(*r.mount), k.type, k.source, rw_of(*r.mount));
    if (sink.alloc_failed()) return lib::Err(kerrno::KErrorKind::NoMemory);
  }
  return out;
}

}  // namespace kapi::vfs::proc
