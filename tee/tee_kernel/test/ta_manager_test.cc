// Sessions with other trusted applications over a scripted transport: what each call sends,
// what it makes of each reply, and how the conversation copes with short sends, replies in
// pieces and oversized replies.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../../../process/osvm/test/fake_vm.h"
#include "gtest/gtest.h"
#include "ksignal/undef_libc_signals.h"
#include "tee_kernel/tee_ta_manager.h"

namespace tee_kernel {
namespace {

using Bytes = std::vector<uint8_t>;
using protocal::TeeResponse;

const std::string NIL = "00000000-0000-0000-0000-000000000000";
const std::string NIL_SOCK = "/tmp/" + NIL + ".sock";
// A target: 12345678-9abc-def0-0123-456789abcdef.
const Bytes TARGET_RAW = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::string TARGET = "12345678-9abc-def0-0123-456789abcdef";
const std::string TARGET_SOCK = "/tmp/" + TARGET + ".sock";

// What one connection does: how many bytes a send takes at most, and the reply in the
// pieces the receiver gets (then the peer closes).
struct Script {
  size_t per_send = SIZE_MAX;
  std::vector<Bytes> reply;
};

struct Conn {
  std::string path;
  Bytes got;
  bool closed = false;
  size_t recvd = 0;
};

class FakeTransport final : public TaTransport {
 public:
  bool listening = true;
  std::deque<Script> scripts;
  std::vector<std::shared_ptr<Conn>> conns;
  int attempts = 0;

  TeeResult<lib::Box<TaConnection>> connect(lib::StrView path) override {
    ++attempts;
    if (!listening) return lib::Err(TeeError::Generic);
    auto c = std::make_shared<Conn>();
    c->path.assign(path.data(), path.size());
    conns.push_back(c);
    Script s;
    if (!scripts.empty()) {
      s = scripts.front();
      scripts.pop_front();
    }
    return lib::Box<TaConnection>(lib::Box<Side>::make(c, s));
  }

 private:
  class Side final : public TaConnection {
   public:
    Side(std::shared_ptr<Conn> c, Script s) : c_(std::move(c)), s_(std::move(s)) {}
    TeeResult<size_t> send(lib::Bytes b) override {
      const size_t n = std::min(b.size(), s_.per_send);
      c_->got.insert(c_->got.end(), b.data(), b.data() + n);
      return n;
    }
    TeeResult<size_t> recv(lib::MutBytes buf) override {
      if (next_ >= s_.reply.size()) return size_t{0};
      Bytes& piece = s_.reply[next_];
      const size_t n = std::min(buf.size(), piece.size() - off_);
      std::copy(piece.begin() + off_, piece.begin() + off_ + n, buf.data());
      off_ += n;
      if (off_ == piece.size()) {
        ++next_;
        off_ = 0;
      }
      c_->recvd += n;
      return n;
    }
    void close() override { c_->closed = true; }

   private:
    std::shared_ptr<Conn> c_;
    Script s_;
    size_t next_ = 0, off_ = 0;
  };
};

Bytes encoded(const TeeResponse& r) {
  auto b = protocal::encode(r);
  return Bytes(b->data(), b->data() + b->size());
}
Bytes open_reply(uint32_t id, uint32_t result) {
  TeeResponse r;
  r.kind = protocal::ResponseKind::OpenSession;
  r.session_id = id;
  r.result = result;
  return encoded(r);
}
Bytes invoke_reply(uint32_t result) {
  TeeResponse r;
  r.kind = protocal::ResponseKind::InvokeCommand;
  r.result = result;
  return encoded(r);
}
Bytes frame(const protocal::TeeRequest& q) {
  auto f = protocal::encode_frame(q);
  return Bytes(f->data(), f->data() + f->size());
}

constexpr uint64_t DEST = 0x10000, OUT = 0x10100;

class TaManager : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevm::reset();
    Bytes page(64, 0);
    std::copy(TARGET_RAW.begin(), TARGET_RAW.end(), page.begin());
    fakevm::map(DEST, page);
  }
  TeeResult<void> open(uint64_t out = OUT) { return open_ta_session(ctx, fake, DEST, out); }
  uint32_t out_value() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(fakevm::at(OUT + i)) << (8 * i);
    return v;
  }
  size_t sessions() {
    ksync::RwLockRead<TeeTaCtx> g(ctx);
    return g->open_sessions.len();
  }
  TaCtxLock ctx;
  FakeTransport fake;
};

