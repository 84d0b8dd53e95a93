// The transmit ring with lent runs (page references a sendfile queues): the stream keeps
// its order across written bytes and lent runs, a run is released exactly when the peer has
// acknowledged its last byte or the connection lets its ring go, retransmissions resend the
// lent bytes, and every run is charged while it is held.
#include "ostrel/send_ring.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host_hooks.h"
#include "klogger/klogger.h"
#include "tcp_harness.h"

using namespace ostrel;
using namespace ostrel_test;
using storage::LentRun;
using storage::SendRing;

namespace {

struct Quiet {
  Quiet() { klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Warn)); }
};

// Pages lent out by reference, each counting the references it gave and those released.
struct Pages {
  struct Page {
    Pages* owner;
    std::vector<uint8_t> bytes;
    int lent = 0;
    int released = 0;
  };
  explicit Pages(size_t n, uint64_t seed) {
    for (size_t i = 0; i < n; ++i) {
      auto p = std::make_unique<Page>(Page{this, std::vector<uint8_t>(4096), 0, 0});
      for (size_t j = 0; j < 4096; ++j) p->bytes[j] = stream_byte(seed, i * 4096 + j);
      pages.push_back(std::move(p));
    }
  }
  static void release(void* ctx) { ++static_cast<Page*>(ctx)->released; }
  LentRun run(size_t page, size_t off, size_t len) {
    Page& p = *pages[page];
    ++p.lent;
    return LentRun{p.bytes.data() + off, len, &Pages::release, &p};
  }
  // References lent and not yet released, over all pages.
  int held() const {
    int n = 0;
    for (const auto& p : pages) n += p->lent - p->released;
    return n;
  }
  std::vector<std::unique_ptr<Page>> pages;
};

SendRing on_demand(size_t cap, storage::RingMemory* mem = nullptr) {
  return SendRing(storage::RingBuffer<uint8_t>(storage::OnDemand{cap, mem}));
}

std::vector<uint8_t> contents(const SendRing& r) {
  std::vector<uint8_t> out(r.len());
  r.copy_out(0, out.data(), out.size());
  return out;
}

