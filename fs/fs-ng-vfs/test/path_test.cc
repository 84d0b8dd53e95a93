/*
 * Checks path handling that works on text alone, with no file system behind it: splitting into
 * components, normalizing, parents and file names, push and pop, and the check of entry names.
 * Small helpers turn components into strings, so that a walk from the front and one from the back
 * can be held against the same expected list.
 */
#include "fs_ng_vfs/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace fs_ng_vfs;
using kerrno::KErrorKind;

namespace {

// The "N:" prefix keeps an ordinary name apart from the special components, so a ".." wrongly
// classed as Normal would show up as "N:..".
std::string show(const Component& c) {
  switch (c.kind) {
    case Component::Kind::RootDir:
      return "/";
    case Component::Kind::CurDir:
      return ".";
    case Component::Kind::ParentDir:
      return "..";
    case Component::Kind::Normal:
      return "N:" + std::string(c.name.data(), c.name.size());
  }
  return "?";
}

std::vector<std::string> forward(const char* p) {
  std::vector<std::string> out;
  Components c = Path(p).components();
  while (auto x = c.next()) out.push_back(show(*x));
  return out;
}

// next_back() yields the last component first; inserting at the front restores path order.
std::vector<std::string> backward(const char* p) {
  std::vector<std::string> out;
  Components c = Path(p).components();
  while (auto x = c.next_back()) out.insert(out.begin(), show(*x));
  return out;
}

std::string s(lib::StrView v) { return std::string(v.data(), v.size()); }

TEST(Path, ComponentsBothWays) {
  // A "." survives only at the start: "./current/dir" keeps it, while "a//b/./c/" loses it along
  // with the doubled and trailing slashes. ".." is kept as a component and not resolved here.
  struct Case {
    const char* path;
    std::vector<std::string> want;
  } cases[] = {
      {"/foo/bar/baz", {"/", "N:foo", "N:bar", "N:baz"}},
      {"./current/dir", {".", "N:current", "N:dir"}},
      {"foo/bar/../baz", {"N:foo", "N:bar", "..", "N:baz"}},
      {"a//b/./c/", {"N:a", "N:b", "N:c"}},
      {"../relative/path", {"..", "N:relative", "N:path"}},
      {"/", {"/"}},
      {".", {"."}},
      {"..", {".."}},
      {"", {}},
      {"//x/", {"/", "N:x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forward(c.path), c.want) << c.path;
    EXPECT_EQ(backward(c.path), c.want) << c.path;
  }
}

TEST(Path, Normalize) {
  // The result is absolute even for relative input, and climbing above the root gives none.
  // "/a/b/.." becomes "/a/" because removing "b" leaves the slash before it.
  struct Case {
    const char* in;
    const char* out;  // null: none
  } cases[] = {
      {"/foo/bar/../baz/./qux/../file.txt", "/foo/baz/file.txt"},
      {"/../../../test", nullptr},
      {"././././test", "/test"},
      {"/a/b/..", "/a/"},
      {"a/b", "/a/b"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    auto n = Path(c.in).normalize();
    if (!c.out) {
      EXPECT_TRUE(n.is_none()) << c.in;
    } else {
      ASSERT_TRUE(n.is_some()) << c.in;
      EXPECT_EQ(s(n->as_str()), c.out) << c.in;
    }
  }
}

TEST(Path, ParentFileNamePushPop) {
  EXPECT_EQ(s(*Path("/a/b/").file_name()), "b");
  EXPECT_TRUE(Path("/").file_name().is_none());
  EXPECT_TRUE(Path("a/..").file_name().is_none());
  EXPECT_TRUE(Path("/").parent().is_none());
  EXPECT_EQ(s(Path("/foo/bar").parent()->as_str()), "/foo/");
  // A lone relative name has the empty path as its parent, whereas "/" has none.
  EXPECT_EQ(s(Path("foo").parent()->as_str()), "");

  PathBuf root("/");
  EXPECT_FALSE(root.pop());
  EXPECT_EQ(s(root.as_str()), "/");

  PathBuf p;
  p.push("a");
  EXPECT_EQ(s(p.as_str()), "/a");
  PathBuf q("/a/");
  q.push("c");
  EXPECT_EQ(s(q.as_str()), "/a/c");
  PathBuf r("/a/b");
  r.push("/x");
  EXPECT_EQ(s(r.as_str()), "/x");
  r.push("");
  EXPECT_EQ(s(r.as_str()), "/x");
  EXPECT_EQ(s(PathBuf::from_list({"/", "", "child", "leaf"}).as_str()), "/child/leaf");
}

TEST(Path, VerifyEntryName) {
  std::string n255(255, 'x'), n256(256, 'x');
  EXPECT_TRUE(verify_entry_name(lib::StrView(n255.data(), n255.size())).is_ok());
  EXPECT_EQ(verify_entry_name(lib::StrView(n256.data(), n256.size())).unwrap_err(),
            KErrorKind::NameTooLong);
  EXPECT_EQ(verify_entry_name(".").unwrap_err(), KErrorKind::InvalidInput);
  EXPECT_EQ(verify_entry_name("..").unwrap_err(), KErrorKind::InvalidInput);
  EXPECT_TRUE(verify_entry_name("...").is_ok());
}

}  // namespace
