// The socket calls' portable parts over fake user memory: the numbers and records against the
// host's C library and Linux headers, flag translation, the option table over a fake socket,
// address write-back, and the control-message walker and builder with a fake descriptor
// table. Also the descriptor-object calls' flag sets.
#include "kapi/file/socket.h"
#include "kapi/syscall/fd_objects.h"
#include "kapi/syscall/passed_fds.h"
#include "kapi/syscall/socket_args.h"
#include "knet/unix.h"

// The values under test, taken before the host headers turn the same names into macros.
namespace mine {
namespace s = kapi::syscall::sock;
namespace f = kapi::syscall;
// The pasted underscore gives a name that no host macro matches, so these copies can still be
// named after the headers below are included.
#define MINE(name) constexpr auto name##_ = s::name;
MINE(SOCK_STREAM)
MINE(SOCK_DGRAM)
MINE(SOCK_SEQPACKET)
MINE(SOCK_NONBLOCK)
MINE(SOCK_CLOEXEC) MINE(IPPROTO_TCP) MINE(IPPROTO_UDP) MINE(SOL_IP) MINE(SOL_SOCKET) MINE(IP_TTL)
    MINE(SO_REUSEADDR) MINE(SO_TYPE) MINE(SO_ERROR) MINE(SO_DONTROUTE) MINE(SO_SNDBUF)
        MINE(SO_RCVBUF) MINE(SO_KEEPALIVE) MINE(SO_PASSCRED) MINE(SO_PEERCRED) MINE(SO_RCVTIMEO)
            MINE(SO_SNDTIMEO) MINE(TCP_NODELAY) MINE(TCP_MAXSEG) MINE(TCP_INFO) MINE(SCM_RIGHTS)
                MINE(SCM_CREDENTIALS) MINE(MSG_OOB) MINE(MSG_PEEK) MINE(MSG_DONTROUTE)
                    MINE(MSG_CTRUNC) MINE(MSG_PROBE) MINE(MSG_TRUNC) MINE(MSG_DONTWAIT)
                        MINE(MSG_EOR) MINE(MSG_WAITALL) MINE(MSG_FIN) MINE(MSG_SYN)
                            MINE(MSG_CONFIRM) MINE(MSG_RST) MINE(MSG_ERRQUEUE) MINE(MSG_NOSIGNAL)
                                MINE(MSG_MORE) MINE(MSG_WAITFORONE) MINE(MSG_BATCH)
                                    MINE(MSG_ZEROCOPY) MINE(MSG_FASTOPEN) MINE(MSG_CMSG_CLOEXEC)
MINE(TCP_KEEPIDLE) MINE(TCP_KEEPINTVL) MINE(TCP_KEEPCNT)
#undef MINE
#define MINE(name) constexpr auto name##_ = f::name;
                                        MINE(EFD_SEMAPHORE) MINE(EFD_NONBLOCK) MINE(EFD_CLOEXEC)
                                            MINE(SFD_NONBLOCK) MINE(SFD_CLOEXEC) MINE(MFD_CLOEXEC)
                                                MINE(MFD_ALLOW_SEALING) MINE(MFD_HUGETLB)
#undef MINE
}  // namespace mine

#include <gtest/gtest.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <vector>

#include "../../../process/osvm/test/fake_vm.h"

// The name joined to the underscore is not macro-expanded, while the bare one is, so the left side
// is the copy taken above and the right side is the host's value.
#define SAME(name) static_assert(mine::name##_ == name, #name);
SAME(SOCK_STREAM)
SAME(SOCK_DGRAM)
SAME(SOCK_SEQPACKET)
SAME(SOCK_NONBLOCK)
SAME(SOCK_CLOEXEC) SAME(IPPROTO_TCP) SAME(IPPROTO_UDP) SAME(SOL_IP) SAME(SOL_SOCKET) SAME(IP_TTL)
    SAME(SO_REUSEADDR) SAME(SO_TYPE) SAME(SO_ERROR) SAME(SO_DONTROUTE) SAME(SO_SNDBUF)
        SAME(SO_RCVBUF) SAME(SO_KEEPALIVE) SAME(SO_PASSCRED) SAME(SO_PEERCRED) SAME(SO_RCVTIMEO)
            SAME(SO_SNDTIMEO) SAME(TCP_NODELAY) SAME(TCP_MAXSEG) SAME(TCP_INFO) SAME(SCM_RIGHTS)
                SAME(SCM_CREDENTIALS) SAME(MSG_OOB) SAME(MSG_PEEK) SAME(MSG_DONTROUTE)
                    SAME(MSG_CTRUNC) SAME(MSG_TRUNC) SAME(MSG_DONTWAIT) SAME(MSG_EOR)
                        SAME(MSG_WAITALL) SAME(MSG_FIN) SAME(MSG_SYN) SAME(MSG_CONFIRM)
                            SAME(MSG_RST) SAME(MSG_ERRQUEUE) SAME(MSG_NOSIGNAL) SAME(MSG_MORE)
                                SAME(MSG_WAITFORONE) SAME(MSG_BATCH) SAME(MSG_ZEROCOPY)
                                    SAME(MSG_FASTOPEN) SAME(MSG_CMSG_CLOEXEC) SAME(EFD_SEMAPHORE)
                                        SAME(EFD_NONBLOCK) SAME(EFD_CLOEXEC) SAME(SFD_NONBLOCK)
                                            SAME(SFD_CLOEXEC) SAME(MFD_CLOEXEC)
                                                SAME(MFD_ALLOW_SEALING) SAME(MFD_HUGETLB)
