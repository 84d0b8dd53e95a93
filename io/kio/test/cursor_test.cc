// Cursor over each buffer kind, and against a simple model under random operations.
#include <gtest/gtest.h>

#include <optional>

#include "helpers.h"

namespace kio_test {
namespace {

using kio::Cursor;
using kio::FillBuffer;
using kio::SeekFrom;

TEST(Cursor, ReadsInPieces) {
  Cursor<lib::Bytes> c(B("Hello, World!"));
  uint8_t buf[5];
  // 13 bytes read through a 5-byte buffer come as 5, 5 and 3. A short read is a success, which is
  // why the comparison below uses *n and not 5.
  const char* expect[] = {"Hello", ", Wor", "ld!"};
  for (const char* e : expect) {
    auto n = c.read(lib::MutBytes(buf, 5));
    ASSERT_OK(n);
    EXPECT_EQ(S(lib::Bytes(buf, *n)), e);
  }
  EXPECT_EQ(c.position(), 13u);
  // At the end a read succeeds with 0 bytes. It is not an error.
  EXPECT_EQ(*c.read(lib::MutBytes(buf, 5)), 0u);
}

TEST(Cursor, ReadExact) {
  Cursor<lib::Bytes> c(B("ABCDEFGHIJ"));
  uint8_t buf[5];
  ASSERT_OK(c.read_exact(lib::MutBytes(buf, 5)));
  EXPECT_EQ(S(lib::Bytes(buf, 5)), "ABCDE");
  ASSERT_OK(c.read_exact(lib::MutBytes(buf, 5)));
  EXPECT_EQ(S(lib::Bytes(buf, 5)), "FGHIJ");

  Cursor<lib::Bytes> short_one(B("AB"));
  // 2 bytes cannot fill 5. The failed call still moves to the end, so the position becomes 2 and a
  // later read would find nothing.
  EXPECT_ERR(short_one.read_exact(lib::MutBytes(buf, 5)), UnexpectedEof);
  EXPECT_EQ(short_one.position(), 2u);
}

TEST(Cursor, ReadToEndAndString) {
  Cursor<lib::Bytes> c(B("Hello, World!"));
  c.set_position(7);
  lib::Vec<uint8_t> v;
  // 13 bytes minus the starting position of 7. The count covers this call alone.
  EXPECT_EQ(*c.read_to_end(v), 6u);
  EXPECT_EQ(S(v), "World!");
  Cursor<lib::Bytes> h(B("Hello "));
  lib::String s;
  EXPECT_EQ(*h.read_to_string(s), 6u);
  EXPECT_EQ(S(s), "Hello ");

  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent, so the text is invalid.
  const uint8_t bad[] = {'a', 0xC3};
  Cursor<lib::Bytes> b(lib::Bytes(bad, 2));
  lib::String t = lib::String::from("keep");
  EXPECT_ERR(b.read_to_string(t), IllegalBytes);
  // A failed read_to_string has no effect: the string keeps its old content, not even gaining the
  // valid 'a', and the cursor stays at 0.
  EXPECT_EQ(S(t), "keep");
  EXPECT_EQ(b.position(), 0u);
}

TEST(Cursor, ReadBufExactAdvancesInBothOutcomes) {
  Cursor<lib::Bytes> c(B("abc"));
  uint8_t mem[5];
  FillBuffer fb(lib::MutBytes(mem, 2));
  ASSERT_OK(c.read_buf_exact(fb.unfilled()));
  EXPECT_EQ(c.position(), 2u);
  FillBuffer fb2(lib::MutBytes(mem, 5));
  // One byte is left for a buffer of 5. It is delivered and counted although the call fails, so
  // the caller must look at filled() to see what arrived.
  EXPECT_ERR(c.read_buf_exact(fb2.unfilled()), UnexpectedEof);
  EXPECT_EQ(S(fb2.filled()), "c");
  EXPECT_EQ(c.position(), 3u);
}

TEST(Cursor, Split) {
  struct Case {
    uint64_t pos;
    std::string first, second;
  } cases[] = {{0, "", "Hello, World!"},
               {7, "Hello, ", "World!"},
               {13, "Hello, World!", ""},
               {100, "Hello, World!", ""}};
  for (const auto& c : cases) {
    Cursor<lib::Bytes> cur(B("Hello, World!"));
    cur.set_position(c.pos);
    auto [a, b] = cur.split();
    EXPECT_EQ(S(a), c.first);
    EXPECT_EQ(S(b), c.second);
    // Splitting reads the position but does not change it, so the out-of-range 100 survives.
    EXPECT_EQ(cur.position(), c.pos);
  }
  uint8_t mem[] = {1, 2, 3, 4, 5};
  Cursor<lib::MutBytes> m(lib::MutBytes(mem, 5));
  m.set_position(3);
  auto [a, b] = m.split_mut();
  EXPECT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 2u);
  // The halves are views of `mem`, not copies. The second starts at position 3, so its element 0
  // is mem[3].
  b[0] = 40;
  EXPECT_EQ(mem[3], 40);
}

TEST(Cursor, FillBufAndConsume) {
  Cursor<lib::Bytes> c(B("Hello\nWorld\n"));
  // Looking at the buffer does not advance the cursor. The following consume(6) does, stepping
  // over "Hello" and its newline.
  EXPECT_EQ(S(*c.fill_buf()), "Hello\nWorld\n");
  c.consume(6);
  EXPECT_EQ(S(*c.fill_buf()), "World\n");
  // The text is 12 bytes long, so this is exactly the end, where fill_buf succeeds with an empty
  // slice.
  c.set_position(12);
  EXPECT_TRUE(c.fill_buf()->empty());
}

TEST(Cursor, SeekTables) {
  Cursor<lib::Bytes> ten(B("0123456789"));
  // This local type hides the Step from the helpers within the test. The rows run in order on one
  // cursor, and a Current row builds on the result before it: 5, then 5 + 3 = 8, then 8 - 2 = 6.
  struct Step {
    SeekFrom from;
    uint64_t expect;
  } steps[] = {{SeekFrom::Start(5), 5},
               {SeekFrom::Current(3), 8},
               {SeekFrom::Current(-2), 6},
               {SeekFrom::End(0), 10},
               {SeekFrom::End(-3), 7}};
  for (const auto& s : steps) EXPECT_EQ(*ten.seek(s.from), s.expect);
  ASSERT_OK(ten.rewind());
  EXPECT_EQ(ten.position(), 0u);

  Cursor<lib::Bytes> thirteen(B("Hello, World!"));
  EXPECT_EQ(*thirteen.seek(SeekFrom::Start(0)), 0u);
  EXPECT_EQ(*thirteen.seek(SeekFrom::End(0)), 13u);
  // A target beyond the end is allowed, and reported as is, without growing or clamping.
  EXPECT_EQ(*thirteen.seek(SeekFrom::Start(100)), 100u);
  // Counted from the length and not from the current position of 100: 13 - 5 = 8.
  EXPECT_EQ(*thirteen.seek(SeekFrom::End(-5)), 8u);
  thirteen.set_position(0);
  // A target below zero fails and must leave the position alone.
  EXPECT_ERR(thirteen.seek(SeekFrom::Current(-1)), InvalidInput);
  EXPECT_EQ(thirteen.position(), 0u);

  // Overflowing targets fail and keep the position.
  thirteen.set_position(UINT64_MAX - 1);
  // UINT64_MAX - 1 plus 2 would wrap to 0, so it must be refused. The next seek adds 1 and lands
  // exactly on the largest value, which is still valid.
  EXPECT_ERR(thirteen.seek(SeekFrom::Current(2)), InvalidInput);
  EXPECT_EQ(thirteen.position(), UINT64_MAX - 1);
  EXPECT_EQ(*thirteen.seek(SeekFrom::Current(1)), UINT64_MAX);
  EXPECT_ERR(thirteen.seek(SeekFrom::End(INT64_MIN)), InvalidInput);
  thirteen.set_position(UINT64_MAX);
  // INT64_MIN has no positive counterpart in int64_t, so the distance of 2^63 is built as an
  // unsigned value. The result is 2^63 - 1.
  EXPECT_EQ(*thirteen.seek(SeekFrom::Current(INT64_MIN)), UINT64_MAX - (uint64_t{1} << 63));

  Cursor<lib::Bytes> rel(B("0123456789"));
  rel.set_position(5);
  ASSERT_OK(rel.seek_relative(3));
  EXPECT_EQ(rel.position(), 8u);
  ASSERT_OK(rel.seek_relative(-5));
  EXPECT_EQ(rel.position(), 3u);
}

TEST(Cursor, WriteIntoSliceAndArray) {
  uint8_t mem[10];
  Cursor<lib::MutBytes> c(lib::MutBytes(mem, 10));
  EXPECT_EQ(*c.write(B("Hello")), 5u);
  // 10 bytes are offered and 5 fit. The write takes those and reports a short count instead of
  // failing.
  EXPECT_EQ(*c.write(B("World!!!!X")), 5u);
  EXPECT_EQ(S(lib::Bytes(mem, 10)), "HelloWorld");
  EXPECT_EQ(c.position(), 10u);
  // A full fixed buffer accepts 0 bytes and still returns success. It is write_all that turns this
  // into an error.
  EXPECT_EQ(*c.write(B("x")), 0u);

  Cursor<uint8_t[8]> a({});
  ASSERT_OK(a.write(B("ABCD")));
  ASSERT_OK(a.write(B("EFGH")));
  EXPECT_EQ(S(lib::Bytes(a.get_ref(), 8)), "ABCDEFGH");

  Cursor<uint8_t[3]> small({});
  // The first write takes "123", the next takes 0, and write_all reports WriteZero. The 3 bytes
  // already stored are not rolled back.
  EXPECT_ERR(small.write_all(B("12345")), WriteZero);
  EXPECT_EQ(S(lib::Bytes(small.get_ref(), 3)), "123");
  EXPECT_EQ(small.position(), 3u);

  // A position past the end writes nothing and stays.
  Cursor<lib::MutBytes> past(lib::MutBytes(mem, 10));
  past.set_position(20);
  EXPECT_EQ(*past.write(B("x")), 0u);
  EXPECT_EQ(past.position(), 20u);
}

TEST(Cursor, WriteIntoVectors) {
  Cursor<lib::Vec<uint8_t>> c(lib::Vec<uint8_t>{});
  ASSERT_OK(c.write(B("Hello ")));
  ASSERT_OK(c.write(B("World")));
  EXPECT_EQ(S(c.get_ref()), "Hello World");
  EXPECT_EQ(c.position(), 11u);

  Cursor<lib::Vec<uint8_t>> owned(lib::Vec<uint8_t>{});
  ASSERT_OK(owned.write_all(B("test data")));
  EXPECT_EQ(S(std::move(owned).into_inner()), "test data");

  lib::Vec<uint8_t> gap;
  // The cursor holds a reference, so its writes show up in `gap` itself.
  Cursor<lib::Vec<uint8_t>&> g(gap);
  g.set_position(5);
  EXPECT_EQ(*g.write(B("AB")), 2u);
  // The 5 bytes between the old end and the position are filled with zeros. The length of 7 is
  // spelled out because a string built from the literal alone would stop at its first zero.
  EXPECT_EQ(S(gap), std::string("\0\0\0\0\0AB", 7));

  lib::Vec<uint8_t> zeros;
  ASSERT_TRUE(zeros.try_resize(5, 0).is_ok());
  Cursor<lib::Vec<uint8_t>&> o(zeros);
  EXPECT_EQ(*o.write(B("AB")), 2u);
  // Writing inside the vector overwrites and does not insert, so the length remains 5.
  EXPECT_EQ(S(zeros), std::string("AB\0\0\0", 5));
}

TEST(Cursor, VectorThatCannotGrowFailsTheWholeWrite) {
  Cursor<lib::Vec<uint8_t>> c(V("abc"));
  c.set_position(1);
  // Makes the next vector allocation fail. It is a global switch, so it is turned off with -1
  // right after the call, before the checks and before other vectors need to grow.
  lib::testing::alloc_fail_after = 0;
  auto r = c.write(B(std::string(100, 'x')));
  lib::testing::alloc_fail_after = -1;
  // The write would need 1 + 100 = 101 bytes. It does not fall back to a short write into the room
  // it has, so "abc" and the position stay untouched.
  EXPECT_ERR(r, NoMemory);
  EXPECT_EQ(S(c.get_ref()), "abc");
  EXPECT_EQ(c.position(), 1u);

  Cursor<lib::Vec<uint8_t>> far(lib::Vec<uint8_t>{});
  far.set_position(UINT64_MAX - 1);
  // UINT64_MAX - 1 plus 3 overflows, so the end of the write cannot be expressed.
  EXPECT_ERR(far.write(B("xyz")), InvalidInput);
  far.set_position(static_cast<uint64_t>(PTRDIFF_MAX));
  // Here the sum does fit in 64 bits but passes PTRDIFF_MAX. The result is InvalidInput and not
  // NoMemory, as the request itself is impossible.
  EXPECT_ERR(far.write(B("x")), InvalidInput);
  EXPECT_TRUE(far.get_ref().empty());
}

TEST(Cursor, PositionPastTheEnd) {
  Cursor<lib::Vec<uint8_t>> c(V("abc"));
  c.set_position(10);
  // 3 - 10 would wrap in unsigned arithmetic, so the remaining count stops at 0.
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_TRUE(c.is_empty());
  uint8_t buf[2];
  EXPECT_EQ(*c.read(lib::MutBytes(buf, 2)), 0u);
  auto [a, b] = c.split();
  EXPECT_EQ(S(a), "abc");
  EXPECT_TRUE(b.empty());

  uint8_t mem[3];
  Cursor<lib::MutBytes> m(lib::MutBytes(mem, 3));
  m.set_position(10);
  EXPECT_EQ(m.remaining_mut(), 0u);
  EXPECT_TRUE(m.is_full());
}

TEST(Cursor, AccessorsAndCopies) {
  Cursor<lib::Vec<uint8_t>> c(V("abc"));
  // Changing the data through get_mut does not involve the position.
  c.get_mut()[1] = 'X';
  EXPECT_EQ(S(c.get_ref()), "aXc");
  c.set_position(2);
  // Copying a vector allocates and can fail, so the copy comes wrapped in a result. It takes the
  // position along with the data.
  auto copy = c.try_clone();
  ASSERT_OK(copy);
  EXPECT_EQ(S(copy->get_ref()), "aXc");
  EXPECT_EQ(copy->position(), 2u);
  copy->get_mut()[0] = 'Z';
  EXPECT_EQ(S(c.get_ref()), "aXc");  // an independent copy
  EXPECT_EQ(S(std::move(c).into_inner()), "aXc");

  Cursor<lib::Bytes> s(B("xyz"));
  s.set_position(1);
  // A cursor over a byte view copies plainly: both then look at the same bytes, but each has its
  // own position.
  Cursor<lib::Bytes> s2 = s;
  EXPECT_EQ(s2.position(), 1u);
  Cursor<lib::Bytes> s3(B(""));
  s3 = s;
  EXPECT_EQ(S(s3.remaining_slice()), "yz");
  EXPECT_EQ(S(s2.remaining_slice()), "yz");
  // The debug text lists the whole buffer, here the codes of x, y and z, and not just what remains
  // after position 1.
  EXPECT_EQ(S(lib::format("{:?}", s2)), "Cursor { inner: [120, 121, 122], pos: 1 }");
}

// A cursor over a vector against a plain model: random reads, writes, seeks and
// position changes leave the same data, position and results in both.
struct Model {
  std::string data;
  // May lie past the end of `data`. Each use below clamps it or pads the data first.
  uint64_t pos = 0;
};

TEST(Cursor, MatchesAModelUnderRandomOperations) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    // A fixed seed per round makes the run repeatable, and the seed and step in the failure
    // message below say where to look.
    std::mt19937 rng(seed);
    Model m;
    Cursor<lib::Vec<uint8_t>> c(lib::Vec<uint8_t>{});
    uint8_t fixed_mem[64] = {};
    // Stays 64 bytes long throughout, since the replacements below swap equal lengths.
    std::string fixed_model(64, '\0');
    Cursor<lib::MutBytes> f(lib::MutBytes(fixed_mem, 64));
    uint64_t fixed_pos = 0;
    for (int step = 0; step < 300; ++step) {
      switch (rng() % 6) {
        case 0: {  // write
          std::string w = random_bytes(rng() % 20, rng());
          ASSERT_EQ(*c.write(B(w)), w.size());
          // The gap is padded before the length of `w` is considered, so even an empty write past
          // the end grows the data: 3 bytes at position 10 become 10. The comparison after the
          // switch holds the cursor to this.
          if (m.pos > m.data.size()) m.data.resize(m.pos, '\0');
          // Extends for the part that reaches past the end. With 5 bytes of data, position 3 and 4
          // new bytes, the size becomes 7 and bytes 3 to 6 are replaced.
          if (m.data.size() < m.pos + w.size()) m.data.resize(m.pos + w.size(), '\0');
          m.data.replace(m.pos, w.size(), w);
          m.pos += w.size();
          // The fixed buffer takes what fits.
          size_t start = std::min<uint64_t>(fixed_pos, 64);
          // From position 60, 10 bytes are cut to 4. From position 70 `start` is clamped to 64, so
          // n is 0 and fixed_pos stays at 70.
          size_t n = std::min<size_t>(64 - start, w.size());
          ASSERT_EQ(*f.write(B(w)), n);
          fixed_model.replace(start, n, w.substr(0, n));
          fixed_pos += n;
          break;
        }
        case 1: {  // read
          size_t want = rng() % 20;
          std::vector<uint8_t> buf(want);
          size_t got = *c.read(lib::MutBytes(buf.data(), want));
          // Clamped so that the subtraction below cannot wrap and substr is not given an index
          // past the end.
          size_t start = std::min<uint64_t>(m.pos, m.data.size());
          size_t expect = std::min(want, m.data.size() - start);
          ASSERT_EQ(got, expect);
          ASSERT_EQ(S(lib::Bytes(buf.data(), got)), m.data.substr(start, got));
          m.pos += got;
          break;
        }
        case 2: {  // read_exact
          size_t want = rng() % 10;
          std::vector<uint8_t> buf(want);
          auto r = c.read_exact(lib::MutBytes(buf.data(), want));
          size_t start = std::min<uint64_t>(m.pos, m.data.size());
          if (m.data.size() - start < want) {
            ASSERT_TRUE(r.is_err());
            // A failed read_exact leaves the position at the end of the data. That can be a move
            // backwards: from position 50 in 20 bytes it becomes 20. A request for 0 bytes takes
            // the other branch and stays at 50.
            m.pos = m.data.size();
          } else {
            ASSERT_TRUE(r.is_ok());
            ASSERT_EQ(S(lib::Bytes(buf.data(), want)), m.data.substr(start, want));
            m.pos += want;
          }
          break;
        }
        case 3: {  // seek
          // Gives -30 to 29. The cast must come before the subtraction, because the generator's
          // unsigned result would wrap below zero.
          int64_t off = static_cast<int64_t>(rng() % 60) - 30;
          int which = rng() % 3;
          SeekFrom from = which == 0   ? SeekFrom::Start(static_cast<uint64_t>(rng() % 80))
                          : which == 1 ? SeekFrom::End(off)
                                       : SeekFrom::Current(off);
          // The target is computed in signed arithmetic so that one before the start shows up as
          // negative. The values here are far too small to overflow.
          int64_t target = which == 0   ? static_cast<int64_t>(from.start_offset())
                           : which == 1 ? static_cast<int64_t>(m.data.size()) + off
                                        : static_cast<int64_t>(m.pos) + off;
          auto r = c.seek(from);
          if (target < 0) {
            // m.pos is left as it was, so the position check after the switch also proves that a
            // failed seek does not move the cursor.
            ASSERT_TRUE(r.is_err());
          } else {
            ASSERT_EQ(*r, static_cast<uint64_t>(target));
            m.pos = static_cast<uint64_t>(target);
          }
          break;
        }
        case 4: {  // set_position on both cursors
          m.pos = rng() % 80;
          c.set_position(m.pos);
          // Up to 79, so it often lies past the 64 fixed bytes and tests writes that have no room.
          fixed_pos = rng() % 80;
          f.set_position(fixed_pos);
          break;
        }
        case 5: {  // read_to_end from a copy
          // Reading to the end would move the position. Using a copy leaves `c` in step with the
          // model.
          auto copy = c.try_clone();
          lib::Vec<uint8_t> rest;
          size_t start = std::min<uint64_t>(m.pos, m.data.size());
          ASSERT_EQ(*copy->read_to_end(rest), m.data.size() - start);
          ASSERT_EQ(S(rest), m.data.substr(start));
          break;
        }
      }
      // Checked after each step and not just at the end, so the first operation that differs is
      // the one reported.
      ASSERT_EQ(S(c.get_ref()), m.data) << "seed " << seed << " step " << step;
      ASSERT_EQ(c.position(), m.pos);
      // The clamp gives 0 when the position is past the end.
      ASSERT_EQ(c.remaining(), m.data.size() - std::min<uint64_t>(m.pos, m.data.size()));
      ASSERT_EQ(S(lib::Bytes(fixed_mem, 64)), fixed_model);
      ASSERT_EQ(f.position(), fixed_pos);
    }
  }
}

}  // namespace
}  // namespace kio_test
