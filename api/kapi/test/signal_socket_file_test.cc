// Signalfd over real signal managers (the record against <sys/signalfd.h>, the take step,
// readiness and the wake-up when a signal arrives) and socket files over a fake socket.
#include <gtest/gtest.h>
#include <sys/signalfd.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <string>

#include "ksignal/undef_libc_signals.h"
// clang-format off
#include "kapi/file/file_env.h"
#include "kapi/file/signalfd.h"
#include "kapi/file/socket.h"
#include "../../../core/ktask/test/counting_waker.h"
// clang-format on

using namespace kapi::file;
using kerrno::KError;
using kerrno::KErrorKind;
using kpoll::IoEvents;
using ksignal::ProcessSignalManager;
using ksignal::SignalInfo;
using ksignal::SignalSet;
using ksignal::Signo;
using ksignal::ThreadSignalManager;

#define SAME_FIELD(f)                                                                   \
  static_assert(offsetof(struct signalfd_siginfo, f) == offsetof(SignalfdSiginfo, f) && \
                sizeof(signalfd_siginfo::f) == sizeof(SignalfdSiginfo::f))
static_assert(sizeof(struct signalfd_siginfo) == sizeof(SignalfdSiginfo));
SAME_FIELD(ssi_signo);
SAME_FIELD(ssi_errno);
SAME_FIELD(ssi_code);
SAME_FIELD(ssi_pid);
SAME_FIELD(ssi_uid);
SAME_FIELD(ssi_fd);
SAME_FIELD(ssi_tid);
SAME_FIELD(ssi_band);
SAME_FIELD(ssi_overrun);
SAME_FIELD(ssi_trapno);
SAME_FIELD(ssi_status);
SAME_FIELD(ssi_int);
SAME_FIELD(ssi_ptr);
SAME_FIELD(ssi_utime);
SAME_FIELD(ssi_stime);
SAME_FIELD(ssi_addr);
SAME_FIELD(ssi_addr_lsb);
#undef SAME_FIELD

namespace {

// The calling thread and the blocking wait as the tests stand in for them: a wait registers
// a waker for the interest, lets the test's "meanwhile" happen and retries; without one it
// ends as a signal would.
struct FileEnv {
  static inline ThreadSignalManager* current = nullptr;
  static inline void (*meanwhile)() = nullptr;
  static inline CountingWaker waker;  // static: poll sets may keep it
  static inline int waits = 0;
  static inline int sigpipes = 0;
};

}  // namespace

namespace kapi::file::env {
ksignal::ThreadSignalManager* current_signal_manager() { return FileEnv::current; }
void raise_sigpipe() { ++FileEnv::sigpipes; }
kerrno::KResult<size_t> wait_io(kpoll::Pollable& src, IoEvents events, bool non_blocking,
                                lib::FnRef<kerrno::KResult<size_t>()> attempt) {
  for (;;) {
    auto r = attempt();
    if (r.is_ok() || r.error() != KError(KErrorKind::WouldBlock) || non_blocking) return r;
    {
      ktask::Waker w = FileEnv::waker.make();
      ktask::Context cx(w);
      src.register_waker(cx, events);
    }
    if (FileEnv::meanwhile == nullptr) return lib::Err(KErrorKind::Interrupted);
    FileEnv::meanwhile();
    FileEnv::meanwhile = nullptr;
    ++FileEnv::waits;
  }
}
}  // namespace kapi::file::env

