// Whatever the inner streams do (random short counts, injected Interrupted as the kind
// and as a raw EINTR), the loops and buffered streams deliver exactly the input, once.
#include <gtest/gtest.h>

#include "helpers.h"

namespace kio_test {
namespace {

using kio::BufReader;
using kio::BufWriter;
using kio::SliceReader;

// Each round reseeds its engines from the loop's seed, so the seed printed on a failure is enough
// to replay that round.
constexpr uint32_t kSeeds = 120;

TEST(Property, ReadToEnd) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    std::string data = random_bytes(rng() % 9000, seed);
    // The chunk limit is at least 1, so a count of 0 from this reader means the data has run out
    // and not a short read. A quarter of the calls return Interrupted instead, which the loop
    // under test has to retry.
    ChunkedReader r(data, seed, 1 + rng() % 3000, 25);
    // Starting with content shows that read_to_end appends: the count covers the new bytes alone,
    // while the vector keeps "pre" in front.
    lib::Vec<uint8_t> v = V("pre");
    auto n = r.read_to_end(v);
    ASSERT_OK(n);
    ASSERT_EQ(*n, data.size()) << "seed " << seed;
    ASSERT_EQ(S(v), "pre" + data);
  }
}

TEST(Property, ReadToString) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    // The bound in the loop condition is drawn again on each pass, so the length varies with the
    // draws. Pieces are two bytes long, either "ab" or one two-byte UTF-8 character.
    std::string data;
    while (data.size() < rng() % 3000) data += (rng() % 4 == 0) ? "\xC3\xA9" : "ab";
    // Limits of 1 to 50 bytes can split a two-byte character between two reads, so a chunk on its
    // own need not be valid UTF-8.
    ChunkedReader r(data, seed, 1 + rng() % 50, 25);
    lib::String s;
    ASSERT_OK(r.read_to_string(s));
    ASSERT_EQ(S(s), data) << "seed " << seed;
  }
}

TEST(Property, ReadExactInPieces) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    std::string data = random_bytes(1 + rng() % 5000, seed);
    ChunkedReader r(data, seed, 1 + rng() % 100, 25);
    std::string got;
    while (got.size() < data.size()) {
      // Clamping to what is left keeps the end of input out of the loop; the extra one-byte read
      // afterwards is the one that must report UnexpectedEof.
      size_t want = std::min<size_t>(1 + rng() % 300, data.size() - got.size());
      std::vector<uint8_t> buf(want);
      ASSERT_OK(r.read_exact(lib::MutBytes(buf.data(), want)));
      got += S(lib::Bytes(buf.data(), want));
    }
    ASSERT_EQ(got, data) << "seed " << seed;
    uint8_t extra;
    EXPECT_ERR(r.read_exact(lib::MutBytes(&extra, 1)), UnexpectedEof);
  }
}

TEST(Property, ReadBufExactInPieces) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    std::string data = random_bytes(1 + rng() % 3000, seed);
    ChunkedReader r(data, seed, 1 + rng() % 100, 25);
    std::vector<uint8_t> mem(data.size());
    // The buffer is exactly as long as the data, so success requires filling it to the last byte.
    kio::FillBuffer fb(lib::MutBytes(mem.data(), mem.size()));
    ASSERT_OK(r.read_buf_exact(fb.unfilled()));
    ASSERT_EQ(S(fb.filled()), data) << "seed " << seed;
  }
}

TEST(Property, WriteAll) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    ChunkedWriter w(seed, 1 + rng() % 200, 25);
    std::string expect;
    for (int i = 0; i < 20; ++i) {
      // The size may be 0, so empty pieces must succeed too and add nothing to the output.
      std::string piece = random_bytes(rng() % 500, seed * 100 + i);
      ASSERT_OK(w.write_all(B(piece)));
      expect += piece;
    }
    ASSERT_EQ(w.out, expect) << "seed " << seed;
  }
}