SAME(TCP_KEEPIDLE) SAME(TCP_KEEPINTVL) SAME(TCP_KEEPCNT)
#undef SAME
    // glibc calls 0x10 MSG_PROXY.
    static_assert(mine::MSG_PROBE_ == MSG_PROXY);

namespace passed = kapi::syscall::passed;
using kapi::syscall::sock::CMsg;
using kapi::syscall::sock::CMsgBuilder;
using kapi::syscall::sock::CMsgHdr;
using kapi::syscall::sock::FdOps;
using kapi::syscall::sock::MsgHdr;
namespace sk = kapi::syscall::sock;

// The records.
static_assert(sizeof(MsgHdr) == sizeof(msghdr) && sizeof(msghdr) == 56);
// Equal sizes could still hide swapped fields, so the offsets are compared too.
static_assert(offsetof(MsgHdr, msg_namelen) == offsetof(msghdr, msg_namelen));
static_assert(offsetof(MsgHdr, msg_iov) == offsetof(msghdr, msg_iov));
static_assert(offsetof(MsgHdr, msg_iovlen) == offsetof(msghdr, msg_iovlen));
static_assert(offsetof(MsgHdr, msg_control) == offsetof(msghdr, msg_control));
static_assert(offsetof(MsgHdr, msg_controllen) == offsetof(msghdr, msg_controllen));
static_assert(offsetof(MsgHdr, msg_flags) == offsetof(msghdr, msg_flags));
static_assert(sizeof(CMsgHdr) == sizeof(cmsghdr) && CMSG_LEN(0) == sizeof(CMsgHdr));
static_assert(offsetof(CMsgHdr, cmsg_level) == offsetof(cmsghdr, cmsg_level));
static_assert(offsetof(CMsgHdr, cmsg_type) == offsetof(cmsghdr, cmsg_type));
// Three descriptors take 16 bytes of header and 12 of data, so the length is 28. The space is
// rounded up to a multiple of 8, which gives 32; the builder test relies on both numbers.
static_assert(CMSG_LEN(3 * sizeof(int)) == 28 && CMSG_SPACE(3 * sizeof(int)) == 32);
static_assert(sk::cmsg_align(28) == CMSG_ALIGN(28));
// The two credential records must have the same size because SO_PEERCRED hands out 12 bytes that
// the test reads as the host's ucred.
static_assert(sizeof(ucred) == sizeof(knet::UnixCredentials) && sizeof(ucred) == 12);
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28 && sizeof(sockaddr_vm) == 16);
static_assert(sizeof(timeval) == 16);