namespace {

// A kernel buffer as a read's destination.
struct Sink final : WriteBuf {
  std::string out;
  size_t room;
  explicit Sink(size_t n) : room(n) {}
  KResult<size_t> write(lib::Bytes b) override {
    const size_t n = b.size() < room ? b.size() : room;
    out.append(reinterpret_cast<const char*>(b.data()), n);
    room -= n;
    return n;
  }
  KResult<void> flush() override { return lib::Ok(); }
  size_t remaining_mut() const override { return room; }
};
struct Source final : ReadBuf {
  std::string in;
  explicit Source(std::string s) : in(std::move(s)) {}
  KResult<size_t> read(lib::MutBytes b) override {
    const size_t n = b.size() < in.size() ? b.size() : in.size();
    in.copy(reinterpret_cast<char*>(b.data()), n);
    in.erase(0, n);
    return n;
  }
  size_t remaining() const override { return in.size(); }
};

SignalSet set_of(std::initializer_list<Signo> l) {
  SignalSet s;
  for (Signo x : l) s.add(x);
  return s;
}

struct Threads {
  lib::Arc<ProcessSignalManager> proc =
      ProcessSignalManager::new_(ksignal::ActionsRef::make(), 0x60001000);
  lib::Arc<ThreadSignalManager> t1 = ThreadSignalManager::new_(1, proc);
  lib::Arc<ThreadSignalManager> t2 = ThreadSignalManager::new_(2, proc);
  Threads() {
    FileEnv::current = t1.get();
    FileEnv::meanwhile = nullptr;
    FileEnv::waits = 0;
  }
  ~Threads() { FileEnv::current = nullptr; }
};

SignalfdSiginfo record(const std::string& bytes) {
  SignalfdSiginfo r;
  EXPECT_EQ(bytes.size(), sizeof r);
  memcpy(&r, bytes.data(), sizeof r);
  return r;
}

TEST(Signalfd, RecordFromSignalInfo) {
  SignalfdSiginfo r = SignalfdSiginfo::from_signal_info(SignalInfo::new_kernel(Signo::SIGUSR1));
  EXPECT_EQ(r.ssi_signo, 10u);
  EXPECT_EQ(r.ssi_code, 0x80);
  EXPECT_EQ(r.ssi_fd, -1);
  EXPECT_EQ(r.ssi_pid, 0u);
  SignalInfo u = SignalInfo::new_user(Signo::SIGTERM, 0, 77);
  r = SignalfdSiginfo::from_signal_info(u);
  EXPECT_EQ(r.ssi_signo, 15u);
  EXPECT_EQ(r.ssi_code, 0);
  EXPECT_EQ(r.ssi_pid, 77u);  // the sender, as Linux reports it
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&r);
  for (size_t i = 24; i < sizeof r; ++i) ASSERT_EQ(b[i], 0) << i;
  // The fields of each layout: a queued value, a child's status and times, a fault address.
  uint8_t raw[128] = {};
  const int32_t q[] = {34, 0, -1, 0, 77, 0, 4242};  // signo, errno, SI_QUEUE, pad, pid, uid, int
  memcpy(raw, q, sizeof q);
  r = SignalfdSiginfo::from_signal_info(SignalInfo::from_user(raw).unwrap());
  EXPECT_EQ(r.ssi_pid, 77u);
  EXPECT_EQ(r.ssi_int, 4242);
  EXPECT_EQ(r.ssi_ptr, 4242u);
  r = SignalfdSiginfo::from_signal_info(SignalInfo::new_child(Signo::SIGCHLD, 1, 9, 3, 5, 6));
  EXPECT_EQ(r.ssi_code, 1);
  EXPECT_EQ(r.ssi_pid, 9u);
  EXPECT_EQ(r.ssi_status, 3);
  EXPECT_EQ(r.ssi_utime, 5u);
  EXPECT_EQ(r.ssi_stime, 6u);
  r = SignalfdSiginfo::from_signal_info(SignalInfo::new_fault(Signo::SIGSEGV, 2, 0x1234));
  EXPECT_EQ(r.ssi_code, 2);
  EXPECT_EQ(r.ssi_addr, 0x1234u);
  EXPECT_EQ(r.ssi_pid, 0u);
}

TEST(Signalfd, MaskNeverHoldsKillOrStop) {
  auto sfd = Signalfd::new_(set_of({Signo::SIGKILL, Signo::SIGSTOP, Signo::SIGUSR1})).unwrap();
  EXPECT_EQ(sfd->mask(), set_of({Signo::SIGUSR1}));
  sfd->update_mask(set_of({Signo::SIGSTOP, Signo::SIGUSR2, Signo::SIGKILL}));
  EXPECT_EQ(sfd->mask(), set_of({Signo::SIGUSR2}));

  // A pending SIGKILL stays queued even for a signalfd that asked for it.
  Threads th;
  ASSERT_TRUE(th.t1->send_signal(SignalInfo::new_kernel(Signo::SIGKILL)).is_ok());
  auto all = Signalfd::new_(SignalSet(~uint64_t(0))).unwrap();
  Sink dst(128);
  EXPECT_EQ(all->take(dst, *th.t1).unwrap_err(), KError(KErrorKind::WouldBlock));
  EXPECT_EQ(all->poll(), IoEvents());
  EXPECT_TRUE(th.t1->pending().has(Signo::SIGKILL));
}