TEST_F(TaManager, OpeningRegistersHandlesInOrderAndWritesThem) {
  fake.scripts = {Script{SIZE_MAX, {open_reply(41, 0)}}, Script{SIZE_MAX, {open_reply(42, 0)}}};
  ASSERT_TRUE(open().is_ok());
  EXPECT_EQ(out_value(), 0u);
  ASSERT_TRUE(open().is_ok());
  EXPECT_EQ(out_value(), 1u);
  ASSERT_EQ(fake.conns.size(), 2u);
  auto req = protocal::TeeRequest::open_session(lib::StrView(TARGET.data(), TARGET.size()), 0);
  for (auto& c : fake.conns) {
    EXPECT_EQ(c->path, TARGET_SOCK);
    EXPECT_EQ(c->got, frame(*req));
    EXPECT_TRUE(c->closed);
  }
  for (uint32_t h : {0u, 1u}) {
    auto s = tee_ta_get_session(ctx, h);
    ASSERT_TRUE(s.is_ok());
    EXPECT_EQ(std::string(s->uuid.bytes, UUID_TEXT_LEN), TARGET);
    EXPECT_EQ(s->session_id, 41u + h);
  }
  // a3 of 0: the handle is not written anywhere.
  fake.scripts = {Script{SIZE_MAX, {open_reply(43, 0)}}};
  ASSERT_TRUE(open(0).is_ok());
  EXPECT_EQ(sessions(), 3u);
}

TEST_F(TaManager, FailedOpeningsRegisterNothing) {
  struct Case {
    bool listening;
    Bytes reply;
    uint32_t want;
  };
  const Case cases[] = {
      {false, {}, 0xFFFF0000},                        // no server
      {true, open_reply(9, 0xFFFF000C), 0xFFFF000C},  // the server's refusal passes through
      {true, {0x01, 0x00}, 0xFFFF0000},               // a CloseSession reply
      {true, {0x04}, 0xFFFF0000},                     // undecodable
      {true, {}, 0xFFFF0000},                         // closed without a reply
      {true, {0x00, 0x09}, 0xFFFF0000},               // closed inside the record
  };
  for (const Case& c : cases) {
    fake.listening = c.listening;
    fake.scripts = {Script{SIZE_MAX, {c.reply}}};
    auto r = open();
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(to_u32(r.unwrap_err()), c.want);
    EXPECT_EQ(sessions(), 0u);
  }
  fake.listening = true;
  fake.scripts = {Script{SIZE_MAX, {open_reply(1, 0)}}};
  ASSERT_TRUE(open().is_ok());
  EXPECT_EQ(out_value(), 0u);
}

TEST_F(TaManager, BadDestinationTouchesNoSocket) {
  EXPECT_EQ(open_ta_session(ctx, fake, 0, OUT).unwrap_err(), TeeError::BadParameters);
  EXPECT_EQ(fake.attempts, 0);
}

// A handle slot that cannot take the handle (unmapped, or its last two bytes past the
// mapping) is refused before any request: the server never sees an open (nor a close).
TEST_F(TaManager, UnwritableHandleReachesNoServer) {
  const uint64_t page_end = DEST + 4096;  // the mapping is whole pages
  for (uint64_t out : {uint64_t(0x900000), page_end - 2}) {
    fake.scripts = {Script{SIZE_MAX, {open_reply(7, 0)}}};
    const uint8_t before = fakevm::at(page_end - 2);
    EXPECT_EQ(open(out).unwrap_err(), TeeError::BadParameters);
    EXPECT_EQ(fakevm::at(page_end - 2), before);
    EXPECT_EQ(sessions(), 0u);
    EXPECT_EQ(fake.attempts, 0);
    EXPECT_TRUE(fake.conns.empty());
  }
}