TEST(SendRing, WrittenBytesAndLentRunsKeepStreamOrderUntilAcknowledged) {
  Pages pages(3, 7);
  std::atomic<size_t> account{0};
  storage::RingMemory mem;
  std::vector<uint8_t> expect;
  {
    SendRing r = on_demand(65536, &mem);
    r.set_account(&account);
    const uint8_t head[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(r.enqueue_slice(lib::Bytes(head, 5)), 5u);
    expect.insert(expect.end(), head, head + 5);
    struct Lend {
      size_t page, off, len;
    } const lends[] = {{0, 100, 3996}, {1, 0, 4096}, {1, 0, 10}, {2, 4000, 96}, {2, 0, 50}};
    for (const Lend& l : lends) {
      ASSERT_TRUE(r.lend(pages.run(l.page, l.off, l.len)));
      const auto& b = pages.pages[l.page]->bytes;
      expect.insert(expect.end(), b.begin() + long(l.off), b.begin() + long(l.off + l.len));
    }
    // A run that continues the last one in the same page extends it (its reference goes back
    // at once).
    ASSERT_TRUE(r.lend(pages.run(2, 50, 30)));
    expect.insert(expect.end(), pages.pages[2]->bytes.begin() + 50,
                  pages.pages[2]->bytes.begin() + 80);
    EXPECT_EQ(r.lent_runs(), 5u);
    const uint8_t tail[3] = {9, 8, 7};
    ASSERT_EQ(r.enqueue_slice(lib::Bytes(tail, 3)), 3u);
    expect.insert(expect.end(), tail, tail + 3);
    ASSERT_EQ(r.len(), expect.size());
    EXPECT_EQ(contents(r), expect);
    EXPECT_EQ(pages.held(), 5);
    // Every run is charged a page, as is the record of the runs.
    EXPECT_GE(account.load(), 5 * SendRing::LENT_CHARGE);
    EXPECT_EQ(account.load(), mem.used.load());
    EXPECT_EQ(account.load(), r.storage_bytes());

    // Spans: contiguous inside one piece, gathered across pieces, never past the end.
    const SendRing::Span in_page = r.span(5 + 10, 100);
    EXPECT_FALSE(in_page.gathered);
    EXPECT_EQ(in_page.run.data(), pages.pages[0]->bytes.data() + 110);
    const SendRing::Span across = r.span(2, 8000);
    EXPECT_TRUE(across.gathered);
    EXPECT_EQ(across.len, 8000u);
    std::vector<uint8_t> got(8000);
    r.copy_out(2, got.data(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expect.begin() + 2));
    EXPECT_EQ(r.span(r.len() - 2, 100).len, 2u);

    // Acknowledgements release each run once its last byte is behind them.
    struct Ack {
      size_t n;
      int held;
    } const acks[] = {{4, 5}, {1 + 3995, 5}, {1, 4}, {4096 + 9, 3}, {1, 2}, {96, 1}};
    size_t gone = 0;
    for (const Ack& a : acks) {
      r.dequeue_allocated(a.n);
      gone += a.n;
      EXPECT_EQ(pages.held(), a.held) << "after " << gone;
      EXPECT_EQ(contents(r), std::vector<uint8_t>(expect.begin() + long(gone), expect.end()));
    }
    // The ring then holds written bytes only, charged as its byte storage alone.
    r.dequeue_allocated(80);
    EXPECT_EQ(pages.held(), 0);
    EXPECT_EQ(r.lent_runs(), 0u);
    EXPECT_EQ(r.len(), 3u);
    EXPECT_EQ(account.load(), r.storage_bytes());
    // Lent again and dropped with the ring.
    ASSERT_TRUE(r.lend(pages.run(0, 0, 4096)));
    EXPECT_EQ(pages.held(), 1);
  }
  EXPECT_EQ(pages.held(), 0);
  EXPECT_EQ(account.load(), 0u);
  EXPECT_EQ(mem.used.load(), 0u);
}

TEST(SendRing, LendingStopsAtTheWindowTheRecordsBoundAndTheMemoryBound) {
  Pages pages(40, 3);
  {
    // The window: a run larger than the free room is refused whole.
    SendRing r = on_demand(6000);
    ASSERT_TRUE(r.lend(pages.run(0, 0, 4096)));
    EXPECT_FALSE(r.lend(pages.run(1, 0, 4096)));
    pages.pages[1]->released++;  // a refused run stays the lender's
    EXPECT_TRUE(r.lend(pages.run(1, 0, 1904)));
    EXPECT_TRUE(r.is_full());
  }
  EXPECT_EQ(pages.held(), 0);
  {
    // The bound on the record: one-byte runs from different pages stop at capacity/1024+16.
    SendRing r = on_demand(4096);
    size_t taken = 0;
    for (size_t i = 0; i < 40; ++i) {
      if (!r.lend(pages.run(i, 0, 1))) {
        pages.pages[i]->released++;
        break;
      }
      ++taken;
    }
    EXPECT_EQ(taken, 4096u / 1024 + 16);
  }
  EXPECT_EQ(pages.held(), 0);
  {
    // The memory bound: past it only an empty ring takes a run.
    storage::RingMemory mem;
    mem.limit.store(SendRing::LENT_CHARGE);
    SendRing r = on_demand(65536, &mem);
    ASSERT_TRUE(r.lend(pages.run(0, 0, 4096)));
    EXPECT_FALSE(r.lend(pages.run(1, 0, 4096)));
    pages.pages[1]->released++;
    r.clear();
    EXPECT_EQ(pages.held(), 0);
    EXPECT_EQ(mem.used.load(), 0u);
  }
}

// A connection that sends lent pages: the segments carry them in order behind the written
// bytes, a timeout resends the same bytes, a partial ACK releases only the pages behind it,
// and an abort or the socket's end releases the rest.
TEST(SendRingTcp, SegmentsRetransmissionsAcksAndTheEndReleasePages) {
  Quiet q;
  Pages pages(4, 11);
  std::vector<uint8_t> stream;
  {
    TcpHarness t;
    const uint32_t isn = t.accept(1000) + 1;
    t.s().set_nagle_enabled(false);
    const uint8_t head[10] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2'};
    ASSERT_EQ(t.s().send_slice(lib::Bytes(head, 10)).unwrap(), 10u);
    stream.assign(head, head + 10);
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(t.s().send_lent(pages.run(i, 0, 4096)));
      stream.insert(stream.end(), pages.pages[i]->bytes.begin(), pages.pages[i]->bytes.end());
    }
    EXPECT_EQ(t.s().send_lent_runs(), 4u);
    auto sent = [&](const std::vector<Seg>& out) {
      std::vector<uint8_t> all;
      for (const Seg& s : out) all.insert(all.end(), s.data.begin(), s.data.end());
      return all;
    };
    std::vector<Seg> first;
    for (int i = 0; i < 20 && sent(first).size() < stream.size(); ++i) {
      auto out = t.poll();
      if (out.empty()) break;
      first.insert(first.end(), out.begin(), out.end());
    }
    ASSERT_EQ(sent(first), stream);
    EXPECT_EQ(first[0].seq, isn);

    // Nothing acknowledged: the timeout resends from the first byte, the same bytes.
    auto again = t.poll_next();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again[0].seq, isn);
    EXPECT_TRUE(std::equal(again[0].data.begin(), again[0].data.end(), stream.begin()));

    // An ACK past the first page releases it alone.
    Seg ack;
    ack.seq = 1001;
    ack.ack = isn + 10 + 4096 + 100;
    t.send(ack);
    EXPECT_EQ(pages.held(), 3);
    EXPECT_EQ(pages.pages[0]->released, 1);

    // The next timeout resends from the acknowledged byte, inside the second page.
    auto third = t.poll_next();
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(third[0].seq, isn + 10 + 4096 + 100);
    EXPECT_TRUE(
        std::equal(third[0].data.begin(), third[0].data.end(), stream.begin() + 10 + 4096 + 100));

    // An abort lets the ring go: every page is released.
    t.s().abort();
    EXPECT_EQ(pages.held(), 0);
    ASSERT_TRUE(t.s().send_lent_runs() == 0);
  }
  {
    // A socket that ends with pages queued releases them.
    TcpHarness t;
    t.accept(1000);
    ASSERT_TRUE(t.s().send_lent(pages.run(2, 0, 4096)));
    EXPECT_EQ(pages.held(), 1);
  }
  EXPECT_EQ(pages.held(), 0);
}

