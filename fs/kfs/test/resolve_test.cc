/*
 * Checks path resolution through FsContext over a small in-memory tree, comparing either the
 * resolved absolute path or the error kind. Each Resolve test builds its own tree and context, so
 * links and directory changes made in one do not reach another. The tests at the end use the
 * process-wide ROOT_FS_CONTEXT and FS_CONTEXT instead, where order matters: the panic can be seen
 * only while the root context is uninitialized.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../fs-ng-vfs/test/fixture.h"
#include "kfs/fs_context.h"

namespace vfs_test {
namespace {

using kfs::FsContext;
using kfs::PathResolver;

// A failed result becomes "error", so a comparison reports a mismatch instead of unwrapping an
// error.
std::string path_of(const KResult<Location>& l) {
  if (l.is_err()) return "error";
  return str(l.unwrap().absolute_path().as_str());
}

// /a/b/file, /a/c (empty), /m (a mounted file system holding /m/x), links as the tests need.
struct ResolveTree : Tree {
  // Members are initialized in declaration order, so each directory must be declared before
  // whatever is created inside it.
  Location a = mkdir(root, "a");
  Location b = mkdir(a, "b");
  Location file = touch(b, "file", "hello");
  Location c = mkdir(a, "c");
  Filesystem fs2 = MemFs::make();
  Location m = mkdir(root, "m");
  ResolveTree() {
    m.mount(fs2).unwrap();
    // Looks "m" up again after mounting, so that x is created in the mounted file system and not
    // in the directory it covers.
    touch(root.lookup_no_follow("m").unwrap(), "x");
  }
  FsContext ctx() const { return FsContext(root); }
};

TEST(Resolve, PlainPaths) {
  ResolveTree t;
  FsContext ctx = t.ctx();
  ASSERT_TRUE(ctx.set_current_dir(t.b).is_ok());
  // An empty path means the current directory, ".." at the root stays there, and ".." from the
  // mounted root leads to the parent of the mount point.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "/a/b"},     {".", "/a/b"},           {"/", "/"},
      {"/..", "/"},     {"/../..", "/"},         {"file", "/a/b/file"},
      {"../c", "/a/c"}, {"/a/b/../c/", "/a/c"},  {"/m/x", "/m/x"},
      {"/m/..", "/"},   {"./file", "/a/b/file"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_of(ctx.resolve(c.path)), c.want) << c.path;
  EXPECT_EQ(err_of(ctx.resolve("file/more")), KErrorKind::NotADirectory);
  EXPECT_EQ(err_of(ctx.resolve("nope/x")), KErrorKind::NotFound);
  EXPECT_EQ(err_of(ctx.resolve("nope")), KErrorKind::NotFound);
  EXPECT_TRUE(ctx.resolve("/m").unwrap().is_root_of_mount());
}

TEST(Resolve, SymbolicLinks) {
  ResolveTree t;
  FsContext ctx = t.ctx();
  // A relative target starts from the directory holding the link: "b/file" is taken from /a, and
  // "../c" in /a/b gives /a/c.
  t.symlink(t.a, "rel", "b/file");
  t.symlink(t.a, "abs", "/a/b");
  t.symlink(t.a, "empty", "");
  t.symlink(t.a, "self", "self");
  t.symlink(t.b, "up", "../c");
  EXPECT_EQ(path_of(ctx.resolve("/a/rel")), "/a/b/file");
  EXPECT_EQ(path_of(ctx.resolve("/a/abs/file")), "/a/b/file");
  EXPECT_EQ(path_of(ctx.resolve("/a/b/up")), "/a/c");
  // Not followed at the end without the flag, but still among the leading components.
  auto l = ctx.resolve_no_follow("/a/rel").unwrap();
  EXPECT_EQ(l.entry().node_type(), NodeType::Symlink);
  EXPECT_EQ(path_of(ctx.resolve_no_follow("/a/abs/file")), "/a/b/file");
  // An empty link target is an error, unlike an empty path given by the caller.
  EXPECT_EQ(err_of(ctx.resolve("/a/empty")), KErrorKind::NotFound);
  EXPECT_EQ(err_of(ctx.resolve("/a/self")), KErrorKind::FilesystemLoop);
}

TEST(Resolve, FortyLinksCountedAcrossComponentsAndTargets) {
  ResolveTree t;
  FsContext ctx = t.ctx();
  // l0 -> file, l1 -> l0, ..., l39 -> l38: resolving l39 follows 40 links.
  t.symlink(t.b, "l0", "file");
  // Runs up to l40, one link beyond the limit, since resolving lN follows N + 1 links.
  for (int i = 1; i <= 40; ++i) {
    std::string name = "l" + std::to_string(i), target = "l" + std::to_string(i - 1);
    t.symlink(t.b, name.c_str(), target.c_str());
  }
  EXPECT_EQ(path_of(ctx.resolve("/a/b/l39")), "/a/b/file");
  EXPECT_EQ(err_of(ctx.resolve("/a/b/l40")), KErrorKind::FilesystemLoop);
  // A leading link counts too: dir link (1) + l38 chain (39) = 40; with l39, 41.
  t.symlink(t.root, "d", "/a/b");
  EXPECT_EQ(path_of(ctx.resolve("/d/l38")), "/a/b/file");
  EXPECT_EQ(err_of(ctx.resolve("/d/l39")), KErrorKind::FilesystemLoop);
  // Links inside a target count as well: "via" -> "l38" through the directory link.
  t.symlink(t.root, "via", "d/l38");
  // via (1) + d (1) + the l38 chain (39) = 41, one too many; via2 ends at l37 (38 links) and lands
  // exactly on 40.
  EXPECT_EQ(err_of(ctx.resolve("/via")), KErrorKind::FilesystemLoop);
  t.symlink(t.root, "via2", "d/l37");
  EXPECT_EQ(path_of(ctx.resolve("/via2")), "/a/b/file");
  EXPECT_EQ(PathResolver().max_symlinks(), 40u);
  PathResolver r(7);
  PathResolver copy = r;
  EXPECT_EQ(copy.max_symlinks(), 7u);
}

TEST(Resolve, ChangedRootConfines) {
  ResolveTree t;
  FsContext ctx = t.ctx();
  // With the root at /a, the absolute target starts at /a, both ".." stay there, and "c" gives
  // /a/c.
  t.symlink(t.b, "escape", "/../../c");
  t.symlink(t.b, "dotdot", "../../..");
  ASSERT_TRUE(ctx.set_root_dir(t.a).is_ok());
  ASSERT_TRUE(ctx.set_current_dir(t.b).is_ok());
  // Reported paths are still those of the whole tree, so the context's own root reads as /a.
  EXPECT_EQ(path_of(ctx.resolve("/")), "/a");
  EXPECT_EQ(path_of(ctx.resolve("/..")), "/a");
  EXPECT_EQ(path_of(ctx.resolve("/b/file")), "/a/b/file");
  EXPECT_EQ(path_of(ctx.resolve("../../../c")), "/a/c");
  EXPECT_EQ(path_of(ctx.resolve("escape")), "/a/c");
  EXPECT_EQ(path_of(ctx.resolve("dotdot")), "/a");
  EXPECT_EQ(err_of(ctx.resolve("/m")), KErrorKind::NotFound);
  EXPECT_EQ(err_of(ctx.resolve_parent("/")), KErrorKind::InvalidInput);
  // From /a/b, ".." arrives at the context's root, which has no parent to be named in, just like
  // "/".
  EXPECT_EQ(err_of(ctx.resolve_parent("..")), KErrorKind::InvalidInput);
}

TEST(Resolve, ParentAndNonexistent) {
  ResolveTree t;
  FsContext ctx = t.ctx();
  // The last component need not exist; only the directory before it is resolved.
  auto [dir, name] = ctx.resolve_parent("/a/b/new").unwrap();
  EXPECT_EQ(str(dir.absolute_path().as_str()), "/a/b");
  EXPECT_EQ(str(name), "new");
  auto [d2, n2] = ctx.resolve_parent("/a/b/..").unwrap();  // names /a in its parent
  EXPECT_EQ(str(d2.absolute_path().as_str()), "/");
  EXPECT_EQ(str(n2), "a");
  // A mounted root is named by its mount point, in the parent file system.
  auto [d3, n3] = ctx.resolve_parent("/m").unwrap();
  EXPECT_EQ(str(d3.absolute_path().as_str()), "/");
  EXPECT_EQ(str(n3), "m");
  EXPECT_EQ(err_of(ctx.resolve_parent("/")), KErrorKind::InvalidInput);

  auto [d4, n4] = ctx.resolve_nonexistent("a/b/file").unwrap();  // exists: still fine
  EXPECT_EQ(str(d4.absolute_path().as_str()), "/a/b");
  EXPECT_EQ(str(n4), "file");
  EXPECT_EQ(err_of(ctx.resolve_nonexistent("")), KErrorKind::InvalidInput);
  // A final ".." is refused here, though resolve_parent accepts it, because it is no name for a
  // new entry.
  EXPECT_EQ(err_of(ctx.resolve_nonexistent("a/..")), KErrorKind::InvalidInput);
  EXPECT_EQ(err_of(ctx.resolve_nonexistent("a/b/file/x")), KErrorKind::NotADirectory);
}

TEST(FsContext, CurrentDirectory) {
  ResolveTree t;
  FsContext ctx = t.ctx();
  EXPECT_TRUE(ctx.root_dir().ptr_eq(ctx.current_dir()));
  EXPECT_EQ(ctx.resolver().max_symlinks(), 40u);
  EXPECT_EQ(err_of(ctx.set_current_dir(t.file)), KErrorKind::NotADirectory);
  // The failed change must leave the current directory as it was.
  EXPECT_TRUE(ctx.current_dir().ptr_eq(t.root));
  auto rel = ctx.with_current_dir(t.b).unwrap();
  EXPECT_EQ(path_of(rel.resolve("file")), "/a/b/file");
  EXPECT_TRUE(ctx.current_dir().ptr_eq(t.root));
  EXPECT_EQ(err_of(ctx.with_current_dir(t.file)), KErrorKind::NotADirectory);
}

// GoogleTest runs suites whose names end in DeathTest first, which puts this check ahead of the
// test that initializes ROOT_FS_CONTEXT.
TEST(FsContextDeathTest, SlotBeforeTheRootContextPanics) {
  EXPECT_DEATH((void)kfs::FS_CONTEXT.get(), "Root FS context not initialized");
}

TEST(FsContext, ScopeSlotCopiesTheRootContext) {
  Tree t;
  ASSERT_TRUE(kfs::ROOT_FS_CONTEXT.init(FsContext(t.root)));
  // A second init is refused and returns false.
  EXPECT_FALSE(kfs::ROOT_FS_CONTEXT.init(FsContext(t.root)));
  Location d = t.mkdir(t.root, "d");
  {
    // The guard lives in its own block so the lock is released before the same value is locked
    // again at the end.
    auto g = kfs::FS_CONTEXT.get()->lock();
    EXPECT_TRUE(g->current_dir().ptr_eq(t.root));
    ASSERT_TRUE(g->set_current_dir(d).is_ok());
  }
  // A process scope gets its own copy; the global value is untouched by it.
  {
    lib::Scope scope;
    lib::set_active_scope(&scope);
    EXPECT_TRUE(kfs::FS_CONTEXT.get()->lock()->current_dir().ptr_eq(t.root));
    // A value installed through the scope replaces the one made on first use.
    FsContext mine(t.root);
    ASSERT_TRUE(mine.set_current_dir(d).is_ok());
    scope.set(kfs::FS_CONTEXT, kfs::SharedFsContext::make(std::move(mine)));
    EXPECT_TRUE(kfs::FS_CONTEXT.get()->lock()->current_dir().ptr_eq(d));
    // The active scope must be cleared before the local scope is destroyed, or the slot would go
    // on using a dangling pointer.
    lib::set_active_scope(nullptr);
  }
  EXPECT_TRUE(kfs::FS_CONTEXT.get()->lock()->current_dir().ptr_eq(d));
}

}  // namespace
}  // namespace vfs_test