TEST_F(TaManager, ShortSendsAndRepliesInPieces) {
  // The server takes 3 bytes per send and answers in two pieces.
  Bytes reply = open_reply(70000, 0);
  fake.scripts = {
      Script{3, {Bytes(reply.begin(), reply.begin() + 2), Bytes(reply.begin() + 2, reply.end())}}};
  ASSERT_TRUE(open().is_ok());
  auto req = protocal::TeeRequest::open_session(lib::StrView(TARGET.data(), TARGET.size()), 0);
  EXPECT_EQ(fake.conns[0]->got, frame(*req));
  EXPECT_EQ(tee_ta_get_session(ctx, 0)->session_id, 70000u);

  // A reply of 1025 bytes (an InvokeCommand whose data does not fit): only 1024 are read.
  TeeResponse big;
  big.kind = protocal::ResponseKind::InvokeCommand;
  big.params.params[0].raw.data.resize(1005, 0xAB);  // 1 + 3 + 1005 + 3 + 12 + 1 bytes
  const Bytes b = encoded(big);
  ASSERT_EQ(b.size(), 1025u);
  fake.scripts = {Script{SIZE_MAX, {b}}};
  EXPECT_EQ(invoke_ta_command(ctx, fake, 0, 3).unwrap_err(), TeeError::Generic);
  EXPECT_EQ(fake.conns.back()->recvd, protocal::REPLY_MAX);
}

TEST_F(TaManager, InvokeAndClose) {
  fake.scripts = {Script{SIZE_MAX, {open_reply(300, 0)}}};
  ASSERT_TRUE(open().is_ok());

  fake.scripts = {Script{SIZE_MAX, {invoke_reply(0)}}, Script{SIZE_MAX, {invoke_reply(0xFFFF0010)}},
                  Script{SIZE_MAX, {open_reply(1, 0)}}};
  // The high half of the handle and the command does not count.
  ASSERT_TRUE(invoke_ta_command(ctx, fake, 0x1'00000000, 0x1'00000009).is_ok());
  EXPECT_EQ(fake.conns.back()->got, frame(protocal::TeeRequest::invoke_command(300, 9)));
  EXPECT_EQ(invoke_ta_command(ctx, fake, 0, 9).unwrap_err(), TeeError::ShortBuffer);
  EXPECT_EQ(invoke_ta_command(ctx, fake, 0, 9).unwrap_err(), TeeError::Generic);

  // Unknown handles send nothing.
  const int before = fake.attempts;
  EXPECT_EQ(invoke_ta_command(ctx, fake, 5, 1).unwrap_err(), TeeError::ItemNotFound);
  EXPECT_EQ(close_ta_session(ctx, fake, 5).unwrap_err(), TeeError::ItemNotFound);
  EXPECT_EQ(fake.attempts, before);

  // Closing sends CloseSession without waiting for a reply and forgets the session.
  ASSERT_TRUE(close_ta_session(ctx, fake, 0).is_ok());
  EXPECT_EQ(fake.conns.back()->got, (Bytes{4, 0, 0, 0, 1, 0xFB, 0x2C, 0x01}));
  EXPECT_EQ(fake.conns.back()->recvd, 0u);
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(close_ta_session(ctx, fake, 0).unwrap_err(), TeeError::ItemNotFound);
  EXPECT_EQ(invoke_ta_command(ctx, fake, 0, 1).unwrap_err(), TeeError::ItemNotFound);

  // A close that cannot be sent keeps the session.
  fake.scripts = {Script{SIZE_MAX, {open_reply(2, 0)}}};
  ASSERT_TRUE(open().is_ok());
  EXPECT_EQ(out_value(), 1u);
  fake.listening = false;
  EXPECT_EQ(close_ta_session(ctx, fake, 1).unwrap_err(), TeeError::Generic);
  EXPECT_EQ(sessions(), 1u);
}

TEST_F(TaManager, PanicGoesToTheOwnSocket) {
  ASSERT_TRUE(ta_panic(ctx, fake, 0x1234).is_ok());
  ASSERT_EQ(fake.conns.size(), 1u);
  EXPECT_EQ(fake.conns[0]->path, NIL_SOCK);
  EXPECT_EQ(fake.conns[0]->got, (Bytes{4, 0, 0, 0, 4, 0xFB, 0x34, 0x12}));
  EXPECT_TRUE(fake.conns[0]->closed);
  fake.listening = false;
  EXPECT_EQ(ta_panic(ctx, fake, 0x1234).unwrap_err(), TeeError::Generic);
}

TEST(TaTransportKernel, CannotConnectYet) {
  TaCtxLock ctx;
  EXPECT_EQ(ta_panic(ctx, ta_transport(), 1).unwrap_err(), TeeError::Generic);
}

}  // namespace
}  // namespace tee_kernel
