/*
 * Drives the future from kpoll::poll_io_with by hand, one poll at a time and with no executor. A
 * scripted object supplies the operation's answers and counts calls and registrations, a fake
 * current task carries the signal state, and a counting waker shows whether a pending future was
 * told to run again. The fixture publishes its task through the static FakeCurrent::task for the
 * length of each test.
 */
#include "kpoll/poll_io.h"

#include <gtest/gtest.h>

#include <vector>

#include "../../ktask/test/counting_waker.h"
#include "fake_task.h"

using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using kpoll::IoEvents;

namespace {

// An object whose operation answers from a script; registrations are counted.
struct ScriptedObject : kpoll::Pollable {
  std::vector<KResult<int>> answers;
  size_t calls = 0;
  int registrations = 0;
  IoEvents registered_for;

  IoEvents poll() override { return IoEvents::empty(); }
  void register_waker(ktask::Context&, IoEvents events) override {
    ++registrations;
    registered_for = events;
  }
  KResult<int> op() {
    // Past the end of the script the last answer repeats: {would_block(), 7} gives would-block for
    // call 0 and 7 from call 1 on. The script must not be empty, or size() - 1 wraps, so every
    // test fills answers before it polls.
    const size_t i = calls < answers.size() ? calls : answers.size() - 1;
    ++calls;
    return answers[i];
  }
};

KResult<int> would_block() { return lib::Err(KError(KErrorKind::WouldBlock)); }

class PollIo : public ::testing::Test {
 protected:
  void SetUp() override { FakeCurrent::task = &task; }
  void TearDown() override { FakeCurrent::task = nullptr; }

  // The lambda reads obj through the fixture when it runs, so answers set after this call still
  // count, and the future must not outlive the test.
  auto make(bool non_blocking) {
    return kpoll::poll_io_with<FakeCurrent>(obj, IoEvents::IN, non_blocking,
                                            [this] { return obj.op(); });
  }

  FakeSignalTask task;
  ScriptedObject obj;
  CountingWaker cw;
};

TEST_F(PollIo, OperationCallsPerPoll) {
  struct Case {
    const char* what;
    std::vector<KResult<int>> answers;
    bool non_blocking;
    bool ready;
    lib::Option<KErrorKind> err;  // none: the value 7
    // Two calls go with one registration: the operation is tried, the waker registered, and the
    // operation tried again, which catches readiness that arrived in between.
    size_t calls;
    int registrations;
  } cases[] = {
      {"proceeds at once", {7}, false, true, lib::None, 1, 0},
      {"other error passes through",
       {lib::Err(KError(KErrorKind::BrokenPipe))},
       false,
       true,
       KErrorKind::BrokenPipe,
       1,
       0},
      {"non-blocking would block", {would_block()}, true, true, KErrorKind::WouldBlock, 1, 0},
      {"ready after registering", {would_block(), 7}, false, true, lib::None, 2, 1},
      {"fails after registering",
       {would_block(), lib::Err(KError(KErrorKind::ConnectionReset))},
       false,
       true,
       KErrorKind::ConnectionReset,
       2,
       1},
      {"still blocked", {would_block()}, false, false, lib::None, 2, 1},
      {"raw EAGAIN counts as would block",
       {lib::Err(KError(kerrno::Errno(11)))},
       false,
       false,
       lib::None,
       2,
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    obj = ScriptedObject();
    obj.answers = c.answers;
    auto f = make(c.non_blocking);
    auto w = cw.make();
    ktask::Context cx(w);
    auto p = f.poll(cx);
    ASSERT_EQ(p.is_ready(), c.ready);
    EXPECT_EQ(obj.calls, c.calls);
    EXPECT_EQ(obj.registrations, c.registrations);
    if (c.registrations) EXPECT_EQ(obj.registered_for, IoEvents::IN);
    if (!c.ready) continue;
    // Taking the result is only meaningful once the poll is ready, which is why pending cases have
    // left the loop body above.
    auto r = std::move(p).take();
    if (c.err.is_none()) {
      ASSERT_TRUE(r.is_ok());
      EXPECT_EQ(*r, 7);
    } else {
      ASSERT_TRUE(r.is_err());
      EXPECT_EQ(r.error(), KError(*c.err));
    }
  }
}

// The flag is raised before the first poll, so the ready answer 7 is never fetched. Reporting the
// interruption also clears the flag.
TEST_F(PollIo, InterruptedWithoutCallingTheOperation) {
  obj.answers = {7};
  task.flag = true;
  auto f = make(false);
  auto w = cw.make();
  ktask::Context cx(w);
  auto p = f.poll(cx);
  ASSERT_TRUE(p.is_ready());
  auto r = std::move(p).take();
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error(), KError(KErrorKind::Interrupted));
  EXPECT_EQ(obj.calls, 0u);
  EXPECT_FALSE(task.flag.load());
}

// The first poll has to come before signal(), since it is what leaves the waker with the task.
TEST_F(PollIo, SignalWhileWaitingWakesAndEndsTheWait) {
  obj.answers = {would_block()};
  auto f = make(false);
  auto w = cw.make();
  ktask::Context cx(w);
  ASSERT_TRUE(f.poll(cx).is_pending());
  task.signal();
  EXPECT_EQ(cw.wakes, 1);
  auto p = f.poll(cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(std::move(p).take().error(), KError(KErrorKind::Interrupted));
  EXPECT_EQ(obj.calls, 2u);  // only the first poll ran the operation
}

// Either outcome is accepted: the same poll reports the signal, or it returns pending with the
// waker already woken, so a second poll reports it. Pending without a wake would leave a real task
// asleep.
TEST_F(PollIo, SignalAtRegistrationIsNotLost) {
  obj.answers = {would_block()};
  task.signal_at_cell = true;
  auto f = make(false);
  auto w = cw.make();
  ktask::Context cx(w);
  auto p = f.poll(cx);
  if (p.is_pending()) {
    ASSERT_GE(cw.wakes, 1) << "the signal was lost";
    p = f.poll(cx);
  }
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(std::move(p).take().error(), KError(KErrorKind::Interrupted));
}

}  // namespace
