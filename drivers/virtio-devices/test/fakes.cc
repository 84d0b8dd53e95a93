/*
 * Plays the hardware side for the driver tests. PCI accesses go through FakeCam to a
 * FakeFunction's register array, where write masks make BARs behave as on a real device. The DMA
 * functions hand out heap memory whose physical address equals its virtual address, so device code
 * can follow a descriptor by a cast. A notify reaches FakeDisk through a callback, which takes
 * chains from the available ring, serves them and pushes used entries. The DMA counters and fault
 * switches live in one global state, so reset_hal has to run before a test allocates.
 */
#include "fakes.h"

#include <cstdlib>
#include <cstring>

extern "C" {
bool __LoggerAdapter_cpu_id(size_t*) { return false; }
bool __LoggerAdapter_task_id(uint64_t*) { return false; }
void __KernelGuardIf_disable_preempt() {}
void __KernelGuardIf_enable_preempt() {}
void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos) {
  *secs = 0;
  *nanos = 0;
}
}

namespace {
std::string g_log;
// Warnings are what the tests look for.
const bool kLevelSet = (klogger::MAX_LEVEL = uint8_t(klogger::Level::Warn), true);
}  // namespace
extern "C" void __LoggerAdapter_write_str(const char* s, size_t len) { g_log.append(s, len); }

