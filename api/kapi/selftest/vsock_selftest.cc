// vsock sockets through the system calls, in a test process, over a scripted device lent to
// the socket layer in place of the real one: the peer accepts connections to port 5000 (and
// echoes what it gets), refuses every other port, and can open connections to the guest.
// The "vsock-poll" task carries every event; the test waits for it to end at the close.
#include <cstddef>

#include "kapi/syscall/handlers.h"
#include "kapi/syscall/socket_args.h"
#include "kapi/unittest_support.h"
#include "knet/vsock.h"
#include "kruntime/tick.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::vsock"

using kapi::syscall::KernelHandlers;
using kerrno::KErrorKind;
using unittest::TestResult;
namespace vs = knet::vsock;
using driver_base::DevResult;
using driver_base::DriverError;
using Ev = driver_base::VsockDriverEvent;

namespace {

constexpr uint64_t GUEST = 3;
constexpr uint32_t ECHO_PORT = 5000;
constexpr int32_t AF_VSOCK = 40, SOCK_STREAM = 1, SOCK_NONBLOCK = 0x800;
constexpr int64_t ECONNREFUSED = 111, EAGAIN = 11, EINPROGRESS = 115, ENOTCONN = 107;
// The bound on a wait for what the poll task delivers within a tick or two. The guest's
// clock is the host's: a host that stalls the machine for a second passes a short bound
// while the poll task has not run, so the bound is wide (a wait ends as soon as it is met).
constexpr int32_t WAIT_MS = 10000;

// Its state is touched only with VSOCK_DEV held (the socket layer's calls, or the test).
class ScriptedPeer final : public vs::VsockDevice {
 public:
  lib::VecDeque<Ev> events;
  lib::Vec<uint8_t> echo;  // bytes of the one connection waiting to be read by the guest
  lib::Vec<uint32_t> shut_flags;
  bool credit = true;

  lib::StrView name() const override { return "scripted-peer"; }
  uint64_t guest_cid() const override { return GUEST; }
  void listen(uint32_t) override {}
  DevResult<void> connect(driver_base::VsockConnId id) override {
    push(id.peer_addr.port == ECHO_PORT ? Ev::Type::Connected : Ev::Type::Disconnected, id);
    return lib::Ok();
  }
  DevResult<size_t> send(driver_base::VsockConnId id, lib::Slice<const uint8_t> d) override {
    if (!credit) return lib::Err(DriverError::WouldBlock);
    for (uint8_t b : d) echo.push(b);
    push(Ev::Type::Received, id, d.size());
    return d.size();
  }
  DevResult<size_t> recv(driver_base::VsockConnId, lib::Slice<uint8_t> buf) override {
    const size_t n = buf.size() < echo.len() ? buf.size() : echo.len();
    for (size_t i = 0; i < n; ++i) buf[i] = echo[i];
    for (size_t i = 0; i < n; ++i) (void)echo.remove(0);
    return n;
  }
  DevResult<void> disconnect(driver_base::VsockConnId id, uint32_t flags) override {
    (void)shut_flags.try_push(flags);
    // The peer answers a full shutdown with its reset.
    if (flags == vs::SHUT_FLAG_BOTH) push(Ev::Type::Disconnected, id);
    return lib::Ok();
  }
  DevResult<lib::Option<Ev>> poll_event() override { return events.pop_front(); }

  void push(Ev::Type t, driver_base::VsockConnId id, size_t len = 0) {
    Ev e;
    e.type = t;
    e.conn = id;
    e.length = len;
    (void)events.try_push_back(e);
  }
};

int64_t err_of(const kapi::syscall::Outcome& r) {
  return r.is_err() ? -int64_t(r.unwrap_err().to_errno().value()) : *r;
}

// struct sockaddr_vm: family, reserved, port, cid, flags, zero.
void put_addr(uint8_t* p, uint32_t cid, uint32_t port) {
  __builtin_memset(p, 0, 16);
  p[0] = uint8_t(AF_VSOCK);
  __builtin_memcpy(p + 4, &port, 4);
  __builtin_memcpy(p + 8, &cid, 4);
}

// Lends a scripted peer as the device for a test's life; the real one (if any) comes back.
struct LentPeer {
  ScriptedPeer* peer;
  lib::Option<lib::Box<vs::VsockDevice>> real;
  LentPeer() {
    auto b = lib::Box<ScriptedPeer>::make();
    peer = b.get();
    real = vs::replace_vsock_dev(lib::Box<vs::VsockDevice>(std::move(b)));
  }
  ~LentPeer() { (void)vs::replace_vsock_dev(std::move(real)); }
};

void sleep_ms(uint64_t ms) {
  (void)ktask::block_on(ktask::sleep(knet::Duration::from_nanos(ms * 1000000)));
}

}  // namespace

