// The socket calls on the kernel's handlers, in a test process with real user memory and a
// real descriptor table, over a datagram socket kind that delivers to itself: descriptors
// passed with SCM_RIGHTS and received into control areas of several sizes, truncation flags,
// recvfrom dropping passed descriptors, time-outs and MSG_DONTWAIT as EAGAIN, options and
// address write-back; Unix sockets passed to themselves freed at close.
#include <cstddef>

#include "kapi/file/eventfd.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/socket.h"
#include "kapi/socket_addr.h"
#include "kapi/syscall/handlers.h"
#include "kapi/syscall/passed_fds.h"
#include "kapi/syscall/socket_args.h"
#include "kapi/unittest_support.h"
#include "lib/vec_deque.h"
#include "unittest/unittest.h"

// Drives the socket calls the way a program would: a test lays out a message in user memory
// through Msg, calls KernelHandlers directly, then checks the returned number, the same memory,
// the descriptor table and the objects' reference counts. In the first test LoopDgram sits under
// one socket, so what a send queues the next receive takes from the front. The steps there share
// that queue, and each group has to drain it before the next begins. The second test uses a real
// socket pair, because it is about who keeps a queued socket alive.
#define UNITTEST_MODULE "kapi::syscall::socket::tests"

using kapi::syscall::KernelHandlers;
using kapi::syscall::sock::CMsgHdr;
using kapi::syscall::sock::MsgHdr;
using kerrno::KErrorKind;
using kerrno::KResult;
using unittest::TestResult;
namespace sk = kapi::syscall::sock;

namespace {

// A datagram socket whose sends queue on itself.
class LoopDgram final : public knet::SocketOps {
 public:
  // Owns its ancillary list, so objects passed with a datagram stay referenced until it is
  // received or removed.
  struct Datagram {
    lib::Vec<uint8_t> bytes;
    knet::AncillaryList cmsg;
  };
  knet::GeneralOptions opts;
  lib::Vec<Datagram> queue;
  // Recorded before anything in send can fail; the test reads it to see how the user's flags were
  // translated.
  uint32_t last_send_flags = 0;

  KResult<void> bind(knet::SocketAddrEx) override { return lib::Ok(); }
  KResult<void> connect(knet::SocketAddrEx) override { return lib::Ok(); }
  KResult<void> listen(uint32_t) override { return lib::Ok(); }
  KResult<knet::Socket> accept() override { return lib::Err(KErrorKind::OperationNotSupported); }
  // The ancillary list is moved in only after the bytes were read, so a send that fails earlier
  // queues nothing.
  KResult<size_t> send(kio::ReadBuf& src, knet::SendOptions o) override {
    last_send_flags = o.flags;
    Datagram d;
    if (d.bytes.try_resize(src.remaining()).is_err()) return lib::Err(KErrorKind::NoMemory);
    const size_t n = TRY(src.read(lib::MutBytes(d.bytes.data(), d.bytes.len())));
    d.cmsg = std::move(o.cmsg);
    if (queue.try_push(std::move(d)).is_err()) return lib::Err(KErrorKind::NoMemory);
    return n;
  }
  // Takes the front datagram without ever sleeping: an empty queue gives WouldBlock, TimedOut or
  // Interrupted at once, depending on the flags and options.
  KResult<size_t> recv(kio::WriteBuf& dst, knet::RecvOptions o) override {
    if (queue.is_empty()) {
      if (opts.nonblocking() || (o.flags & knet::RecvFlags::DONT_WAIT) != 0)
        return lib::Err(KErrorKind::WouldBlock);
      // No sender can come: the wait would end at its time-out.
      if (opts.recv_timeout().is_some()) return lib::Err(KErrorKind::TimedOut);
      return lib::Err(KErrorKind::Interrupted);
    }
    Datagram& d = queue[0];
    const size_t room = dst.remaining_mut();
    const size_t n = d.bytes.len() < room ? d.bytes.len() : room;
    TRY(dst.write(lib::Bytes(d.bytes.data(), n)));
    // Copied out now because remove(0) below ends the element that d refers to.
    const size_t whole = d.bytes.len();
    // A peek leaves the datagram queued and hands over neither descriptors nor address. In a real
    // receive with no list to fill, the ancillary objects are dropped together with the datagram.
    if ((o.flags & knet::RecvFlags::PEEK) == 0) {
      if (o.cmsg != nullptr) {
        for (size_t i = 0; i < d.cmsg.len(); ++i) (void)o.cmsg->try_push(std::move(d.cmsg[i]));
      }
      if (o.from != nullptr) *o.from = local();
      (void)queue.remove(0);
    }
    // With ten bytes queued and room for four, n is 4 and whole is 10; TRUNCATE selects the 10,
    // which tells the caller that six bytes were cut.
    return (o.flags & knet::RecvFlags::TRUNCATE) != 0 ? whole : n;
  }
  // An IP address, although the test declares its socket as Unix; hence the 16-byte length and
  // family 2 that the test expects back.
  static knet::SocketAddrEx local() {
    knet::IpSocketAddr a;
    a.addr[0] = 127;
    a.addr[3] = 1;
    a.port = 5000;
    return knet::SocketAddrEx::of_ip(a);
  }
  KResult<knet::SocketAddrEx> local_addr() override { return local(); }
  KResult<knet::SocketAddrEx> peer_addr() override { return lib::Err(KErrorKind::NotConnected); }
  KResult<void> shutdown(knet::Shutdown) override { return lib::Ok(); }
  KResult<bool> get_option_inner(knet::GetSocketOption o) override { return opts.get(o); }
  KResult<bool> set_option_inner(knet::SetSocketOption o) override { return opts.set(o); }
  kpoll::IoEvents poll() override { return kpoll::IoEvents::OUT; }
  // Nothing needs to be kept, as recv has no wait that a waker could end.
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}
};

