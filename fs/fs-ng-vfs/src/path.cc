/*
 * Splits, normalizes and joins paths purely as text, without asking a file system. Components
 * hands out parts from either end of one shrinking view, and at_start_ remembers whether the front
 * is still untouched, which decides if a leading "/" or "." counts as a component. Path takes
 * parts from the back for parent() and file_name(), and normalize() replays them from the front
 * onto a PathBuf. Pushing onto a PathBuf always leaves an absolute path, even if it was empty
 * before.
 */
#include "fs_ng_vfs/path.h"

namespace fs_ng_vfs {

using lib::None;
using lib::Option;
using lib::StrView;

// A leading "/" shows up as an empty first segment and gives RootDir once. Later empty segments
// and later "." are skipped, so "//a/./b" yields the root, a and b.
Option<Component> Components::next() {
  while (!path_.empty()) {
    StrView seg, rest;
    if (auto i = path_.find('/')) {
      seg = path_.slice_to(*i);
      rest = path_.slice_from(*i + 1);
    } else {
      seg = path_;
      rest = StrView(path_.end(), 0);
    }
    path_ = rest;
    // Saved before it is cleared, because the tests below ask about the segment just cut off, not
    // the next one.
    bool start = at_start_;
    at_start_ = false;
    if (seg.empty()) {
      if (start) return Component::root_dir();
      continue;
    }
    if (seg == ".") {
      if (start) return Component::cur_dir();
      continue;
    }
    if (seg == "..") return Component::parent_dir();
    return Component::normal(seg);
  }
  return None;
}

// Must agree with next() read in reverse, also when both ends are used on the same object.
Option<Component> Components::next_back() {
  while (!path_.empty()) {
    StrView seg;
    bool whole;
    if (auto i = path_.rfind('/')) {
      if (*i + 1 == path_.size()) {
        // Trailing '/'.
        if (path_.size() == 1) {
          path_ = path_.slice_to(0);
          // A lone "/" is the root only while the front is untouched. Once next() has run, it is
          // just a separator left over between the two ends.
          if (at_start_) return Component::root_dir();
          return None;
        }
        path_ = path_.slice_to(path_.size() - 1);
        continue;
      }
      seg = path_.slice_from(*i + 1);
      // The slash before the segment stays in the view, so a leading one can still be reported:
      // "/a" yields a, leaves "/", and then yields the root.
      path_ = path_.slice_to(*i + 1);
      whole = false;
    } else {
      seg = path_;
      path_ = path_.slice_to(0);
      whole = true;
    }
    if (seg == ".") {
      // "." counts only as the very first segment, as in next(): "./a" yields a and then the
      // current directory, while "a/." yields just a.
      if (whole && at_start_) return Component::cur_dir();
      continue;
    }
    if (seg == "..") return Component::parent_dir();
    return Component::normal(seg);
  }
  return None;
}

Path Components::as_path() const { return Path(path_); }

// The result is a view into the same text and keeps its closing slash: the parent of "/a/b" is
// "/a/". The root and the empty path have none.
Option<Path> Path::parent() const {
  Components c = components();
  auto last = c.next_back();
  if (!last || last->kind == Component::Kind::RootDir) return None;
  return c.as_path();
}

// Trailing slashes are ignored, so "/a/b/" gives b. A path ending in ".." or made only of "/" has
// no file name.
Option<StrView> Path::file_name() const {
  Components c = components();
  auto last = c.next_back();
  if (last && last->kind == Component::Kind::Normal) return last->name;
  return None;
}

// Works on the text alone, so ".." removes the previous name even if that is a symbolic link on
// disk. None means that a ".." had nothing left to remove.
Option<PathBuf> Path::normalize() const {
  PathBuf out;
  Components c = components();
  while (auto comp = c.next()) {
    switch (comp->kind) {
      case Component::Kind::RootDir:
        out = PathBuf("/");
        break;
      case Component::Kind::CurDir:
        break;
      case Component::Kind::ParentDir:
        if (!out.pop()) return None;
        break;
      case Component::Kind::Normal:
        out.push(comp->name);
        break;
    }
  }
  return out;
}

PathBuf Path::to_owned() const { return PathBuf(s_); }

lib::fmt::Result Path::fmt_display(lib::fmt::Formatter& f) const { return f.write_str(s_); }
lib::fmt::Result Path::fmt_debug(lib::fmt::Formatter& f) const { return f.write_fmt("{:?}", s_); }

void PathBuf::push(StrView s) {
  if (try_push(s).is_err()) lib::alloc_failed();
}

// An absolute s replaces the whole path, a relative one is appended, and an empty one changes
// nothing. s must not point into this path, whose buffer may move or be replaced. The extra byte
// reserved is for a slash.
KResult<void> PathBuf::try_push(StrView s) {
  if (s.empty()) return lib::Ok();
  // Room for both parts first: a failure leaves the path as it was.
  if (s.starts_with('/')) {
    lib::String fresh;
    TRY(fresh.try_reserve(s.size() + 1));
    inner_ = std::move(fresh);
  } else {
    TRY(inner_.try_reserve(s.size() + 1));
  }
  // An empty path gets a slash too: pushing "a" onto it gives "/a". An absolute s then loses its
  // own first slash, so "/x" does not become "//x".
  if (inner_.as_str().empty() || !inner_.as_str().ends_with('/')) (void)inner_.try_push('/');
  if (s.starts_with('/') && inner_.as_str() == "/") s = s.slice_from(1);
  (void)inner_.try_push_str(s);
  return lib::Ok();
}

KResult<PathBuf> PathBuf::try_from_names(const lib::Vec<lib::String>& names) {
  PathBuf p;
  TRY(p.try_push("/"));
  // Names come innermost first, so they are pushed from the end. Empty names, such as those of
  // roots, add nothing, and a list of only such names gives "/".
  for (size_t i = names.size(); i-- > 0;) TRY(p.try_push(names[i].as_str()));
  return p;
}

bool PathBuf::pop() {
  auto p = as_path().parent();
  if (!p) return false;
  // The parent is a prefix of this text, so its length is the place to cut. The slash left at the
  // end is reused by the next push.
  inner_.truncate(p->as_str().size());
  return true;
}

lib::fmt::Result PathBuf::fmt_display(lib::fmt::Formatter& f) const {
  return f.write_str(inner_.as_str());
}
lib::fmt::Result PathBuf::fmt_debug(lib::fmt::Formatter& f) const {
  return f.write_fmt("{:?}", inner_.as_str());
}

// Used before a name is created, removed or renamed. The two dot names are refused because they
// stand for directories that already exist; a name of exactly kMaxNameLen bytes still passes.
KResult<void> verify_entry_name(StrView name) {
  if (name == "." || name == "..") return lib::Err(kerrno::KErrorKind::InvalidInput);
  if (name.size() > kMaxNameLen) return lib::Err(kerrno::KErrorKind::NameTooLong);
  return lib::Ok();
}

}  // namespace fs_ng_vfs