namespace vtest {

// The swap empties the log, so a call returns just what was written since the previous one; tests
// also call it to discard earlier output.
std::string take_log() {
  std::string s;
  s.swap(g_log);
  return s;
}

namespace {
// Gives each bus, device and function its own byte position: 00:1f.7 becomes 0x1F07.
uint32_t key(DeviceFunction df) { return (df.bus << 16) | (df.device << 8) | df.function; }
}  // namespace

FakeFunction& FakeBus::add(DeviceFunction df, uint16_t vendor, uint16_t device, uint8_t header) {
  // Adding the same address again reuses the entry and rewrites only registers 0 and 3. Map nodes
  // do not move, so the returned reference stays valid when more functions are added.
  FakeFunction& f = fns[key(df)];
  f.regs[0] = vendor | (uint32_t(device) << 16);
  f.regs[3] = uint32_t(header) << 16;
  return f;
}

FakeFunction* FakeBus::find(DeviceFunction df) {
  auto it = fns.find(key(df));
  return it == fns.end() ? nullptr : &it->second;
}

void FakeBus::set_mem_bar(FakeFunction& f, uint8_t i, uint64_t addr, uint64_t size, bool width64,
                          bool prefetch) {
  // Size must be a power of two for this to be a contiguous mask: 0x4000 gives ...FFFFC000.
  const uint64_t mask = ~(size - 1);
  f.bar_fixed[i] = (width64 ? 4 : 0) | (prefetch ? 8 : 0);
  // The low four bits hold the type and never take a write, so sizing a 64-bit 16K BAR with all
  // ones reads back 0xFFFFC004.
  f.bar_writable[i] = uint32_t(mask) & 0xFFFFFFF0;
  f.regs[4 + i] = (uint32_t(addr) & f.bar_writable[i]) | f.bar_fixed[i];
  if (width64) {
    // The upper half is a plain address register with no type bits. For sizes below 4 GiB all its
    // 32 bits are writable.
    f.bar_writable[i + 1] = uint32_t(mask >> 32);
    f.bar_fixed[i + 1] = 0;
    f.regs[5 + i] = uint32_t(addr >> 32);
  }
}

void FakeBus::set_io_bar(FakeFunction& f, uint8_t i, uint32_t addr, uint32_t size) {
  f.bar_fixed[i] = 1;
  // I/O BARs keep two low bits out of the address: size 0x20 gives 0xFFFFFFE0, read back as
  // 0xFFFFFFE1 once the fixed I/O bit is added.
  f.bar_writable[i] = ~(size - 1) & ~3u;
  f.regs[4 + i] = (addr & f.bar_writable[i]) | 1;
}

void FakeBus::add_cap(FakeFunction& f, uint8_t off, uint8_t id, const std::vector<uint8_t>& body) {
  // Status is the upper half of register 1, hence the shift; the command half stays as it was.
  f.regs[1] |= uint32_t(pci::STATUS_CAPABILITIES_LIST) << 16;
  // Link it at the end of the list.
  uint8_t* bytes = reinterpret_cast<uint8_t*>(f.regs);
  if ((bytes[0x34] & 0xFC) == 0) {
    bytes[0x34] = off;
  } else {
    // Follows next pointers until a zero, so the list must still be free of cycles here. Tests
    // that bend a pointer do it after their last add_cap.
    uint8_t p = bytes[0x34];
    while (bytes[p + 1] != 0) p = bytes[p + 1];
    bytes[p + 1] = off;
  }
  bytes[off] = id;
  bytes[off + 1] = 0;
  for (size_t i = 0; i < body.size(); ++i) bytes[off + 2 + i] = body[i];
}

void FakeBus::add_virtio_cap(FakeFunction& f, uint8_t off, uint8_t cfg_type, uint8_t bar,
                             uint32_t offset, uint32_t length, uint32_t multiplier,
                             uint8_t cap_len) {
  if (cap_len == 0) cap_len = cfg_type == CAP_NOTIFY_CFG ? 20 : 16;
  // The body starts at byte 2 of the capability, after id and next, so body[6], body[10] and
  // body[14] land at offsets 8, 12 and 16. All 18 bytes are written whatever cap_len claims.
  std::vector<uint8_t> body(18, 0);
  body[0] = cap_len;
  body[1] = cfg_type;
  body[2] = bar;
  std::memcpy(&body[6], &offset, 4);
  std::memcpy(&body[10], &length, 4);
  std::memcpy(&body[14], &multiplier, 4);
  add_cap(f, off, PCI_CAP_ID_VNDR, body);
}

uint32_t FakeCam::read_word(DeviceFunction df, uint8_t reg) const {
  // Counted before the lookup, so probes of absent functions count too; the enumeration test
  // relies on that.
  ++bus_->reads;
  FakeFunction* f = bus_->find(df);
  // All ones is what a PCI read gives when no function answers.
  if (f == nullptr) return 0xFFFFFFFF;
  return f->regs[reg / 4];
}

void FakeCam::write_word(DeviceFunction df, uint8_t reg, uint32_t v) {
  FakeFunction* f = bus_->find(df);
  if (f == nullptr) return;
  // Records the raw value before any masking, so tests can count writes that leave the register
  // unchanged.
  f->writes.emplace_back(reg, v);
  if (reg >= 0x10 && reg < 0x28) {
    const size_t i = (reg - 0x10) / 4;
    // A slot without a BAR has both masks zero and so reads 0 after any write.
    f->regs[reg / 4] = (v & f->bar_writable[i]) | f->bar_fixed[i];
  } else if (reg == 0x04) {
    // The status half is read-only here (its error bits are write-one-to-clear).
    f->regs[1] = (f->regs[1] & 0xFFFF0000) | (v & 0xFFFF);
  } else {
    f->regs[reg / 4] = v;
  }
}

// ---- DMA interface ----

FakeHalState& hal_state() {
  static FakeHalState s;
  return s;
}
void reset_hal() { hal_state() = FakeHalState{}; }

DmaPages FakeHal::dma_alloc(size_t pages, BufferDirection) {
  auto& s = hal_state();
  // A positive count drops by one per success and then sticks at 0, where every call fails; -1
  // never reaches 0 and means no limit. With 1, the first allocation works and the second returns
  // an empty result.
  if (s.dma_fail_after == 0) return {};
  if (s.dma_fail_after > 0) --s.dma_fail_after;
  void* p = std::aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE);
  std::memset(p, 0, pages * PAGE_SIZE);
  s.live_pages += pages;
  return {reinterpret_cast<uint64_t>(p), reinterpret_cast<uintptr_t>(p)};
}

int FakeHal::dma_dealloc(uint64_t, uintptr_t vaddr, size_t pages) {
  hal_state().live_pages -= pages;
  std::free(reinterpret_cast<void*>(vaddr));
  return 0;
}

uintptr_t FakeHal::mmio_phys_to_virt(uint64_t paddr, size_t) {
  if (paddr >= hal_state().mmio_refuse_from) return 0;
  return uintptr_t(paddr);
}

