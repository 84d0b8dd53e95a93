// The TA request protocol's encoding: the bytes of each record, the variable-length
// integers, reply decoding and its refusals, and round trips of random records.
#include "tee_kernel/protocal.h"

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ksignal/undef_libc_signals.h"

namespace tee_kernel::protocal {
namespace {

using Bytes = std::vector<uint8_t>;

// Copied into a std::vector so that gtest can compare the bytes and print them on a mismatch.
Bytes vec(const lib::Vec<uint8_t>& v) { return Bytes(v.data(), v.data() + v.size()); }
Bytes frame_of(const TeeRequest& r) {
  auto f = encode_frame(r);
  // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(f.is_ok());
  return vec(*f);
}
const char* const NIL = "00000000-0000-0000-0000-000000000000";

TEST(Protocal, RequestFrames) {
  // A frame is a 4-byte little-endian length, which does not count itself, and then the record:
  // the variant byte and its fields. Here the length 2 covers variant 1 and session id 5.
  EXPECT_EQ(frame_of(TeeRequest::close_session(5)), (Bytes{0x02, 0, 0, 0, 0x01, 0x05}));
  EXPECT_EQ(frame_of(TeeRequest::panic(0xFFFF0006)),
            (Bytes{0x06, 0, 0, 0, 0x04, 0xFC, 0x06, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(frame_of(TeeRequest::panic(0x1234)), (Bytes{0x04, 0, 0, 0, 0x04, 0xFB, 0x34, 0x12}));
  // 0x13 is 19 bytes: the variant, the session id, the command id and four empty parameters of 4
  // bytes each.
  EXPECT_EQ(frame_of(TeeRequest::invoke_command(1, 2)),
            (Bytes{0x13, 0, 0, 0, 2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  auto open = TeeRequest::open_session(NIL, 0);
  ASSERT_TRUE(open.is_ok());
  Bytes want = {0x00, 36};
  for (const char* p = NIL; *p; ++p) want.push_back(uint8_t(*p));
  want.push_back(0x00);
  // An empty parameter is four zero bytes: the data length, the two value words and the type. With
  // the variant, the length byte 36, the text and the connection method this makes 1 + 1 + 36 + 1
  // + 16 = 55, or 0x37.
  for (int i = 0; i < 4; ++i) want.insert(want.end(), {0, 0, 0, 0});
  ASSERT_EQ(want.size(), 55u);
  EXPECT_EQ(encoded_len(*open), 55u);
  EXPECT_EQ(vec(*encode(*open)), want);
  Bytes f = frame_of(*open);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x37, 0, 0, 0}));
  EXPECT_EQ(Bytes(f.begin() + 4, f.end()), want);
}

TEST(Protocal, VarintPrefixes) {
  struct Case {
    uint64_t v;
    Bytes want;
  };
  // Up to 250 the value is its own single byte. Above that a prefix gives the width of the
  // little-endian value behind it: 0xFB for 2 bytes, 0xFC for 4 and 0xFD for 8. So 300, which is
  // 0x012C, becomes FB 2C 01. The cases sit on both sides of each change of width.
  const Case cases[] = {
      {0, {0x00}},
      {250, {0xFA}},
      {251, {0xFB, 0xFB, 0x00}},
      {300, {0xFB, 0x2C, 0x01}},
      {0xFFFF, {0xFB, 0xFF, 0xFF}},
      {0x10000, {0xFC, 0x00, 0x00, 0x01, 0x00}},
      {70000, {0xFC, 0x70, 0x11, 0x01, 0x00}},
      {0xFFFFFFFF, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x100000000, {0xFD, 0, 0, 0, 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The longest form is the prefix and 8 bytes, so put_varint needs room for 9.
    uint8_t out[9];
    const size_t n = put_varint(c.v, out);
    EXPECT_EQ(Bytes(out, out + n), c.want) << c.v;
  }
  // Through a record: session ids 300 and 70000.
  EXPECT_EQ(frame_of(TeeRequest::close_session(300)), (Bytes{4, 0, 0, 0, 1, 0xFB, 0x2C, 0x01}));
  EXPECT_EQ(frame_of(TeeRequest::close_session(70000)),
            (Bytes{6, 0, 0, 0, 1, 0xFC, 0x70, 0x11, 0x01, 0x00}));
}

lib::Result<TeeResponse, DecodeError> dec(const Bytes& b) {
  return decode_response(lib::Bytes(b.data(), b.size()));
}

TEST(Protocal, ReplyDecoding) {
  // A 1024-byte buffer that starts with the record: the rest is ignored.
  Bytes buf(REPLY_MAX, 0);
  buf[0] = 0;
  buf[1] = 7;
  auto r = dec(buf);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->kind, ResponseKind::OpenSession);
  EXPECT_EQ(r->session_id, 7u);
  EXPECT_EQ(r->result, 0u);

  r = dec({0x01, 0x00});
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->kind, ResponseKind::CloseSession);
  r = dec({0x03, 0xFC, 0x0C, 0x00, 0xFF, 0xFF});
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->kind, ResponseKind::RequestCancellation);
  EXPECT_EQ(r->result, 0xFFFF000Cu);

  // InvokeCommand: the first parameter a memref input (wire 4) of 2 bytes, value 1, 2.
  Bytes inv = {0x02, 2, 0xAA, 0xBB, 1, 2, 4};
  for (int i = 0; i < 3; ++i) inv.insert(inv.end(), {0, 0, 0, 0});
  inv.insert(inv.end(), {0xFB, 0x34, 0x12});
  r = dec(inv);
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r->kind, ResponseKind::InvokeCommand);
  EXPECT_EQ(r->params.params[0].param_type, ParamType::MemrefInput);
  // The type has one number on the wire, 4, and another in ParamType, 5. The decoder has to map
  // between them; a plain cast would give the wrong type.
  EXPECT_EQ(uint32_t(r->params.params[0].param_type), 5u);
  EXPECT_EQ(vec(r->params.params[0].raw.data), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(r->params.params[0].raw.value, (Value{1, 2}));
  EXPECT_EQ(r->params.params[1].param_type, ParamType::None);
  EXPECT_EQ(r->result, 0x1234u);
}

TEST(Protocal, ReplyRefusals) {
  struct Case {
    Bytes in;
    DecodeError want;
  };
  // No data, values 0 and 0, then type 7, while the wire types end at 6. The input also stops
  // there, so Invalid shows that the type is judged as soon as it is read, before the missing rest
  // is noticed.
  Bytes kind7 = {0x02, 0, 0, 0, 7};
  // The declared length has to be held against the bytes left before it is used; otherwise 2^63
  // could overflow a sum or ask for that much memory.
  Bytes huge_len = {0x02, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0x80};  // 2^63 bytes of data
  Bytes beyond = {0x02, 0xFB, 0x00, 0x04, 1, 2, 3};          // 1024 bytes declared, 3 there
  const Case cases[] = {
      {{0x04}, DecodeError::Invalid},                                   // variant 4
      {{0xFE, 0, 0}, DecodeError::Invalid},                             // prefix above 253
      {{0xFF}, DecodeError::Invalid},                                   //
      {{0x00, 0xFD, 0, 0, 0, 0, 1, 0, 0, 0, 0}, DecodeError::Invalid},  // id beyond u32
      {kind7, DecodeError::Invalid},
      {{}, DecodeError::Truncated},
      {{0x00, 0x07}, DecodeError::Truncated},
      {{0x00, 0xFC, 0x01}, DecodeError::Truncated},
      {huge_len, DecodeError::Truncated},
      {beyond, DecodeError::Truncated},
  };
  for (const Case& c : cases) {
    auto r = dec(c.in);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.unwrap_err(), c.want) << ::testing::PrintToString(c.in);
  }
}

// Random records of every kind survive encoding and decoding; every proper prefix of one
// is Truncated.
TEST(Protocal, RoundTrips) {
  // A fixed seed, so a failure in a given round comes back on the next run.
  std::mt19937_64 rng(42);
  auto u32 = [&] {
    // Evenly drawn 32-bit numbers would nearly all take the 5-byte form, so half of the draws are
    // kept small to reach the 1-byte and 3-byte forms as well.
    switch (rng() % 4) {
      case 0:
        return uint32_t(rng() % 251);
      case 1:
        return uint32_t(rng() % 0x10000);
      default:
        return uint32_t(rng());
    }
  };
  const ParamType kinds[] = {ParamType::None,       ParamType::ValueInput,  ParamType::ValueOutput,
                             ParamType::ValueInout, ParamType::MemrefInput, ParamType::MemrefOutput,
                             ParamType::MemrefInout};
  auto fill = [&](Parameters& p) {
    for (Parameter& q : p.params) {
      // About a quarter of the parameters may carry data, up to 299 bytes, so that the length is
      // written both as a single byte and, above 250, with a prefix.
      const size_t n = rng() % 4 == 0 ? rng() % 300 : 0;
      for (size_t i = 0; i < n; ++i) q.raw.data.push(uint8_t(rng()));
      q.raw.value = Value{u32(), u32()};
      // The table holds the types in wire order: MemrefInput is at index 4, its number on the
      // wire.
      q.param_type = kinds[rng() % 7];
    }
  };
  auto same = [](const Parameters& a, const Parameters& b) {
    for (int i = 0; i < 4; ++i) {
      if (vec(a.params[i].raw.data) != vec(b.params[i].raw.data)) return false;
      if (!(a.params[i].raw.value == b.params[i].raw.value)) return false;
      if (a.params[i].param_type != b.params[i].param_type) return false;
    }
    return true;
  };
  for (int round = 0; round < 300; ++round) {
    TeeResponse r;
    r.kind = ResponseKind(rng() % 4);
    // Only OpenSession carries a session id on the wire. For the other kinds it must stay 0, or
    // the comparison after decoding would fail.
    r.session_id = r.kind == ResponseKind::OpenSession ? u32() : 0;
    r.result = u32();
    if (r.kind == ResponseKind::InvokeCommand) fill(r.params);
    const Bytes b = vec(*encode(r));
    ASSERT_EQ(b.size(), encoded_len(r));
    auto back = dec(b);
    ASSERT_TRUE(back.is_ok()) << round;
    EXPECT_EQ(back->kind, r.kind);
    EXPECT_EQ(back->session_id, r.session_id);
    EXPECT_EQ(back->result, r.result);
    EXPECT_TRUE(same(back->params, r.params));
    // Starts with the empty input and stops one byte short of the record. A reader can thus tell a
    // reply that is still incomplete from one that is wrong.
    for (size_t cut = 0; cut < b.size(); ++cut) {
      auto part = dec(Bytes(b.begin(), b.begin() + cut));
      ASSERT_TRUE(part.is_err());
      EXPECT_EQ(part.unwrap_err(), DecodeError::Truncated) << round << " " << cut;
    }

    TeeRequest q;
    // As with the replies, only the fields that the chosen kind carries are filled below; the
    // others keep their defaults, which the decoded record must show too.
    q.kind = RequestKind(rng() % 5);
    if (q.kind == RequestKind::OpenSession) {
      q.uuid = lib::String::from(NIL);
      q.connection_method = u32();
    }
    if (q.kind != RequestKind::OpenSession && q.kind != RequestKind::Panic) q.session_id = u32();
    if (q.kind == RequestKind::InvokeCommand) q.cmd_id = u32();
    if (q.kind == RequestKind::Panic) q.panic_code = u32();
    if (q.kind == RequestKind::OpenSession || q.kind == RequestKind::InvokeCommand) fill(q.params);
    const Bytes f = frame_of(q);
    // encoded_len counts the record alone; the frame adds its 4 length bytes.
    ASSERT_EQ(f.size(), encoded_len(q) + 4);
    EXPECT_EQ(uint32_t(f[0] | f[1] << 8 | f[2] << 16 | f[3] << 24), encoded_len(q));
    // decode_request takes the bare record, so the length bytes are skipped.
    auto qb = decode_request(lib::Bytes(f.data() + 4, f.size() - 4));
    ASSERT_TRUE(qb.is_ok()) << round;
    EXPECT_EQ(qb->kind, q.kind);
    EXPECT_EQ(std::string(qb->uuid.as_str().data(), qb->uuid.size()),
              std::string(q.uuid.as_str().data(), q.uuid.size()));
    EXPECT_EQ(qb->connection_method, q.connection_method);
    EXPECT_EQ(qb->session_id, q.session_id);
    EXPECT_EQ(qb->cmd_id, q.cmd_id);
    EXPECT_EQ(qb->panic_code, q.panic_code);
    EXPECT_TRUE(same(qb->params, q.params));
  }
}

}  // namespace
}  // namespace tee_kernel::protocal