TEST(Signalfd, ReadsEveryWholeRecordThatFits) {
  Threads th;
  auto sfd = Signalfd::new_(set_of({Signo::SIGUSR1, Signo::SIGUSR2})).unwrap();
  EXPECT_FALSE(sfd->nonblocking());
  EXPECT_EQ(sfd->poll(), IoEvents());
  // One for the thread, one for the process; another thread does not see the first.
  ASSERT_TRUE(th.t1->send_signal(SignalInfo::new_kernel(Signo::SIGUSR2)).is_ok());
  ASSERT_TRUE(th.proc->send_signal(SignalInfo::new_kernel(Signo::SIGUSR1)).is_ok());
  EXPECT_EQ(sfd->poll(), IoEvents::IN);
  EXPECT_EQ(sfd->poll_on(*th.t2), IoEvents::IN);  // the process's signal

  Sink small(64);
  EXPECT_EQ(sfd->read(small).unwrap_err(), KError(KErrorKind::InvalidInput));
  EXPECT_EQ(small.out.size(), 0u);

  Sink big(256 + 64);
  EXPECT_EQ(sfd->read(big).unwrap(), 256u);
  EXPECT_EQ(record(big.out.substr(0, 128)).ssi_signo, 12u);  // the thread's own first
  EXPECT_EQ(record(big.out.substr(128)).ssi_signo, 10u);
  EXPECT_EQ(sfd->poll(), IoEvents());

  ASSERT_TRUE(sfd->set_nonblocking(true).is_ok());
  EXPECT_TRUE(sfd->nonblocking());
  Sink none(128);
  EXPECT_EQ(sfd->read(none).unwrap_err(), KError(KErrorKind::WouldBlock));
  EXPECT_EQ(FileEnv::waits, 0);

  Source src("x");
  EXPECT_EQ(sfd->write(src).unwrap_err(), KError(KErrorKind::BadFileDescriptor));
  auto p = sfd->path().unwrap();
  EXPECT_EQ(std::string(p.as_str().data(), p.size()), "anon_inode:[signalfd]");
}

TEST(Signalfd, ABlockedSignalWakesASleepingReader) {
  Threads th;
  auto sfd = Signalfd::new_(set_of({Signo::SIGUSR1})).unwrap();
  th.t1->set_blocked(set_of({Signo::SIGUSR1}));
  FileEnv::waker = CountingWaker{};
  // While the reader sleeps, the signal arrives for the process: no thread is interrupted
  // (it is blocked everywhere), yet the reader is woken.
  static Threads* threads;
  threads = &th;
  FileEnv::meanwhile = [] {
    const int before = FileEnv::waker.wakes;
    auto target = threads->proc->send_signal(SignalInfo::new_kernel(Signo::SIGUSR1));
    ASSERT_TRUE(target.is_ok());
    EXPECT_EQ(*target, 2u);  // thread 2 would take it; thread 1 blocks it
    EXPECT_GT(FileEnv::waker.wakes, before);
  };
  Sink dst(128);
  EXPECT_EQ(sfd->read(dst).unwrap(), 128u);
  EXPECT_EQ(FileEnv::waits, 1);
  EXPECT_EQ(record(dst.out).ssi_signo, 10u);
  // A wait that a signal ends reports Interrupted.
  Sink again(128);
  EXPECT_EQ(sfd->read(again).unwrap_err(), KError(KErrorKind::Interrupted));
  // A mask change wakes the waiters too.
  const int before = FileEnv::waker.wakes;
  sfd->update_mask(set_of({Signo::SIGUSR2}));
  EXPECT_GT(FileEnv::waker.wakes, before);
}

// A socket kind as the socket layer's tests would make one.
struct FakeSocket final : knet::SocketOps {
  std::deque<char> rx;
  std::string* tx;
  bool* nonblock;       // null: the kind keeps no such option
  bool broken = false;  // sends fail with EPIPE
  FakeSocket(std::string* t, bool* nb) : tx(t), nonblock(nb) {}
  KResult<void> bind(knet::SocketAddrEx) override { return lib::Ok(); }
  KResult<void> connect(knet::SocketAddrEx) override { return lib::Ok(); }
  KResult<void> listen(uint32_t) override { return lib::Ok(); }
  KResult<knet::Socket> accept() override { return lib::Err(KErrorKind::OperationNotSupported); }
  KResult<knet::SocketAddrEx> local_addr() override { return knet::SocketAddrEx{}; }
  KResult<knet::SocketAddrEx> peer_addr() override { return lib::Err(KErrorKind::NotConnected); }
  KResult<void> shutdown(knet::Shutdown) override { return lib::Ok(); }
  KResult<size_t> send(kio::ReadBuf& src, knet::SendOptions) override {
    if (broken) return lib::Err(KErrorKind::BrokenPipe);
    char buf[64];
    size_t n = TRY(src.read(lib::MutBytes(reinterpret_cast<uint8_t*>(buf), sizeof buf)));
    tx->append(buf, n);
    return n;
  }
  KResult<size_t> recv(kio::WriteBuf& dst, knet::RecvOptions) override {
    if (rx.empty()) {
      if (nonblock != nullptr && *nonblock) return lib::Err(KErrorKind::WouldBlock);
      return lib::Err(KErrorKind::TimedOut);
    }
    std::string s(rx.begin(), rx.end());
    size_t n = TRY(dst.write(lib::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size())));
    rx.erase(rx.begin(), rx.begin() + long(n));
    return n;
  }
  KResult<bool> get_option_inner(knet::GetSocketOption o) override {
    if (o.kind != knet::SocketOptionKind::NonBlocking || nonblock == nullptr) return false;
    *o.flag = *nonblock;
    return true;
  }
  KResult<bool> set_option_inner(knet::SetSocketOption o) override {
    if (o.kind != knet::SocketOptionKind::NonBlocking || nonblock == nullptr) return false;
    *nonblock = *o.flag;
    return true;
  }
  IoEvents poll() override { return rx.empty() ? IoEvents::OUT : IoEvents::IN | IoEvents::OUT; }
  void register_waker(ktask::Context&, IoEvents) override {}
};