lib::Option<uint64_t> FakeHal::share(const uint8_t* buf, size_t len, BufferDirection dir,
                                     bool fill) {
  auto& s = hal_state();
  if (s.share_fail_after == 0) return lib::None;
  if (s.share_fail_after > 0) --s.share_fail_after;
  // Rounds up to whole pages because aligned_alloc wants a size that is a multiple of the
  // alignment.
  const size_t size = (len + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(PAGE_SIZE, size));
  std::memset(p, 0xEE, size);  // stale shared bytes
  // Without fill, a device-to-driver buffer keeps its 0xEE bytes, so a driver that uses bytes the
  // device never wrote gets a visible pattern. Data bound for the device is copied in regardless.
  if (fill || dir != BufferDirection::DeviceToDriver) std::memcpy(p, buf, len);
  ++s.live_bounces;
  ++s.shares;
  s.bounce_len[reinterpret_cast<uint64_t>(p)] = len;
  return reinterpret_cast<uint64_t>(p);
}

DmaPages FakeHal::lend_shared(size_t pages) {
  auto& s = hal_state();
  if (s.lend_fail) return {};
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(PAGE_SIZE, pages * PAGE_SIZE));
  std::memset(p, 0xEE, pages * PAGE_SIZE);
  ++s.live_bounces;
  ++s.shares;
  // Records the length of the whole run, as the caller has not yet said how much it will fill.
  s.bounce_len[reinterpret_cast<uint64_t>(p)] = pages * PAGE_SIZE;
  return {reinterpret_cast<uint64_t>(p), reinterpret_cast<uintptr_t>(p)};
}

void FakeHal::return_shared(DmaPages run, size_t) {
  auto& s = hal_state();
  s.bounce_len.erase(run.paddr);
  --s.live_bounces;
  std::free(reinterpret_cast<void*>(run.vaddr));
}

void FakeHal::unshare(uint64_t paddr, uint8_t* buf, size_t len, BufferDirection dir,
                      size_t copy_len) {
  auto& s = hal_state();
  auto* p = reinterpret_cast<uint8_t*>(paddr);
  // A null buf drops the device's data but still releases the bounce. Otherwise the smaller length
  // wins: len 600 with copy_len 10 copies 10 bytes.
  if (dir == BufferDirection::DeviceToDriver && buf != nullptr)
    std::memcpy(buf, p, copy_len < len ? copy_len : len);
  s.bounce_len.erase(paddr);
  --s.live_bounces;
  std::free(p);
}

bool FakeHal::halt_until_changed(size_t, const volatile uint16_t* word, uint16_t seen) {
  auto& s = hal_state();
  ++s.halts;
  // If the word has already moved on there is nothing to wait for, so the callback is skipped.
  if (*word == seen && s.on_halt) s.on_halt();
  return true;
}

// ---- transport ----

FakeTransport::~FakeTransport() {
  // Dropping the transport resets the device.
  status = 0;
}

VResult<void> FakeTransport::queue_set(uint16_t q, uint32_t size, uint64_t desc, uint64_t driver,
                                       uint64_t device) {
  queues[q] = QueueInfo{size, desc, driver, device, true};
  return lib::Ok();
}

void FakeTransport::notify(uint16_t q) {
  ++notifies;
  if (on_notify) on_notify(*this, q);
}

uint32_t FakeTransport::get_status() {
  if (endless_reset) return status | 1;
  return status;
}

void FakeTransport::set_status(uint32_t s) {
  // Logged before FEATURES_OK may be stripped, so the log shows what the driver wrote, not what it
  // reads back.
  status_writes.push_back(s);
  status = s;
  if (refuse_features) status &= ~status::FEATURES_OK;
}

uint32_t FakeTransport::read_config_generation() {
  // Returns the value from before the bump: with one change pending, successive reads give g, g+1,
  // g+1, as if the configuration changed between the first two.
  const uint32_t g = generation;
  if (generation_changes > 0) {
    --generation_changes;
    ++generation;
  }
  return g;
}