namespace {

using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using knet::SocketOptionKind;

// Turns a kernel error into its number so that tests can compare it with the host's errno
// constants.
int32_t err(const KError& e) { return e.to_errno().value(); }

constexpr uintptr_t MEM = 0x10000;  // two pages of user memory

class SocketCallsTest : public ::testing::Test {
 protected:
  // Derived fixtures must call this first from their own SetUp, since it throws away earlier
  // mappings and makes the two zeroed pages that put and get work on.
  void SetUp() override {
    fakevm::reset();
    fakevm::map(MEM, std::vector<uint8_t>(0x2000, 0));
  }
  // Copies the value byte by byte, so the address needs no alignment. T has to be plain data, and
  // the whole of it must lie in mapped memory.
  template <class T>
  void put(uintptr_t a, const T& v) {
    for (size_t i = 0; i < sizeof(T); ++i)
      fakevm::at(a + i) = reinterpret_cast<const uint8_t*>(&v)[i];
  }
  template <class T>
  T get(uintptr_t a) {
    T v;
    for (size_t i = 0; i < sizeof(T); ++i) reinterpret_cast<uint8_t*>(&v)[i] = fakevm::at(a + i);
    return v;
  }
};

TEST(SocketFlags, TypeAcceptAndMsgBits) {
  // The type and the two flags arrive in one integer and are split into a base type and two
  // booleans.
  auto t = sk::parse_socket_type(SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_TRUE(t.is_ok());
  EXPECT_EQ(t->base, SOCK_STREAM);
  EXPECT_TRUE(t->nonblock && t->cloexec);
  // A bit that is neither type nor known flag is refused, not ignored, and so is 11, which has no
  // flag bits but names no supported type.
  EXPECT_EQ(err(sk::parse_socket_type(SOCK_STREAM | 0x100).unwrap_err()), EINVAL);
  EXPECT_EQ(err(sk::parse_socket_type(11).unwrap_err()), EINVAL);
  EXPECT_EQ(sk::parse_socket_type(SOCK_SEQPACKET)->base, SOCK_SEQPACKET);
  EXPECT_TRUE(sk::parse_accept_flags(SOCK_NONBLOCK)->nonblock);
  // Accept takes flags only, so the value 1, which would be a stream type for socket, is an error
  // here.
  EXPECT_EQ(err(sk::parse_accept_flags(1).unwrap_err()), EINVAL);
  EXPECT_TRUE(
      sk::check_msg_flags(MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL | MSG_CMSG_CLOEXEC).is_ok());
  // Bits outside the known set fail here, before any translation of the flags.
  EXPECT_EQ(err(sk::check_msg_flags(0x80000000u).unwrap_err()), EINVAL);
  EXPECT_EQ(err(sk::check_msg_flags(0x100000).unwrap_err()), EINVAL);
  // MSG_OOB has no counterpart in the result: the translation drops it without an error.
  EXPECT_EQ(sk::recv_flags_of(MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT | MSG_WAITALL | MSG_OOB),
            knet::RecvFlags::PEEK | knet::RecvFlags::TRUNCATE | knet::RecvFlags::DONT_WAIT |
                knet::RecvFlags::WAIT_ALL);
  // MSG_MORE is dropped in the same way when sending.
  EXPECT_EQ(sk::send_flags_of(MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE),
            knet::SendFlags::DONT_WAIT | knet::SendFlags::NO_SIGNAL);
  EXPECT_EQ(sk::recv_flags_of(0), 0u);
}

TEST(DescriptorObjects, MemfdFlagsAndTakingDescriptors) {
  EXPECT_EQ(kapi::syscall::MFD_VALID & MFD_CLOEXEC, uint32_t(MFD_CLOEXEC));
  // Checks that a stray bit stays out of the valid mask, since a mask that is too wide would let
  // unknown flags through.
  EXPECT_EQ(kapi::syscall::MFD_VALID & 0x100u, 0u);
  using kapi::syscall::Credentials;
  using kapi::syscall::may_take_descriptors;
  // The caller's ids come first and the target's second. A caller of 5 is let through to a target
  // of 5, 5, 5, but one differing id among the target's three is enough for a refusal.
  EXPECT_TRUE(may_take_descriptors({5, 0, 5}, {7, 7, 7}));  // privileged
  EXPECT_TRUE(may_take_descriptors({5, 5, 5}, {5, 5, 5}));
  EXPECT_FALSE(may_take_descriptors({5, 5, 5}, {5, 6, 5}));  // set-uid target
  EXPECT_FALSE(may_take_descriptors({5, 5, 5}, {6, 6, 6}));
}

// A socket kind answering the general options plus a few of its own.
class OptionKind final : public knet::SocketOps {
 public:
  // Holds the options that the switches below do not handle themselves; the timeout test also
  // reads it directly.
  knet::GeneralOptions opts;
  // Wider than the 4-byte option value, so a test can plant a size that the option cannot report.
  size_t sndbuf = 212992;
  uint8_t ttl = 64;
  knet::UnixCredentials cred{42, 1000, 100};
  KResult<void> bind(knet::SocketAddrEx) override { return lib::Ok(); }
  KResult<void> connect(knet::SocketAddrEx) override { return lib::Ok(); }
  KResult<void> listen(uint32_t) override { return lib::Ok(); }
  KResult<knet::Socket> accept() override { return lib::Err(KErrorKind::OperationNotSupported); }
  KResult<size_t> send(kio::ReadBuf&, knet::SendOptions) override { return size_t(0); }
  KResult<size_t> recv(kio::WriteBuf&, knet::RecvOptions) override { return size_t(0); }
  KResult<knet::SocketAddrEx> local_addr() override {
    knet::IpSocketAddr a;
    a.addr[0] = 127;
    a.addr[3] = 1;
    a.port = 8080;
    return knet::SocketAddrEx::of_ip(a);
  }
  KResult<knet::SocketAddrEx> peer_addr() override { return lib::Err(KErrorKind::NotConnected); }
  KResult<void> shutdown(knet::Shutdown) override { return lib::Ok(); }
  // The answer goes out through the pointer in the request that belongs to its kind, and true says
  // that it was filled in. Kinds not listed are left to the general options, whose result decides
  // whether the option is known.
  KResult<bool> get_option_inner(knet::GetSocketOption o) override {
    switch (o.kind) {
      case SocketOptionKind::SendBuffer:
        *o.size = sndbuf;
        return true;
      case SocketOptionKind::Ttl:
        *o.byte = ttl;
        return true;
      case SocketOptionKind::PeerCredentials:
        *o.cred = cred;
        return true;
      case SocketOptionKind::TcpInfo:
        o.tcp_info->state = 1;
        // Two 4-bit window scales share this byte: the low half, 2, is the sending one and the
        // high half, 7, the receiving one.
        o.tcp_info->wscale = 0x72;
        o.tcp_info->rto = 200000;
        o.tcp_info->snd_mss = 1460;
        o.tcp_info->total_retrans = 3;
        // Needs more than 32 bits, so a copy that cuts the field short would show up.
        o.tcp_info->bytes_acked = 1ull << 40;
        o.tcp_info->snd_wnd = 65535;
        return true;
      default:
        return opts.get(o);
    }
  }
  // Sets only the send buffer and the TTL here. Range checks have to happen before this point,
  // because the values are stored as they come.
  KResult<bool> set_option_inner(knet::SetSocketOption o) override {
    switch (o.kind) {
      case SocketOptionKind::SendBuffer:
        sndbuf = *o.size;
        return true;
      case SocketOptionKind::Ttl:
        ttl = *o.byte;
        return true;
      default:
        return opts.set(o);
    }
  }
  kpoll::IoEvents poll() override { return kpoll::IoEvents::OUT; }
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}
};

struct OptionFixture : SocketCallsTest {
  // A borrowed pointer into the socket below, which owns the object; it is valid only as long as
  // sock is filled.
  OptionKind* kind = nullptr;
  lib::Option<knet::Socket> sock;
  void SetUp() override {
    SocketCallsTest::SetUp();
    auto b = lib::Box<OptionKind>::make();
    // The pointer has to be taken before the box is moved into the socket, because b is empty
    // afterwards.
    kind = b.get();
    sock = knet::Socket(knet::SocketKind::Tcp, lib::Box<knet::SocketOps>(std::move(b)));
  }
  // The value lies above the length word, so even a long value written here cannot run over LEN.
  static constexpr uintptr_t VAL = MEM + 0x100;
  static constexpr uintptr_t LEN = MEM + 0x80;
  // Stores the offered room at LEN before the call; after a success the same word holds the number
  // of bytes written.
  KResult<void> getopt(int level, int name, uint32_t room) {
    put<uint32_t>(LEN, room);
    return sk::get_socket_option(*sock, level, name, VAL, LEN);
  }
  // The length can be given apart from the type, which lets a test announce 8 bytes for a 4-byte
  // value or half of a timeval.
  template <class T>
  KResult<void> setopt(int level, int name, const T& v, uint32_t len = sizeof(T)) {
    put(VAL, v);
    return sk::set_socket_option(*sock, level, name, VAL, len);
  }
};

TEST_F(OptionFixture, Table) {
  // Options outside the table, and ones the kind does not answer: ENOPROTOOPT.
  EXPECT_EQ(err(getopt(SOL_SOCKET, SO_BROADCAST, 4).unwrap_err()), ENOPROTOOPT);
  // SO_TYPE comes from the kind's stream flag, and cannot be set.
  ASSERT_TRUE(getopt(SOL_SOCKET, SO_TYPE, 4).is_ok());
  EXPECT_EQ(get<int32_t>(VAL), SOCK_STREAM);
  EXPECT_EQ(get<uint32_t>(LEN), 4u);
  // Two bytes cannot hold the 4-byte value, and the result is an error instead of a cut-off
  // number.
  EXPECT_EQ(err(getopt(SOL_SOCKET, SO_TYPE, 2).unwrap_err()), EINVAL);
  EXPECT_EQ(err(setopt(SOL_SOCKET, SO_TYPE, int32_t{1}).unwrap_err()), ENOPROTOOPT);
  EXPECT_EQ(err(getopt(SOL_SOCKET, SO_KEEPALIVE, 4).unwrap_err()), ENOPROTOOPT);
  // An unknown level gives the same error as an unknown option name.
  EXPECT_EQ(err(getopt(99, 1, 4).unwrap_err()), ENOPROTOOPT);
  // SO_PEERCRED needs 12 bytes.
  EXPECT_EQ(err(getopt(SOL_SOCKET, SO_PEERCRED, 8).unwrap_err()), EINVAL);
  // More room than needed is fine: the length comes back as 12, not 64.
  ASSERT_TRUE(getopt(SOL_SOCKET, SO_PEERCRED, 64).is_ok());
  EXPECT_EQ(get<uint32_t>(LEN), 12u);
  const ucred c = get<ucred>(VAL);
  EXPECT_EQ(c.pid, 42);
  EXPECT_EQ(c.uid, 1000u);
  EXPECT_EQ(c.gid, 100u);
  // A flag reads back as 0 or 1 whatever non-zero value set it.
  ASSERT_TRUE(setopt<int32_t>(SOL_SOCKET, SO_REUSEADDR, 7).is_ok());
  ASSERT_TRUE(getopt(SOL_SOCKET, SO_REUSEADDR, 4).is_ok());
  EXPECT_EQ(get<int32_t>(VAL), 1);
  // A length of 8 is refused although the value itself would be valid.
  EXPECT_EQ(err(setopt<int32_t>(SOL_SOCKET, SO_REUSEADDR, 1, 8).unwrap_err()), EINVAL);
  // Sizes: negative refused.
  EXPECT_EQ(err(setopt<int32_t>(SOL_SOCKET, SO_SNDBUF, -1).unwrap_err()), EINVAL);
  ASSERT_TRUE(setopt<int32_t>(SOL_SOCKET, SO_SNDBUF, 4096).is_ok());
  EXPECT_EQ(kind->sndbuf, 4096u);
  // 2^31 is one more than the largest 32-bit signed value. The getter has to fail here, since a
  // plain cast would report a negative size.
  kind->sndbuf = size_t(1) << 31;
  EXPECT_EQ(err(getopt(SOL_SOCKET, SO_SNDBUF, 4).unwrap_err()), EINVAL);
  // IP_TTL: below 256.
  EXPECT_EQ(err(setopt<uint32_t>(SOL_IP, IP_TTL, 300).unwrap_err()), EINVAL);
  // 255 is the largest value that fits the one-byte ttl, and it must come back unchanged in a
  // 4-byte result.
  ASSERT_TRUE(setopt<uint32_t>(SOL_IP, IP_TTL, 255).is_ok());
  ASSERT_TRUE(getopt(SOL_IP, IP_TTL, 4).is_ok());
  EXPECT_EQ(get<uint32_t>(VAL), 255u);
  // An unreadable value is EFAULT.
  EXPECT_EQ(err(sk::set_socket_option(*sock, SOL_SOCKET, SO_REUSEADDR, 0x500000, 4).unwrap_err()),
            EFAULT);
}

// knet::TcpInfo is the head of Linux's struct tcp_info, field for field.
#define TCP_INFO_AT(mine, linux) \
  static_assert(offsetof(knet::TcpInfo, mine) == offsetof(tcp_info, linux), #mine);
// Compares offsets up to total_retrans, which ends at byte 104. The fields after that are checked
// by number in the next test.
TCP_INFO_AT(state, tcpi_state)
TCP_INFO_AT(options, tcpi_options)
TCP_INFO_AT(rto, tcpi_rto)
TCP_INFO_AT(snd_mss, tcpi_snd_mss)
TCP_INFO_AT(unacked, tcpi_unacked)
TCP_INFO_AT(last_data_sent, tcpi_last_data_sent)
TCP_INFO_AT(pmtu, tcpi_pmtu)
TCP_INFO_AT(rtt, tcpi_rtt)
TCP_INFO_AT(snd_cwnd, tcpi_snd_cwnd)
TCP_INFO_AT(reordering, tcpi_reordering)
TCP_INFO_AT(total_retrans, tcpi_total_retrans)
#undef TCP_INFO_AT

TEST_F(OptionFixture, TcpInfoIsAPrefixOfTheRoomGiven) {
  // The rooms are nothing at all, the leading one-byte fields, the part up to total_retrans, the
  // full 232 bytes and more than the full record.
  for (uint32_t room : {0u, 8u, 104u, 232u, 300u}) {
    // Refilled for each room, so that a byte left by an earlier, longer answer cannot pass for a
    // new one.
    for (uintptr_t i = 0; i < 310; ++i) fakevm::at(VAL + i) = 0xEE;
    ASSERT_TRUE(getopt(IPPROTO_TCP, TCP_INFO, room).is_ok()) << room;
    const uint32_t n = room < 232 ? room : 232;
    EXPECT_EQ(get<uint32_t>(LEN), n);
    // This copies the whole host structure whatever the room was, so fields past n still hold 0xEE
    // and are looked at only when the room covers them.
    const tcp_info ti = get<tcp_info>(VAL);
    if (room >= 8) {
      EXPECT_EQ(ti.tcpi_state, 1);
      EXPECT_EQ(ti.tcpi_snd_wscale, 2);
      EXPECT_EQ(ti.tcpi_rcv_wscale, 7);
    }
    if (room >= 104) {
      EXPECT_EQ(ti.tcpi_rto, 200000u);
      EXPECT_EQ(ti.tcpi_snd_mss, 1460u);
      EXPECT_EQ(ti.tcpi_total_retrans, 3u);
    }
    if (room >= 232) {
      // Past the part the C library's header has (the kernel header's layout, checked
      // field by field in knet's socket test): bytes_acked at 120, snd_wnd at 228.
      EXPECT_EQ(get<uint64_t>(VAL + 120), 1ull << 40);
      EXPECT_EQ(get<uint32_t>(VAL + 228), 65535u);
    }
    // Nothing past what was written.
    EXPECT_EQ(fakevm::at(VAL + n), 0xEE);
  }
  // The record can be read but not set.
  EXPECT_EQ(err(setopt(IPPROTO_TCP, TCP_INFO, int32_t{0}).unwrap_err()), ENOPROTOOPT);
}

TEST_F(OptionFixture, Timeouts) {
  // The value itself is valid; only the length of 8, half of a timeval, makes the call fail.
  const timeval bad_len{1, 0};
  EXPECT_EQ(err(setopt(SOL_SOCKET, SO_RCVTIMEO, bad_len, 8).unwrap_err()), EINVAL);
  // Microseconds must stay below one million; they are not carried over into the seconds.
  EXPECT_EQ(err(setopt(SOL_SOCKET, SO_RCVTIMEO, timeval{1, 1000000}).unwrap_err()), EINVAL);
  EXPECT_EQ(err(setopt(SOL_SOCKET, SO_RCVTIMEO, timeval{-1, 0}).unwrap_err()), EINVAL);
  // 500000 microseconds become 500000000 nanoseconds in the stored duration, and the read below
  // turns them back.
  ASSERT_TRUE(setopt(SOL_SOCKET, SO_RCVTIMEO, timeval{2, 500000}).is_ok());
  EXPECT_EQ(*kind->opts.recv_timeout(), (knet::Duration{2, 500000000}));
  ASSERT_TRUE(getopt(SOL_SOCKET, SO_RCVTIMEO, 16).is_ok());
  EXPECT_EQ(get<uint32_t>(LEN), 16u);
  const timeval back = get<timeval>(VAL);
  EXPECT_EQ(back.tv_sec, 2);
  EXPECT_EQ(back.tv_usec, 500000);
  // 0 turns it off and reads back as {0, 0}; a value past 64 bits of nanoseconds is none too.
  ASSERT_TRUE(setopt(SOL_SOCKET, SO_RCVTIMEO, timeval{0, 0}).is_ok());
  EXPECT_TRUE(kind->opts.recv_timeout().is_none());
  ASSERT_TRUE(setopt(SOL_SOCKET, SO_SNDTIMEO, timeval{INT64_MAX, 999999}).is_ok());
  EXPECT_TRUE(kind->opts.send_timeout().is_none());
  ASSERT_TRUE(getopt(SOL_SOCKET, SO_SNDTIMEO, 16).is_ok());
  EXPECT_EQ(get<timeval>(VAL).tv_sec, 0);
  // One byte less than a timeval is an error, not a shortened answer.
  EXPECT_EQ(err(getopt(SOL_SOCKET, SO_SNDTIMEO, 15).unwrap_err()), EINVAL);
}

TEST_F(OptionFixture, AddressWriteBack) {
  constexpr uintptr_t ADDR = MEM + 0x200, ALEN = MEM + 0x300;
  for (int i = 0; i < 16; ++i) fakevm::at(ADDR + i) = 0xAA;
  // Room for half of a 16-byte address: 8 bytes are written, yet the length comes back as 16, so
  // the caller can tell that it was cut.
  put<uint32_t>(ALEN, 8);
  ASSERT_TRUE(sk::write_addr_back(*sock->local_addr(), ADDR, ALEN).is_ok());
  EXPECT_EQ(get<uint32_t>(ALEN), 16u);
  sockaddr_in in;
  std::memset(&in, 0xAA, sizeof(in));
  // Takes only the 8 bytes that were written. They are enough for the family, the port and the
  // IPv4 address, which are checked below.
  std::memcpy(&in, &fakevm::at(ADDR), 8);
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(ntohs(in.sin_port), 8080);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0x7f000001u);
  EXPECT_EQ(fakevm::at(ADDR + 8), 0xAA);  // past the room: untouched
  // The length word would still lie in mapped memory here, but no longer on a 4-byte boundary.
  EXPECT_EQ(err(sk::write_addr_back(*sock->local_addr(), ADDR, ALEN + 2).unwrap_err()), EFAULT);
}

// A descriptor table of at most `limit` objects for the codec.
struct FakeTable {
  // Holds a reference to each object, so entries here count towards strong_count in the tests.
  std::map<int32_t, kapi::file::FileLikeRef> fds;
  size_t limit = 1024;
  // One entry for each successful add, in the order of adding and not by descriptor number.
  std::vector<bool> cloexec;
  // Hands back a further reference, which the caller keeps after the lookup. Negative and unused
  // numbers give the same error.
  KResult<kapi::file::FileLikeRef> get(int32_t fd) {
    auto it = fds.find(fd);
    if (fd < 0 || it == fds.end()) return lib::Err(KErrorKind::BadFileDescriptor);
    return it->second;
  }
  // Uses the lowest free number: with 0 and 2 taken it gives 1. When the table is full, f is
  // dropped on return, so a refused object does not stay referenced.
  KResult<int32_t> add(kapi::file::FileLikeRef f, bool ce) {
    if (fds.size() >= limit) return lib::Err(KErrorKind::TooManyOpenFiles);
    int32_t n = 0;
    while (fds.count(n)) ++n;
    fds[n] = std::move(f);
    cloexec.push_back(ce);
    return n;
  }
};

class Obj final : public kapi::file::FileLike {
 public:
  kapi::file::FileKind kind() const override { return kapi::file::FileKind::Dummy; }
  kpoll::IoEvents poll() override { return {}; }
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}
  KResult<lib::String> path() override { return lib::String::from("obj"); }
};

