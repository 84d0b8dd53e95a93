// Slash-separated paths: the borrowed Path, the owned PathBuf, and their components.
// Only '/' separates; "." and ".." keep their usual meaning; nothing is resolved here.
#pragma once

#include <initializer_list>

#include "kerrno/kerror.h"
#include "lib/option.h"
#include "lib/str.h"
#include "lib/string.h"

namespace fs_ng_vfs {

using kerrno::KResult;

struct Component {
  enum class Kind : uint8_t { RootDir, CurDir, ParentDir, Normal };
  Kind kind;
  lib::StrView name;  // Normal only

  static constexpr Component root_dir() { return {Kind::RootDir, {}}; }
  static constexpr Component cur_dir() { return {Kind::CurDir, {}}; }
  static constexpr Component parent_dir() { return {Kind::ParentDir, {}}; }
  static constexpr Component normal(lib::StrView n) { return {Kind::Normal, n}; }
  bool operator==(const Component& o) const {
    return kind == o.kind && (kind != Kind::Normal || name == o.name);
  }
};

class Path;

// The components of a path, from either end; borrows from the path.
class Components {
 public:
  explicit Components(lib::StrView path) : path_(path) {}
  lib::Option<Component> next();
  lib::Option<Component> next_back();
  Path as_path() const;

  // Range-for support (forward).
  class Iter {
   public:
    Iter(Components* c) : c_(c) { advance(); }
    const Component& operator*() const { return *cur_; }
    Iter& operator++() {
      advance();
      return *this;
    }
    bool operator!=(std::nullptr_t) const { return cur_.is_some(); }

   private:
    void advance() { cur_ = c_ ? c_->next() : lib::None; }
    Components* c_;
    lib::Option<Component> cur_;
  };
  Iter begin() { return Iter(this); }
  std::nullptr_t end() { return nullptr; }

 private:
  lib::StrView path_;
  bool at_start_ = true;
};

class PathBuf;

class Path {
 public:
  constexpr Path() = default;
  constexpr Path(lib::StrView s) : s_(s) {}
  constexpr Path(const char* s) : s_(s) {}
  static constexpr Path new_(lib::StrView s) { return Path(s); }

  lib::StrView as_str() const { return s_; }
  Components components() const { return Components(s_); }
  bool is_absolute() const { return s_.starts_with('/'); }
  lib::Option<Path> parent() const;
  lib::Option<lib::StrView> file_name() const;
  lib::Option<PathBuf> normalize() const;
  PathBuf to_owned() const;

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

 private:
  lib::StrView s_;
};

class PathBuf {
 public:
  PathBuf() = default;
  explicit PathBuf(lib::StrView s) : inner_(lib::String::from(s)) {}
  PathBuf(PathBuf&&) noexcept = default;
  PathBuf& operator=(PathBuf&&) noexcept = default;
  PathBuf clone() const { return PathBuf(inner_.as_str()); }

  // A path built by pushing each string in turn.
  template <class It>
  static PathBuf from_iter(It begin, It end) {
    PathBuf p;
    for (; begin != end; ++begin) p.push(*begin);
    return p;
  }
  static PathBuf from_list(std::initializer_list<lib::StrView> parts) {
    return from_iter(parts.begin(), parts.end());
  }

  // "/" and the names joined from the last to the first (as collected from an entry up).
  static KResult<PathBuf> try_from_names(const lib::Vec<lib::String>& names);

  // Joins `s`: an absolute `s` replaces the path; otherwise one '/' separates.
  LIB_INFALLIBLE void push(lib::StrView s);
  KResult<void> try_push(lib::StrView s);
  // Truncates to the parent; false (unchanged) without one.
  bool pop();

  Path as_path() const { return Path(inner_.as_str()); }
  operator Path() const { return as_path(); }
  lib::StrView as_str() const { return inner_.as_str(); }
  lib::String into_string() && { return std::move(inner_); }

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

 private:
  lib::String inner_;
};

// A single entry name: "." and ".." are InvalidInput, 256 bytes or more NameTooLong.
KResult<void> verify_entry_name(lib::StrView name);

inline constexpr size_t kMaxNameLen = 255;

}  // namespace fs_ng_vfs
