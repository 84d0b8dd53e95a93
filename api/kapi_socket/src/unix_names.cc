// Unix-domain socket names in the file system: a bound path is a socket node whose shared
// user data holds the name's binding record.
#include "kapi/unix_names.h"

#include "fs_ng_vfs/mount.h"
#include "kapi/file/file.h"
#include "kcore/task.h"
#include "kfs/fs_context.h"
#include "knet/unix.h"

namespace kapi::unix_names {

namespace {

using fs_ng_vfs::Location;
using fs_ng_vfs::NodeType;
using kerrno::KErrorKind;
using kerrno::KResult;
using knet::unix_sock::BindEntry;

uint32_t caller_umask() {
  kcore::task::Thread* t = kcore::task::current_thread();
  return t == nullptr ? 0 : t->proc_data()->umask();
}

class FsPathNames final : public knet::unix_sock::PathNames {
 public:
  KResult<lib::Arc<BindEntry>> entry(const lib::String& path, bool create) override {
    const uint32_t umask = create ? caller_umask() : 0;
    return kapi::file::with_fs(
        kapi::file::AT_FDCWD, [&](const kfs::FsContext& ctx) -> KResult<lib::Arc<BindEntry>> {
          lib::Option<Location> loc;
          // The directory and name of a node made here, removed again if it cannot be bound.
          lib::Option<std::pair<Location, lib::StrView>> made;
          if (create) {
            // What is at the name itself, a symbolic link included (never followed).
            auto existing = ctx.resolve_no_follow(kfs::Path(path.as_str()));
            if (existing.is_ok()) {
              const auto meta = TRY(existing->metadata());
              // Any other node already there is a name in use (Linux: EADDRINUSE); a socket
              // node without a binder is bound again.
              if (meta.node_type != NodeType::Socket) return lib::Err(KErrorKind::AddrInUse);
              loc = std::move(existing).unwrap();
            } else if (existing.unwrap_err() == kerrno::KError(KErrorKind::NotFound)) {
              auto [dir, name] = TRY(ctx.resolve_nonexistent(kfs::Path(path.as_str())));
              fs_ng_vfs::OpenOptions o;
              o.create = true;
              o.node_type = NodeType::Socket;
              o.permission = fs_ng_vfs::NodePermission::from_bits_truncate(uint16_t(0666 & ~umask));
              loc = TRY(dir.open_file(name, o));
              made = std::pair<Location, lib::StrView>(dir, name);
            } else {
              return lib::Err(existing.unwrap_err());
            }
          } else {
            loc = TRY(ctx.resolve(kfs::Path(path.as_str())));
            const auto meta = TRY(loc->metadata());
            if (meta.node_type != NodeType::Socket) return lib::Err(KErrorKind::NotASocket);
          }
          {
            auto ud = loc->user_data();
            if (auto e = ud->get<lib::Arc<BindEntry>>()) return **e;
            if (!create) return lib::Err(KErrorKind::ConnectionRefused);
            auto e = lib::Arc<BindEntry>::try_make();
            if (e.is_ok() && ud->insert<lib::Arc<BindEntry>>(*e).is_ok())
              return std::move(e).unwrap();
          }
          // No memory for the binding: a name made for it goes again, so a retry finds the
          // path free.
          if (made.is_some()) (void)made->first.unlink(made->second, false);
          return lib::Err(KErrorKind::NoMemory);
        });
  }
};

constinit FsPathNames PATH_NAMES;

}  // namespace

void install() {
  knet::unix_sock::set_path_names(&PATH_NAMES);
  knet::unix_sock::set_caller_credentials(&caller_credentials);
}

knet::UnixCredentials caller_credentials() {
  kcore::task::Thread* t = kcore::task::current_thread();
  if (t == nullptr) return knet::UnixCredentials{};
  return knet::UnixCredentials{t->proc_data()->pid(), 0, 0};
}

}  // namespace kapi::unix_names