struct ControlFixture : SocketCallsTest {
  // The sender starts with three objects and the receiver empty, so whatever shows up in the
  // receiver was installed by the builder.
  FakeTable sender, receiver;
  // These callbacks capture the fixture and look up its table at each call, so a test can assign a
  // fresh table and go on using them.
  std::function<KResult<kapi::file::FileLikeRef>(int32_t)> sget = [this](int32_t fd) {
    return sender.get(fd);
  };
  std::function<KResult<int32_t>(kapi::file::FileLikeRef, bool)> sadd =
      [this](kapi::file::FileLikeRef f, bool c) { return sender.add(std::move(f), c); };
  std::function<KResult<kapi::file::FileLikeRef>(int32_t)> rget = [this](int32_t fd) {
    return receiver.get(fd);
  };
  std::function<KResult<int32_t>(kapi::file::FileLikeRef, bool)> radd =
      [this](kapi::file::FileLikeRef f, bool c) { return receiver.add(std::move(f), c); };
  FdOps send_ops() { return FdOps{sget, sadd}; }
  FdOps recv_ops() { return FdOps{rget, radd}; }
  std::vector<kapi::file::FileLikeRef> objs;

  void SetUp() override {
    SocketCallsTest::SetUp();
    for (int i = 0; i < 3; ++i) {
      objs.push_back(kapi::file::FileLikeRef(lib::Arc<Obj>::make()));
      // After this each object has two references, one in objs and one in the sender's table. The
      // counts in the tests start from there.
      sender.fds[10 + i] = objs.back();
    }
  }
  // One SCM_RIGHTS header at `at` carrying `fds`; gives the area's length.
  uint64_t put_rights(uintptr_t at, std::vector<int32_t> fds, int level = SOL_SOCKET,
                      int type = SCM_RIGHTS) {
    // Two descriptors give 16 + 8 = 24. One gives 20, which is written to the header as it is,
    // while the returned length is rounded up to 24, where the next header has to begin.
    const uint64_t len = 16 + 4 * fds.size();
    put(at, CMsgHdr{len, level, type});
    for (size_t i = 0; i < fds.size(); ++i) put<int32_t>(at + 16 + 4 * i, fds[i]);
    return sk::cmsg_align(len);
  }
  // Makes a new set of references that the builder takes over, so anything it does not install or
  // release shows up as a count that is too high.
  lib::Vec<kapi::file::FileLikeRef> three() {
    lib::Vec<kapi::file::FileLikeRef> v;
    for (auto& o : objs) (void)v.try_push(o);
    return v;
  }
};