// Folds a result into the single number a program sees: the value itself, or the errno negated, so
// an invalid argument reads -22.
int64_t err_of(const kapi::syscall::Outcome& r) {
  return r.is_err() ? -int64_t(r.unwrap_err().to_errno().value()) : *r;
}

// Only differences between two calls matter to the tests, so descriptors that were already open do
// no harm.
size_t open_count() {
  kapi::file::FdTableRef t = FD_TABLE.get();
  return (*t->read())->count();
}

// User memory laid out for one sendmsg/recvmsg: the record, one iovec, data, control.
struct Msg {
  // Byte offsets into the buffer. HDR is 0, so the buffer's own address is also the address of the
  // message record. All regions lie in the first 2048 bytes, the part that set clears.
  static constexpr size_t HDR = 0, IOV = 64, DATA = 128, CONTROL = 512, NAME = 1024, LEN = 1100;
  kapi::unittest_support::TestUserBuffer& buf;
  // Uses the user address as a plain pointer, so the buffer must be mapped in the address space
  // the test runs in.
  uint8_t* at(size_t off) { return reinterpret_cast<uint8_t*>(buf.user_addr() + off); }
  MsgHdr& hdr() { return *reinterpret_cast<MsgHdr*>(at(HDR)); }
  // Wipes every region, NAME and LEN included, so it must come before the data, the rights or a
  // length are written. A control_len of zero also leaves msg_control null.
  void set(size_t data_len, size_t control_len) {
    __builtin_memset(at(0), 0, 2048);
    auto* iov = reinterpret_cast<kapi::mm::IoVec*>(at(IOV));
    iov->iov_base = buf.user_addr() + DATA;
    iov->iov_len = int64_t(data_len);
    MsgHdr& h = hdr();
    h.msg_iov = buf.user_addr() + IOV;
    h.msg_iovlen = 1;
    h.msg_control = control_len ? buf.user_addr() + CONTROL : 0;
    h.msg_controllen = control_len;
  }
  // Writes one SCM_RIGHTS record: a 16-byte header, then four bytes per descriptor. It replaces
  // msg_controllen but not msg_control, so set must have been called first with a nonzero
  // control_len.
  void rights(const int32_t* fds, size_t n) {
    auto* c = reinterpret_cast<CMsgHdr*>(at(CONTROL));
    *c = CMsgHdr{16 + 4 * n, sk::SOL_SOCKET, sk::SCM_RIGHTS};
    __builtin_memcpy(at(CONTROL + 16), fds, 4 * n);
    // The record's own length stays unrounded while the area's is aligned: three descriptors give
    // 28 and 32.
    hdr().msg_controllen = sk::cmsg_align(16 + 4 * n);
  }
};

}  // namespace

