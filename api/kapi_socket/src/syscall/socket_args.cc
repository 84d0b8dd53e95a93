/*
 * Turns the arguments of socket system calls into kernel values and the results back into user
 * memory: type and flag words, addresses, options and control messages. Options go from (level,
 * name) to a kind through option_kind, and the kind's value type then fixes the size and the
 * conversion. Descriptors in transit are held by CMsg objects, which parse_control makes from user
 * memory; CMsgBuilder installs references as new descriptors and writes their numbers out. Adding,
 * taking or destroying rights updates both the counter here and the records behind note_in_flight
 * and note_landed, and the two must stay in step.
 */
#include "kapi/syscall/socket_args.h"

#include <atomic>

#include "kapi/syscall/passed_fds.h"
#include "kapi/user_buf.h"

namespace kapi::syscall::sock {

using kerrno::KErrorKind;
using knet::Duration;
using knet::GetSocketOption;
using knet::SetSocketOption;
using knet::SocketOptionKind;
using mm::UserConstPtr;
using mm::UserPtr;

KResult<SocketType> parse_socket_type(int32_t type) {
  const uint32_t t = uint32_t(type);
  if ((t & ~(SOCK_TYPE_MASK | SOCK_NONBLOCK | SOCK_CLOEXEC)) != 0)
    return lib::Err(KErrorKind::InvalidInput);
  SocketType st;
  st.base = int32_t(t & SOCK_TYPE_MASK);
  if (st.base >= SOCK_MAX) return lib::Err(KErrorKind::InvalidInput);
  st.nonblock = (t & SOCK_NONBLOCK) != 0;
  st.cloexec = (t & SOCK_CLOEXEC) != 0;
  return st;
}

KResult<SocketType> parse_accept_flags(int32_t flags) {
  const uint32_t f = uint32_t(flags);
  if ((f & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != 0) return lib::Err(KErrorKind::InvalidInput);
  SocketType st;
  st.nonblock = (f & SOCK_NONBLOCK) != 0;
  st.cloexec = (f & SOCK_CLOEXEC) != 0;
  return st;
}

KResult<void> check_msg_flags(uint32_t flags) {
  if ((flags & ~MSG_KNOWN) != 0) return lib::Err(KErrorKind::InvalidInput);
  return lib::Ok();
}

uint32_t send_flags_of(uint32_t m) {
  uint32_t f = 0;
  if (m & MSG_DONTWAIT) f |= knet::SendFlags::DONT_WAIT;
  if (m & MSG_NOSIGNAL) f |= knet::SendFlags::NO_SIGNAL;
  return f;
}

uint32_t recv_flags_of(uint32_t m) {
  uint32_t f = 0;
  if (m & MSG_PEEK) f |= knet::RecvFlags::PEEK;
  if (m & MSG_TRUNC) f |= knet::RecvFlags::TRUNCATE;
  if (m & MSG_DONTWAIT) f |= knet::RecvFlags::DONT_WAIT;
  if (m & MSG_WAITALL) f |= knet::RecvFlags::WAIT_ALL;
  return f;
}

KResult<void> write_addr_back(const SocketAddrEx& a, uintptr_t addr, uintptr_t addrlen) {
  UserPtr<uint32_t> len(addrlen);
  // room goes in as the buffer's capacity and comes back as the address's full size, so the caller
  // may be told more than was stored: with room 8, an IPv4 address stores 8 bytes and reports 16.
  // The length is written last, once the address has been stored without error.
  uint32_t room = TRY(len.get_as_ref());
  // The length is a C int: a negative one is EINVAL.
  if (int32_t(room) < 0) return lib::Err(KErrorKind::InvalidInput);
  TRY(socket::write_to_user(a, addr, room));
  return len.write(room);
}

namespace {

// The table's rows: the option kind of (level, name); none outside the table.
lib::Option<SocketOptionKind> option_kind(int32_t level, int32_t name) {
  // Names answered outside the table, such as SO_TYPE, SO_DOMAIN and SO_SNDBUFFORCE, must be
  // handled before this lookup, because both callers turn none into ENOPROTOOPT.
  switch (level) {
    case SOL_IP:
      if (name == IP_TTL) return SocketOptionKind::Ttl;
      break;
    case SOL_SOCKET:
      switch (name) {
        case SO_REUSEADDR:
          return SocketOptionKind::ReuseAddress;
        case SO_ERROR:
          return SocketOptionKind::Error;
        case SO_DONTROUTE:
          return SocketOptionKind::DontRoute;
        case SO_SNDBUF:
          return SocketOptionKind::SendBuffer;
        case SO_RCVBUF:
          return SocketOptionKind::ReceiveBuffer;
        case SO_KEEPALIVE:
          return SocketOptionKind::KeepAlive;
        case SO_LINGER:
          return SocketOptionKind::Linger;
        case SO_PASSCRED:
          return SocketOptionKind::PassCredentials;
        case SO_PEERCRED:
          return SocketOptionKind::PeerCredentials;
        case SO_RCVTIMEO:
          return SocketOptionKind::ReceiveTimeout;
        case SO_SNDTIMEO:
          return SocketOptionKind::SendTimeout;
        default:
          break;
      }
      break;
    case IPPROTO_TCP:
      switch (name) {
        case TCP_NODELAY:
          return SocketOptionKind::NoDelay;
        case TCP_MAXSEG:
          return SocketOptionKind::MaxSegment;
        case TCP_INFO:
          return SocketOptionKind::TcpInfo;
        case TCP_KEEPIDLE:
          return SocketOptionKind::KeepIdle;
        case TCP_KEEPINTVL:
          return SocketOptionKind::KeepInterval;
        case TCP_KEEPCNT:
          return SocketOptionKind::KeepCount;
        case TCP_CORK:
          return SocketOptionKind::Cork;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return lib::None;
}

// The size of each value type in user memory.
uint32_t user_size(knet::OptionValue v) {
  // Flags, sizes and the one-byte TTL all travel as a 4-byte int. TcpInfo has no fixed size: its 0
  // lets a buffer of any length pass the room check in get_socket_option, while set_socket_option
  // refuses it before comparing sizes.
  switch (v) {
    case knet::OptionValue::Credentials:
      return 12;
    case knet::OptionValue::Time:
      return 16;
    case knet::OptionValue::TcpInfo:
      return 0;
    case knet::OptionValue::Linger:
      return 8;
    default:
      return 4;
  }
}

struct TimeVal {
  int64_t tv_sec;
  int64_t tv_usec;
};

}  // namespace

namespace {

// An int option's value as Linux gives it: the first min(*optlen, 4) bytes, and that
// length back; a negative length is EINVAL.
KResult<void> put_int_option(int32_t v, uintptr_t optval, uintptr_t optlen) {
  UserPtr<uint32_t> lenp(optlen);
  const int32_t room = int32_t(TRY(lenp.get_as_ref()));
  if (room < 0) return lib::Err(KErrorKind::InvalidInput);
  // With a length of 2 and the value 1, a little-endian machine stores the bytes 1, 0 and writes
  // back the length 2. A length of 0 leaves optval untouched.
  const uint32_t n = room < 4 ? uint32_t(room) : 4;
  uint8_t bytes[4];
  __builtin_memcpy(bytes, &v, 4);
  if (n != 0) TRY(UserPtr<uint8_t>(optval).write_slice(bytes, n));
  return lenp.write(n);
}

}  // namespace

KResult<uint32_t> check_optlen(uintptr_t optlen) {
  UserPtr<uint32_t> p(optlen);
  const uint32_t v = TRY(p.get_as_ref());
  TRY(p.write(v));
  return v;
}

KResult<void> get_socket_option(knet::Socket& s, int32_t level, int32_t optname, uintptr_t optval,
                                uintptr_t optlen) {
  UserPtr<uint32_t> lenp(optlen);
  if (level == SOL_SOCKET && optname == SO_TYPE) {
    // Read-only (setting it is outside the table): the kind's stream flag decides.
    if (TRY(lenp.get_as_ref()) < 4) return lib::Err(KErrorKind::InvalidInput);
    TRY(lenp.write(4));
    return UserPtr<int32_t>(optval).write(s.is_stream() ? SOCK_STREAM : SOCK_DGRAM);
  }
  if (level == SOL_SOCKET && (optname == SO_DOMAIN || optname == SO_PROTOCOL)) {
    // Read-only, from what the socket is: programs rebuild a socket object from a bare
    // descriptor with these and SO_TYPE.
    int32_t v = 0;
    switch (s.kind()) {
      case knet::SocketKind::Udp:
        v = optname == SO_DOMAIN ? int32_t(socket::AF_INET) : IPPROTO_UDP;
        break;
      case knet::SocketKind::Tcp:
        v = optname == SO_DOMAIN ? int32_t(socket::AF_INET) : IPPROTO_TCP;
        break;
      case knet::SocketKind::Unix:
        v = optname == SO_DOMAIN ? int32_t(socket::AF_UNIX) : 0;
        break;
      case knet::SocketKind::Vsock:
        v = optname == SO_DOMAIN ? int32_t(socket::AF_VSOCK) : 0;
        break;
    }
    return put_int_option(v, optval, optlen);
  }
  auto kind = option_kind(level, optname);
  if (kind.is_none()) return lib::Err(raw(ERRNO_NOPROTOOPT));
  const knet::OptionValue vt = knet::option_value(*kind);
  const uint32_t room = TRY(lenp.get_as_ref());
  const uint32_t size = user_size(vt);
  // A larger buffer is fine: the length is then written back as size. The cases below fetch the
  // option first, then store the length, then the value, so a refused option leaves user memory
  // alone.
  if (room < size) return lib::Err(KErrorKind::InvalidInput);
  switch (vt) {
    case knet::OptionValue::Flag: {
      bool v = false;
      TRY(s.get_option(GetSocketOption::of_flag(*kind, v)));
      TRY(lenp.write(size));
      return UserPtr<uint32_t>(optval).write(v ? 1 : 0);
    }
    case knet::OptionValue::Int: {
      int32_t v = 0;
      // of_error takes no kind, so an option of type Int is read as the error value whatever its
      // name; a second Int option would need its kind passed on, as Flag, Size and Time do.
      TRY(s.get_option(GetSocketOption::of_error(v)));
      TRY(lenp.write(size));
      return UserPtr<int32_t>(optval).write(v);
    }
    case knet::OptionValue::Size: {
      size_t v = 0;
      TRY(s.get_option(GetSocketOption::of_size(*kind, v)));
      if (v > 0x7fffffff) return lib::Err(KErrorKind::InvalidInput);
      TRY(lenp.write(size));
      return UserPtr<uint32_t>(optval).write(uint32_t(v));
    }
    case knet::OptionValue::Time: {
      Duration d;
      TRY(s.get_option(GetSocketOption::of_time(*kind, d)));
      TRY(lenp.write(size));
      const TimeVal tv{int64_t(d.secs), int64_t(d.nanos / 1000)};
      return UserPtr<TimeVal>(optval).write(tv);
    }
    case knet::OptionValue::Credentials: {
      knet::UnixCredentials c;
      TRY(s.get_option(GetSocketOption::of_cred(c)));
      TRY(lenp.write(size));
      const uint32_t words[3] = {c.pid, c.uid, c.gid};
      return UserPtr<uint32_t>(optval).write_slice(words, 3);
    }
    case knet::OptionValue::TcpInfo: {
      // The leading fields of Linux's struct tcp_info; a shorter buffer gets a prefix.
      knet::TcpInfo info;
      TRY(s.get_option(GetSocketOption::of_tcp_info(info)));
      // The smaller of the two sizes is both copied and reported back, so a zero-length buffer
      // succeeds with no value stored.
      const uint32_t n = room < sizeof info ? room : uint32_t(sizeof info);
      TRY(lenp.write(n));
      osvm::MemImpl vm;
      if (n != 0 && vm.write_mem(optval, &info, n).is_err())
        return lib::Err(KErrorKind::BadAddress);
      return lib::Ok();
    }
    case knet::OptionValue::Byte: {
      uint8_t v = 0;
      TRY(s.get_option(GetSocketOption::of_ttl(v)));
      TRY(lenp.write(size));
      return UserPtr<uint32_t>(optval).write(v);
    }
    case knet::OptionValue::Linger: {
      knet::Linger v;
      TRY(s.get_option(GetSocketOption::of_linger(v)));
      TRY(lenp.write(size));
      const uint32_t words[2] = {v.on ? 1u : 0u, v.secs};
      return UserPtr<uint32_t>(optval).write_slice(words, 2);
    }
  }
  return lib::Err(raw(ERRNO_NOPROTOOPT));
}

// These options are held as bits of one atomic byte, used by get_kept_flag and set_kept_flag. Each
// has a bit of its own, so they combine, and 0 means that the option is not of this sort.
uint8_t kept_flag_bit(int32_t level, int32_t optname) {
  if (level != SOL_SOCKET) return 0;
  if (optname == SO_BROADCAST) return 1;
  if (optname == SO_REUSEPORT) return 2;
  if (optname == SO_OOBINLINE) return 4;
  return 0;
}

// Reading is stricter than setting for Tcp and Udp. On a Tcp socket, reading at level IPPROTO_UDP
// fails here with OperationNotSupported; setting passes and is left to set_socket_option, where
// option_kind has no row for that level and the answer is ENOPROTOOPT.
KResult<void> check_option_level(knet::SocketKind kind, int32_t level, bool get) {
  if (level == SOL_SOCKET) return lib::Ok();
  switch (kind) {
    case knet::SocketKind::Unix:
      return lib::Err(KErrorKind::OperationNotSupported);
    case knet::SocketKind::Tcp:
    case knet::SocketKind::Udp: {
      const int32_t own = kind == knet::SocketKind::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
      if (get && level != SOL_IP && level != own)
        return lib::Err(KErrorKind::OperationNotSupported);
      return lib::Ok();
    }
    case knet::SocketKind::Vsock:
      return lib::Ok();
  }
  return lib::Ok();
}

KResult<void> get_kept_flag(const std::atomic<uint8_t>& flags, uint8_t bit, uintptr_t optval,
                            uintptr_t optlen) {
  const bool on = (flags.load(std::memory_order_relaxed) & bit) != 0;
  return put_int_option(on ? 1 : 0, optval, optlen);
}

KResult<void> set_kept_flag(std::atomic<uint8_t>& flags, uint8_t bit, uintptr_t optval,
                            uint32_t optlen) {
  // An int; a longer value is read as its first int (Linux), a shorter one is EINVAL.
  if (optlen < 4) return lib::Err(KErrorKind::InvalidInput);
  const bool on = TRY(UserConstPtr<int32_t>(optval).get_as_ref()) != 0;
  if (on) {
    // Atomic updates of a single bit keep a concurrent change to another flag from being lost.
    // Clearing the bit of value 4 in a byte of 5 gives 5 & 251 = 1.
    flags.fetch_or(bit, std::memory_order_relaxed);
  } else {
    flags.fetch_and(uint8_t(~bit), std::memory_order_relaxed);
  }
  return lib::Ok();
}

KResult<void> set_socket_option(knet::Socket& s, int32_t level, int32_t optname, uintptr_t optval,
                                uint32_t optlen) {
  if (level == SOL_SOCKET && (optname == SO_SNDBUFFORCE || optname == SO_RCVBUFFORCE)) {
    // Write-only: the buffer sizes for a caller allowed past the usual limits, which the
    // one user (root) is. The sizes here keep those limits; a negative size is the least.
    if (optlen < 4) return lib::Err(KErrorKind::InvalidInput);
    const int32_t v = TRY(UserConstPtr<int32_t>(optval).get_as_ref());
    const size_t sz = v < 0 ? 0 : size_t(v);
    return s.set_option(SetSocketOption::of_size(
        optname == SO_SNDBUFFORCE ? SocketOptionKind::SendBuffer : SocketOptionKind::ReceiveBuffer,
        sz));
  }
  auto kind = option_kind(level, optname);
  if (kind.is_none()) return lib::Err(raw(ERRNO_NOPROTOOPT));
  const knet::OptionValue vt = knet::option_value(*kind);
  // TCP_INFO is read-only (Linux: ENOPROTOOPT whatever the length).
  if (vt == knet::OptionValue::TcpInfo) return lib::Err(raw(ERRNO_NOPROTOOPT));
  // Setting needs the exact size, where get_socket_option accepts any buffer at least that big.
  if (optlen != user_size(vt)) return lib::Err(KErrorKind::InvalidInput);
  switch (vt) {
    case knet::OptionValue::Flag: {
      const bool v = TRY(UserConstPtr<uint32_t>(optval).get_as_ref()) != 0;
      return s.set_option(SetSocketOption::of_flag(*kind, v));
    }
    case knet::OptionValue::Int: {
      const int32_t v = TRY(UserConstPtr<int32_t>(optval).get_as_ref());
      return s.set_option(SetSocketOption::of_error(v));
    }
    case knet::OptionValue::Size: {
      const int32_t v = TRY(UserConstPtr<int32_t>(optval).get_as_ref());
      if (v < 0) return lib::Err(KErrorKind::InvalidInput);
      const size_t sz = size_t(v);
      return s.set_option(SetSocketOption::of_size(*kind, sz));
    }
    case knet::OptionValue::Time: {
      const TimeVal tv = TRY(UserConstPtr<TimeVal>(optval).get_as_ref());
      // The range check comes before the conversion to unsigned, which would turn a negative
      // second count into a huge one. It also keeps the product within 32 bits, as 999999 * 1000
      // is 999,999,000. A time of 1 s and 500000 us becomes 1 s and 500,000,000 ns.
      if (tv.tv_usec < 0 || tv.tv_usec >= 1000000 || tv.tv_sec < 0)
        return lib::Err(KErrorKind::InvalidInput);
      // A duration too long for the socket's nanoseconds means no time-out (the general
      // options store 0).
      const Duration d{uint64_t(tv.tv_sec), uint32_t(tv.tv_usec * 1000)};
      return s.set_option(SetSocketOption::of_time(*kind, d));
    }
    case knet::OptionValue::Credentials: {
      auto w = TRY(UserConstPtr<uint32_t>(optval).get_as_slice(3));
      const knet::UnixCredentials c{w[0], w[1], w[2]};
      return s.set_option(SetSocketOption::of_cred(c));
    }
    case knet::OptionValue::TcpInfo:
      return lib::Err(raw(ERRNO_NOPROTOOPT));
    case knet::OptionValue::Byte: {
      const uint32_t v = TRY(UserConstPtr<uint32_t>(optval).get_as_ref());
      // Without this the narrowing would wrap, and 257 would set a TTL of 1.
      if (v >= 256) return lib::Err(KErrorKind::InvalidInput);
      const uint8_t b = uint8_t(v);
      return s.set_option(SetSocketOption::of_ttl(b));
    }
    case knet::OptionValue::Linger: {
      // struct linger: l_onoff, l_linger (a negative time is kept as its 32 bits, as Linux).
      auto w = TRY(UserConstPtr<uint32_t>(optval).get_as_slice(2));
      const knet::Linger v{w[0] != 0, w[1]};
      return s.set_option(SetSocketOption::of_linger(v));
    }
  }
  return lib::Err(raw(ERRNO_NOPROTOOPT));
}

// Builds a CMsg from one SCM_RIGHTS message, holding a reference for each descriptor number in it.
// The numbers are copied and the storage is reserved before the first reference is taken; after
// that, a failure destroys the message, and its destructor takes back the counts.
KResult<lib::Box<CMsg>> CMsg::parse(uintptr_t hdr, FdOps fds) {
  const CMsgHdr h = TRY(UserConstPtr<CMsgHdr>(hdr).get_as_ref());
  if (h.cmsg_len < sizeof(CMsgHdr)) return lib::Err(KErrorKind::InvalidInput);
  if (h.cmsg_level != SOL_SOCKET || h.cmsg_type != SCM_RIGHTS || h.cmsg_len % 4 != 0)
    return lib::Err(KErrorKind::InvalidInput);
  // The header-size test above keeps the subtraction from wrapping. With the 16-byte header, a
  // length of 24 gives (24 - 16) / 4 = 2 descriptors. The limit checked next bounds what is read
  // into raw_fds.
  const uint64_t n = (h.cmsg_len - sizeof(CMsgHdr)) / 4;
  if (n > SCM_MAX_FD) return lib::Err(KErrorKind::InvalidInput);
  // The limit is tested once, before this message adds its own references, so the total can end
  // above it. A message without descriptors is let through.
  if (n != 0 && CMsg::in_flight() > fds.in_flight_limit) return lib::Err(raw(ERRNO_TOOMANYREFS));
  int32_t raw_fds[SCM_MAX_FD];
  if (n != 0) {
    osvm::MemImpl vm;
    if (vm.read_mem(hdr + sizeof(CMsgHdr), raw_fds, n * 4).is_err())
      return lib::Err(KErrorKind::BadAddress);
  }
  auto m = lib::Box<CMsg>::try_make();
  if (m.is_err()) return lib::Err(KErrorKind::NoMemory);
  lib::Box<CMsg> msg = std::move(m).unwrap();
  if (msg->rights_.try_reserve_exact(n).is_err()) return lib::Err(KErrorKind::NoMemory);
  for (uint64_t i = 0; i < n; ++i) {
    if (raw_fds[i] < 0) return lib::Err(KErrorKind::BadFileDescriptor);
    // Gathered references go with `msg` on an error.
    TRY(msg->add_right(TRY(fds.get(raw_fds[i]))));
  }
  return msg;
}

namespace {
// Sum of the references held by all CMsg objects. Relaxed order is enough, because it is just a
// number compared with a limit and guards no other data.
constinit std::atomic<size_t> RIGHTS_IN_FLIGHT{0};
}  // namespace

size_t CMsg::in_flight() { return RIGHTS_IN_FLIGHT.load(std::memory_order_relaxed); }

// The references must still be held while note_landed looks at the sockets, so this runs before
// the members are destroyed. After take_rights it relies on rights_ being empty; entries left
// there would be counted down twice.
CMsg::~CMsg() {
  for (size_t i = 0; i < rights_.len(); ++i) passed::note_landed(rights_[i]);
  RIGHTS_IN_FLIGHT.fetch_sub(rights_.len(), std::memory_order_relaxed);
}

// Counting comes after the push, so a failed push leaves both counts as they were. f has been
// moved from by then, hence the use of the stored element.
KResult<void> CMsg::add_right(file::FileLikeRef f) {
  if (rights_.try_push(std::move(f)).is_err()) return lib::Err(KErrorKind::NoMemory);
  RIGHTS_IN_FLIGHT.fetch_add(1, std::memory_order_relaxed);
  passed::note_in_flight(rights_[rights_.len() - 1]);
  return lib::Ok();
}

// Without note_landed the in-flight list would keep its own reference to each Unix socket, which
// then could not be released on its last close.
lib::Vec<file::FileLikeRef> CMsg::take_rights() {
  for (size_t i = 0; i < rights_.len(); ++i) passed::note_landed(rights_[i]);
  RIGHTS_IN_FLIGHT.fetch_sub(rights_.len(), std::memory_order_relaxed);
  return std::move(rights_);
}

KResult<knet::AncillaryList> parse_control(uintptr_t control, uint64_t controllen, FdOps fds) {
  knet::AncillaryList out;
  if (controllen > CONTROL_MAX) return lib::Err(raw(ERRNO_NOBUFS));
  if (control == 0) return out;
  uint64_t end;
  // Once the sum is known not to wrap, end - pos below is the true number of bytes left, as pos
  // never passes end.
  if (__builtin_add_overflow(uint64_t(control), controllen, &end))
    return lib::Err(KErrorKind::BadAddress);
  uint64_t pos = control;
  while (end - pos >= sizeof(CMsgHdr)) {
    const CMsgHdr h = TRY(UserConstPtr<CMsgHdr>(pos).get_as_ref());
    if (h.cmsg_len > end - pos) return lib::Err(KErrorKind::InvalidInput);
    lib::Box<CMsg> m = TRY(CMsg::parse(pos, fds));
    if (out.try_push(lib::Box<knet::Ancillary>(std::move(m))).is_err())
      return lib::Err(KErrorKind::NoMemory);
    // The next header starts at an aligned place, yet the last message may lack its padding. With
    // one descriptor each, a message is 20 bytes long and steps 24; in 44 bytes the second begins
    // at offset 24, fits in the 20 left, and the loop then stops as 24 exceeds 20.
    const uint64_t step = cmsg_align(h.cmsg_len);
    if (step > end - pos) break;
    pos += step;
  }
  return out;
}

// Appends one message carrying as many of objs as fit, and returns whether one was written.
// truncated_ is raised when objects are left out, and those are released with objs. The length
// first stored in the header covers the header alone and is replaced once the number of installed
// descriptors is known.
KResult<bool> CMsgBuilder::push(int32_t level, int32_t type, lib::Vec<file::FileLikeRef> objs,
                                FdOps fds) {
  const uint64_t room = capacity_ > len_ ? capacity_ - len_ : 0;
  if (room < sizeof(CMsgHdr)) {
    truncated_ = true;
    return false;
  }
  UserPtr<CMsgHdr> hdr(next_);
  // The header place must be writable before any descriptor is installed.
  TRY(hdr.write(CMsgHdr{sizeof(CMsgHdr), level, type}));
  // With 28 bytes of room and a 16-byte header, 12 bytes remain, enough for 3 numbers; a fourth
  // object is left out.
  const uint64_t fit = (room - sizeof(CMsgHdr)) / 4;
  // The numbers' place too, so that no descriptor is installed unreported.
  {
    const uint64_t want = objs.len() < fit ? objs.len() : fit;
    const int32_t zero[16] = {};
    for (uint64_t done = 0; done < want; done += 16) {
      const uint64_t k = want - done < 16 ? want - done : 16;
      TRY(UserPtr<int32_t>(next_ + sizeof(CMsgHdr) + 4 * done).write_slice(zero, k));
    }
  }
  size_t written = 0;
  for (size_t i = 0; i < objs.len(); ++i) {
    if (written >= fit) {
      truncated_ = true;
      break;
    }
    auto fd = fds.add(std::move(objs[i]), cloexec_);
    if (fd.is_err()) {
      // A full table: what was installed stays and is reported; the rest is released.
      truncated_ = true;
      break;
    }
    const int32_t n = *fd;
    auto w = UserPtr<int32_t>(next_ + sizeof(CMsgHdr) + 4 * written).write(n);
    ++written;
    // The place was writable a moment ago, but user memory can change. written already counts this
    // descriptor, which is installed, so the header stored here covers it.
    if (w.is_err()) {
      const uint64_t l = sizeof(CMsgHdr) + 4 * written;
      (void)hdr.write(CMsgHdr{l, level, type});
      return lib::Err(w.unwrap_err());
    }
  }
  // Nothing installed: no message, as Linux leaves it.
  if (written == 0) {
    truncated_ = true;
    return false;
  }
  const uint64_t cmsg_len = sizeof(CMsgHdr) + 4 * written;
  TRY(hdr.write(CMsgHdr{cmsg_len, level, type}));
  const uint64_t step = cmsg_align(cmsg_len);
  next_ += step;
  // Missing padding must not count past the buffer. With 20 bytes of capacity and one descriptor,
  // the step is 24 but len_ stops at 20; next_ then lies past the end, and the following push
  // finds no room before it uses next_.
  len_ = (len_ + step > capacity_) ? capacity_ : len_ + step;
  return true;
}

}  // namespace kapi::syscall::sock