TEST_F(ControlFixture, ParseWalksEveryHeader) {
  constexpr uintptr_t C = MEM + 0x400;
  // Both messages occupy 24 bytes, so the area is 48 long. The second header is found only if the
  // walk steps by the aligned length and not by its neighbour's raw one.
  uint64_t len = put_rights(C, {10, 11});
  len += put_rights(C + len, {12});
  auto list = sk::parse_control(C, len, send_ops());
  ASSERT_TRUE(list.is_ok());
  ASSERT_EQ(list->len(), 2u);
  // The cast holds because each entry in the list was made by parse_control.
  auto& first = static_cast<CMsg&>(*(*list)[0]);
  ASSERT_EQ(first.rights().len(), 2u);
  EXPECT_EQ(first.rights()[0].get(), objs[0].get());
  EXPECT_EQ(static_cast<CMsg&>(*(*list)[1]).rights()[0].get(), objs[2].get());
  // Refusals: cmsg_len past the area, SCM_CREDENTIALS, a short header, -1, a closed number.
  put_rights(C, {10});
  // The header claims 20 bytes but the area ends after 16.
  EXPECT_EQ(err(sk::parse_control(C, 16, send_ops()).unwrap_err()), EINVAL);
  put_rights(C, {10}, SOL_SOCKET, SCM_CREDENTIALS);
  EXPECT_EQ(err(sk::parse_control(C, 24, send_ops()).unwrap_err()), EINVAL);
  // A length of 8 is less than the 16-byte header itself; subtracting the header from it would
  // wrap around.
  put(C, CMsgHdr{8, SOL_SOCKET, SCM_RIGHTS});
  EXPECT_EQ(err(sk::parse_control(C, 24, send_ops()).unwrap_err()), EINVAL);
  // Descriptor 10 is found before -1 fails, so one reference has already been taken when the call
  // gives up.
  put_rights(C, {10, -1});
  EXPECT_EQ(err(sk::parse_control(C, 24, send_ops()).unwrap_err()), EBADF);
  put_rights(C, {10, 99});
  EXPECT_EQ(err(sk::parse_control(C, 24, send_ops()).unwrap_err()), EBADF);
  // References gathered before a failure are released: the fixture's, the table's and the
  // first list's stay.
  EXPECT_EQ(objs[0].strong_count(), 3u);
  // More than SCM_MAX_FD descriptors in one message.
  std::vector<int32_t> many(254, 10);
  // 254 descriptors are one too many. The same number repeated counts each time, so the limit is
  // on entries and not on distinct files.
  const uint64_t big = put_rights(C, many);
  EXPECT_EQ(err(sk::parse_control(C, big, send_ops()).unwrap_err()), EINVAL);
  // With one entry fewer, 253, the same message is accepted.
  many.pop_back();
  auto ok = sk::parse_control(C, put_rights(C, many), send_ops());
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(static_cast<CMsg&>(*(*ok)[0]).rights().len(), 253u);
  // A trailing piece shorter than a header is not read; no area at all gives nothing.
  EXPECT_TRUE(sk::parse_control(C, 8, send_ops())->is_empty());
  EXPECT_TRUE(sk::parse_control(0, 64, send_ops())->is_empty());
  // An area past 20480 bytes is ENOBUFS before anything is read or allocated.
  EXPECT_EQ(err(sk::parse_control(C, 20481, send_ops()).unwrap_err()), ENOBUFS);
  // The size is checked before the address: address 0 with 64 bytes gave an empty list above, but
  // with a huge length it is an error.
  EXPECT_EQ(err(sk::parse_control(0, uint64_t{1} << 40, send_ops()).unwrap_err()), ENOBUFS);
  // An unreadable header is EFAULT.
  EXPECT_EQ(err(sk::parse_control(MEM + 0x2000, 64, send_ops()).unwrap_err()), EFAULT);
}