UNITTEST_CUSTOM(test_socket_calls_pass_descriptors) {
  auto ops = lib::Box<LoopDgram>::make();
  // Ownership moves into the socket below; the pointer stays usable because file keeps that socket
  // alive to the end of the test.
  LoopDgram* kind = ops.get();
  auto file = lib::Arc<kapi::file::Socket>::make(
      knet::Socket(knet::SocketKind::Unix, false, lib::Box<knet::SocketOps>(std::move(ops))));
  auto sfd = kapi::file::add_file_like(kapi::file::FileLikeRef(file), false);
  UT_ASSERT(sfd.is_ok());
  const int32_t s = *sfd;
  int32_t passed[3];
  kapi::file::FileLikeRef objs[3];
  for (int i = 0; i < 3; ++i) {
    // Each object now has two references, this one and its descriptor's. A count of two later
    // means that no queued or received copy remains.
    objs[i] = kapi::file::FileLikeRef(kapi::file::event::EventFd::new_(0, false).unwrap());
    auto fd = kapi::file::add_file_like(objs[i], false);
    UT_ASSERT(fd.is_ok());
    passed[i] = *fd;
  }
  auto ub = kapi::unittest_support::TestUserBuffer::new_(4096);
  UT_ASSERT(ub.is_ok());
  Msg m{*ub};
  const uint64_t msg = ub->user_addr();

  // Three descriptors into 40, 24 and 8 bytes of control area.
  struct Case {
    // Size of the receiving area. After the 16-byte header, 24 bytes leave room for two
    // descriptors, and 8 bytes cannot even hold the header.
    size_t control;
    size_t installed;
    // The length expected back: 28 bytes rounded up to 32 for three descriptors, exactly 24 for
    // two, and 0 when nothing was written.
    uint64_t controllen;
    int32_t flags;
  } cases[] = {
      {40, 3, 32, 0}, {24, 2, 24, int32_t(sk::MSG_CTRUNC)}, {8, 0, 0, int32_t(sk::MSG_CTRUNC)}};
  for (const Case& c : cases) {
    m.set(5, 64);
    __builtin_memcpy(m.at(Msg::DATA), "hello", 5);
    m.rights(passed, 3);
    UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendmsg(s, msg, sk::MSG_NOSIGNAL)), 5);
    const size_t before = open_count();
    // Also erases the sent bytes, so the "hello" found afterwards can only come from the receive.
    m.set(16, c.control);
    UT_ASSERT_EQ(err_of(KernelHandlers::sys_recvmsg(s, msg, sk::MSG_CMSG_CLOEXEC)), 5);
    UT_ASSERT(__builtin_memcmp(m.at(Msg::DATA), "hello", 5) == 0);
    UT_ASSERT_EQ(open_count(), before + c.installed);
    UT_ASSERT_EQ(m.hdr().msg_controllen, c.controllen);
    UT_ASSERT_EQ(m.hdr().msg_flags, c.flags);
    if (c.installed > 0) {
      const auto* h = reinterpret_cast<CMsgHdr*>(m.at(Msg::CONTROL));
      UT_ASSERT_EQ(h->cmsg_len, 16 + 4 * c.installed);
      for (size_t i = 0; i < c.installed; ++i) {
        int32_t got;
        __builtin_memcpy(&got, m.at(Msg::CONTROL + 16 + 4 * i), 4);
        auto f = kapi::file::get_file_like(got);
        // The received number is new, but it must lead to the very same object.
        UT_ASSERT(f.is_ok() && f->get() == objs[i].get());
        UT_ASSERT(kapi::file::close_file_like(got).is_ok());
      }
    }
  }
  // Only the passing descriptors are left referring to the objects.
  UT_ASSERT_EQ(objs[2].strong_count(), size_t(2));

  // A cut datagram: MSG_TRUNC in msg_flags; with MSG_TRUNC the whole length.
  m.set(10, 0);
  __builtin_memcpy(m.at(Msg::DATA), "0123456789", 10);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendmsg(s, msg, 0)), 10);
  // Sent twice because each receive below uses up a whole datagram, even when it returns only part
  // of it.
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendmsg(s, msg, 0)), 10);
  m.set(4, 0);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_recvmsg(s, msg, 0)), 4);
  UT_ASSERT_EQ(m.hdr().msg_flags, int32_t(sk::MSG_TRUNC));
  m.set(4, 0);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_recvmsg(s, msg, sk::MSG_TRUNC)), 10);

  // recvfrom installs none of the passed descriptors; it writes the sender's address.
  m.set(1, 64);
  m.rights(passed, 2);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendmsg(s, msg, 0)), 1);
  const size_t before = open_count();
  *reinterpret_cast<uint32_t*>(m.at(Msg::LEN)) = 8;
  UT_ASSERT_EQ(
      err_of(KernelHandlers::sys_recvfrom(s, ub->user_addr() + Msg::DATA, 16, 0,
                                          ub->user_addr() + Msg::NAME, ub->user_addr() + Msg::LEN)),
      1);
  UT_ASSERT_EQ(open_count(), before);
  // Only 8 bytes were offered, yet the full address size is written back; the family still fits in
  // the part that was copied.
  UT_ASSERT_EQ(*reinterpret_cast<uint32_t*>(m.at(Msg::LEN)), 16u);
  UT_ASSERT_EQ(*reinterpret_cast<uint16_t*>(m.at(Msg::NAME)), uint16_t(2));
  UT_ASSERT_EQ(objs[0].strong_count(), size_t(2));

  // Refused control areas.
  m.set(1, 64);
  m.rights(passed, 1);
  // The record still claims 20 bytes, more than the 16 the area now has.
  m.hdr().msg_controllen = 16;
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendmsg(s, msg, 0)), -22);
  const int32_t bad = -1;
  m.rights(&bad, 1);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendmsg(s, msg, 0)), -9);
  // The bad descriptor is still in place, so -22 instead of -9 shows that the flag is refused
  // before the descriptor is looked up.
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendmsg(s, msg, 0x80000000u)), -22);
  UT_ASSERT(kind->queue.is_empty());

  // MSG_DONTWAIT, and an expired SO_RCVTIMEO, reach the program as EAGAIN; the time-out
  // reads back as set.
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_recvfrom(s, ub->user_addr() + Msg::DATA, 16,
                                                   sk::MSG_DONTWAIT, 0, 0)),
               -11);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendto(s, ub->user_addr() + Msg::DATA, 1,
                                                 sk::MSG_DONTWAIT | sk::MSG_NOSIGNAL, 0, 0)),
               1);
  UT_ASSERT_EQ(kind->last_send_flags, knet::SendFlags::DONT_WAIT | knet::SendFlags::NO_SIGNAL);
  // Drains the byte just sent; otherwise the time-out check below would find data.
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_recvfrom(s, ub->user_addr() + Msg::DATA, 16, 0, 0, 0)),
               1);
  // Zero seconds and 1000 microseconds.
  const int64_t tv[2] = {0, 1000};
  __builtin_memcpy(m.at(Msg::NAME), tv, 16);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_setsockopt(s, sk::SOL_SOCKET, sk::SO_RCVTIMEO,
                                                     ub->user_addr() + Msg::NAME, 16)),
               0);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_recvfrom(s, ub->user_addr() + Msg::DATA, 16, 0, 0, 0)),
               -11);
  // Cleared so that the 1000 read back comes from getsockopt and not from the copy made above.
  __builtin_memset(m.at(Msg::NAME), 0, 16);
  *reinterpret_cast<uint32_t*>(m.at(Msg::LEN)) = 16;
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_getsockopt(s, sk::SOL_SOCKET, sk::SO_RCVTIMEO,
                                                     ub->user_addr() + Msg::NAME,
                                                     ub->user_addr() + Msg::LEN)),
               0);
  UT_ASSERT_EQ(reinterpret_cast<int64_t*>(m.at(Msg::NAME))[1], 1000);
  // SO_TYPE from the kind's stream flag: a datagram socket.
  *reinterpret_cast<uint32_t*>(m.at(Msg::LEN)) = 4;
  UT_ASSERT_EQ(
      err_of(KernelHandlers::sys_getsockopt(
          s, sk::SOL_SOCKET, sk::SO_TYPE, ub->user_addr() + Msg::NAME, ub->user_addr() + Msg::LEN)),
      0);
  UT_ASSERT_EQ(*reinterpret_cast<int32_t*>(m.at(Msg::NAME)), sk::SOCK_DGRAM);

  // Names, shutdown and listen on a Unix socket; a pipe-less descriptor is no socket.
  *reinterpret_cast<uint32_t*>(m.at(Msg::LEN)) = 8;
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_getsockname(s, ub->user_addr() + Msg::NAME,
                                                      ub->user_addr() + Msg::LEN)),
               0);
  UT_ASSERT_EQ(*reinterpret_cast<uint32_t*>(m.at(Msg::LEN)), 16u);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_getpeername(s, ub->user_addr() + Msg::NAME,
                                                      ub->user_addr() + Msg::LEN)),
               -107);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_shutdown(s, 3)), -22);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_shutdown(s, 2)), 0);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_listen(s, -2)), -22);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_listen(s, 5)), 0);
  // This descriptor is an eventfd, which gives the error for something that is not a socket.
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_shutdown(passed[0], 0)), -88);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_accept4(s, 0, 0, 0)), -95);

  for (int32_t fd : passed) UT_ASSERT(kapi::file::close_file_like(fd).is_ok());
  UT_ASSERT(kapi::file::close_file_like(s).is_ok());
  return TestResult::Ok;
}

