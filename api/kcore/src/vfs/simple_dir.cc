/*
 * Builds directories whose children come from a SimpleDirOps object instead of from storage.
 * SimpleDir asks its ops for names and children, and wraps a child in a DirEntry at lookup. A
 * child is either a ready file node or a DirMaker that builds the directory node on demand.
 * DirMapping serves a fixed map of names, and ChainedDirOps puts two sources behind one another.
 */
#include "kcore/vfs/simple_dir.h"

#include "kcore/vfs/device.h"
#include "kcore/vfs/simple_file.h"

namespace kcore::vfs {

using fs_ng_vfs::DirEntrySink;
using fs_ng_vfs::FileNode;
using fs_ng_vfs::Reference;

NodeOpsMux::NodeOpsMux(const lib::Arc<SimpleFile>& file)
    : file_(lib::Arc<fs_ng_vfs::FileNodeOps>(file)) {}
NodeOpsMux::NodeOpsMux(const lib::Arc<Device>& device)
    : file_(lib::Arc<fs_ng_vfs::FileNodeOps>(device)) {}

lib::Arc<ChainedDirOps> chain(lib::Arc<SimpleDirOps> left, lib::Arc<SimpleDirOps> right) {
  return lib::Arc<ChainedDirOps>::make(std::move(left), std::move(right));
}

void DirMapping::add(lib::StrView name, NodeOpsMux child) {
  (void)map_.insert(lib::String::from(name), std::move(child));
}

KResult<lib::Vec<lib::String>> DirMapping::child_names() {
  lib::Vec<lib::String> v;
  // Room for all names is reserved up front, so the pushes below cannot fail and their results may
  // be ignored.
  if (v.try_reserve(map_.size()).is_err()) return lib::Err(KErrorKind::NoMemory);
  for (auto [name, child] : map_) {
    auto n = name.try_clone();
    if (n.is_err()) return lib::Err(KErrorKind::NoMemory);
    (void)v.try_push(std::move(*n));  // room reserved
  }
  return v;
}

KResult<NodeOpsMux> DirMapping::lookup_child(lib::StrView name) {
  auto c = map_.get(name);
  if (c.is_none()) return lib::Err(KErrorKind::NotFound);
  return c->clone();
}

// Left names come first, then the right ones. Nothing is merged, so a name present on both sides
// is listed twice.
KResult<lib::Vec<lib::String>> ChainedDirOps::child_names() {
  lib::Vec<lib::String> v = TRY(left_->child_names());
  lib::Vec<lib::String> r = TRY(right_->child_names());
  if (v.try_reserve(r.len()).is_err()) return lib::Err(KErrorKind::NoMemory);
  for (auto& n : r) (void)v.try_push(std::move(n));  // room reserved
  return v;
}

KResult<NodeOpsMux> ChainedDirOps::lookup_child(lib::StrView name) {
  auto l = left_->lookup_child(name);
  // Only NotFound moves on to the right side. Any other error is returned, so a failure on the
  // left is not hidden by a right child of the same name.
  if (l.is_ok() || l.error() != KError(KErrorKind::NotFound)) return l;
  return right_->lookup_child(name);
}

KResult<lib::Arc<fs_ng_vfs::DirNodeOps>> SimpleDir::try_new(lib::Arc<SimpleFs> fs,
                                                            WeakDirEntry self,
                                                            lib::Arc<SimpleDirOps> ops) {
  return lib::Arc<fs_ng_vfs::DirNodeOps>(
      TRY(try_make_node<SimpleDir>(fs, std::move(self), std::move(ops))));
}

// For callers with no error path: any failure to make the maker ends in lib::alloc_failed.
DirMaker SimpleDir::new_maker(lib::Arc<SimpleFs> fs, lib::Arc<SimpleDirOps> ops) {
  auto m = try_new_maker(std::move(fs), std::move(ops));
  if (m.is_err()) lib::alloc_failed();
  return std::move(m).unwrap();
}

KResult<DirMaker> SimpleDir::try_new_maker(lib::Arc<SimpleFs> fs, lib::Arc<SimpleDirOps> ops) {
  // The closure keeps its own references to fs and ops and copies them on each call, so one maker
  // can build several nodes.
  return DirMaker::try_from([fs = std::move(fs), ops = std::move(ops)](WeakDirEntry self) {
    return try_new(fs, std::move(self), ops);
  });
}

KResult<DirMaker> SimpleDir::try_new_maker(lib::Arc<SimpleFs> fs,
                                           KResult<lib::Arc<SimpleDirOps>> ops) {
  // Lets a caller pass the result of creating the ops directly; its error is returned before a
  // maker is made.
  return try_new_maker(std::move(fs), TRY(std::move(ops)));
}

KResult<DirEntry> SimpleDir::lookup(lib::StrView name) {
  NodeOpsMux child = TRY(ops_->lookup_child(name));
  lib::Option<DirEntry> parent = this_.upgrade();
  Reference r = TRY(Reference::try_new(std::move(parent), name));
  if (!child.is_dir()) {
    // The entry's type is taken from the node's own metadata, so a metadata error fails the
    // lookup.
    Metadata m = TRY(child.file()->metadata());
    return DirEntry::try_new_file(FileNode{child.file()}, m.node_type, std::move(r));
  }
  const DirMaker& maker = child.dir();
  // The closure borrows maker, which lives inside child, so it must not be kept beyond this call.
  return DirEntry::try_new_dir([&](WeakDirEntry self) { return maker(std::move(self)); },
                               std::move(r));
}

namespace {
bool is_not_found(const KError& e) { return e == KError(KErrorKind::NotFound); }
}  // namespace

// Lists ".", "..", then the children, and returns how many entries the sink took. Without
// numbering, an offset is a position in that sequence: offset 3 resumes at the second child. An
// offset at or past the end yields 0.
KResult<size_t> SimpleDir::read_dir(uint64_t offset, DirEntrySink& sink) {
  lib::Option<DirEntry> me = this_.upgrade();
  if (me.is_none() || !me->is_dir()) return lib::Err(KErrorKind::NotADirectory);
  lib::Vec<lib::String> names = TRY(ops_->child_names());
  const uint64_t total = uint64_t(names.size()) + 2;
  // Numbered children: the offset after child N is N + 3 (after the dot entries' 1 and 2),
  // and a read resumes at the first child whose number is at least the offset less 2.
  const bool numbered = ops_->numbered_children();
  // Expects names made of decimal digits only; i counts the two dot entries, hence the shift by 2.
  auto number_of = [&](uint64_t i) {
    uint64_t n = 0;
    for (char c : names[size_t(i - 2)].as_str()) n = n * 10 + uint64_t(c - '0');
    return n;
  };
  uint64_t start = offset;
  if (numbered && offset > 2) {
    // Resuming by number keeps the place when children come and go. After child 7 the offset is
    // 10, so the scan stops at the first child numbered 8 or more, even if 7 is gone. This relies
    // on the ops listing numbers in ascending order.
    start = 2;
    while (start < total && number_of(start) + 2 < offset) ++start;
  }
  size_t accepted = 0;
  for (uint64_t i = start; i < total; ++i) {
    lib::StrView name;
    Metadata m;
    if (i < 2) {
      name = i == 0 ? lib::StrView(".") : lib::StrView("..");
      DirEntry e = *me;
      if (i == 1) {
        lib::Option<DirEntry> p = me->parent();
        // A directory without a parent shows itself as "..".
        if (p.is_some()) e = *p;
      }
      m = TRY(e.metadata());
    } else {
      name = names[size_t(i - 2)].as_str();
      // A child that vanished between the listing and its lookup is left out.
      auto e = TRY(me->as_dir())->lookup(name);
      if (e.is_err()) {
        if (is_not_found(e.error())) continue;
        return lib::Err(e.unwrap_err());
      }
      auto md = e.unwrap().metadata();
      if (md.is_err()) {
        // The child can also vanish after its lookup, so NotFound is skipped here as well.
        if (is_not_found(md.error())) continue;
        return lib::Err(md.unwrap_err());
      }
      m = md.unwrap();
    }
    const uint64_t next = numbered && i >= 2 ? number_of(i) + 3 : i + 1;
    // A refused entry is not counted, and the offset of the last accepted one leads back to it.
    if (!sink.accept(name, m.inode, m.node_type, next)) break;
    ++accepted;
  }
  return accepted;
}

}  // namespace kcore::vfs