TEST_F(ControlFixture, BuilderInstallsWhatFits) {
  constexpr uintptr_t C = MEM + 0x800;
  // Three descriptors need 28 bytes, 32 with padding, so 40 holds them all. 24 leaves 8 bytes
  // after the header and so room for two. 8 cannot hold a header and 16 holds nothing but one, so
  // in both cases nothing is written and the length stays 0.
  struct Case {
    uint64_t capacity;
    size_t installed;
    uint64_t controllen;
    bool truncated;
  } cases[] = {{40, 3, 32, false}, {24, 2, 24, true}, {8, 0, 0, true}, {16, 0, 0, true}};
  for (const Case& c : cases) {
    // Replacing the table also drops the references from the previous case. The last case installs
    // nothing, so none from here are left when the count is checked after the loop.
    receiver = FakeTable{};
    CMsgBuilder b(C, c.capacity, true);
    auto r = b.push(SOL_SOCKET, SCM_RIGHTS, three(), recv_ops());
    ASSERT_TRUE(r.is_ok());
    // The result tells whether a message was written; being cut short is not an error and shows
    // only in truncated().
    EXPECT_EQ(*r, c.installed > 0) << c.capacity;
    EXPECT_EQ(receiver.fds.size(), c.installed) << c.capacity;
    EXPECT_EQ(b.len(), c.controllen) << c.capacity;
    EXPECT_EQ(b.truncated(), c.truncated) << c.capacity;
    if (c.installed > 0) {
      const CMsgHdr h = get<CMsgHdr>(C);
      EXPECT_EQ(h.cmsg_len, 16 + 4 * c.installed);
      EXPECT_EQ(h.cmsg_level, SOL_SOCKET);
      EXPECT_EQ(h.cmsg_type, SCM_RIGHTS);
      // The numbers in user memory must lead to the sent objects in their original order, not just
      // to some installed objects.
      for (size_t i = 0; i < c.installed; ++i)
        EXPECT_EQ(receiver.fds.at(get<int32_t>(C + 16 + 4 * i)).get(), objs[i].get());
    }
    for (bool ce : receiver.cloexec) EXPECT_TRUE(ce);
  }
  // Objects not installed are released.
  EXPECT_EQ(objs[2].strong_count(), 2u);  // the fixture's and the sender table's
  // A full table: what went in is reported with MSG_CTRUNC, the rest released; no error.
  receiver = FakeTable{};
  // The 64 bytes of capacity are ample, so only the table's limit can stop the builder after the
  // first descriptor.
  receiver.limit = 1;
  CMsgBuilder b(C, 64, false);
  ASSERT_TRUE(b.push(SOL_SOCKET, SCM_RIGHTS, three(), recv_ops()).is_ok());
  EXPECT_EQ(receiver.fds.size(), 1u);
  EXPECT_TRUE(b.truncated());
  // The header is cut to the one descriptor that went in, 16 + 4 = 20, and the used area is its
  // aligned size, 24.
  EXPECT_EQ(get<CMsgHdr>(C).cmsg_len, 20u);
  EXPECT_EQ(b.len(), 24u);
  EXPECT_EQ(objs[1].strong_count(), 2u);
  // An unwritable area installs nothing.
  receiver = FakeTable{};
  // Only 8 bytes are mapped from here on, although the capacity says 64, so not even the header
  // fits.
  CMsgBuilder bad(MEM + 0x2000 - 8, 64, false);
  EXPECT_EQ(err(bad.push(SOL_SOCKET, SCM_RIGHTS, three(), recv_ops()).unwrap_err()), EFAULT);
  // The table must still be empty, since a descriptor installed now would have a number that the
  // receiver never learns.
  EXPECT_TRUE(receiver.fds.empty());
}