// copy over every path, with both ends misbehaving at random.
TEST(Property, CopyOnEveryPath) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    std::string data = random_bytes(rng() % 12000, seed);
    // Every block below builds fresh streams from these same limits, so the paths are compared on
    // equal input.
    size_t rchunk = 1 + rng() % 3000, wchunk = 1 + rng() % 3000;
    {  // stack buffer
      ChunkedReader r(data, seed, rchunk, 20);
      ChunkedWriter w(seed, wchunk, 20);
      ASSERT_EQ(*kio::copy(r, w), data.size());
      ASSERT_EQ(w.out, data) << "stack, seed " << seed;
    }
    {  // into a byte vector
      ChunkedReader r(data, seed, rchunk, 20);
      lib::Vec<uint8_t> v;
      ASSERT_EQ(*kio::copy(r, v), data.size());
      ASSERT_EQ(S(v), data) << "vector, seed " << seed;
    }
    {  // read straight into a large BufWriter
      ChunkedReader r(data, seed, rchunk, 20);
      // Capacities run from 2048 to 6143 here and from 1 to 2047 in the next block, so the two
      // meet without overlapping at 2048.
      BufWriter bw(2048 + rng() % 4096, ChunkedWriter(seed, wchunk, 20));
      ASSERT_EQ(*kio::copy(r, bw), data.size());
      // The writer may still hold the tail in its buffer after copy, so the inner output is
      // complete only after this flush.
      ASSERT_OK(bw.flush());
      ASSERT_EQ(bw.get_ref().out, data) << "bufwriter, seed " << seed;
    }
    {  // through a small BufWriter
      ChunkedReader r(data, seed, rchunk, 20);
      BufWriter bw(1 + rng() % 2047, ChunkedWriter(seed, wchunk, 20));
      ASSERT_EQ(*kio::copy(r, bw), data.size());
      ASSERT_OK(bw.flush());
      ASSERT_EQ(bw.get_ref().out, data) << "small bufwriter, seed " << seed;
    }
    {  // drained through a large BufReader
      BufReader br(2048 + rng() % 4096, ChunkedReader(data, seed, rchunk, 20));
      ChunkedWriter w(seed, wchunk, 20);
      ASSERT_EQ(*kio::copy(br, w), data.size());
      ASSERT_EQ(w.out, data) << "bufreader, seed " << seed;
    }
    {  // a BufReader that has bytes buffered already, into a vector
      // No interrupts are injected here, because the single read below is dereferenced without a
      // retry.
      BufReader br(1 + rng() % 4000, ChunkedReader(data, seed, rchunk, 0));
      lib::Vec<uint8_t> v;
      uint8_t first[1];
      size_t pre = data.empty() ? 0 : *br.read(lib::MutBytes(first, 1));
      // The byte already taken is not counted again: with 10 bytes of data, pre is 1 and copy must
      // return 9.
      ASSERT_EQ(*kio::copy(br, v), data.size() - pre);
      ASSERT_EQ(S(lib::Bytes(first, pre)) + S(v), data) << "buffered, seed " << seed;
    }
    {  // a byte slice
      SliceReader r(B(data));
      ChunkedWriter w(seed, wchunk, 20);
      ASSERT_EQ(*kio::copy(r, w), data.size());
      ASSERT_EQ(w.out, data);
    }
  }
}

