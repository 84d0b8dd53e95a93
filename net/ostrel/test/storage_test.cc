// Rings, packet buffers and the assembler against simple models under seeded random use.
#include "ostrel/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <vector>

#include "host_hooks.h"

using namespace ostrel::storage;

namespace {

lib::Vec<uint8_t> bytes_of(size_t n) {
  lib::Vec<uint8_t> v;
  v.resize(n, 0);
  return v;
}

TEST(RingBuffer, EdgeCases) {
  RingBuffer<uint8_t> zero(bytes_of(0));
  EXPECT_EQ(zero.window(), 0u);
  EXPECT_EQ(zero.get_idx(5), 0u);
  uint8_t d[3] = {1, 2, 3};
  EXPECT_EQ(zero.enqueue_slice(lib::Bytes(d, 3)), 0u);
  EXPECT_TRUE(zero.enqueue_one().is_err());

  RingBuffer<uint8_t> r(bytes_of(10));
  uint8_t eight[8] = {};
  uint8_t two[2] = {};
  r.enqueue_slice(lib::Bytes(eight, 8));
  r.dequeue_slice(lib::MutBytes(two, 2));  // 6 stored from index 2
  EXPECT_EQ(r.contiguous_window(), 2u);
  EXPECT_EQ(r.window(), 4u);
  uint8_t four[4] = {7, 8, 9, 10};
  EXPECT_EQ(r.enqueue_slice(lib::Bytes(four, 4)), 4u);
  EXPECT_TRUE(r.is_full());
  EXPECT_EQ(r.write_unallocated(0, lib::Bytes(four, 1)), 0u);
  // Emptied with read_at not 0: a full write starts at index 0 again.
  uint8_t out[10];
  EXPECT_EQ(r.dequeue_slice(lib::MutBytes(out, 10)), 10u);
  EXPECT_EQ(out[6], 7);
  EXPECT_EQ(r.enqueue_many(10).size(), 10u);
  r.clear();
  EXPECT_EQ(r.write_unallocated(11, lib::Bytes(four, 4)), 0u);
  EXPECT_EQ(r.write_unallocated(8, lib::Bytes(four, 4)), 2u);
  EXPECT_DEATH(r.enqueue_unallocated(11), "count <= self.window");
  EXPECT_DEATH(r.dequeue_many_with(
                   [](lib::Slice<uint8_t> s) { return std::pair<size_t, int>(s.size() + 1, 0); }),
               "size <= max_size");
}

// Storage as a freed allocation leaves it: every byte stale.
lib::Vec<uint8_t> stale_bytes(size_t n) {
  lib::Vec<uint8_t> v;
  v.resize(n, 0xEE);
  return v;
}

// A ring over unzeroed storage never hands out a byte nobody wrote, even when its length
// is made to count such bytes (as a fault in the caller's accounting would).
TEST(RingBuffer, UnzeroedStorageNeverShowsStaleBytes) {
  RingBuffer<uint8_t> r(stale_bytes(16), Unzeroed{});
  const uint8_t ab[2] = {'a', 'b'};
  EXPECT_EQ(r.write_unallocated(4, lib::Bytes(ab, 2)), 2u);  // out of order, a hole before
  r.enqueue_unallocated(8);                                  // the hole and 2 bytes past
  uint8_t out[8];
  EXPECT_EQ(r.read_allocated(0, lib::MutBytes(out, 8)), 8u);
  const uint8_t want[8] = {0, 0, 0, 0, 'a', 'b', 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(want, want + 8));
  // Each read path zeroes what it would show: the transmit side's run, a dequeued run.
  RingBuffer<uint8_t> tx(stale_bytes(16), Unzeroed{});
  tx.enqueue_unallocated(5);
  lib::Slice<const uint8_t> run = tx.get_allocated(1, 4);
  EXPECT_EQ(std::vector<uint8_t>(run.data(), run.data() + run.size()), std::vector<uint8_t>(4, 0));
  tx.enqueue_unallocated(11);
  size_t seen = tx.dequeue_many_with([](lib::Slice<uint8_t> s) {
    for (uint8_t b : s) EXPECT_EQ(b, 0);
    return std::pair<size_t, size_t>(s.size(), s.size());
  });
  EXPECT_EQ(seen, 16u);
}

// Growing a ring keeps its elements in order, wrapped or not, and hands back the old
// storage; a ring too small to take them, or one holding elements, changes nothing.
TEST(RingBuffer, GrowIntoKeepsTheElementsInOrder) {
  for (size_t start : {0u, 5u, 13u}) {
    RingBuffer<uint8_t> r(stale_bytes(16), Unzeroed{});
    std::vector<uint8_t> pad(start, 0xEE), out(32);
    r.enqueue_slice(lib::Bytes(pad.data(), pad.size()));
    r.dequeue_slice(lib::MutBytes(out.data(), start));
    std::vector<uint8_t> data(12);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
    ASSERT_EQ(r.enqueue_slice(lib::Bytes(data.data(), data.size())), 12u);
    RingBuffer<uint8_t> small(stale_bytes(8), Unzeroed{});
    EXPECT_FALSE(r.grow_into(small));
    RingBuffer<uint8_t> busy(bytes_of(64));
    busy.enqueue_slice(lib::Bytes(data.data(), 1));
    EXPECT_FALSE(r.grow_into(busy));
    RingBuffer<uint8_t> big(stale_bytes(64), Unzeroed{});
    ASSERT_TRUE(r.grow_into(big));
    EXPECT_EQ(r.capacity(), 64u);
    EXPECT_EQ(big.capacity(), 16u);
    EXPECT_EQ(r.len(), 12u);
    // Room for more behind them, then everything comes out in order.
    const uint8_t more[3] = {100, 101, 102};
    EXPECT_EQ(r.enqueue_slice(lib::Bytes(more, 3)), 3u);
    ASSERT_EQ(r.dequeue_slice(lib::MutBytes(out.data(), out.size())), 15u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(out[i], i + 1) << "start " << start;
    EXPECT_EQ(out[12], 100);
    EXPECT_EQ(out[14], 102);
  }
}

TEST(RingBuffer, MatchesDequeModel) {
  std::mt19937 rng(42);
  RingMemory memory;
  for (size_t cap : {1u, 7u, 64u, 9000u})
    for (int kind : {0, 1, 2}) {  // zeroed, unzeroed, on demand
      if (cap == 9000 && kind != 2) continue;
      RingBuffer<uint8_t> r = kind == 1   ? RingBuffer<uint8_t>(stale_bytes(cap), Unzeroed{})
                              : kind == 0 ? RingBuffer<uint8_t>(bytes_of(cap))
                                          : RingBuffer<uint8_t>(OnDemand{cap, &memory});
      std::deque<uint8_t> model;
      uint8_t next = 0;
      for (int step = 0; step < 20000; ++step) {
        std::vector<uint8_t> buf(rng() % (cap + 3));
        switch (rng() % 6) {
          case 0: {
            for (auto& b : buf) b = next++;
            size_t n = r.enqueue_slice(lib::Bytes(buf.data(), buf.size()));
            ASSERT_EQ(n, std::min(buf.size(), cap - model.size()));
            model.insert(model.end(), buf.begin(), buf.begin() + n);
            next = uint8_t(next - (buf.size() - n));
            break;
          }
          case 1: {
            size_t n = r.dequeue_slice(lib::MutBytes(buf.data(), buf.size()));
            ASSERT_EQ(n, std::min(buf.size(), model.size()));
            for (size_t i = 0; i < n; ++i, model.pop_front()) ASSERT_EQ(buf[i], model.front());
            break;
          }
          case 2: {  // write past the end, then commit part of it
            size_t off = rng() % (cap + 2);
            for (auto& b : buf) b = uint8_t(rng());
            size_t n = r.write_unallocated(off, lib::Bytes(buf.data(), buf.size()));
            size_t room = off > cap - model.size() ? 0 : cap - model.size() - off;
            ASSERT_EQ(n, std::min(buf.size(), room));
            if (off == 0) {
              r.enqueue_unallocated(n);
              model.insert(model.end(), buf.begin(), buf.begin() + n);
            }
            break;
          }
          case 3: {
            size_t off = rng() % (cap + 2);
            size_t n = r.read_allocated(off, lib::MutBytes(buf.data(), buf.size()));
            size_t avail = off > model.size() ? 0 : model.size() - off;
            ASSERT_EQ(n, std::min(buf.size(), avail));
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], model[off + i]);
            break;
          }
          case 4: {
            size_t n = rng() % (model.size() + 1);
            r.dequeue_allocated(n);
            model.erase(model.begin(), model.begin() + n);
            break;
          }
          case 5:
            r.trim();
            if (kind == 2 && model.empty()) ASSERT_EQ(r.storage_bytes(), 0u);
            break;
        }
        if (kind == 2) ASSERT_EQ(memory.used.load(), r.storage_bytes());
        ASSERT_EQ(r.len(), model.size());
        ASSERT_EQ(r.window(), cap - model.size());
        ASSERT_LE(r.contiguous_window(), r.window());
      }
    }
}

