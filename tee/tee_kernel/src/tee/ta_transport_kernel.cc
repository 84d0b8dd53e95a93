// The kernel's transport to trusted applications' servers: a Unix-domain stream socket
// owned by the calling process, connected to the server's socket path and dropped with the
// request.
#include "kcore/task.h"
#include "knet/unix.h"
#include "tee_kernel/tee_ta_manager.h"

namespace tee_kernel {

namespace {

using knet::unix_sock::BytesSink;
using knet::unix_sock::BytesSource;

// Owns one connected stream socket. It sits in an Option so that close() can drop it while the
// object itself lives on; after that, send and recv return Generic instead of reaching into an
// empty Option.
class UnixConnection final : public TaConnection {
 public:
  explicit UnixConnection(knet::Socket s) : socket_(std::move(s)) {}
  TeeResult<size_t> send(lib::Bytes bytes) override {
    if (socket_.is_none()) return lib::Err(TeeError::Generic);
    BytesSource src(bytes);
    auto r = socket_->send(src, knet::SendOptions{});
    // Zero bytes accepted counts as a failure, so a successful send reports at least one byte and
    // a caller looping over the remainder makes progress each round.
    if (r.is_err() || *r == 0) return lib::Err(TeeError::Generic);
    return *r;
  }
  TeeResult<size_t> recv(lib::MutBytes buf) override {
    if (socket_.is_none()) return lib::Err(TeeError::Generic);
    BytesSink sink(buf);
    auto r = socket_->recv(sink, knet::RecvOptions{});
    if (r.is_err()) return lib::Err(TeeError::Generic);
    // Unlike send, a count of zero is passed on as success, so callers must handle it themselves.
    return *r;
  }
  void close() override { socket_ = lib::None; }

 private:
  lib::Option<knet::Socket> socket_;
};

class UnixTransport final : public TaTransport {
 public:
  TeeResult<lib::Box<TaConnection>> connect(lib::StrView path) override {
    knet::UnixCredentials owner;
    // Without a current thread the credentials keep their default pid.
    if (kcore::task::Thread* t = kcore::task::current_thread()) owner.pid = t->proc_data()->pid();
    auto s = knet::unix_sock::UnixDomainSocket::new_stream(owner);
    if (s.is_err()) return lib::Err(TeeError::Generic);
    auto text = lib::String::try_from(path);
    // A failed copy of the path is turned into an AllocError here, so the one check below covers
    // both the string and the Arc.
    auto arc =
        text.is_ok()
            ? lib::Arc<lib::String>::try_make(std::move(*text))
            : lib::Result<lib::Arc<lib::String>, lib::AllocError>(lib::Err(lib::AllocError{}));
    if (arc.is_err()) return lib::Err(TeeError::Generic);
    knet::UnixAddr name;
    name.kind = knet::UnixAddr::Kind::Path;
    name.path = std::move(arc).unwrap();
    if (s->connect(knet::SocketAddrEx::of_unix(std::move(name))).is_err())
      return lib::Err(TeeError::Generic);
    // The socket is boxed only once connect has succeeded, so callers receive a connection that is
    // ready for use; on the earlier returns the local socket is simply dropped.
    auto c = lib::Box<UnixConnection>::try_make(std::move(s).unwrap());
    if (c.is_err()) return lib::Err(TeeError::Generic);
    return lib::Box<TaConnection>(std::move(c).unwrap());
  }
};

constinit UnixTransport KERNEL_TRANSPORT;

}  // namespace

TaTransport& ta_transport() { return KERNEL_TRANSPORT; }

}  // namespace tee_kernel
