// Pseudo-terminals: data flow through both rings and the slave's line discipline, writes
// into a full ring, the slot table with /dev/pts names, and the lifetime of a pair's slot
// and reader task. The "tty-reader" loops are polled by hand (tty_host_env).
#include <gtest/gtest.h>

#include <string>

#include "ksignal/undef_libc_signals.h"
// clang-format off
#include "kapi/vfs/dev/pty.h"
#include "kapi/vfs/dev/tty_read.h"
#include "../../../core/ktask/test/counting_waker.h"
#include "tty_host_env.h"
// clang-format on

namespace {

using namespace kapi::terminal;
using namespace kapi::vfs::dev;
using kcore::vfs::Device;
using kcore::vfs::SimpleFs;
using kerrno::KError;
using kerrno::KErrorKind;
using kpoll::IoEvents;

lib::Slice<const uint8_t> bytes(const std::string& s) {
  return lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct PtyRig {
  PtyPair pair = create_pty_pair().unwrap();
  ktask::Waker noop;
  ktask::Context cx{noop};

  PtyRig() { EXPECT_EQ(tty_test::env().loops.size() > 0, true); }
  ~PtyRig() { tty_test::reset(); }
  // One round of the slave's "tty-reader" task.
  void run_slave() { EXPECT_TRUE(tty_test::env().loops.back().poll(cx).is_pending()); }
  std::string read_all(Tty& t) {
    std::string got;
    uint8_t buf[256];
    for (;;) {
      auto r = t.read_at(lib::Slice<uint8_t>(buf, sizeof buf), 0);
      if (r.is_err()) {
        EXPECT_EQ(r.unwrap_err(), KError(KErrorKind::WouldBlock));
        return got;
      }
      got.append(reinterpret_cast<char*>(buf), *r);
    }
  }
  void raw_slave(bool echo) {
    Termios2 m = *pair.slave->terminal()->load_termios();
    m.termios.c_lflag &= ~ICANON;
    if (!echo) m.termios.c_lflag &= ~ECHO;
    m.termios.c_cc[VMIN] = 1;
    pair.slave->terminal()->store_termios(m);
  }
};

TEST(Pty, CanonicalFlowAndEcho) {
  tty_test::reset();
  PtyRig r;
  EXPECT_TRUE(r.pair.master->is_ptm());
  EXPECT_FALSE(r.pair.slave->is_ptm());
  EXPECT_EQ(r.pair.master->terminal().get(), r.pair.slave->terminal().get());

  EXPECT_EQ(r.pair.master->write_at(bytes("abc"), 0).unwrap(), 3u);
  r.run_slave();
  // No line yet: the slave's reader waits, the master already sees the echo.
  EXPECT_FALSE(r.pair.slave->poll().contains(IoEvents::IN));
  EXPECT_EQ(r.pair.master->write_at(bytes("\r"), 0).unwrap(), 1u);
  r.run_slave();
  EXPECT_EQ(r.pair.slave->poll(), IoEvents::IN | IoEvents::OUT);
  EXPECT_EQ(r.read_all(*r.pair.slave), "abc\n");
  EXPECT_EQ(r.pair.master->poll(), IoEvents::IN | IoEvents::OUT);
  EXPECT_EQ(r.read_all(*r.pair.master), "abc\r\n");

  // Slave output reaches the master with "\r" before "\n" (OPOST and ONLCR); without OPOST
  // (raw mode) as written, and so does the echo.
  EXPECT_EQ(r.pair.slave->write_at(bytes("out\n"), 0).unwrap(), 4u);
  EXPECT_EQ(r.read_all(*r.pair.master), "out\r\n");
  EXPECT_EQ(r.read_all(*r.pair.master), "");
  Termios2 raw = *r.pair.slave->terminal()->load_termios();
  raw.termios.c_oflag &= ~OPOST;
  r.pair.slave->terminal()->store_termios(raw);
  EXPECT_EQ(r.pair.slave->write_at(bytes("r\n"), 0).unwrap(), 2u);
  EXPECT_EQ(r.pair.master->write_at(bytes("e\n"), 0).unwrap(), 2u);
  r.run_slave();
  EXPECT_EQ(r.read_all(*r.pair.master), "r\ne\n");
  EXPECT_EQ(r.read_all(*r.pair.slave), "e\n");
  r.pair.slave->terminal()->store_termios(Termios2::default_record());

  // Both ends share the mode record and the window size.
  WindowSize w{40, 120, 0, 0};
  r.pair.master->terminal()->set_window_size(w);
  EXPECT_EQ(r.pair.slave->terminal()->window_size().ws_col, 120);
}

// A blocking writer's wait: the slave side runs (its reader task takes ring bytes, a reader
// takes them from the line discipline) and must wake the writer registered for OUT.
struct SlaveDrains {
  static inline PtyRig* rig = nullptr;
  static inline std::string got;
  static inline int waits = 0;
  template <class Op>
  static KResult<size_t> wait(kpoll::Pollable& p, bool non_blocking, lib::Option<kplat::Duration>,
                              Op op, IoEvents events = IoEvents::IN) {
    for (;;) {
      KResult<size_t> res = op();
      if (res.is_ok() || res.error() != KError(KErrorKind::WouldBlock) || non_blocking) return res;
      EXPECT_FALSE(p.poll().contains(IoEvents::OUT));
      CountingWaker cw;
      {
        ktask::Waker w = cw.make();
        ktask::Context cx(w);
        p.register_waker(cx, events);
      }
      rig->run_slave();
      got += rig->read_all(*rig->pair.slave);
      EXPECT_EQ(cw.wakes, 1);
      EXPECT_EQ(cw.live(), 0);
      ++waits;
    }
  }
};
// A wait that a signal ends.
struct Interrupted {
  template <class Op>
  static KResult<size_t> wait(kpoll::Pollable&, bool non_blocking, lib::Option<kplat::Duration>,
                              Op op, IoEvents = IoEvents::IN) {
    KResult<size_t> res = op();
    if (res.is_ok() || res.error() != KError(KErrorKind::WouldBlock) || non_blocking) return res;
    return lib::Err(KErrorKind::Interrupted);
  }
};

TEST(Pty, FullRingWrites) {
  tty_test::reset();
  const std::string big(5000, 'x');
  {
    // Non-blocking: what fits is accepted and reported, then WouldBlock; OUT is ready again
    // once the slave's side took bytes.
    PtyRig r;
    r.raw_slave(false);
    EXPECT_EQ(r.pair.master->write_at(bytes(big), 0).unwrap(), 4096u);
    EXPECT_EQ(r.pair.master->write_at(bytes(big), 0).unwrap_err(), KError(KErrorKind::WouldBlock));
    EXPECT_EQ(r.pair.master->write_with<Interrupted>(bytes(big), true).unwrap_err(),
              KError(KErrorKind::WouldBlock));
    EXPECT_EQ(r.pair.master->poll(), IoEvents());
    r.run_slave();
    EXPECT_EQ(r.pair.master->poll(), IoEvents::OUT);
    EXPECT_GT(r.pair.master->write_at(bytes(big), 0).unwrap(), 0u);
  }
  {
    // Blocking: completes once the slave has read; every byte arrives once, in order.
    PtyRig r;
    r.raw_slave(false);
    SlaveDrains::rig = &r;
    SlaveDrains::got.clear();
    SlaveDrains::waits = 0;
    std::string pattern;
    for (int i = 0; i < 5000; ++i) pattern.push_back(char('a' + i % 26));
    EXPECT_EQ(r.pair.master->write_with<SlaveDrains>(bytes(pattern), false).unwrap(), 5000u);
    EXPECT_GT(SlaveDrains::waits, 0);
    for (int i = 0; i < 200 && SlaveDrains::got.size() < 5000; ++i) {
      r.run_slave();
      SlaveDrains::got += r.read_all(*r.pair.slave);
    }
    EXPECT_EQ(SlaveDrains::got, pattern);
  }
  {
    // A signal during the wait: the bytes already accepted are reported, not an error.
    PtyRig r;
    EXPECT_EQ(r.pair.master->write_with<Interrupted>(bytes(big), false).unwrap(), 4096u);
    EXPECT_EQ(r.pair.master->write_with<Interrupted>(bytes(big), false).unwrap_err(),
              KError(KErrorKind::Interrupted));
  }
  {
    // Echo that does not fit (a master that never reads) is dropped; input is not held back.
    PtyRig r;
    std::string lines, want;
    for (int i = 0; i < 2100; ++i) lines += "a\r", want += "a\n";
    size_t put = 0;
    std::string got;
    for (int i = 0; i < 1000 && got.size() < want.size(); ++i) {
      auto n = r.pair.master->write_at(bytes(lines.substr(put)), 0);
      if (n.is_ok()) put += *n;
      r.run_slave();
      got += r.read_all(*r.pair.slave);
    }
    EXPECT_EQ(got, want);
    // The ring filled with the echo, processed as it was written ("a\r\n" per line).
    const std::string echo = r.read_all(*r.pair.master);
    EXPECT_EQ(echo.size(), PTY_RING);
    EXPECT_EQ(echo.substr(0, 6), "a\r\na\r\n");
  }
}

// The master hangs up once every open file of the slave has gone (not before the slave was
// ever opened): HUP, the slave's last output, then EIO; opening the slave again ends it.
TEST(Pty, MasterHangsUpWhenTheSlaveIsClosed) {
  tty_test::reset();
  PtyRig r;
  Tty& m = *r.pair.master;
  Tty& s = *r.pair.slave;
  EXPECT_EQ(m.poll(), IoEvents::OUT);
  s.stream_file_opened();
  s.stream_file_opened();
  EXPECT_EQ(s.write_at(bytes("bye\n"), 0).unwrap(), 4u);
  s.stream_file_closed();
  EXPECT_EQ(m.poll(), IoEvents::IN | IoEvents::OUT);
  s.stream_file_closed();
  EXPECT_EQ(m.poll(), IoEvents::IN | IoEvents::OUT | IoEvents::HUP);
  uint8_t buf[16];
  EXPECT_EQ(m.read_at(lib::Slice<uint8_t>(buf, sizeof buf), 0).unwrap(), 5u);  // "bye\r\n"
  EXPECT_EQ(m.read_at(lib::Slice<uint8_t>(buf, sizeof buf), 0).unwrap_err(),
            KError(KErrorKind::Io));
  EXPECT_EQ(m.poll(), IoEvents::OUT | IoEvents::HUP);
  s.stream_file_opened();
  EXPECT_EQ(m.poll(), IoEvents::OUT);
  EXPECT_EQ(m.read_at(lib::Slice<uint8_t>(buf, sizeof buf), 0).unwrap_err(),
            KError(KErrorKind::WouldBlock));
}

// A "\n" that becomes "\r\n" goes only whole: with one byte of room the write takes none.
TEST(Pty, OutputProcessingAtTheRingsEnd) {
  tty_test::reset();
  PtyRig r;
  const std::string fill(PTY_RING - 1, 'x');
  EXPECT_EQ(r.pair.slave->write_at(bytes(fill), 0).unwrap(), fill.size());
  EXPECT_EQ(r.pair.slave->write_at(bytes("\n"), 0).unwrap_err(), KError(KErrorKind::WouldBlock));
  EXPECT_EQ(r.read_all(*r.pair.master).size(), fill.size());
  EXPECT_EQ(r.pair.slave->write_at(bytes("a\nb"), 0).unwrap(), 3u);
  EXPECT_EQ(r.read_all(*r.pair.master), "a\r\nb");
}

struct DevFs {
  lib::Arc<SimpleFs> fs = lib::Arc<SimpleFs>::make("devfs", 0x1373);
  lib::Arc<Ptmx> ptmx = lib::Arc<Ptmx>::make(fs);
  DevFs() { tty_test::reset(); }
  ~DevFs() { tty_test::reset(); }
};

TEST(Pty, PtsNames) {
  struct Case {
    const char* name;
    lib::Option<uint32_t> n;
  };
  const Case cases[] = {{"0", 0u},        {"+1", 1u},        {"16", 16u},
                        {"007", 7u},      {"1a", lib::None}, {"", lib::None},
                        {"+", lib::None}, {"-1", lib::None}, {"99999999999", lib::None},
                        {" 1", lib::None}};
  for (const Case& c : cases) {
    auto got = PtsDir::parse_name(lib::StrView(c.name));
    if (c.n.is_some()) {
      EXPECT_EQ(got.unwrap(), *c.n) << c.name;
    } else {
      EXPECT_EQ(got.unwrap_err(), KError(KErrorKind::InvalidData)) << c.name;
    }
  }

  DevFs d;
  PtsDir dir;
  EXPECT_EQ(dir.child_names().unwrap().size(), 0u);
  PtmxOpen m0 = d.ptmx->open_pair().unwrap();
  PtmxOpen m1 = d.ptmx->open_pair().unwrap();
  EXPECT_EQ(m0.number, 0u);
  EXPECT_EQ(m1.number, 1u);
  auto names = dir.child_names().unwrap();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(std::string(names[0].as_str().data(), names[0].size()), "0");
  EXPECT_EQ(std::string(names[1].as_str().data(), names[1].size()), "1");
  // "+1" finds pair 1 (the same node each time while it lives); "16" and a free slot are
  // not there; a letter is EINVAL.
  auto one = dir.lookup_child(lib::StrView("+1")).unwrap();
  auto again = dir.lookup_child(lib::StrView("1")).unwrap();
  EXPECT_EQ(one.file().get(), again.file().get());
  auto meta = one.file()->metadata().unwrap();
  EXPECT_EQ(meta.rdev.value, 0x8801u);
  EXPECT_EQ(m1.master_node->metadata().unwrap().rdev.value, 0x8001u);
  EXPECT_EQ(dir.lookup_child(lib::StrView("16")).unwrap_err(), KError(KErrorKind::NotFound));
  EXPECT_EQ(dir.lookup_child(lib::StrView("2")).unwrap_err(), KError(KErrorKind::NotFound));
  EXPECT_EQ(dir.lookup_child(lib::StrView("1a")).unwrap_err(), KError(KErrorKind::InvalidData));
}

// The master's last close hangs the slave up for good (reads 0, writes and ioctls EIO,
// every poll event, gone from /dev/pts); its session loses it, the leader gets SIGHUP and
// SIGCONT, and the leader's exit later sends both to the group that was in the foreground.
// A leader that exits while its session still has the slave sends SIGHUP alone.
TEST(Pty, SlaveHangsUpWhenTheMasterIsClosed) {
  DevFs d;
  using kprocess::Process;
  using kprocess::ProcessRef;
  auto ends = [&](const PtmxOpen& m) {
    return std::pair{kcore::vfs::downcast<Tty>(m.master_node->ops()).unwrap(),
                     kcore::vfs::downcast<Tty>(pts_node(m.number).unwrap()->ops()).unwrap()};
  };
  ProcessRef leader = Process::new_init(9400);
  ProcessRef child = Process::fork(leader, 9401);
  auto job = child->create_group().unwrap().unwrap();
  PtmxOpen m = d.ptmx->open_pair().unwrap();
  auto [master, slave] = ends(m);
  ASSERT_TRUE(slave->bind_to(leader).is_ok());
  ASSERT_TRUE(slave->terminal()->job_control().set_foreground(job).is_ok());
  master->stream_file_opened();
  master->stream_file_opened();
  slave->stream_file_opened();
  EXPECT_EQ(master->write_at(bytes("lost\r"), 0).unwrap(), 5u);
  master->stream_file_closed();
  EXPECT_FALSE(slave->slave_hung_up());
  EXPECT_TRUE(tty_test::env().to_leaders.empty());
  master->stream_file_closed();
  EXPECT_TRUE(slave->slave_hung_up());
  uint8_t buf[16];
  EXPECT_EQ(slave->read_at(lib::Slice<uint8_t>(buf, sizeof buf), 0).unwrap(), 0u);
  EXPECT_EQ(slave->write_at(bytes("x"), 0).unwrap_err(), KError(KErrorKind::Io));
  EXPECT_EQ(slave->poll(), IoEvents::IN | IoEvents::OUT | IoEvents::ERR | IoEvents::HUP);
  EXPECT_EQ(slave->ioctl(TCGETS, 0).unwrap_err(), KError(KErrorKind::Io));
  EXPECT_EQ(slave->ioctl(TIOCSPGRP, 0).unwrap_err(), KError(KErrorKind::NotATty));
  EXPECT_TRUE(leader->group()->session()->terminal().is_none());
  EXPECT_EQ(pts_node(m.number).unwrap_err(), KError(KErrorKind::NotFound));
  EXPECT_EQ(PtsDir().child_names().unwrap().size(), 0u);
  ASSERT_EQ(tty_test::env().to_leaders.size(), 2u);
  EXPECT_EQ(tty_test::env().to_leaders[0].pgid, 9400u);
  EXPECT_EQ(tty_test::env().to_leaders[0].signo, ksignal::Signo::SIGHUP);
  EXPECT_EQ(tty_test::env().to_leaders[1].signo, ksignal::Signo::SIGCONT);
  EXPECT_TRUE(tty_test::env().sent.empty());
  Tty::session_leader_exited(leader);
  Tty::session_leader_exited(leader);  // once only
  ASSERT_EQ(tty_test::env().sent.size(), 2u);
  EXPECT_EQ(tty_test::env().sent[0].pgid, 9401u);
  EXPECT_EQ(tty_test::env().sent[0].signo, ksignal::Signo::SIGHUP);
  EXPECT_EQ(tty_test::env().sent[1].signo, ksignal::Signo::SIGCONT);

  ProcessRef leader2 = Process::new_init(9500);
  ProcessRef child2 = Process::fork(leader2, 9501);
  auto job2 = child2->create_group().unwrap().unwrap();
  PtmxOpen m2 = d.ptmx->open_pair().unwrap();
  auto [master2, slave2] = ends(m2);
  ASSERT_TRUE(slave2->bind_to(leader2).is_ok());
  ASSERT_TRUE(slave2->terminal()->job_control().set_foreground(job2).is_ok());
  tty_test::env().sent.clear();
  Tty::session_leader_exited(leader2);
  ASSERT_EQ(tty_test::env().sent.size(), 1u);
  EXPECT_EQ(tty_test::env().sent[0].pgid, 9501u);
  EXPECT_EQ(tty_test::env().sent[0].signo, ksignal::Signo::SIGHUP);
  EXPECT_TRUE(leader2->group()->session()->terminal().is_none());
  EXPECT_TRUE(slave2->terminal()->job_control().session().is_none());
  EXPECT_FALSE(slave2->slave_hung_up());
}

TEST(Pty, SlotsAndLifetime) {
  DevFs d;
  ktask::Waker noop;
  ktask::Context cx(noop);
  // Sixteen pairs, then EMFILE without a pair (and so without a reader task) being made.
  std::vector<PtmxOpen> opens;
  for (uint32_t i = 0; i < PTS_SLOTS; ++i) {
    opens.push_back(d.ptmx->open_pair().unwrap());
    EXPECT_EQ(opens.back().number, i);
  }
  EXPECT_EQ(tty_test::env().loops.size(), PTS_SLOTS);
  EXPECT_EQ(d.ptmx->open_pair().unwrap_err(), KError(KErrorKind::TooManyOpenFiles));
  EXPECT_EQ(tty_test::env().loops.size(), PTS_SLOTS);
  // add_slave on its own refuses the same way, and the refused pair's reader task ends.
  PtyPair extra = create_pty_pair().unwrap();
  EXPECT_EQ(add_slave(d.fs, extra.slave).unwrap_err(), KError(KErrorKind::TooManyOpenFiles));
  extra = PtyPair{};
  EXPECT_TRUE(tty_test::env().loops.back().poll(cx).is_ready());

  // Closing the master of pair 3 while nothing holds its slave frees the slot and ends the
  // slave's reader task; the next open takes number 3.
  opens[3] = PtmxOpen{};
  EXPECT_TRUE(tty_test::env().loops[3].poll(cx).is_ready());
  EXPECT_EQ(pts_numbers().unwrap().size(), PTS_SLOTS - 1);
  EXPECT_EQ(d.ptmx->open_pair().unwrap().number, 3u);  // dropped at once: slot 3 free again

  // A slave held open outlives its master: the slot stays until the slave goes too.
  lib::Arc<Device> slave5 = pts_node(5).unwrap();
  opens[5] = PtmxOpen{};
  EXPECT_TRUE(tty_test::env().loops[5].poll(cx).is_pending());
  EXPECT_EQ(pts_node(5).unwrap().get(), slave5.get());
  slave5 = lib::Arc<Device>();
  EXPECT_EQ(pts_node(5).unwrap_err(), KError(KErrorKind::NotFound));
  EXPECT_TRUE(tty_test::env().loops[5].poll(cx).is_ready());

  // A slave Tty held without its node (a session's controlling terminal): the slot stays
  // and /dev/pts/7 gets a node over the same device again.
  auto held = kcore::vfs::downcast<Tty>(pts_node(7).unwrap()->ops()).unwrap();
  opens[7] = PtmxOpen{};
  lib::Arc<Device> back = pts_node(7).unwrap();
  EXPECT_EQ(back->ops().get(), static_cast<kcore::vfs::DeviceOps*>(held.get()));
  EXPECT_EQ(back->metadata().unwrap().rdev.value, 0x8807u);
  back = lib::Arc<Device>();
  held = lib::Arc<Tty>();
  EXPECT_EQ(pts_node(7).unwrap_err(), KError(KErrorKind::NotFound));

  opens.clear();
  EXPECT_EQ(pts_numbers().unwrap().size(), 0u);
}

}  // namespace

// /dev/ptmx's open with each allocation failing in turn (the rings, the terminal, the line
// disciplines, the reader task, the nodes, the slot's hold): NoMemory, no slot kept and any
// reader task made told to end; then the open succeeds and takes slot 0.
TEST(Pty, OpenFailsSoftAtEveryAllocation) {
  DevFs d;
  ktask::Waker noop;
  ktask::Context cx(noop);
  const size_t inodes = d.fs->inode_count();
  long n = 0;
  for (;; ++n) {
    ASSERT_LT(n, 200);
    lib::testing::alloc_fail_after = n;
    auto open = d.ptmx->open_pair();
    lib::testing::alloc_fail_after = -1;
    if (open.is_ok()) {
      EXPECT_EQ(open->number, 0u);
      break;
    }
    EXPECT_EQ(open.unwrap_err(), KError(KErrorKind::NoMemory)) << n;
    EXPECT_EQ(pts_numbers().unwrap().size(), 0u) << n;
    EXPECT_EQ(d.fs->inode_count(), inodes) << n;
    for (auto& loop : tty_test::env().loops) EXPECT_TRUE(loop.poll(cx).is_ready()) << n;
    tty_test::reset();
  }
  EXPECT_GT(n, 10);
  tty_test::reset();
}
