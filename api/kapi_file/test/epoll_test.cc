// Epoll over fake waitable objects: level, edge and one-shot reporting, ERR and HUP always,
// the capacity split in queue order, modify of a queued interest, dead objects, nesting.
#include "kapi/file/epoll.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <sys/epoll.h>

#include <vector>

#include "file_host_env.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/pipe.h"

static_assert(sizeof(struct epoll_event) == sizeof(kapi::file::epoll::LinuxEpollEvent));
static_assert(offsetof(struct epoll_event, events) ==
              offsetof(kapi::file::epoll::LinuxEpollEvent, events));
static_assert(offsetof(struct epoll_event, data) ==
              offsetof(kapi::file::epoll::LinuxEpollEvent, data));
static_assert(kapi::file::epoll::EPOLLET == uint32_t(::EPOLLET));
static_assert(kapi::file::epoll::EPOLLONESHOT == uint32_t(::EPOLLONESHOT));

namespace {

using namespace kapi::file;
using kapi::file::epoll::Epoll;
using kapi::file::epoll::LinuxEpollEvent;
constexpr uint32_t ET = kapi::file::epoll::EPOLLET;
constexpr uint32_t ONESHOT = kapi::file::epoll::EPOLLONESHOT;
using kerrno::KErrorKind;
using kpoll::IoEvents;

using filetest::kind_of;

// A waitable object whose readiness the test sets; a change wakes its registrations.
class Fake final : public FileLike {
 public:
  static constexpr FileKind KIND = FileKind::Dummy;
  FileKind kind() const override { return KIND; }
  IoEvents poll() override { return ready; }
  void register_waker(ktask::Context& cx, IoEvents) override { set.register_waker(cx.waker()); }
  KResult<lib::String> path() override { return lib::String::from("fake"); }
  void become(IoEvents e) {
    ready = e;
    set.wake();
  }
  IoEvents ready;
  kpoll::PollSet set;
};

struct EpollTest : ::testing::Test {
  lib::Arc<Epoll> ep = *Epoll::new_();
  void SetUp() override { filetest::reset(); }
  void TearDown() override { filetest::reset(); }
  std::pair<lib::Arc<Fake>, int32_t> fake(IoEvents ready = IoEvents()) {
    auto f = lib::Arc<Fake>::make();
    f->ready = ready;
    int32_t fd = *add_file_like(FileLikeRef(f), false);
    return {f, fd};
  }
  // (user data, events) of one wait with room for n; empty on WouldBlock.
  std::vector<std::pair<uint64_t, uint32_t>> wait(size_t n = 8) {
    std::vector<LinuxEpollEvent> out(n);
    std::vector<std::pair<uint64_t, uint32_t>> got;
    auto r = ep->poll_events(lib::Slice<LinuxEpollEvent>(out.data(), n));
    if (r.is_err()) {
      EXPECT_EQ(kind_of(r.error()), KErrorKind::WouldBlock);
      return got;
    }
    for (size_t i = 0; i < *r; ++i) {
      const uint64_t data = out[i].data;  // packed: copied, not bound
      const uint32_t events = out[i].events;
      got.push_back({data, events});
    }
    return got;
  }
  using Got = std::vector<std::pair<uint64_t, uint32_t>>;
};

TEST_F(EpollTest, EmptyInstanceAndBadRequests) {
  EXPECT_EQ(ep->poll(), IoEvents());
  EXPECT_TRUE(wait(4).empty());
  EXPECT_TRUE(wait(0).empty());
  EXPECT_EQ(kind_of(ep->remove(999).error()), KErrorKind::BadFileDescriptor);
  EXPECT_EQ(kind_of(ep->modify(999, 0, IoEvents::IN, 0).error()), KErrorKind::BadFileDescriptor);
  auto [f, fd] = fake();
  EXPECT_EQ(kind_of(ep->modify(fd, 0, IoEvents::IN, 0).error()), KErrorKind::NotFound);
  EXPECT_EQ(kind_of(ep->remove(fd).error()), KErrorKind::NotFound);
  ASSERT_TRUE(ep->add(fd, 1, IoEvents::IN, 0).is_ok());
  EXPECT_EQ(kind_of(ep->add(fd, 1, IoEvents::IN, 0).error()), KErrorKind::AlreadyExists);
  ASSERT_TRUE(ep->remove(fd).is_ok());
  ASSERT_TRUE(ep->add(fd, 1, IoEvents::IN, 0).is_ok());
  EXPECT_EQ(std::string(ep->path()->as_str().data(), ep->path()->len()), "anon_inode:[eventpoll]");
  filetest::Sink s(8);
  EXPECT_EQ(kind_of(ep->read(s).error()), KErrorKind::InvalidInput);
}

TEST_F(EpollTest, TriggerModes) {
  struct Case {
    const char* name;
    uint32_t flags;
    // Reported by: wait, wait again, wait after a new wake-up, wait after modify.
    bool first, again, after_wake, after_modify;
  } cases[] = {
      {"level", 0, true, true, true, true},
      {"edge", ET, true, false, true, true},
      {"oneshot", ONESHOT, true, false, false, true},
      {"oneshot+edge", ONESHOT | ET, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    filetest::reset();
    ep = *Epoll::new_();
    auto [f, fd] = fake(IoEvents::IN);
    ASSERT_TRUE(ep->add(fd, 42, IoEvents::IN, c.flags).is_ok());
    EXPECT_EQ(ep->poll(), IoEvents::IN);
    EXPECT_EQ(wait(), (c.first ? Got{{42, 1}} : Got{}));
    EXPECT_EQ(wait(), (c.again ? Got{{42, 1}} : Got{}));
    f->become(IoEvents::IN);
    EXPECT_EQ(wait(), (c.after_wake ? Got{{42, 1}} : Got{}));
    ASSERT_TRUE(ep->modify(fd, 43, IoEvents::IN, c.flags).is_ok());
    EXPECT_EQ(wait(), (c.after_modify ? Got{{43, 1}} : Got{}));
    // Not ready any more: gone from the queue at the next wait, whatever the mode.
    f->become(IoEvents());
    EXPECT_EQ(wait(), Got{});
    EXPECT_EQ(ep->poll(), IoEvents());
  }
}

TEST_F(EpollTest, ErrAndHupAreAlwaysReported) {
  auto [f, fd] = fake();
  ASSERT_TRUE(ep->add(fd, 7, IoEvents::IN, 0).is_ok());
  f->become(IoEvents::HUP);
  EXPECT_EQ(wait(), (Got{{7, 0x10}}));
  f->become(IoEvents::ERR | IoEvents::OUT);  // OUT was not asked for
  EXPECT_EQ(wait(), (Got{{7, 0x8}}));
  ASSERT_TRUE(ep->remove(fd).is_ok());
  // A pipe's read end: a reader waiting for IN sees the writer go.
  auto p = *pipe::Pipe::new_();
  int32_t rfd = *add_file_like(FileLikeRef(p.first), false);
  ASSERT_TRUE(ep->add(rfd, 9, IoEvents::IN, ET).is_ok());
  (void)wait();
  p.second = lib::Arc<pipe::Pipe>();
  EXPECT_EQ(wait(), (Got{{9, 0x10}}));
}

TEST_F(EpollTest, CapacitySplitKeepsQueueOrder) {
  std::vector<lib::Arc<Fake>> objs;
  for (uint64_t i = 0; i < 5; ++i) {
    auto [f, fd] = fake(IoEvents::IN);
    objs.push_back(f);
    ASSERT_TRUE(ep->add(fd, i, IoEvents::IN, ET).is_ok());
  }
  EXPECT_EQ(wait(2), (Got{{0, 1}, {1, 1}}));
  EXPECT_EQ(wait(2), (Got{{2, 1}, {3, 1}}));
  EXPECT_EQ(wait(2), (Got{{4, 1}}));
  EXPECT_EQ(wait(2), Got{});
  // Level-triggered ones go round: reported ones return behind the rest, once per wait.
  ep = *Epoll::new_();
  for (int32_t fd = 0; fd < 3; ++fd) ASSERT_TRUE(ep->add(fd, fd, IoEvents::IN, 0).is_ok());
  EXPECT_EQ(wait(2), (Got{{0, 1}, {1, 1}}));
  EXPECT_EQ(wait(8), (Got{{2, 1}, {0, 1}, {1, 1}}));
}

TEST_F(EpollTest, ModifyOfAQueuedInterest) {
  auto [f, fd] = fake(IoEvents::IN | IoEvents::OUT);
  ASSERT_TRUE(ep->add(fd, 1, IoEvents::IN, 0).is_ok());
  EXPECT_EQ(wait(), (Got{{1, 1}}));  // still queued (level)
  ASSERT_TRUE(ep->modify(fd, 2, IoEvents::OUT, 0).is_ok());
  EXPECT_EQ(wait(), (Got{{2, 4}}));  // once: the old entry is gone
}

TEST_F(EpollTest, DeadObjectsAndDuplicatedDescriptors) {
  auto [f, fd] = fake();
  ASSERT_TRUE(ep->add(fd, 5, IoEvents::IN, 0).is_ok());
  int32_t dup = *add_file_like(FileLikeRef(f), false);
  ASSERT_TRUE(close_file_like(fd).is_ok());
  f->become(IoEvents::IN);  // the other descriptor keeps the interest alive
  EXPECT_EQ(wait(), (Got{{5, 1}}));
  f->become(IoEvents());
  EXPECT_EQ(wait(), Got{});
  ASSERT_TRUE(close_file_like(dup).is_ok());
  f = lib::Arc<Fake>();  // destroyed: its poll set wakes the interest
  EXPECT_EQ(ep->poll(), IoEvents::IN);
  EXPECT_EQ(wait(), Got{});
  EXPECT_EQ(ep->poll(), IoEvents());
  EXPECT_EQ(ep->inner()->interests.lock()->len(), 0u);
}

TEST_F(EpollTest, AddFailingAtEveryAllocationChangesNothing) {
  auto [f, fd] = fake(IoEvents::IN);
  auto inner = *Epoll::new_();
  int32_t ifd = *add_file_like(FileLikeRef(inner), false);
  for (int32_t target : {fd, ifd}) {
    for (long k = 0;; ++k) {
      lib::testing::alloc_fail_after = k;
      auto r = ep->add(target, 1, IoEvents::IN, 0);
      lib::testing::alloc_fail_after = -1;
      if (r.is_ok()) break;
      EXPECT_EQ(kind_of(r.error()), KErrorKind::NoMemory);
      EXPECT_EQ(ep->inner()->interests.lock()->len(), target == fd ? 0u : 1u);
      EXPECT_EQ(inner->inner()->watchers.lock()->len(), 0u);
      ASSERT_LT(k, 50);
    }
  }
  EXPECT_EQ(inner->inner()->watchers.lock()->len(), 1u);
  EXPECT_EQ(wait(), (Got{{1, 1}}));
}

// The watches of all instances stop at max_user_watches (1024 on the host, whose heap has
// no pages) with StorageFull; a removal or an instance's end gives its watches back.
TEST_F(EpollTest, WatchLimitOverAllInstances) {
  const size_t limit = epoll::max_user_watches();
  ASSERT_EQ(epoll::watches(), 0u);
  auto [f, fd] = fake();
  std::vector<int32_t> fds;
  for (size_t i = 0; i < 300; ++i) fds.push_back(*add_file_like(FileLikeRef(f), false));
  std::vector<lib::Arc<Epoll>> all{ep, *Epoll::new_(), *Epoll::new_(), *Epoll::new_()};
  lib::Arc<Epoll> other = all[1];
  size_t added = 0;
  for (const lib::Arc<Epoll>& e : all)
    for (int32_t d : fds)
      if (e->add(d, 0, IoEvents::IN, 0).is_ok()) ++added;
  EXPECT_EQ(added, limit);
  EXPECT_EQ(kind_of(other->add(fd, 0, IoEvents::IN, 0).error()), KErrorKind::StorageFull);
  EXPECT_EQ(other->kernel_bytes(), 300 * epoll::WATCH_BYTES);
  ASSERT_TRUE(other->remove(fds[0]).is_ok());
  EXPECT_TRUE(other->add(fd, 0, IoEvents::IN, 0).is_ok());
  other = lib::Arc<Epoll>();
  all.clear();
  EXPECT_EQ(epoll::watches(), 300u);
}

TEST_F(EpollTest, NestingSelfCyclesAndDepth) {
  int32_t self = *add_file_like(FileLikeRef(ep), false);
  EXPECT_EQ(kind_of(ep->add(self, 0, IoEvents::IN, 0).error()), KErrorKind::InvalidInput);
  // A chain e0 -> e1 -> ... ; a nested instance reports IN through the outer one.
  std::vector<lib::Arc<Epoll>> chain;
  std::vector<int32_t> fds;
  for (int i = 0; i < 6; ++i) {
    chain.push_back(*Epoll::new_());
    fds.push_back(*add_file_like(FileLikeRef(chain.back()), false));
  }
  auto [f, ffd] = fake();
  ASSERT_TRUE(chain[4]->add(ffd, 0, IoEvents::IN, 0).is_ok());
  for (int i = 3; i >= 0; --i) ASSERT_TRUE(chain[i]->add(fds[i + 1], i, IoEvents::IN, 0).is_ok());
  // e0 -> e4: five instances; a sixth on top is too deep.
  EXPECT_EQ(kind_of(chain[5]->add(fds[0], 0, IoEvents::IN, 0).error()), KErrorKind::FilesystemLoop);
  // A cycle.
  EXPECT_EQ(kind_of(chain[4]->add(fds[2], 0, IoEvents::IN, 0).error()), KErrorKind::FilesystemLoop);
  // Upward too: four instances above e4, so e4 cannot watch another one; once e0 lets go
  // of e1 it can.
  auto x = *Epoll::new_();
  int32_t xfd = *add_file_like(FileLikeRef(x), false);
  EXPECT_EQ(kind_of(chain[4]->add(xfd, 0, IoEvents::IN, 0).error()), KErrorKind::FilesystemLoop);
  ASSERT_TRUE(chain[0]->remove(fds[1]).is_ok());
  ASSERT_TRUE(chain[4]->add(xfd, 0, IoEvents::IN, 0).is_ok());
  ASSERT_TRUE(chain[4]->remove(xfd).is_ok());
  ASSERT_TRUE(chain[0]->add(fds[1], 0, IoEvents::IN, 0).is_ok());
  f->become(IoEvents::IN);
  EXPECT_EQ(chain[0]->poll(), IoEvents::IN);
  std::vector<LinuxEpollEvent> out(4);
  EXPECT_EQ(*chain[0]->poll_events(lib::Slice<LinuxEpollEvent>(out.data(), 4)), 1u);
  const uint32_t events = out[0].events;
  EXPECT_EQ(events, 1u);
}

}  // namespace