// Unix sockets passed in SCM_RIGHTS messages: a socket queued on itself, and two queued on
// each other, are freed by a collection once nothing else holds them; a socket queued on one
// still held stays, and so does what is queued on it.
class PassedSockets : public ::testing::Test {
 protected:
  static constexpr knet::UnixCredentials ME{42, 0, 0};
  using FileLikeRef = kapi::file::FileLikeRef;
  using Weak = lib::Weak<kapi::file::FileLike>;

  // Wraps both ends of a connected pair as file objects, the form in which descriptors are passed,
  // so that a socket can itself be sent in a message.
  static std::pair<FileLikeRef, FileLikeRef> pair() {
    auto p = knet::unix_sock::UnixDomainSocket::new_pair(false, ME);
    EXPECT_TRUE(p.is_ok());
    return {FileLikeRef(lib::Arc<kapi::file::Socket>::make(std::move(p->first))),
            FileLikeRef(lib::Arc<kapi::file::Socket>::make(std::move(p->second)))};
  }
  // The cast is valid only for objects made by pair(), not for other kinds of file.
  static knet::Socket& inner(const FileLikeRef& f) {
    return static_cast<kapi::file::Socket&>(*f).inner();
  }
  // One byte carrying `objs`, sent from `from` (to its pair peer).
  static void send(const FileLikeRef& from, std::vector<FileLikeRef> objs) {
    auto m = lib::Box<CMsg>::make();
    // Each object is added as another reference, so the caller's own stays in place and has to be
    // dropped separately.
    for (auto& o : objs) ASSERT_TRUE(m->add_right(o).is_ok());
    knet::SendOptions opts;
    ASSERT_TRUE(opts.cmsg.try_push(lib::Box<knet::Ancillary>(std::move(m))).is_ok());
    const uint8_t b = 'x';
    knet::unix_sock::BytesSource src(lib::Bytes(&b, 1));
    // A failed send counts as 0 bytes here, so the comparison with 1 also catches errors.
    ASSERT_EQ(inner(from).send(src, std::move(opts)).unwrap_or(0), 1u);
  }
  // The objects of the next datagram `at` receives.
  static std::vector<FileLikeRef> recv(const FileLikeRef& at) {
    uint8_t b[4];
    knet::unix_sock::BytesSink sink(lib::MutBytes(b, sizeof b));
    knet::AncillaryList got;
    knet::RecvOptions opts;
    // The receive call fills this local list, which therefore has to outlive the call.
    opts.cmsg = &got;
    EXPECT_EQ(inner(at).recv(sink, opts).unwrap_or(0), 1u);
    std::vector<FileLikeRef> out;
    for (auto& a : got) {
      // Moves the references out of the message, so the objects survive when the list is destroyed
      // at the end.
      auto rights = static_cast<CMsg&>(*a).take_rights();
      for (auto& r : rights) out.push_back(r);
    }
    return out;
  }
  // The test's own references are gone by now, so a socket still counted here was leaked in a
  // queue and would distort the count in later tests.
  void TearDown() override { EXPECT_EQ(passed::sockets_in_flight(), 0u); }
};