lib::Arc<Socket> make_socket(std::string* tx, bool* nb, FakeSocket** raw = nullptr,
                             bool stream = true) {
  auto ops = lib::Box<FakeSocket>::make(tx, nb);
  if (raw != nullptr) *raw = ops.get();
  return lib::Arc<Socket>::make(
      knet::Socket(knet::SocketKind::Unix, stream, lib::Box<knet::SocketOps>(std::move(ops))));
}

std::string text(const lib::String& s) { return std::string(s.as_str().data(), s.size()); }

TEST(SocketFile, ForwardsToTheSocket) {
  std::string sent;
  bool nb = false;
  FakeSocket* raw = nullptr;
  auto s = make_socket(&sent, &nb, &raw);
  Source src("hello");
  EXPECT_EQ(s->write(src).unwrap(), 5u);
  EXPECT_EQ(sent, "hello");
  raw->rx = {'a', 'b', 'c'};
  EXPECT_EQ(s->poll(), IoEvents::IN | IoEvents::OUT);
  Sink dst(2);
  EXPECT_EQ(s->read(dst).unwrap(), 2u);
  EXPECT_EQ(dst.out, "ab");
  raw->rx.clear();
  Sink empty(8);
  // An expired receive time-out reaches programs as EAGAIN.
  EXPECT_EQ(s->read(empty).unwrap_err(), KError(KErrorKind::WouldBlock));

  // The flag lives in the socket: every handle of the object sees it.
  lib::Arc<Socket> dup = s;
  EXPECT_FALSE(dup->nonblocking());
  ASSERT_TRUE(s->set_nonblocking(true).is_ok());
  EXPECT_TRUE(dup->nonblocking());
  EXPECT_TRUE(nb);
  EXPECT_EQ(dup->read(empty).unwrap_err(), KError(KErrorKind::WouldBlock));

  // A kind without the option: ENOPROTOOPT as a raw number.
  auto plain = make_socket(&sent, nullptr);
  EXPECT_FALSE(plain->nonblocking());
  EXPECT_EQ(plain->set_nonblocking(true).unwrap_err().to_errno().value(), 92);

  EXPECT_EQ(s->ioctl(0x541B, 0).unwrap_err(), KError(KErrorKind::NotATty));
  EXPECT_EQ(mismatch_error<Socket>(FileKind::Pipe), KError(KErrorKind::NotASocket));
}

TEST(SocketFile, BrokenStreamRaisesSigpipe) {
  std::string sent;
  FakeSocket* raw = nullptr;
  auto stream = make_socket(&sent, nullptr, &raw);
  raw->broken = true;
  const int before = FileEnv::sigpipes;
  Source src("x");
  EXPECT_EQ(stream->write(src).unwrap_err(), KError(KErrorKind::BrokenPipe));
  EXPECT_EQ(FileEnv::sigpipes, before + 1);
  // A datagram socket raises none.
  auto dgram = make_socket(&sent, nullptr, &raw, false);
  raw->broken = true;
  Source src2("x");
  EXPECT_EQ(dgram->write(src2).unwrap_err(), KError(KErrorKind::BrokenPipe));
  EXPECT_EQ(FileEnv::sigpipes, before + 1);
}

TEST(SocketFile, StatAndNames) {
  std::string sent;
  auto a = make_socket(&sent, nullptr);
  auto b = make_socket(&sent, nullptr);
  Kstat st = a->stat().unwrap();
  EXPECT_EQ(st.mode, 0140777u);
  EXPECT_EQ(st.ino, 1u);
  EXPECT_EQ(st.size, 0u);
  EXPECT_EQ(st.blksize, 4096u);
  const std::string pa = text(a->path().unwrap()), pb = text(b->path().unwrap());
  EXPECT_NE(pa, pb);
  EXPECT_EQ(pa, "socket:[" + std::to_string(a->number()) + "]");
  // The same object (a dup'ed descriptor) shows the same number; no kernel address shows.
  lib::Arc<Socket> dup = a;
  EXPECT_EQ(text(dup->path().unwrap()), pa);
  EXPECT_LT(a->number(), uint64_t(1) << 32);
}

}  // namespace