// An on-demand ring holds storage for what it holds: it grows in chunks as bytes come (out
// of order ones kept across a growth), gives it back when emptied, charges its holder and
// its bound, and past the bound gets one chunk only while it holds none.
TEST(RingBuffer, OnDemandStorageFollowsContents) {
  RingMemory memory;
  std::atomic<size_t> holder{0}, other{0};
  RingBuffer<uint8_t> r(OnDemand{65536, &memory});
  r.set_account(&holder);
  EXPECT_EQ(r.capacity(), 65536u);
  EXPECT_EQ(r.window(), 65536u);
  EXPECT_EQ(r.storage_bytes(), 0u);

  std::vector<uint8_t> data(12000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  // Out of order first: the bytes past a hole stay put when the ring grows under them.
  EXPECT_EQ(r.write_unallocated(3000, lib::Bytes(data.data() + 3000, 1000)), 1000u);
  EXPECT_EQ(r.storage_bytes(), RingBuffer<uint8_t>::MIN_CHUNK);
  EXPECT_EQ(r.write_unallocated(6000, lib::Bytes(data.data() + 6000, 6000)), 6000u);
  EXPECT_EQ(r.storage_bytes(), 16384u);
  EXPECT_EQ(r.write_unallocated(0, lib::Bytes(data.data(), 3000)), 3000u);
  EXPECT_EQ(r.write_unallocated(4000, lib::Bytes(data.data() + 4000, 2000)), 2000u);
  r.enqueue_unallocated(12000);
  EXPECT_EQ(holder.load(), 16384u);
  EXPECT_EQ(memory.used.load(), 16384u);
  std::vector<uint8_t> out(12000);
  EXPECT_EQ(r.dequeue_slice(lib::MutBytes(out.data(), 5000)), 5000u);
  // A wrapped ring grows with its bytes in order.
  std::vector<uint8_t> more(9000, 0x5A);
  EXPECT_EQ(r.enqueue_slice(lib::Bytes(more.data(), more.size())), 9000u);
  EXPECT_EQ(r.storage_bytes(), 16384u);
  EXPECT_EQ(r.enqueue_slice(lib::Bytes(more.data(), 1000)), 1000u);
  EXPECT_EQ(r.storage_bytes(), 32768u);
  EXPECT_EQ(r.dequeue_slice(lib::MutBytes(out.data() + 5000, 7000)), 7000u);
  EXPECT_EQ(out, data);
  r.trim();  // not empty: nothing changes
  EXPECT_EQ(r.storage_bytes(), 32768u);
  std::vector<uint8_t> rest(10000);
  EXPECT_EQ(r.dequeue_slice(lib::MutBytes(rest.data(), rest.size())), 10000u);
  EXPECT_EQ(rest, std::vector<uint8_t>(10000, 0x5A));
  r.trim();
  EXPECT_EQ(r.storage_bytes(), 0u);
  EXPECT_EQ(holder.load(), 0u);
  EXPECT_EQ(memory.used.load(), 0u);

  // Another holder takes the charge of what is held.
  EXPECT_EQ(r.enqueue_slice(lib::Bytes(data.data(), 10)), 10u);
  EXPECT_EQ(r.storage_bytes(), 32768u);  // the size last given back
  r.set_account(&other);
  EXPECT_EQ(holder.load(), 0u);
  EXPECT_EQ(other.load(), 32768u);

  // The bound: full, a ring with storage gets no more; one without gets a chunk.
  memory.limit.store(memory.used.load());
  RingBuffer<uint8_t> a(OnDemand{65536, &memory});
  a.set_account(&holder);
  EXPECT_FALSE(a.reserve(8192));
  EXPECT_TRUE(a.takes_writes());  // its first chunk is granted
  EXPECT_EQ(a.enqueue_slice(lib::Bytes(more.data(), 9000)), RingBuffer<uint8_t>::MIN_CHUNK);
  // Its storage full and the bound reached: it says so (a writer polling for room must not
  // be told of room it cannot have), with most of its capacity free.
  EXPECT_FALSE(a.takes_writes());
  EXPECT_EQ(a.write_unallocated(0, lib::Bytes(more.data(), 10)), 0u);
  EXPECT_EQ(a.enqueue_slice(lib::Bytes(more.data(), 1)), 0u);
  // A third of its storage leaves: that room is taken.
  EXPECT_EQ(a.dequeue_slice(lib::MutBytes(out.data(), 1366)), 1366u);
  EXPECT_TRUE(a.takes_writes());
  EXPECT_EQ(a.enqueue_slice(lib::Bytes(more.data(), 1366)), 1366u);
  EXPECT_FALSE(a.takes_writes());
  EXPECT_EQ(holder.load(), RingBuffer<uint8_t>::MIN_CHUNK);
  EXPECT_EQ(memory.used.load(), 32768u + RingBuffer<uint8_t>::MIN_CHUNK);
  // Storage given back makes room for the others.
  EXPECT_EQ(r.dequeue_slice(lib::MutBytes(out.data(), 10)), 10u);
  r.trim();
  EXPECT_TRUE(a.takes_writes());  // the bound lets it double
  EXPECT_TRUE(a.reserve(8192));

  // Growing into a larger ring keeps each ring's holder.
  RingBuffer<uint8_t> big(OnDemand{1 << 20, &memory});
  big.set_account(&other);
  EXPECT_EQ(other.load(), 0u);
  EXPECT_TRUE(a.grow_into(big));
  EXPECT_EQ(a.capacity(), size_t{1} << 20);
  EXPECT_EQ(a.account(), &holder);
  EXPECT_EQ(big.account(), &other);
  EXPECT_EQ(holder.load(), a.storage_bytes());
  EXPECT_EQ(other.load(), big.storage_bytes());
  {
    RingBuffer<uint8_t> gone = std::move(big);
    EXPECT_EQ(big.account(), nullptr);
  }
  EXPECT_EQ(other.load(), 0u);
  EXPECT_EQ(memory.used.load(), a.storage_bytes());
}

TEST(PacketBuffer, PaddingAndModel) {
  auto make = [](size_t packets, size_t bytes) {
    lib::Vec<PacketMetadata<int>> meta;
    meta.resize(packets, PacketMetadata<int>{});
    return PacketBuffer<int>(std::move(meta), bytes_of(bytes));
  };
  {
    // 8 bytes free, 3 of them at the end: a 5-byte packet pads and lands at index 0.
    auto pb = make(4, 10);
    ASSERT_TRUE(pb.enqueue(7, 1).is_ok());
    ASSERT_TRUE(pb.dequeue().is_ok());
    ASSERT_TRUE(pb.enqueue(2, 2).is_ok());  // bytes 7-8 stored, 8 free: 1 at the end...
    auto pb2 = make(4, 10);
    ASSERT_TRUE(pb2.enqueue(5, 1).is_ok());
    ASSERT_TRUE(pb2.enqueue(2, 2).is_ok());
    ASSERT_TRUE(pb2.dequeue().is_ok());  // 2 stored at 5-6, 3 free at the end, 8 in all
    EXPECT_TRUE(pb2.enqueue(6, 3).is_err());
    auto p = pb2.enqueue(5, 3);
    ASSERT_TRUE(p.is_ok());
    EXPECT_EQ(p->size(), 5u);
    EXPECT_EQ(pb2.dequeue()->first, 2);
    EXPECT_EQ(pb2.dequeue()->first, 3);
    EXPECT_TRUE(pb2.dequeue().is_err());
  }
  {
    auto pb = make(2, 8);
    EXPECT_TRUE(pb.enqueue(9, 0).is_err());
    ASSERT_TRUE(pb.enqueue(1, 0).is_ok());
    EXPECT_TRUE(pb.enqueue(8, 0).is_err());
    ASSERT_TRUE(pb.dequeue().is_ok());
    EXPECT_TRUE(pb.enqueue(8, 0).is_ok());
  }
  // Random use against a deque of packets.
  std::mt19937 rng(3);
  auto pb = make(5, 64);
  std::deque<std::vector<uint8_t>> model;
  int tag = 0;
  for (int step = 0; step < 20000; ++step) {
    if (rng() % 2) {
      size_t n = rng() % 30;
      auto r = pb.enqueue(n, tag);
      if (r.is_ok()) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = uint8_t(rng());
        std::copy(v.begin(), v.end(), r->data());
        model.push_back(v);
        ++tag;
      }
    } else if (rng() % 3 == 0) {
      // A refused dequeue_with keeps the packet.
      auto r = pb.dequeue_with(
          [](int&, lib::MutBytes) -> lib::Result<int, Empty> { return lib::Err(Empty{}); });
      EXPECT_TRUE(r.is_err());
    } else {
      auto r = pb.dequeue();
      ASSERT_EQ(r.is_ok(), !model.empty());
      if (r.is_ok()) {
        ASSERT_EQ(r->first, tag - int(model.size()));
        ASSERT_EQ(std::vector<uint8_t>(r->second.begin(), r->second.end()), model.front());
        model.pop_front();
      }
    }
  }
}

