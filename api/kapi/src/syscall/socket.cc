// Socket calls: creating, naming, connecting and configuring sockets, and moving data
// through them. The socket kinds do the work (knet::Socket); these handlers translate the
// Linux arguments and carry addresses, flags and passed descriptors across the user boundary.
#include "kapi/file/socket.h"

#include "kapi/file/fd_table.h"
#include "kapi/file/file.h"
#include "kapi/file/file_env.h"
#include "kapi/socket_addr.h"
#include "kapi/syscall/handlers.h"
#include "kapi/syscall/socket_args.h"
#include "kapi/unix_names.h"
#include "kapi/user_buf.h"
#include "kcore/task.h"
#include "klogger/klogger.h"
#include "knet/inet.h"
#include "knet/unix.h"
#include "knet/vsock.h"
#include "osvm/osvm.h"

namespace kapi::syscall {
namespace {

using kapi::file::FileLikeRef;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using knet::SocketAddrEx;
using namespace kapi::syscall::sock;

constexpr char LOG[] = "kapi::syscall";

KResult<lib::Arc<kapi::file::Socket>> socket_of(int32_t fd) {
  auto s = kapi::file::from_fd<kapi::file::Socket>(fd);
  if (s.is_err()) {
    // A descriptor opened with O_PATH is good for naming a file only: EBADF, as Linux.
    if (auto f = kapi::file::get_file_like(fd); f.is_ok()) {
      if (auto file = kapi::file::downcast<kapi::file::File>(*f);
          file.is_some() && (*file)->is_path_only())
        return lib::Err(KErrorKind::BadFileDescriptor);
      if (auto dir = kapi::file::downcast<kapi::file::Directory>(*f);
          dir.is_some() && (*dir)->is_path_only())
        return lib::Err(KErrorKind::BadFileDescriptor);
    }
  }
  return s;
}

// A new socket of a kind. The kinds plug in here as they are built (TCP and UDP over the
// kernel's stack, Unix domain, vsock); until then a request answers as an unsupported type.
KResult<knet::Socket> new_socket(int32_t domain, int32_t type, int32_t protocol) {
  (void)protocol;
  if (domain == socket::AF_INET && type == SOCK_STREAM) return knet::new_tcp_socket();
  if (domain == socket::AF_INET && type == SOCK_DGRAM) return knet::new_udp_socket();
  if (domain == socket::AF_VSOCK && type == SOCK_STREAM) return knet::vsock::new_vsock_socket();
  if (domain == socket::AF_UNIX) {
    const knet::UnixCredentials me = kapi::unix_names::caller_credentials();
    return type == SOCK_STREAM ? knet::unix_sock::UnixDomainSocket::new_stream(me)
                               : knet::unix_sock::UnixDomainSocket::new_dgram(me);
  }
  KLOG_DEBUG_RATELIMITED(LOG, "Unsupported socket type: domain: {}, ty: {}", domain, type);
  return lib::Err(raw(ERRNO_SOCKTNOSUPPORT));
}

// A connected pair of Unix sockets (stream, or datagram for SOCK_DGRAM and SOCK_SEQPACKET).
KResult<std::pair<knet::Socket, knet::Socket>> new_unix_pair(int32_t type) {
  return knet::unix_sock::UnixDomainSocket::new_pair(type == SOCK_STREAM,
                                                     kapi::unix_names::caller_credentials());
}

// Installs a socket as a descriptor (non-blocking and close-on-exec as asked).
KResult<int32_t> install(knet::Socket s, bool nonblock, bool cloexec) {
  if (nonblock) {
    const bool on = true;
    TRY(s.set_option(knet::SetSocketOption::non_blocking(on)));
  }
  auto f = lib::Arc<kapi::file::Socket>::try_make(std::move(s));
  if (f.is_err()) return lib::Err(KErrorKind::NoMemory);
  return kapi::file::add_file_like(FileLikeRef(std::move(f).unwrap()), cloexec);
}

// An interrupted wait of a socket with the matching time-out is EINTR that no SA_RESTART
// restarts (signal(7)); an expired time-out reaches the program as EAGAIN.
KError program_error(knet::Socket& s, KError e, knet::SocketOptionKind timeout) {
  if (e == KError(KErrorKind::TimedOut)) return KErrorKind::WouldBlock;
  if (e == KError(KErrorKind::Interrupted)) {
    knet::Duration d;
    if (s.get_option(knet::GetSocketOption::of_time(timeout, d)).is_ok() &&
        (d.secs != 0 || d.nanos != 0)) {
      return raw(ERRNO_INTR);
    }
  }
  return e;
}

// A broken stream raises SIGPIPE unless the call said MSG_NOSIGNAL.
void after_send_error(knet::Socket& s, const KError& e, uint32_t msg_flags) {
  if (e == KError(KErrorKind::BrokenPipe) && s.is_stream() && (msg_flags & MSG_NOSIGNAL) == 0)
    kapi::file::env::raise_sigpipe();
}

// The caller's descriptor table for the control-message codec.
struct FdCallbacks {
  static KResult<FileLikeRef> get(int32_t fd) { return kapi::file::get_file_like(fd); }
  static KResult<int32_t> add(FileLikeRef f, bool cloexec) {
    return kapi::file::add_file_like(std::move(f), cloexec);
  }
  decltype(&get) get_fn = &get;
  decltype(&add) add_fn = &add;
  FdOps ops() {
    kcore::task::Thread& t = kcore::task::as_thread(ktask::current());
    auto r = t.proc_data()->rlim().read();
    return FdOps{get_fn, add_fn, (*r)[kcore::task::RLIMIT_NOFILE].current};
  }
};

// A send's destination. TCP goes to its peer whatever the address says: the address is
// only read (EINVAL for a length past MAX_ADDRLEN, EFAULT for one not readable), as Linux.
KResult<lib::Option<SocketAddrEx>> dest_of(const knet::Socket& s, uint64_t addr, uint32_t addrlen) {
  if (addr == 0 || addrlen == 0) return lib::Option<SocketAddrEx>();
  if (s.kind() == knet::SocketKind::Tcp) {
    if (addrlen > socket::MAX_ADDRLEN) return lib::Err(KErrorKind::InvalidInput);
    uint8_t bytes[socket::MAX_ADDRLEN];
    osvm::MemImpl vm;
    if (vm.read_mem(addr, bytes, addrlen).is_err()) return lib::Err(KErrorKind::BadAddress);
    return lib::Option<SocketAddrEx>();
  }
  if (s.kind() == knet::SocketKind::Udp || s.kind() == knet::SocketKind::Unix) {
    const uint16_t domain = s.kind() == knet::SocketKind::Udp ? socket::AF_INET : socket::AF_UNIX;
    return lib::Option<SocketAddrEx>(TRY(socket::read_datagram_dest(addr, addrlen, domain)));
  }
  return lib::Option<SocketAddrEx>(TRY(socket::read_from_user<SocketAddrEx>(addr, addrlen)));
}

// Urgent data goes on streams alone: MSG_OOB on a datagram socket is EOPNOTSUPP.
KResult<void> check_send_flags(const knet::Socket& s, uint32_t flags) {
  if ((flags & MSG_OOB) && !s.is_stream()) return lib::Err(KErrorKind::OperationNotSupported);
  return lib::Ok();
}

// Received control objects into the caller's area (msg_control); none fit past the first
// that does not. Gives msg_controllen and whether anything was cut.
KResult<std::pair<uint64_t, bool>> deliver_control(knet::AncillaryList& got, uint64_t control,
                                                   uint64_t capacity, bool cloexec) {
  FdCallbacks cb;
  CMsgBuilder b(control, capacity, cloexec);
  bool full = false;
  for (size_t i = 0; i < got.len(); ++i) {
    if (got[i]->type_token() != CMsg::TYPE_TOKEN) {
      KLOG_DEBUG_RATELIMITED(LOG, "received unexpected cmsg");
      continue;
    }
    if (full) {
      b.mark_truncated();
      continue;
    }
    auto& m = static_cast<CMsg&>(*got[i]);
    if (!TRY(b.push(SOL_SOCKET, SCM_RIGHTS, m.take_rights(), cb.ops()))) full = true;
  }
  return std::pair<uint64_t, bool>(b.len(), b.truncated());
}

// The receive shared by recvfrom and recvmsg: the flags mapped, datagrams asked for their
// whole length so that a cut is seen (MSG_TRUNC in msg_flags); the count the caller gets.
struct Received {
  size_t count;
  bool truncated;
};
KResult<Received> receive(knet::Socket& s, kio::WriteBuf& sink, uint32_t flags,
                          lib::Option<SocketAddrEx>* from, knet::AncillaryList* cmsg) {
  // TCP keeps no urgent data here: MSG_OOB finds none (EINVAL, as Linux without any);
  // Unix datagrams have none (EOPNOTSUPP).
  if ((flags & MSG_OOB) && s.kind() == knet::SocketKind::Tcp)
    return lib::Err(KErrorKind::InvalidInput);
  if ((flags & MSG_OOB) && s.kind() == knet::SocketKind::Unix && !s.is_stream())
    return lib::Err(KErrorKind::OperationNotSupported);
  // No IP socket here queues errors: its error queue is always empty (EAGAIN). Unix
  // sockets have no such queue and ignore the flag, as Linux.
  if ((flags & MSG_ERRQUEUE) &&
      (s.kind() == knet::SocketKind::Tcp || s.kind() == knet::SocketKind::Udp))
    return lib::Err(KErrorKind::WouldBlock);
  const size_t room = sink.remaining_mut();
  knet::RecvOptions opts;
  opts.flags = recv_flags_of(flags);
  if (!s.is_stream()) opts.flags |= knet::RecvFlags::TRUNCATE;
  opts.from = from;
  opts.cmsg = cmsg;
  auto r = s.recv(sink, opts);
  if (r.is_err()) {
    return lib::Err(program_error(s, r.unwrap_err(), knet::SocketOptionKind::ReceiveTimeout));
  }
  Received out{*r, false};
  if (!s.is_stream() && out.count > room) {
    out.truncated = true;
    if ((flags & MSG_TRUNC) == 0) out.count = room;
  }
  return out;
}

}  // namespace

namespace {

inline constexpr int32_t SOCK_RAW = 3;

// The family, type and protocol of a new socket: EAFNOSUPPORT for a family without sockets,
// ESOCKTNOSUPPORT for a type it lacks, EPROTONOSUPPORT for a protocol that does not fit.
KResult<void> check_socket_kind(int32_t domain, const SocketType& st, int32_t protocol) {
  switch (domain) {
    case socket::AF_INET:
      if (st.base == SOCK_STREAM) {
        if (protocol != 0 && protocol != IPPROTO_TCP) return lib::Err(raw(ERRNO_PROTONOSUPPORT));
      } else if (st.base == SOCK_DGRAM) {
        if (protocol != 0 && protocol != IPPROTO_UDP) return lib::Err(raw(ERRNO_PROTONOSUPPORT));
      } else if (st.base == SOCK_RAW && protocol == 0) {
        // A raw socket names its protocol (raw sockets with one are not built).
        return lib::Err(raw(ERRNO_PROTONOSUPPORT));
      } else {
        KLOG_DEBUG_RATELIMITED(LOG, "Unsupported socket type: domain: {}, ty: {}", domain, st.base);
        return lib::Err(raw(ERRNO_SOCKTNOSUPPORT));
      }
      return lib::Ok();
    case socket::AF_UNIX:
    case socket::AF_VSOCK:
      if (st.base != SOCK_STREAM && (domain == socket::AF_VSOCK || st.base != SOCK_DGRAM)) {
        KLOG_DEBUG_RATELIMITED(LOG, "Unsupported socket type: domain: {}, ty: {}", domain, st.base);
        return lib::Err(raw(ERRNO_SOCKTNOSUPPORT));
      }
      // Unix sockets take protocol 0 or PF_UNIX (1), vsock 0 alone.
      if (protocol != 0 && (domain == socket::AF_VSOCK || protocol != socket::AF_UNIX))
        return lib::Err(raw(ERRNO_PROTONOSUPPORT));
      return lib::Ok();
    default:
      return lib::Err(raw(socket::ERRNO_AFNOSUPPORT));
  }
}

}  // namespace

Outcome KernelHandlers::sys_socket(int32_t domain, int32_t type, int32_t protocol) {
  KAPI_SYSCALL_ARGS("sys_socket", "domain: {}, ty: {}, proto: {}", domain, type, protocol);
  const SocketType st = TRY(parse_socket_type(type));
  TRY(check_socket_kind(domain, st, protocol));
  knet::Socket s = TRY(new_socket(domain, st.base, protocol));
  return int64_t{TRY(install(std::move(s), st.nonblock, st.cloexec))};
}

Outcome KernelHandlers::sys_socketpair(int32_t domain, int32_t type, int32_t protocol,
                                       uint64_t sv) {
  KAPI_SYSCALL_ARGS("sys_socketpair", "domain: {}, ty: {}, proto: {}", domain, type, protocol);
  const SocketType st = TRY(parse_socket_type(type));
  // A family with sockets but no pairs (IP, vsock) is EOPNOTSUPP, as on Linux, once an IP
  // socket of that type and protocol could be made; a family without sockets EAFNOSUPPORT.
  if (domain == socket::AF_INET) {
    TRY(check_socket_kind(domain, st, protocol));
    return lib::Err(KErrorKind::OperationNotSupported);
  }
  if (domain == socket::AF_VSOCK) return lib::Err(KErrorKind::OperationNotSupported);
  if (domain != socket::AF_UNIX) return lib::Err(raw(socket::ERRNO_AFNOSUPPORT));
  if (st.base != SOCK_STREAM && st.base != SOCK_DGRAM && st.base != SOCK_SEQPACKET) {
    KLOG_DEBUG_RATELIMITED(LOG, "Unsupported socketpair type: {}", type);
    return lib::Err(raw(ERRNO_SOCKTNOSUPPORT));
  }
  if (protocol != 0 && protocol != socket::AF_UNIX) return lib::Err(raw(ERRNO_PROTONOSUPPORT));
  auto pair = TRY(new_unix_pair(st.base));
  const int32_t a = TRY(install(std::move(pair.first), st.nonblock, st.cloexec));
  auto b = install(std::move(pair.second), st.nonblock, st.cloexec);
  if (b.is_err()) {
    (void)kapi::file::close_file_like(a);
    return lib::Err(b.unwrap_err());
  }
  const int32_t fds[2] = {a, *b};
  auto w = kapi::mm::UserPtr<int32_t>(sv).write_slice(fds, 2);
  if (w.is_err()) {
    // Nothing the caller can learn of stays open.
    (void)kapi::file::close_file_like(a);
    (void)kapi::file::close_file_like(*b);
    return lib::Err(w.unwrap_err());
  }
  return int64_t{0};
}

Outcome KernelHandlers::sys_bind(int32_t fd, uint64_t addr, uint32_t addrlen) {
  SocketAddrEx a = TRY(socket::read_from_user<SocketAddrEx>(addr, addrlen));
  KAPI_SYSCALL_ARGS("sys_bind", "fd: {}, addr: {:#x}", fd, addr);
  auto s = TRY(socket_of(fd));
  TRY(s->inner().bind(std::move(a)));
  return int64_t{0};
}

Outcome KernelHandlers::sys_connect(int32_t fd, uint64_t addr, uint32_t addrlen) {
  SocketAddrEx a = TRY(socket::read_from_user<SocketAddrEx>(addr, addrlen));
  KAPI_SYSCALL_ARGS("sys_connect", "fd: {}, addr: {:#x}", fd, addr);
  auto s = TRY(socket_of(fd));
  auto r = s->inner().connect(std::move(a));
  if (r.is_err()) {
    const KError e = r.unwrap_err();
    // A Unix connect to a full queue is EAGAIN (non-blocking, or its send time-out
    // expired), as unix(7) says; another family's connect is still under way.
    const bool unix_sock = s->inner().kind() == knet::SocketKind::Unix;
    if (e == KError(KErrorKind::WouldBlock) || e == KError(KErrorKind::TimedOut))
      return lib::Err(unix_sock ? KErrorKind::WouldBlock : KErrorKind::InProgress);
    return lib::Err(program_error(s->inner(), e, knet::SocketOptionKind::SendTimeout));
  }
  return int64_t{0};
}

Outcome KernelHandlers::sys_listen(int32_t fd, int32_t backlog) {
  KAPI_SYSCALL_ARGS("sys_listen", "fd: {}, backlog: {}", fd, backlog);
  if (backlog <= -2) return lib::Err(KErrorKind::InvalidInput);
  auto s = TRY(socket_of(fd));
  if (s->inner().kind() == knet::SocketKind::Udp)
    return lib::Err(KErrorKind::OperationNotSupported);
  // Linux caps the backlog at somaxconn (4096), a negative one included.
  constexpr uint32_t SOMAXCONN = 4096;
  const uint32_t b = uint32_t(backlog) > SOMAXCONN ? SOMAXCONN : uint32_t(backlog);
  TRY(s->inner().listen(b));
  return int64_t{0};
}

Outcome KernelHandlers::sys_accept4(int32_t fd, uint64_t addr, uint64_t addrlen, int32_t flags) {
  KAPI_SYSCALL_ARGS("sys_accept", "fd: {}, flags: {}", fd, flags);
  auto s = TRY(socket_of(fd));
  const SocketType st = TRY(parse_accept_flags(flags));
  if (s->inner().kind() == knet::SocketKind::Udp)
    return lib::Err(KErrorKind::OperationNotSupported);
  auto accepted = s->inner().accept();
  if (accepted.is_err()) {
    return lib::Err(
        program_error(s->inner(), accepted.unwrap_err(), knet::SocketOptionKind::ReceiveTimeout));
  }
  knet::Socket conn = std::move(accepted).unwrap();
  lib::Option<SocketAddrEx> peer;
  if (addr != 0) peer = TRY(conn.peer_addr());
  const int32_t nfd = TRY(install(std::move(conn), st.nonblock, st.cloexec));
  KLOG_DEBUG(LOG, "sys_accept => fd: {}, addr: {:#x}", nfd, addr);
  if (addr != 0) {
    auto w = write_addr_back(*peer, addr, addrlen);
    if (w.is_err()) {
      (void)kapi::file::close_file_like(nfd);
      return lib::Err(w.unwrap_err());
    }
  }
  return int64_t{nfd};
}

Outcome KernelHandlers::sys_shutdown(int32_t fd, int32_t how) {
  KAPI_SYSCALL_ARGS("sys_shutdown", "fd: {}, how: {}", fd, how);
  auto s = TRY(socket_of(fd));
  if (how < 0 || how > 2) return lib::Err(KErrorKind::InvalidInput);
  TRY(s->inner().shutdown(knet::Shutdown(how)));
  return int64_t{0};
}

Outcome KernelHandlers::sys_getsockname(int32_t fd, uint64_t addr, uint64_t addrlen) {
  auto s = TRY(socket_of(fd));
  SocketAddrEx a = TRY(s->inner().local_addr());
  KAPI_SYSCALL_ARGS("sys_getsockname", "fd: {}, addr: {:#x}", fd, addr);
  TRY(write_addr_back(a, addr, addrlen));
  return int64_t{0};
}

Outcome KernelHandlers::sys_getpeername(int32_t fd, uint64_t addr, uint64_t addrlen) {
  auto s = TRY(socket_of(fd));
  SocketAddrEx a = TRY(s->inner().peer_addr());
  KAPI_SYSCALL_ARGS("sys_getpeername", "fd: {}, addr: {:#x}", fd, addr);
  TRY(write_addr_back(a, addr, addrlen));
  return int64_t{0};
}

Outcome KernelHandlers::sys_getsockopt(int32_t fd, int32_t level, int32_t optname, uint64_t optval,
                                       uint64_t optlen) {
  auto s = TRY(socket_of(fd));
  const uint32_t len = TRY(check_optlen(optlen));
  KAPI_SYSCALL_ARGS("sys_getsockopt", "fd: {}, level: {}, optname: {}, optval: {:#x}, optlen: {}",
                    fd, level, optname, optval, len);
  TRY(check_option_level(s->inner().kind(), level, true));
  if (const uint8_t bit = kept_flag_bit(level, optname); bit != 0) {
    TRY(get_kept_flag(s->kept_flags(), bit, optval, optlen));
    return int64_t{0};
  }
  TRY(get_socket_option(s->inner(), level, optname, optval, optlen));
  return int64_t{0};
}

Outcome KernelHandlers::sys_setsockopt(int32_t fd, int32_t level, int32_t optname, uint64_t optval,
                                       uint32_t optlen) {
  KAPI_SYSCALL_ARGS("sys_setsockopt", "fd: {}, level: {}, optname: {}, optval: {:#x}, optlen: {}",
                    fd, level, optname, optval, optlen);
  // The length is a C int: a negative one is EINVAL before the descriptor is looked at.
  if (int32_t(optlen) < 0) return lib::Err(KErrorKind::InvalidInput);
  auto s = TRY(socket_of(fd));
  TRY(check_option_level(s->inner().kind(), level, false));
  if (const uint8_t bit = kept_flag_bit(level, optname); bit != 0) {
    // Unix sockets take no SO_REUSEPORT (EOPNOTSUPP, as Linux).
    if (optname == SO_REUSEPORT && s->inner().kind() == knet::SocketKind::Unix)
      return lib::Err(KErrorKind::OperationNotSupported);
    TRY(set_kept_flag(s->kept_flags(), bit, optval, optlen));
    return int64_t{0};
  }
  TRY(set_socket_option(s->inner(), level, optname, optval, optlen));
  return int64_t{0};
}

Outcome KernelHandlers::sys_sendto(int32_t fd, uint64_t buf, uint64_t len, uint32_t flags,
                                   uint64_t dest_addr, uint32_t addrlen) {
  TRY(check_msg_flags(flags));
  KAPI_SYSCALL_ARGS("sys_send", "fd: {}, flags: {}, addr: {:#x}", fd, flags, dest_addr);
  auto s = TRY(socket_of(fd));
  lib::Option<SocketAddrEx> to = TRY(dest_of(s->inner(), dest_addr, addrlen));
  TRY(check_send_flags(s->inner(), flags));
  kapi::mm::VmBytes src(buf, len);
  knet::SendOptions opts;
  opts.to = std::move(to);
  opts.flags = send_flags_of(flags);
  auto r = s->inner().send(src, std::move(opts));
  if (r.is_err()) {
    after_send_error(s->inner(), r.unwrap_err(), flags);
    return lib::Err(program_error(s->inner(), r.unwrap_err(), knet::SocketOptionKind::SendTimeout));
  }
  return int64_t(*r);
}

Outcome KernelHandlers::sys_recvfrom(int32_t fd, uint64_t buf, uint64_t len, uint32_t flags,
                                     uint64_t src_addr, uint64_t addrlen) {
  TRY(check_msg_flags(flags));
  KAPI_SYSCALL_ARGS("sys_recv", "fd: {}, flags: {}", fd, flags);
  auto s = TRY(socket_of(fd));
  kapi::mm::VmBytesMut sink(buf, len);
  lib::Option<SocketAddrEx> from;
  // Descriptors passed to a recvfrom caller are dropped (released with the list).
  knet::AncillaryList dropped;
  const Received got =
      TRY(receive(s->inner(), sink, flags, src_addr != 0 ? &from : nullptr, &dropped));
  KLOG_DEBUG(LOG, "sys_recv => fd: {}, recv: {}", fd, got.count);
  if (src_addr != 0) {
    if (from.is_some()) {
      TRY(write_addr_back(*from, src_addr, addrlen));
    } else {
      // No sender address (an unnamed Unix sender, a stream): a length of 0, as Linux;
      // a negative length given is EINVAL all the same.
      kapi::mm::UserPtr<uint32_t> lenp(addrlen);
      if (int32_t(TRY(lenp.get_as_ref())) < 0) return lib::Err(KErrorKind::InvalidInput);
      TRY(lenp.write(0));
    }
  }
  return int64_t(got.count);
}

Outcome KernelHandlers::sys_sendmsg(int32_t fd, uint64_t msg, uint32_t flags) {
  TRY(check_msg_flags(flags));
  const MsgHdr h = TRY(kapi::mm::UserConstPtr<MsgHdr>(msg).get_as_ref());
  FdCallbacks cb;
  knet::AncillaryList cmsg = TRY(parse_control(h.msg_control, h.msg_controllen, cb.ops()));
  if (h.msg_iovlen > 1024) return lib::Err(raw(ERRNO_MSGSIZE));
  auto src = TRY(kapi::mm::IoVectorBufIo::new_(h.msg_iov, int64_t(h.msg_iovlen)));
  KAPI_SYSCALL_ARGS("sys_send", "fd: {}, flags: {}, addr: {:#x}", fd, flags, h.msg_name);
  auto s = TRY(socket_of(fd));
  lib::Option<SocketAddrEx> to = TRY(dest_of(s->inner(), h.msg_name, h.msg_namelen));
  TRY(check_send_flags(s->inner(), flags));
  knet::SendOptions opts;
  opts.to = std::move(to);
  opts.flags = send_flags_of(flags);
  opts.cmsg = std::move(cmsg);
  auto r = s->inner().send(src, std::move(opts));
  if (r.is_err()) {
    after_send_error(s->inner(), r.unwrap_err(), flags);
    return lib::Err(program_error(s->inner(), r.unwrap_err(), knet::SocketOptionKind::SendTimeout));
  }
  return int64_t(*r);
}

Outcome KernelHandlers::sys_recvmsg(int32_t fd, uint64_t msg, uint32_t flags) {
  TRY(check_msg_flags(flags));
  kapi::mm::UserPtr<MsgHdr> mp(msg);
  MsgHdr h = TRY(mp.get_as_ref());
  TRY(mp.write(h));
  if (h.msg_iovlen > 1024) return lib::Err(raw(ERRNO_MSGSIZE));
  auto sink = TRY(kapi::mm::IoVectorBufIo::new_(h.msg_iov, int64_t(h.msg_iovlen)));
  const uint64_t capacity = h.msg_control != 0 ? h.msg_controllen : 0;
  KAPI_SYSCALL_ARGS("sys_recv", "fd: {}, flags: {}", fd, flags);
  auto s = TRY(socket_of(fd));
  lib::Option<SocketAddrEx> from;
  knet::AncillaryList got_cmsg;
  const Received got =
      TRY(receive(s->inner(), sink, flags, h.msg_name != 0 ? &from : nullptr, &got_cmsg));
  int32_t out_flags = got.truncated ? int32_t(MSG_TRUNC) : 0;
  if (h.msg_name != 0) {
    if (from.is_some()) {
      uint32_t room = h.msg_namelen;
      TRY(socket::write_to_user(*from, h.msg_name, room));
      h.msg_namelen = room;
    } else {
      h.msg_namelen = 0;
    }
  }
  h.msg_controllen = 0;
  if (h.msg_control != 0) {
    auto [len, cut] =
        TRY(deliver_control(got_cmsg, h.msg_control, capacity, (flags & MSG_CMSG_CLOEXEC) != 0));
    h.msg_controllen = len;
    if (cut) out_flags |= int32_t(MSG_CTRUNC);
  } else if (!got_cmsg.is_empty()) {
    out_flags |= int32_t(MSG_CTRUNC);
  }
  h.msg_flags = out_flags;
  TRY(mp.write(h));
  KLOG_DEBUG(LOG, "sys_recv => fd: {}, recv: {}", fd, got.count);
  return int64_t(got.count);
}

}  // namespace kapi::syscall