std::vector<Chain> FakeTransport::take_chains(uint16_t q, size_t max) {
  std::vector<Chain> out;
  // queue_set must have run for q, since the ring addresses and the size used as a divisor come
  // from it.
  QueueInfo& qi = queues[q];
  auto* avail = reinterpret_cast<uint16_t*>(qi.driver);
  auto* desc = reinterpret_cast<Descriptor*>(qi.desc);
  uint16_t& seen = seen_avail[q];
  // Both indices run freely through 16 bits and are compared for inequality, so the wrap from
  // 65535 to 0 needs no special case.
  while (seen != avail[1] && out.size() < max) {
    Chain c;
    // Entries follow the flags and index words: with size 8, seen 9 reads slot 1, which is
    // avail[3].
    c.head = avail[2 + seen % qi.size];
    Descriptor* table = desc;
    uint16_t d = c.head;
    if (desc[d].flags & DESC_F_INDIRECT) {
      // An indirect chain lives in its own table and starts at entry 0, while head stays the ring
      // descriptor that the used entry must name.
      c.indirect_len = desc[d].len;
      table = reinterpret_cast<Descriptor*>(desc[d].addr);
      d = 0;
    }
    for (;;) {
      c.bufs.push_back({reinterpret_cast<uint8_t*>(table[d].addr), table[d].len,
                        (table[d].flags & DESC_F_WRITE) != 0});
      if (!(table[d].flags & DESC_F_NEXT)) break;
      d = table[d].next;
    }
    out.push_back(c);
    ++seen;
  }
  // With event indices, as a device does: the next buffer made available is to be notified.
  if (driver_features & (uint64_t(1) << 29)) {
    auto* used = reinterpret_cast<uint8_t*>(qi.device);
    // The event word follows the 4-byte header and the 8-byte elements, at byte 68 for size 8.
    std::memcpy(used + 4 + 8 * size_t(qi.size), &seen, 2);
  }
  return out;
}

void FakeTransport::push_used(uint16_t q, uint32_t id, uint32_t len) {
  QueueInfo& qi = queues[q];
  auto* used = reinterpret_cast<uint8_t*>(qi.device);
  uint16_t& idx = used_idx[q];
  // The id is stored unchecked so tests can push invalid ones. The element is filled before the
  // index that publishes it.
  auto* elem = reinterpret_cast<uint32_t*>(used + 4 + 8 * (idx % qi.size));
  elem[0] = id;
  elem[1] = len;
  ++idx;
  std::memcpy(used + 2, &idx, 2);
}

void FakeDisk::attach(FakeTransport& t) {
  // Captures the disk by pointer, so it must stay in place while the transport can notify. The
  // transport comes in as an argument, so the callback still works after the transport is moved.
  t.on_notify = [this](FakeTransport& tr, uint16_t q) {
    for (const Chain& c : tr.take_chains(q)) {
      if (defer) {
        pending.push_back(c);
        if (pending.size() > most_pending) most_pending = pending.size();
      } else {
        serve_chain(tr, c);
      }
    }
  };
}

void FakeDisk::serve(FakeTransport& t, size_t i) {
  // Copied first because the erase destroys the element; at() throws on a bad index.
  const Chain c = pending.at(i);
  pending.erase(pending.begin() + long(i));
  serve_chain(t, c);
}

void FakeDisk::serve_chain(FakeTransport& tr, const Chain& c) {
  BlkReq req;
  // The first buffer holds the request header, the second the data if there is any, and the last
  // the status byte.
  std::memcpy(&req, c.bufs[0].p, sizeof req);
  requests.emplace_back(req.type_, req.sector);
  uint8_t status = resp::OK;
  // Starts at 1 for the status byte, so a 512-byte read reports 513 and a failed one reports 1.
  uint32_t written = 1;
  if (req.type_ == uint32_t(ReqType::In) || req.type_ == uint32_t(ReqType::Out)) {
    const Chain::Buf& b = c.bufs[1];
    data_lens.push_back(b.len);
    const uint64_t off = req.sector * SECTOR_SIZE;
    bool failing = false;
    for (uint64_t s : failing_sectors) failing |= s == req.sector;
    // Checked before either copy, so a failing request moves no data.
    if (off + b.len > data.size() || failing) {
      status = resp::IOERR;
    } else if (req.type_ == uint32_t(ReqType::In)) {
      std::memcpy(b.p, data.data() + off, b.len);
      written += b.len;
    } else {
      std::memcpy(data.data() + off, b.p, b.len);
    }
  } else if (req.type_ != uint32_t(ReqType::Flush)) {
    status = resp::UNSUPP;
  }
  if (force_status >= 0) status = uint8_t(force_status);
  // With NOT_READY the status byte is left as the driver set it, though the used entry is still
  // pushed.
  if (force_status != resp::NOT_READY) *c.bufs.back().p = status;
  tr.push_used(0, bad_id ? c.head + 1u : c.head, written + extra_len);
}

}  // namespace vtest