// Random buffered-reader operations: the bytes taken out, in order, are the input.
TEST(Property, BufReaderDeliversEachByteOnce) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    std::string data;
    for (size_t n = rng() % 6000; data.size() < n;)
      data += rng() % 10 == 0 ? '\n' : 'a' + rng() % 26;
    BufReader r(1 + rng() % 64, ChunkedReader(data, seed, 1 + rng() % 80, 15));
    std::string got;
    // An operation may take nothing, through a zero length or an Interrupted, so the guard bounds
    // the loop. If it runs out early, the final comparison fails.
    for (int guard = 0; guard < 100000 && got.size() < data.size(); ++guard) {
      switch (rng() % 7) {
        case 0: {
          std::vector<uint8_t> buf(rng() % 100);
          auto n = r.read(lib::MutBytes(buf.data(), buf.size()));
          // A failed read adds nothing to got, so if it had consumed bytes the prefix check below
          // would notice the gap.
          if (n.is_ok()) got += S(lib::Bytes(buf.data(), *n));
          break;
        }
        case 1: {
          size_t want = std::min<size_t>(rng() % 50, data.size() - got.size());
          std::vector<uint8_t> buf(want);
          auto res = r.read_exact(lib::MutBytes(buf.data(), want));
          // read_exact retries Interrupted itself; nothing else can go wrong here.
          ASSERT_OK(res);
          got += S(lib::Bytes(buf.data(), want));
          break;
        }
        case 2: {
          lib::Vec<uint8_t> line;
          auto n = r.read_until('\n', line);
          // On an error the bytes appended so far were consumed all the same.
          got += S(line);
          if (n.is_ok()) ASSERT_EQ(*n, line.len());
          break;
        }
        case 3: {
          auto peeked = r.peek(std::min<size_t>(rng() % 70, r.capacity()));
          // Peeking consumes nothing, so the bytes must match the data at got.size() and got stays
          // unchanged.
          if (peeked.is_ok()) ASSERT_EQ(data.compare(got.size(), peeked->size(), S(*peeked)), 0);
          break;
        }
        case 4: {
          auto avail = r.fill_buf();
          if (avail.is_ok()) {
            // Takes from none to all of the available bytes; with 5 available, n is 0 to 5, and
            // the rest must come back from later operations.
            size_t n = avail->empty() ? 0 : rng() % (avail->size() + 1);
            got += S(avail->first(n));
            r.consume(n);
          }
          break;
        }
        case 5: {
          uint8_t mem[40];
          kio::FillBuffer fb(lib::MutBytes(mem, 1 + rng() % 40));
          if (r.read_buf(fb.unfilled()).is_ok()) got += S(fb.filled());
          break;
        }
        case 6: {
          // A successful read_to_end finishes the round, so seven in eight of these draws are
          // skipped to leave room for the other operations.
          if (rng() % 8 != 0) break;
          lib::Vec<uint8_t> rest;
          auto n = r.read_to_end(rest);
          got += S(rest);
          if (n.is_ok()) ASSERT_EQ(*n, rest.len());
          break;
        }
      }
      ASSERT_EQ(data.compare(0, got.size(), got), 0) << "seed " << seed;
    }
    ASSERT_EQ(got, data) << "seed " << seed;
  }
}

// Random buffered-writer operations: the inner writer ends with exactly the bytes taken.
TEST(Property, BufWriterDeliversEachByteOnce) {
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    // Capacity 0 is included, and pieces of up to 99 bytes can exceed the largest capacity of 63.
    BufWriter w(rng() % 64, ChunkedWriter(seed, 1 + rng() % 50, 15));
    std::string taken;
    for (int step = 0; step < 200; ++step) {
      std::string piece = random_bytes(rng() % 100, seed * 1000 + step);
      switch (rng() % 4) {
        case 0: {
          auto n = w.write(B(piece));
          if (n.is_ok()) taken += piece.substr(0, *n);
          break;
        }
        case 1:
          ASSERT_OK(w.write_all(B(piece)));
          taken += piece;
          break;
        case 2:
          // The inner writer still injects Interrupted, so this passes only if flush_buf retries
          // it.
          ASSERT_OK(w.flush_buf());
          break;
        case 3: {
          ChunkedReader src(piece, seed, 1 + rng() % 30, 15);
          auto n = kio::read_from(w, src);
          // One transfer may take just part of the piece; the remainder is dropped with src and
          // never counted as taken.
          if (n.is_ok()) taken += piece.substr(0, *n);
          break;
        }
      }
      // Each accepted byte is either delivered or pending, in order: if "abcde" was taken and
      // "abc" delivered, the buffer must hold "de".
      ASSERT_EQ(w.get_ref().out + S(w.buffer()), taken) << "seed " << seed << " step " << step;
    }
    ASSERT_OK(w.flush());
    ASSERT_EQ(w.get_ref().out, taken);
  }
}

}  // namespace
}  // namespace kio_test