TEST(PacketBuffer, WithdrawTakesBackTheLastReservation) {
  lib::Vec<PacketMetadata<int>> meta;
  meta.resize(4, PacketMetadata<int>{});
  PacketBuffer<int> pb(std::move(meta), bytes_of(10));
  ASSERT_TRUE(pb.enqueue(5, 1).is_ok());
  ASSERT_TRUE(pb.enqueue(3, 2).is_ok());
  ASSERT_TRUE(pb.enqueue(1, 9).is_ok());
  pb.withdraw_last(1);
  EXPECT_EQ(pb.payload_bytes_count(), 8u);
  ASSERT_TRUE(pb.dequeue().is_ok());
  // Bytes 5-7 stored, 2 free at the end: the 4-byte reservation pads and is taken back; the
  // pad stays and is skipped.
  ASSERT_TRUE(pb.enqueue(4, 3).is_ok());
  pb.withdraw_last(4);
  EXPECT_EQ(pb.dequeue()->first, 2);
  EXPECT_TRUE(pb.dequeue().is_err());
  EXPECT_TRUE(pb.is_empty());
  auto p = pb.enqueue(10, 4);
  ASSERT_TRUE(p.is_ok());
  EXPECT_EQ(pb.dequeue()->first, 4);
}

TEST(Assembler, TextAndLimits) {
  Assembler a;
  ASSERT_TRUE(a.add(0, 4).is_ok());
  ASSERT_TRUE(a.add(8, 2).is_ok());
  EXPECT_EQ(ostrel_test::display(a), "[ 4 (4) 2 ]");
  ASSERT_TRUE(a.add(4, 4).is_ok());
  EXPECT_EQ(ostrel_test::display(a), "[ 10 ]");
  a.clear();
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(a.add(2 + 4 * i, 2).is_ok());
  std::string before = ostrel_test::display(a);
  EXPECT_EQ(before, "[ (2) 2 (2) 2 (2) 2 (2) 2 ]");
  EXPECT_TRUE(a.add(30, 1).is_err());
  EXPECT_TRUE(a.add(0, 1).is_err());
  EXPECT_EQ(ostrel_test::display(a), before);
  EXPECT_EQ(*a.add_then_remove_front(0, 1), 1u);  // shrinks the hole only
  EXPECT_EQ(*a.add_then_remove_front(0, 1), 3u);  // the byte and the run after it
}

TEST(Assembler, MatchesBitmap) {
  std::mt19937 rng(9);
  for (int round = 0; round < 300; ++round) {
    Assembler a;
    std::vector<bool> have(2000, false);
    size_t edge = 0;
    for (int step = 0; step < 40; ++step) {
      size_t off = rng() % 40, size = rng() % 10;
      auto r = a.add_then_remove_front(off, size);
      if (r.is_err()) continue;
      for (size_t i = off; i < off + size; ++i) have[edge + i] = true;
      size_t in_order = 0;
      while (have[edge + in_order]) ++in_order;
      ASSERT_EQ(*r, in_order) << round << "/" << step;
      edge += in_order;
      Assembler::Range got[4];
      size_t n = a.ranges(edge, got);
      std::vector<Assembler::Range> want;
      for (size_t i = edge; i < have.size(); ++i) {
        if (!have[i] || (i > edge && have[i - 1])) continue;
        size_t j = i;
        while (j < have.size() && have[j]) ++j;
        want.push_back({i, j});
      }
      ASSERT_EQ(n, want.size()) << ostrel_test::display(a);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], want[i]);
    }
  }
}

}  // namespace