// Over a device that segments itself, one segment gathers many lent pages.
TEST(SendRingTcp, ASegmentingDeviceGetsWholeBurstsGatheredFromPages) {
  Quiet q;
  Pages pages(16, 5);
  TcpHarness t(65536, 1 << 18);
  struct SegmentingPath final : ostrel::PathMtu {
    size_t ip_mtu_to(const ostrel::wire::ip::Address&) const override { return 1500; }
    size_t tcp_packet_max_to(const ostrel::wire::ip::Address&) const override { return 65535; }
  } path;
  t.iface.inner().caps.max_transmission_unit = 65535;
  t.iface.inner().path_mtu = &path;
  const uint32_t isn = t.accept(1000) + 1;
  t.s().set_nagle_enabled(false);
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(t.s().send_lent(pages.run(i, 0, 4096)));
    stream.insert(stream.end(), pages.pages[i]->bytes.begin(), pages.pages[i]->bytes.end());
  }
  std::vector<uint8_t> got;
  size_t largest = 0;
  for (int i = 0; i < 100 && got.size() < stream.size(); ++i) {
    auto out = t.poll();
    if (out.empty()) break;
    for (const Seg& s : out) {
      EXPECT_EQ(s.seq, isn + got.size());
      got.insert(got.end(), s.data.begin(), s.data.end());
      largest = std::max(largest, s.data.size());
    }
  }
  EXPECT_EQ(got, stream);
  // The device's largest packet in whole segments: the bytes of sixteen pages.
  EXPECT_EQ(largest, 44u * 1460);
}

}  // namespace
