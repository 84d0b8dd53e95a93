// Fakes written from the PCI and virtio 1.x standards: a configuration space with BAR size
// masks and capability lists, a DMA interface over the host heap, and a transport whose
// device serves the rings when notified (a block device over a vector).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/fmt.h"
#include "virtio_devices/blk.h"
#include "virtio_devices/hal.h"
#include "virtio_devices/pci.h"
#include "virtio_devices/pci_transport.h"
#include "virtio_devices/queue.h"
#include "virtio_devices/types.h"

namespace vtest {

using namespace virtio_devices;
using pci::DeviceFunction;

std::string take_log();
inline std::string S(const lib::String& s) {
  return std::string(s.as_str().data(), s.as_str().size());
}

// ---- configuration space ----

struct FakeFunction {
  uint32_t regs[64] = {};
  uint32_t bar_writable[7] = {};  // bits a BAR write keeps (its size mask)
  uint32_t bar_fixed[7] = {};     // read-only low bits (type, prefetch, I/O)
  std::vector<std::pair<uint8_t, uint32_t>> writes;
};

class FakeBus {
 public:
  FakeFunction& add(DeviceFunction df, uint16_t vendor, uint16_t device, uint8_t header = 0);
  FakeFunction* find(DeviceFunction df);
  size_t reads = 0;

  // A memory BAR: size a power of two; width64 uses slot i + 1 for the upper half.
  static void set_mem_bar(FakeFunction& f, uint8_t i, uint64_t addr, uint64_t size, bool width64,
                          bool prefetch = false);
  static void set_io_bar(FakeFunction& f, uint8_t i, uint32_t addr, uint32_t size);
  // Appends a capability at `off` to the function's list (status bit and pointer set).
  static void add_cap(FakeFunction& f, uint8_t off, uint8_t id, const std::vector<uint8_t>& body);
  // A virtio vendor capability.
  static void add_virtio_cap(FakeFunction& f, uint8_t off, uint8_t cfg_type, uint8_t bar,
                             uint32_t offset, uint32_t length, uint32_t multiplier = 0,
                             uint8_t cap_len = 0);

  std::map<uint32_t, FakeFunction> fns;
};

class FakeCam {
 public:
  explicit FakeCam(FakeBus* bus) : bus_(bus) {}
  uint32_t read_word(DeviceFunction df, uint8_t reg) const;
  void write_word(DeviceFunction df, uint8_t reg, uint32_t v);
  FakeCam unsafe_clone() const { return *this; }

 private:
  FakeBus* bus_;
};
static_assert(pci::ConfigurationAccess<FakeCam>);

// ---- DMA interface ----

struct FakeHalState {
  long share_fail_after = -1;  // that many shares succeed, then every share fails
  long dma_fail_after = -1;
  bool lend_fail = false;  // lend_shared gives no run
  size_t live_bounces = 0;
  size_t live_pages = 0;
  size_t shares = 0;
  uint64_t mmio_refuse_from = ~uint64_t(0);  // mmio_phys_to_virt refuses at or above
  std::map<uint64_t, size_t> bounce_len;     // bounce address -> bytes
  // Called for each halt a driver makes while it waits for an interrupt (a device that
  // completes requests later serves them here).
  std::function<void()> on_halt;
  size_t halts = 0;
};
FakeHalState& hal_state();
void reset_hal();

struct FakeHal {
  static DmaPages dma_alloc(size_t pages, BufferDirection dir);
  static int dma_dealloc(uint64_t paddr, uintptr_t vaddr, size_t pages);
  static uintptr_t mmio_phys_to_virt(uint64_t paddr, size_t size);
  static lib::Option<uint64_t> share(const uint8_t* buf, size_t len, BufferDirection dir,
                                     bool fill = true);
  static void unshare(uint64_t paddr, uint8_t* buf, size_t len, BufferDirection dir,
                      size_t copy_len = SIZE_MAX);
  // Runs lent for filling in place: 0xEE bytes (stale shared memory), counted as bounces.
  static DmaPages lend_shared(size_t pages);
  static void return_shared(DmaPages run, size_t pages);
  // The interrupt arrives at once: `on_halt` runs, then the halt ends.
  static bool halt_until_changed(size_t irq, const volatile uint16_t* word, uint16_t seen);
};
static_assert(Hal<FakeHal>);
static_assert(HaltingHal<FakeHal>);
static_assert(LendingHal<FakeHal>);

// ---- transport and device ----

struct QueueInfo {
  uint32_t size = 0;
  uint64_t desc = 0, driver = 0, device = 0;
  bool enabled = false;
};

// A device side: reads chains from the rings the queue published.
struct Chain {
  uint16_t head;
  struct Buf {
    uint8_t* p;
    uint32_t len;
    bool write;
  };
  std::vector<Buf> bufs;
  uint32_t indirect_len = 0;  // length of the INDIRECT descriptor, 0 for a direct chain
};

class FakeTransport {
 public:
  explicit FakeTransport(DeviceType t = DeviceType::Block) : type_(t) {}
  FakeTransport(FakeTransport&& o) noexcept = default;
  ~FakeTransport();