// Unix datagram sockets that each hold their own descriptor in their queue (sent by the
// pair's peer) are freed once the program closes their descriptors.
UNITTEST_CUSTOM(test_socket_passed_to_itself_is_freed_at_close) {
  auto ub = kapi::unittest_support::TestUserBuffer::new_(4096);
  UT_ASSERT(ub.is_ok());
  Msg m{*ub};
  const uint64_t sv_addr = ub->user_addr() + Msg::NAME;
  UT_ASSERT_EQ(
      err_of(KernelHandlers::sys_socketpair(kapi::socket::AF_UNIX, sk::SOCK_DGRAM, 0, sv_addr)), 0);
  int32_t sv[2];
  // Copied out before the loop, since set clears the NAME region where the pair was written.
  __builtin_memcpy(sv, m.at(Msg::NAME), sizeof sv);
  const size_t before = kapi::syscall::passed::sockets_in_flight();
  // Weak references observe whether a socket still exists without keeping it alive.
  lib::Weak<kapi::file::FileLike> weak[2];
  for (int i = 0; i < 2; ++i) {
    auto f = kapi::file::get_file_like(sv[i]);
    UT_ASSERT(f.is_ok());
    weak[i] = f->downgrade();
    m.set(1, 64);
    m.rights(&sv[i], 1);
    // Sending on the other end puts the message in sv[i]'s own queue: for i = 0, sv[1] sends and
    // sv[0] ends up holding itself. The strong reference f ends with each pass, so it cannot hide
    // a socket being freed later.
    UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendmsg(sv[1 - i], ub->user_addr(), 0)), 1);
  }
  UT_ASSERT_EQ(kapi::syscall::passed::sockets_in_flight(), before + 2);
  // After this, sv[0] is referenced only from its own queue, a cycle that plain reference counting
  // would not end. The other socket must survive, as its descriptor is still open.
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_close(sv[0])), 0);
  UT_ASSERT(weak[0].upgrade().is_none());
  UT_ASSERT(weak[1].upgrade().is_some());
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_close(sv[1])), 0);
  UT_ASSERT(weak[1].upgrade().is_none());
  UT_ASSERT_EQ(kapi::syscall::passed::sockets_in_flight(), before);
  return TestResult::Ok;
}