TEST_F(PassedSockets, RingsGoKeptOnesStay) {
  // a is queued on itself (b sends it to a); c and d are queued on each other.
  auto [a, b] = pair();
  auto [c, d] = pair();
  // The message travels to the sender's peer, so a ends up in its own receive queue and keeps
  // itself alive.
  send(b, {a});
  // Sending c from c puts it in d's queue, and the next line puts d in c's, which closes a ring of
  // two.
  send(c, {c});
  send(d, {d});
  // x is queued on e, which stays held; y only on x.
  auto [e, f] = pair();
  auto [x, y] = pair();
  send(f, {x});
  send(y, {y});
  // The five are a, c, d, x and y, each queued once. b, e and f were never sent and do not count.
  EXPECT_EQ(passed::sockets_in_flight(), 5u);
  // Weak references show whether an object still exists without keeping it alive, which strong
  // ones would do and so defeat the test.
  Weak wa = a.downgrade(), wc = c.downgrade(), wd = d.downgrade(), wx = x.downgrade(),
       wy = y.downgrade();
  passed::collect();  // each still has a descriptor: nothing goes
  EXPECT_TRUE(wa.upgrade().is_some() && wc.upgrade().is_some());
  // From here on a, c and d are referenced only from queues inside their own rings. x can still be
  // reached through e, and y through x, because e is not dropped.
  a = FileLikeRef();
  b = FileLikeRef();
  c = FileLikeRef();
  d = FileLikeRef();
  x = FileLikeRef();
  y = FileLikeRef();
  passed::collect();
  EXPECT_TRUE(wa.upgrade().is_none());
  EXPECT_TRUE(wc.upgrade().is_none());
  EXPECT_TRUE(wd.upgrade().is_none());
  EXPECT_TRUE(wx.upgrade().is_some());
  EXPECT_TRUE(wy.upgrade().is_some());
  // Only x and y are still queued; the freed rings have left the count.
  EXPECT_EQ(passed::sockets_in_flight(), 2u);
  // What e holds can still be received, and what is queued on it too.
  auto got_x = recv(e);
  ASSERT_EQ(got_x.size(), 1u);
  // y can be reached only through x, so x has to be received first, and got_x keeps it alive
  // during this call.
  auto got_y = recv(got_x[0]);
  ASSERT_EQ(got_y.size(), 1u);
  EXPECT_EQ(got_y[0].get(), wy.upgrade()->get());
}

}  // namespace