  DeviceType device_type() const { return type_; }
  uint64_t read_device_features() { return device_features; }
  void write_driver_features(uint64_t f) { driver_features = f; }
  uint32_t max_queue_size(uint16_t) { return max_queue; }
  VResult<void> queue_set(uint16_t q, uint32_t size, uint64_t desc, uint64_t driver,
                          uint64_t device);
  void queue_unset(uint16_t) {}
  bool queue_used(uint16_t q) { return queues[q].enabled; }
  void notify(uint16_t q);
  uint32_t get_status();
  void set_status(uint32_t s);
  uint32_t ack_interrupt() { return 0; }
  uint32_t read_config_generation();
  template <class T>
  VResult<T> read_config_space(size_t off) {
    if (!has_config) return lib::Err(Error::ConfigSpaceMissing);
    if (off + sizeof(T) > config.size()) return lib::Err(Error::ConfigSpaceTooSmall);
    T v;
    __builtin_memcpy(&v, config.data() + off, sizeof v);
    return v;
  }
  template <class T>
  VResult<void> write_config_space(size_t off, T v) {
    if (!has_config) return lib::Err(Error::ConfigSpaceMissing);
    if (off + sizeof(T) > config.size()) return lib::Err(Error::ConfigSpaceTooSmall);
    __builtin_memcpy(config.data() + off, &v, sizeof v);
    if (on_config_write) on_config_write(*this, off);
    return lib::Ok();
  }

  // Pending chains of queue q since the last call (the device's view of the avail ring), at
  // most `max` of them.
  std::vector<Chain> take_chains(uint16_t q, size_t max = SIZE_MAX);
  // Puts (id, len) into queue q's used ring.
  void push_used(uint16_t q, uint32_t id, uint32_t len);

  DeviceType type_;
  uint64_t device_features = 0, driver_features = 0;
  uint32_t max_queue = 256;
  std::vector<uint32_t> status_writes;
  uint32_t status = 0;
  bool refuse_features = false;  // FEATURES_OK never reads back
  bool endless_reset = false;    // status never reads back 0
  int generation_changes = 0;    // the generation moves on this many reads
  uint32_t generation = 0;
  bool has_config = true;
  std::vector<uint8_t> config = std::vector<uint8_t>(256);
  std::map<uint16_t, QueueInfo> queues;
  std::map<uint16_t, uint16_t> seen_avail;
  std::map<uint16_t, uint16_t> used_idx;
  std::function<void(FakeTransport&, uint16_t)> on_notify;
  std::function<void(FakeTransport&, size_t)> on_config_write;
  size_t notifies = 0;
  bool released = false;
  bool moved = false;
};

// A block device over a vector, serving requests on notify (or, when `defer`, whenever the
// test calls `serve`, in any order).
struct FakeDisk {
  std::vector<uint8_t> data;
  int force_status = -1;                  // >= 0: every request completes with this status byte
  bool bad_id = false;                    // the used entry names head + 1 (not in flight)
  uint32_t extra_len = 0;                 // reported length exceeds what was written
  bool defer = false;                     // notify only collects the chains into `pending`
  std::vector<uint64_t> failing_sectors;  // requests starting there complete with IOERR
  std::vector<std::pair<uint32_t, uint64_t>> requests;  // (type, sector), as served
  std::vector<size_t> data_lens;
  std::vector<Chain> pending;
  size_t most_pending = 0;  // the most requests collected at once
  void attach(FakeTransport& t);
  // Completes pending chain i (and forgets it).
  void serve(FakeTransport& t, size_t i);

 private:
  void serve_chain(FakeTransport& t, const Chain& c);
};

}  // namespace vtest
