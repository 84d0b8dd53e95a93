// Properties, TEE time and cancellation on a fake clock, and the log call's checks and
// escapes, over the fake user-memory accessor.
#include <string>
#include <vector>

#include "../../../process/osvm/test/fake_vm.h"
#include "gtest/gtest.h"
#include "ksignal/undef_libc_signals.h"
#include "lib/alloc.h"
#include "tee_kernel/tee_generic.h"
#include "tee_kernel/tee_property.h"
#include "tee_kernel/tee_time.h"

namespace tee_kernel {
namespace {

using tee_raw_sys::TEE_Identity;

constexpr uint64_t U = 0x20000;  // one mapped page of user memory

class UserMem : public ::testing::Test {
 protected:
  // Starts each test with a single mapped page at U, so low addresses such as 8 serve as unmapped
  // ones.
  void SetUp() override {
    fakevm::reset();
    fakevm::map(U, std::vector<uint8_t>(4096, 0));
  }
  void put(uint64_t a, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) fakevm::at(a + i) = uint8_t(s[i]);
  }
  // User memory holds 32-bit values little-endian, lowest byte at the lowest address; get32 reads
  // them back the same way.
  void put32(uint64_t a, uint32_t v) {
    for (int i = 0; i < 4; ++i) fakevm::at(a + i) = uint8_t(v >> (8 * i));
  }
  uint32_t get32(uint64_t a) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(fakevm::at(a + i)) << (8 * i);
    return v;
  }
};

using Property = UserMem;

TEST_F(Property, NameToIndex) {
  struct Case {
    std::string name;  // the bytes at the address, terminator included where given
    uint64_t len;
    uint32_t want;  // 0 success, else the status
    uint32_t index;
  };
  // The lengths are given so that the closing NUL is part of the string: 19 characters and the
  // terminator make 20. Without a length the constructor would stop at the NUL.
  const std::string id("gpd.client.identity\0", 20), endian("gpd.client.endian\0", 18),
      app("gpd.ta.appID\0", 13);
  const Case cases[] = {
      {id, 20, 0, 0},
      {endian, 18, 0, 1},
      {app, 13, 0, 0},
      {id, 19, 0xFFFF0008, 0},  // the last character is taken for the terminator
      {id, 1, 0xFFFF0008, 0},
      {id, 0, 0xFFFF0006, 0},
      {std::string("gpd.client.ident\xFFty\0", 20), 20, 0xFFFF0006, 0},
      {std::string("gpd.client.identity\xFF", 20), 20, 0, 0},  // the last byte is not looked at
  };
  for (uint64_t set : {0xFFFFFFFEull, 5ull}) {  // the set is not looked at
    for (const Case& c : cases) {
      put(U, c.name);
      // A marker for the index word: a refused lookup must leave it as it was.
      put32(U + 64, 0xEEEEEEEE);
      // The last of the len bytes is dropped unread and the rest is the name. So len 1 gives an
      // empty name, which is not found, while len 0 has no terminator to drop and is a bad
      // parameter.
      auto r = property_name_to_index(set, U, c.len, U + 64);
      EXPECT_EQ(r.is_ok() ? 0u : to_u32(r.unwrap_err()), c.want) << c.name << " " << c.len;
      EXPECT_EQ(get32(U + 64), c.want == 0 ? c.index : 0xEEEEEEEE);
    }
  }
  // No kernel buffer for the name.
  put(U, id);
  // The first allocation of the call fails. The limit is lifted again before the result is
  // examined.
  lib::testing::alloc_fail_after = 0;
  auto oom = property_name_to_index(0, U, 20, U + 64);
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(oom.unwrap_err(), TeeError::OutOfMemory);
  // Address 8 is not mapped, so the name cannot be read.
  EXPECT_EQ(property_name_to_index(0, 8, 20, U + 64).unwrap_err(), TeeError::BadParameters);
}

