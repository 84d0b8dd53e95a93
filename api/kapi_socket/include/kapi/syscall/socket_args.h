// The socket calls' records and rules that need no running kernel: the Linux numbers, the
// argument flags (socket type, accept4, MSG_), the option table of getsockopt/setsockopt,
// address write-back, `msghdr`, and the control-message codec (`CMsg`, `CMsgBuilder`) with
// the descriptor table reached through callbacks, so host tests run all of it over fake user
// memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kapi/file/file_like.h"
#include "kapi/socket_addr.h"
#include "kerrno/kerror.h"
#include "knet/socket.h"
#include "lib/fn_ref.h"
#include "lib/vec.h"

namespace kapi::syscall::sock {

using kerrno::KResult;
using knet::SocketAddrEx;

// Raw Linux error numbers the socket calls return.
inline constexpr int32_t ERRNO_PROTONOSUPPORT = 93;
inline constexpr int32_t ERRNO_SOCKTNOSUPPORT = 94;
inline constexpr int32_t ERRNO_NOPROTOOPT = 92;
inline constexpr int32_t ERRNO_INTR = 4;
inline constexpr int32_t ERRNO_NOBUFS = 105;
inline constexpr int32_t ERRNO_MSGSIZE = 90;
inline constexpr int32_t ERRNO_TOOMANYREFS = 109;
// The largest sendmsg control area (Linux's optmem_max default).
inline constexpr uint64_t CONTROL_MAX = 20480;
inline kerrno::KError raw(int32_t e) { return kerrno::KError(kerrno::Errno(e)); }

inline constexpr int32_t SOCK_STREAM = 1;
inline constexpr int32_t SOCK_DGRAM = 2;
inline constexpr int32_t SOCK_SEQPACKET = 5;
inline constexpr uint32_t SOCK_NONBLOCK = 0x800;
inline constexpr uint32_t SOCK_CLOEXEC = 0x80000;
inline constexpr uint32_t SOCK_TYPE_MASK = 0xf;
// One past the largest socket type Linux numbers.
inline constexpr int32_t SOCK_MAX = 11;

inline constexpr int32_t IPPROTO_TCP = 6;
inline constexpr int32_t IPPROTO_UDP = 17;

inline constexpr int32_t SOL_IP = 0;
inline constexpr int32_t SOL_SOCKET = 1;
inline constexpr int32_t IP_TTL = 2;
inline constexpr int32_t SO_REUSEADDR = 2;
inline constexpr int32_t SO_TYPE = 3;
inline constexpr int32_t SO_ERROR = 4;
inline constexpr int32_t SO_DONTROUTE = 5;
inline constexpr int32_t SO_SNDBUF = 7;
inline constexpr int32_t SO_RCVBUF = 8;
inline constexpr int32_t SO_SNDBUFFORCE = 32;
inline constexpr int32_t SO_RCVBUFFORCE = 33;
inline constexpr int32_t SO_KEEPALIVE = 9;
inline constexpr int32_t SO_OOBINLINE = 10;
inline constexpr int32_t SO_LINGER = 13;
inline constexpr int32_t SO_PASSCRED = 16;
inline constexpr int32_t SO_PEERCRED = 17;
inline constexpr int32_t SO_RCVTIMEO = 20;
inline constexpr int32_t SO_SNDTIMEO = 21;
inline constexpr int32_t SO_BROADCAST = 6;
inline constexpr int32_t SO_REUSEPORT = 15;
inline constexpr int32_t SO_PROTOCOL = 38;
inline constexpr int32_t SO_DOMAIN = 39;
inline constexpr int32_t TCP_NODELAY = 1;
inline constexpr int32_t TCP_MAXSEG = 2;
inline constexpr int32_t TCP_CORK = 3;
inline constexpr int32_t TCP_KEEPIDLE = 4;
inline constexpr int32_t TCP_KEEPINTVL = 5;
inline constexpr int32_t TCP_KEEPCNT = 6;
inline constexpr int32_t TCP_INFO = 11;
inline constexpr int32_t SCM_RIGHTS = 1;
inline constexpr int32_t SCM_CREDENTIALS = 2;
// Most descriptors one SCM_RIGHTS message may carry (unix(7)).
inline constexpr size_t SCM_MAX_FD = 253;

inline constexpr uint32_t MSG_OOB = 0x1;
inline constexpr uint32_t MSG_PEEK = 0x2;
inline constexpr uint32_t MSG_DONTROUTE = 0x4;
inline constexpr uint32_t MSG_CTRUNC = 0x8;
inline constexpr uint32_t MSG_PROBE = 0x10;
inline constexpr uint32_t MSG_TRUNC = 0x20;
inline constexpr uint32_t MSG_DONTWAIT = 0x40;
inline constexpr uint32_t MSG_EOR = 0x80;
inline constexpr uint32_t MSG_WAITALL = 0x100;
inline constexpr uint32_t MSG_FIN = 0x200;
inline constexpr uint32_t MSG_SYN = 0x400;
inline constexpr uint32_t MSG_CONFIRM = 0x800;
inline constexpr uint32_t MSG_RST = 0x1000;
inline constexpr uint32_t MSG_ERRQUEUE = 0x2000;
inline constexpr uint32_t MSG_NOSIGNAL = 0x4000;
inline constexpr uint32_t MSG_MORE = 0x8000;
inline constexpr uint32_t MSG_WAITFORONE = 0x10000;
inline constexpr uint32_t MSG_BATCH = 0x40000;
inline constexpr uint32_t MSG_ZEROCOPY = 0x4000000;
inline constexpr uint32_t MSG_FASTOPEN = 0x20000000;
inline constexpr uint32_t MSG_CMSG_CLOEXEC = 0x40000000;
// Every bit Linux names for the send and receive calls except MSG_CMSG_COMPAT (0x80000000),
// which user calls may not pass.
inline constexpr uint32_t MSG_KNOWN = MSG_OOB | MSG_PEEK | MSG_DONTROUTE | MSG_CTRUNC | MSG_PROBE |
                                      MSG_TRUNC | MSG_DONTWAIT | MSG_EOR | MSG_WAITALL | MSG_FIN |
                                      MSG_SYN | MSG_CONFIRM | MSG_RST | MSG_ERRQUEUE |
                                      MSG_NOSIGNAL | MSG_MORE | MSG_WAITFORONE | MSG_BATCH |
                                      MSG_ZEROCOPY | MSG_FASTOPEN | MSG_CMSG_CLOEXEC;

// socket(2)/socketpair(2)'s type argument: the base type and the two flags. Other bits, or a
// base type Linux does not number, are InvalidInput.
struct SocketType {
  int32_t base = 0;
  bool nonblock = false;
  bool cloexec = false;
};
KResult<SocketType> parse_socket_type(int32_t type);
// accept4's flags: SOCK_NONBLOCK and SOCK_CLOEXEC only, else InvalidInput.
KResult<SocketType> parse_accept_flags(int32_t flags);
// InvalidInput for a MSG_ bit outside MSG_KNOWN.
KResult<void> check_msg_flags(uint32_t flags);
uint32_t send_flags_of(uint32_t msg_flags);
uint32_t recv_flags_of(uint32_t msg_flags);

// struct msghdr and struct cmsghdr of x86-64 Linux.
struct MsgHdr {
  uint64_t msg_name;
  uint32_t msg_namelen;
  uint32_t pad0;
  uint64_t msg_iov;
  uint64_t msg_iovlen;
  uint64_t msg_control;
  uint64_t msg_controllen;
  int32_t msg_flags;
  uint32_t pad1;
};
static_assert(sizeof(MsgHdr) == 56);
struct CMsgHdr {
  uint64_t cmsg_len;
  int32_t cmsg_level;
  int32_t cmsg_type;
};
static_assert(sizeof(CMsgHdr) == 16);
constexpr uint64_t cmsg_align(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// The caller's address record: reads *addrlen (u32, 4-aligned), writes min(room, size)
// bytes of `a` and the full size back.
KResult<void> write_addr_back(const SocketAddrEx& a, uintptr_t addr, uintptr_t addrlen);

// getsockopt(2)/setsockopt(2) on socket `s` after the descriptor was found: the table of
// levels and names; an option outside it, or one the kind does not answer, is ENOPROTOOPT.
// `optlen` of get is the user address of the length; set takes it by value.
KResult<void> get_socket_option(knet::Socket& s, int32_t level, int32_t optname, uintptr_t optval,
                                uintptr_t optlen);
KResult<void> set_socket_option(knet::Socket& s, int32_t level, int32_t optname, uintptr_t optval,
                                uint32_t optlen);
// The level of an option against the socket's protocols, before its name is looked at: a
// Unix socket has SOL_SOCKET options alone, and an IP socket answers getsockopt at a
// level none of its protocols has with EOPNOTSUPP (setsockopt finds no such option:
// ENOPROTOOPT, as Linux).
KResult<void> check_option_level(knet::SocketKind kind, int32_t level, bool get);
// SOL_SOCKET flags that a socket keeps and reads back but that no kind acts on here:
// SO_BROADCAST (no send is refused for want of it), SO_REUSEPORT (no port sharing) and
// SO_OOBINLINE (no urgent data is kept apart).
// The option's bit in `kapi::file::Socket::kept_flags`, or 0 for any other option.
uint8_t kept_flag_bit(int32_t level, int32_t optname);
KResult<void> get_kept_flag(const std::atomic<uint8_t>& flags, uint8_t bit, uintptr_t optval,
                            uintptr_t optlen);
KResult<void> set_kept_flag(std::atomic<uint8_t>& flags, uint8_t bit, uintptr_t optval,
                            uint32_t optlen);
// getsockopt's first check once the descriptor is a socket: *optlen readable and
// writable, 4-aligned. Gives its value.
KResult<uint32_t> check_optlen(uintptr_t optlen);

// The descriptor table as the codec needs it.
struct FdOps {
  // The object at fd (the table's error otherwise).
  lib::FnRef<KResult<file::FileLikeRef>(int32_t)> get;
  // Installs and gives the number (TooManyOpenFiles when full).
  lib::FnRef<KResult<int32_t>(file::FileLikeRef, bool)> add;
  // The sender's RLIMIT_NOFILE: past it, descriptors in flight refuse more (ETOOMANYREFS).
  uint64_t in_flight_limit = UINT64_MAX;
};

// One control message being passed: SCM_RIGHTS, the objects in order. The Unix sockets it
// carries count as in flight (passed_fds.h) from add_right until take_rights or its end.
class CMsg final : public knet::Ancillary {
 public:
  static constexpr uint32_t TYPE_TOKEN = 0x52494748;  // "RIGH"
  CMsg() = default;
  CMsg(const CMsg&) = delete;
  CMsg& operator=(const CMsg&) = delete;
  ~CMsg() override;
  uint32_t type_token() const override { return TYPE_TOKEN; }
  size_t footprint() const override { return sizeof(CMsg) + 16 + 8 * rights_.len(); }

  const lib::Vec<file::FileLikeRef>& rights() const { return rights_; }
  // NoMemory when the list cannot grow (f is released).
  KResult<void> add_right(file::FileLikeRef f);
  // The objects, for installing at the receiver.
  lib::Vec<file::FileLikeRef> take_rights();
  // The objects of every message between add_right and take_rights or its end (Linux's
  // count of descriptors in flight, for the one user).
  static size_t in_flight();

  // The message whose header is at `hdr` (readable, 8-aligned; its cmsg_len already checked
  // against the control area): SOL_SOCKET/SCM_RIGHTS with a length of 16 + 4n, at most
  // SCM_MAX_FD descriptors, each open (negative: BadFileDescriptor). InvalidInput otherwise.
  static KResult<lib::Box<CMsg>> parse(uintptr_t hdr, FdOps fds);

 private:
  lib::Vec<file::FileLikeRef> rights_;
};

// sendmsg's control area: every header while a whole one fits, each 8-aligned and readable;
// a cmsg_len past the area is InvalidInput, an area longer than CONTROL_MAX ENOBUFS.
KResult<knet::AncillaryList> parse_control(uintptr_t control, uint64_t controllen, FdOps fds);

// recvmsg's control area. `push` installs what fits and writes one header; objects that do
// not fit, and every one after an install failed (the table full), are released and mark
// the message MSG_CTRUNC.
class CMsgBuilder {
 public:
  CMsgBuilder(uintptr_t control, uint64_t capacity, bool cloexec)
      : next_(control), capacity_(capacity), cloexec_(cloexec) {}
  // Writes one message; false when no descriptor went in (no message: not even one fitted,
  // or the table was full).
  KResult<bool> push(int32_t level, int32_t type, lib::Vec<file::FileLikeRef> objs, FdOps fds);
  // What msg_controllen becomes.
  uint64_t len() const { return len_; }
  bool truncated() const { return truncated_; }
  void mark_truncated() { truncated_ = true; }

 private:
  uintptr_t next_;
  uint64_t capacity_;
  uint64_t len_ = 0;
  bool cloexec_;
  bool truncated_ = false;
};

}  // namespace kapi::syscall::sock