UNITTEST_CUSTOM(test_vsock_socket_calls) {
  LentPeer lent;
  ScriptedPeer* peer = lent.peer;
  auto ub = kapi::unittest_support::TestUserBuffer::new_(8192);
  UT_ASSERT(ub.is_ok());
  uint8_t* mem = reinterpret_cast<uint8_t*>(ub->user_addr());
  const uint64_t addr = ub->user_addr(), data = addr + 64;
  // Connect, send, receive the echo, close.
  const int32_t s = int32_t(err_of(KernelHandlers::sys_socket(AF_VSOCK, SOCK_STREAM, 0)));
  UT_ASSERT(s >= 0);
  UT_ASSERT(vs::POLL_ACTIVE.load() == false);
  put_addr(mem, 2, ECHO_PORT);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_connect(s, addr, 16)), 0);
  UT_ASSERT(vs::POLL_ACTIVE.load());
  __builtin_memcpy(mem + 64, "ping over vsock", 15);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendto(s, data, 15, 0, 0, 0)), 15);
  __builtin_memset(mem + 64, 0, 32);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_recvfrom(s, data, 32, 0, 0, 0)), 15);
  UT_ASSERT(__builtin_memcmp(mem + 64, "ping over vsock", 15) == 0);
  *reinterpret_cast<uint32_t*>(mem + 32) = 16;
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_getsockname(s, addr, addr + 32)), 0);
  uint32_t port, cid;
  __builtin_memcpy(&port, mem + 4, 4);
  __builtin_memcpy(&cid, mem + 8, 4);
  UT_ASSERT(cid == GUEST && port >= vs::EPHEMERAL_FIRST);
  // Non-blocking: nothing to read; no credit, so no send either.
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_recvfrom(s, data, 32, 0x40 /* MSG_DONTWAIT */, 0, 0)),
               -EAGAIN);
  {
    auto g = vs::VSOCK_DEV.lock();
    peer->credit = false;
  }
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendto(s, data, 4, 0x40, 0, 0)), -EAGAIN);
  {
    auto g = vs::VSOCK_DEV.lock();
    peer->credit = true;
  }
  // Write shutdown: sends fail, the receive side stays open.
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_shutdown(s, 1)), 0);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_sendto(s, data, 4, 0x4000 /* NOSIGNAL */, 0, 0)),
               -ENOTCONN);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_close(s)), 0);

  // A refused connect: ECONNREFUSED, at once; non-blocking: EINPROGRESS, then POLLOUT.
  const int32_t r = int32_t(err_of(KernelHandlers::sys_socket(AF_VSOCK, SOCK_STREAM, 0)));
  put_addr(mem, 2, 6000);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_connect(r, addr, 16)), -ECONNREFUSED);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_close(r)), 0);
  const int32_t n =
      int32_t(err_of(KernelHandlers::sys_socket(AF_VSOCK, SOCK_STREAM | SOCK_NONBLOCK, 0)));
  put_addr(mem, 2, ECHO_PORT);
  // 0 when the peer's answer came first (a tick let the poll task run), as on Linux.
  const int64_t started = err_of(KernelHandlers::sys_connect(n, addr, 16));
  UT_ASSERT(started == -EINPROGRESS || started == 0);
  // poll(2) for POLLOUT until the connection is up.
  struct PollFd {
    int32_t fd;
    int16_t events, revents;
  };
  auto* pfd = reinterpret_cast<PollFd*>(mem + 32);
  *pfd = PollFd{n, 4 /* POLLOUT */, 0};
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_poll(addr + 32, 1, WAIT_MS)), 1);
  UT_ASSERT_EQ(pfd->revents, int16_t(4));
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_close(n)), 0);

  // Listen and accept a connection the peer opens.
  const int32_t l = int32_t(err_of(KernelHandlers::sys_socket(AF_VSOCK, SOCK_STREAM, 0)));
  put_addr(mem, uint32_t(-1), 7000);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_bind(l, addr, 16)), 0);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_listen(l, 4)), 0);
  {
    auto g = vs::VSOCK_DEV.lock();
    peer->push(Ev::Type::ConnectionRequest, {{2, 1234}, 7000});
  }
  *pfd = PollFd{l, 1 /* POLLIN */, 0};
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_poll(addr + 32, 1, WAIT_MS)), 1);
  *reinterpret_cast<uint32_t*>(mem + 60) = 16;
  const int32_t a = int32_t(err_of(KernelHandlers::sys_accept4(l, addr, addr + 60, 0)));
  UT_ASSERT(a >= 0);
  __builtin_memcpy(&port, mem + 4, 4);
  __builtin_memcpy(&cid, mem + 8, 4);
  UT_ASSERT(cid == 2 && port == 1234);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_close(a)), 0);
  UT_ASSERT_EQ(err_of(KernelHandlers::sys_close(l)), 0);

  // With every socket gone the poll task ends.
  for (int i = 0; i < WAIT_MS / 10 && vs::POLL_ACTIVE.load(); ++i) sleep_ms(10);
  UT_ASSERT(!vs::POLL_ACTIVE.load());
  UT_ASSERT_EQ(*vs::POLL_USERS.lock(), size_t(0));
  return TestResult::Ok;
}

// The idle poll task stretches its sleep: 100 us, 500 us, 2 ms, then 10 ms (every sleep
// lasts at least one 10 ms tick of the timer runtime), so 21 idle passes take about 21
// ticks and must come within 40 (400 ms of an unhurried machine). Ticks, not wall time,
// measure it: a loaded host delivers fewer of them, and the guest runs only between them.
UNITTEST(test_vsock_poll_backoff) {
  LentPeer lent;
  vs::POLL_BACKOFF.store(0);
  {
    vs::VsockStreamTransport t;
    const uint64_t t0 = kruntime::timer_ticks();
    (void)t.bind({GUEST, 0});
    uint64_t ticks = 0;
    size_t idle = 0;
    while ((idle = vs::POLL_BACKOFF.load()) < 21 && ticks < 1000) {
      sleep_ms(10);
      ticks = kruntime::timer_ticks() - t0;
    }
    ticks = kruntime::timer_ticks() - t0;
    (void)klogger::print_fmt("vsock poll: {} idle passes in {} ticks\n", idle, ticks);
    UT_ASSERT(idle >= 21);
    UT_ASSERT(ticks <= 40);
  }
  for (int i = 0; i < WAIT_MS / 10 && vs::POLL_ACTIVE.load(); ++i) sleep_ms(10);
  UT_ASSERT(!vs::POLL_ACTIVE.load());
  return TestResult::Ok;
}