TEST_F(Property, ClientIdentity) {
  // Counts how often the caller's identity is asked for, to show below that calls that want no
  // value do not ask.
  int asked = 0;
  auto id = [&]() -> TeeResult<TEE_Identity> {
    ++asked;
    return TEE_Identity{};
  };
  // The five areas lie 0x100 apart inside the mapped page, so a write past one of them lands in
  // 0xEE filler and not in the next field.
  const uint64_t NAME = U, NLEN = U + 0x100, BUF = U + 0x200, BLEN = U + 0x300, TYPE = U + 0x400;
  auto fill = [&] {
    for (uint64_t a = U; a < U + 0x500; ++a) fakevm::at(a) = 0xEE;
  };
  auto call = [&](uint64_t set, uint64_t index, uint64_t n, uint64_t nl, uint64_t b, uint64_t bl,
                  uint64_t t) {
    auto r = get_property(set, index, n, nl, b, bl, t, ClientIdFn(id));
    return r.is_ok() ? 0u : to_u32(r.unwrap_err());
  };

  fill();
  put32(BLEN, 32);
  put32(NLEN, 64);
  // The identity is 20 zero bytes. Both lengths are in-out: 32 and 64 go in as room, and 20 comes
  // back in each as the size used.
  EXPECT_EQ(call(0xFFFFFFFE, 0, NAME, NLEN, BUF, BLEN, TYPE), 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fakevm::at(BUF + i), 0) << i;
  // The first byte after the value keeps its filler although the buffer was declared as 32 bytes.
  EXPECT_EQ(fakevm::at(BUF + 20), 0xEE);
  EXPECT_EQ(get32(BLEN), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&fakevm::at(NAME)), 20),
            std::string("gpd.client.identity\0", 20));
  EXPECT_EQ(get32(NLEN), 20u);
  EXPECT_EQ(get32(TYPE), 3u);

  // Short value buffer: its length becomes 20, nothing written, the name not reached.
  fill();
  put32(BLEN, 16);
  put32(NLEN, 64);
  EXPECT_EQ(call(0xFFFFFFFE, 0, NAME, NLEN, BUF, BLEN, 0), 0xFFFF0010u);
  EXPECT_EQ(get32(BLEN), 20u);
  EXPECT_EQ(fakevm::at(BUF), 0xEE);
  EXPECT_EQ(fakevm::at(NAME), 0xEE);

  // Name only; a short name buffer.
  fill();
  put32(NLEN, 10);
  // A zero BUF means that the value is not wanted, so the filler in BLEN does not matter and the
  // call goes on to the name. 10 bytes are too few for it, and NLEN becomes 20.
  EXPECT_EQ(call(0xFFFFFFFE, 0, NAME, NLEN, 0, BLEN, 0), 0xFFFF0010u);
  EXPECT_EQ(get32(NLEN), 20u);
  EXPECT_EQ(fakevm::at(NAME), 0xEE);

  // Sets and indices.
  asked = 0;
  // With this set only index 0 is found. The next two sets are known but have nothing at index 0,
  // and 5 is not a set at all.
  EXPECT_EQ(call(0xFFFFFFFE, 1, 0, 0, 0, 0, 0), 0xFFFF0008u);
  EXPECT_EQ(call(0xFFFFFFFD, 0, 0, 0, 0, 0, 0), 0xFFFF0008u);
  EXPECT_EQ(call(0xFFFFFFFF, 0, 0, 0, 0, 0, 0), 0xFFFF0008u);
  EXPECT_EQ(call(5, 0, 0, 0, 0, 0, 0), 0xFFFF0006u);
  // The set is compared in full width: cut to 32 bits this value would be the valid 0xFFFFFFFE.
  EXPECT_EQ(call(0xFFFFFFFFFFFFFFFE, 0, 0, 0, 0, 0, 0), 0xFFFF0006u);
  // Nothing wanted: success, nothing read or written.
  EXPECT_EQ(call(0xFFFFFFFE, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(asked, 0);
}

// ---- time ----

struct FakeClock {
  WallTime now{10, 900000000};
  WallTime operator()() { return now; }
};

class Time : public UserMem {
 protected:
  TeeTimeOffsets table;
  FakeClock clock;
  tee_raw_sys::TEE_UUID client{};
  // Gives 0 or the status code. The clock is wrapped anew for each call, so a change to clock.now
  // takes effect at the next one.
  uint32_t set(uint32_t s, uint32_t ms) {
    auto r = set_ta_time(TeeTime{s, ms}, client, table, WallClockFn(clock));
    return r.is_ok() ? 0 : to_u32(r.unwrap_err());
  }
  uint32_t get(uint64_t cat) {
    auto r = get_time(cat, U, client, table, WallClockFn(clock));
    return r.is_ok() ? 0 : to_u32(r.unwrap_err());
  }
  // The time record at U is two 32-bit words, seconds first and then milliseconds.
  TeeTime read() { return TeeTime{get32(U), get32(U + 4)}; }
};

TEST_F(Time, CategoriesAndOffsets) {
  // Only the low 32 bits of the seconds are kept, so 0x100000005 reads as 5, and nanoseconds are
  // cut to whole milliseconds: 123456789 gives 123.
  clock.now = WallTime{0x1'00000005, 123456789};
  EXPECT_EQ(get(0), 0u);
  EXPECT_EQ(read(), (TeeTime{5, 123}));
  EXPECT_EQ(get(2), 0u);
  EXPECT_EQ(read(), (TeeTime{5, 123}));
  EXPECT_EQ(get(3), 0xFFFF0006u);
  // Category 1 is the time set by the TA, and nothing has been set for this client yet.
  EXPECT_EQ(get(1), 0xFFFF5000u);

  // Clock 10.900, set 12.100: 1.200 ahead.
  clock.now = WallTime{10, 900000000};
  EXPECT_EQ(set(12, 100), 0u);
  auto o = table.find(client);
  ASSERT_TRUE(o.is_some());
  // The offset is stored as a magnitude and a sign. 100 - 900 ms needs a borrow: 12.100 - 10.900
  // is 1 s and 200 ms.
  EXPECT_EQ(o->offs, (TeeTime{1, 200}));
  EXPECT_TRUE(o->positive);
  clock.now = WallTime{20, 850000000};
  EXPECT_EQ(get(1), 0u);
  // The sum carries: 850 + 200 ms is 1050 ms, so 20.850 + 1.200 gives 22.050.
  EXPECT_EQ(read(), (TeeTime{22, 50}));

  // Clock 12.100, set 10.900: 1.200 behind (the same entry is overwritten).
  clock.now = WallTime{12, 100000000};
  EXPECT_EQ(set(10, 900), 0u);
  o = table.find(client);
  EXPECT_EQ(o->offs, (TeeTime{1, 200}));
  EXPECT_FALSE(o->positive);
  clock.now = WallTime{20, 100000000};
  EXPECT_EQ(get(1), 0u);
  // The difference borrows: 20.100 - 1.200 gives 18.900.
  EXPECT_EQ(read(), (TeeTime{18, 900}));
  // Behind by more than the clock: 0 seconds.
  clock.now = WallTime{1, 100000000};
  EXPECT_EQ(get(1), 0u);
  EXPECT_EQ(read(), (TeeTime{0, 0}));
  clock.now = WallTime{0, 300000000};
  EXPECT_EQ(get(1), 0u);
  // The seconds stop at 0, but the milliseconds keep their difference, 300 - 200 = 100, as no
  // borrow is needed. In the case above, 100 - 200 would need one, and both come out 0.
  EXPECT_EQ(read(), (TeeTime{0, 100}));

  // Equal times: a zero offset, not positive. Millis 1000 is refused and stores nothing.
  clock.now = WallTime{50, 5000000};
  EXPECT_EQ(set(50, 5), 0u);
  EXPECT_EQ(table.find(client)->offs, (TeeTime{0, 0}));
  EXPECT_FALSE(table.find(client)->positive);
  EXPECT_EQ(set(99, 1000), 0xFFFF0006u);
  EXPECT_EQ(table.find(client)->offs, (TeeTime{0, 0}));

  // Set to 0.000: the whole clock behind; later reads give the time since the set.
  clock.now = WallTime{1000, 250000000};
  EXPECT_EQ(set(0, 0), 0u);
  clock.now = WallTime{1003, 100000000};
  EXPECT_EQ(get(1), 0u);
  // The offset is 1000.250 behind, so the clock at 1003.100 reads as 2.850.
  EXPECT_EQ(read(), (TeeTime{2, 850}));
}

TEST_F(Time, PersistentOverflow) {
  clock.now = WallTime{1000, 0};
  // The offset is 4294966295.500 ahead. One second later the sum is 4294967296.500, whose seconds
  // no longer fit in 32 bits.
  EXPECT_EQ(set(4294967295u, 500), 0u);
  clock.now = WallTime{1001, 0};
  EXPECT_EQ(get(1), 0xFFFF300Fu);
  EXPECT_EQ(read(), (TeeTime{1001, 0}));  // the record gets the wall clock
  // Unwritable record: the write's code.
  auto r = get_time(1, 0x900000, client, table, WallClockFn(clock));
  EXPECT_EQ(r.unwrap_err(), TeeError::BadParameters);
}

TEST_F(Time, SharedEntryAndCancellationFlag) {
  // Every TA has the all-zero client UUID: one entry.
  TeeTimeOffsets t;
  ASSERT_TRUE(tee_time_ta_set_offs(t, client, 1, 2, true).is_ok());
  ASSERT_TRUE(tee_time_ta_set_offs(t, client, 3, 4, false).is_ok());
  // The second set replaces both the offset and its sign; the values are not added up.
  EXPECT_EQ(t.find(client)->offs, (TeeTime{3, 4}));
  tee_raw_sys::TEE_UUID other{};
  other.timeLow = 1;
  EXPECT_TRUE(t.find(other).is_none());

  clock.now = WallTime{100, 500000000};
  auto flag = [&](bool mask, bool cancel, TeeTime deadline) {
    return cancellation_flag(mask, cancel, deadline, WallClockFn(clock));
  };
  // The clock stands at 100.500. A set mask wins over both a cancel request and a passed deadline.
  // Otherwise a deadline equal to now counts as passed, while 100.501 does not.
  EXPECT_EQ(flag(false, false, TeeTime{0xFFFFFFFF, 0}), 0u);
  EXPECT_EQ(flag(false, true, TeeTime{0xFFFFFFFF, 0}), 1u);
  EXPECT_EQ(flag(true, true, TeeTime{0, 0}), 0u);
  // Seconds are compared before milliseconds: 99.999 has passed although 999 is more than 500.
  EXPECT_EQ(flag(false, false, TeeTime{99, 999}), 1u);
  EXPECT_EQ(flag(false, false, TeeTime{100, 500}), 1u);
  EXPECT_EQ(flag(false, false, TeeTime{100, 501}), 0u);
  EXPECT_EQ(flag(false, false, TeeTime{101, 0}), 0u);
}

// ---- log ----

TEST(TeeLogText, Escapes) {
  struct Case {
    std::string in, out;
  };
  // Tab and multi-byte UTF-8 pass unchanged; the other control bytes and 0x7f become a backslash,
  // x and two hex digits. A line break is escaped too, so a text cannot start a log line of its
  // own.
  const Case cases[] = {
      {"hello", "hello"},
      {"tab\tinside", "tab\tinside"},
      {"\x1b[2J", "\\x1b[2J"},
      {"forged\nkernel: line\r", "forged\\x0akernel: line\\x0d"},
      {std::string("nul\0x\x7f", 6), "nul\\x00x\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto t =
        tee_log_text(lib::Bytes(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), false);
    ASSERT_TRUE(t.is_ok());
    EXPECT_EQ(std::string(t->as_str().data(), t->size()), c.out);
  }
  // The flag marks a text that was cut, which is shown by three dots at the end.
  auto t = tee_log_text(lib::Bytes(reinterpret_cast<const uint8_t*>("ab"), 2), true);
  EXPECT_EQ(std::string(t->as_str().data(), t->size()), "ab...");
}

TEST(TeeLogText, Utf8InPieces) {
  struct Case {
    std::string in;
    bool ok;
  };
  // The refused cases cover a wrong continuation byte, a sequence cut off by the end of the text,
  // a surrogate, a value above U+10FFFF, an overlong form and a byte that UTF-8 does not use.
  const Case cases[] = {
      {"caf\xc3\xa9", true},
      {"\xc3\x28", false},
      {"\xe2\x82", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},
      {"\xff", false},
      {"", true},
  };
  for (const Case& c : cases) {
    // Every split into two pieces gives the same answer.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      // A new stream for each split, as it carries an unfinished sequence from one piece to the
      // next. A sequence still open after the last piece makes ok() false.
      Utf8Stream s;
      s.feed(lib::Bytes(reinterpret_cast<const uint8_t*>(c.in.data()), cut));
      s.feed(lib::Bytes(reinterpret_cast<const uint8_t*>(c.in.data()) + cut, c.in.size() - cut));
      EXPECT_EQ(s.ok(), c.ok) << c.in << " " << cut;
    }
  }
}

using TeeLog = UserMem;

TEST_F(TeeLog, Checks) {
  // Three more pages directly after the first, full of valid text, so a long text ends exactly
  // where the mapping does.
  fakevm::map(U + 0x1000, std::vector<uint8_t>(3 * 4096, 'a'));
  put(U, "hello");
  EXPECT_TRUE(tee_log(U, 5).is_ok());
  put(U, "\xc3\x28");
  EXPECT_EQ(tee_log(U, 2).unwrap_err(), TeeError::BadParameters);
  EXPECT_EQ(tee_log(8, 2).unwrap_err(), TeeError::BadParameters);
  EXPECT_TRUE(tee_log(U, 0).is_ok());
  // Longer than what is shown: the whole text is still checked, in pieces.
  EXPECT_TRUE(tee_log(U + 0x1000, 3 * 4096).is_ok());
  // Byte 8199 of the text lies in its third page, so this fails only if the check goes on that
  // far.
  fakevm::at(U + 0x1000 + 2 * 4096 + 7) = 0xFF;
  EXPECT_EQ(tee_log(U + 0x1000, 3 * 4096).unwrap_err(), TeeError::BadParameters);
  // A text that runs into unmapped memory.
  EXPECT_EQ(tee_log(U + 0x1000, 3 * 4096 + 1).unwrap_err(), TeeError::BadParameters);
  EXPECT_EQ(tee_log(U, uint64_t(1) << 62).unwrap_err(), TeeError::BadParameters);
  // U still starts with the two bad bytes from above, so getting OutOfMemory also shows that the
  // buffer is allocated before the text is judged.
  lib::testing::alloc_fail_after = 0;
  auto oom = tee_log(U, 5);
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(oom.unwrap_err(), TeeError::OutOfMemory);
}

}  // namespace
}  // namespace tee_kernel
