#include "kapi/vfs/dev/pty.h"

#include "kcore/vfs/device.h"
#include "klogger/klogger.h"
#include "lib/fmt.h"
#include "lib/once.h"

namespace kapi::vfs::dev {

using namespace kapi::terminal;
using kcore::vfs::Device;
using kcore::vfs::DeviceId;
using kcore::vfs::NodeType;
using kcore::vfs::SimpleFs;

// ---- rings ----

size_t PtyReader::read(lib::Slice<uint8_t> buf) {
  const size_t n = rx_.pop_slice(buf);
  if (n != 0) (void)room_->wake();
  return n;
}

namespace {
// Pushes `bytes` with every "\n" as "\r\n"; returns how many source bytes went.
size_t push_onlcr(lib::SpscProducer& tx, lib::Slice<const uint8_t> bytes) {
  static constexpr uint8_t kCrLf[2] = {'\r', '\n'};
  size_t done = 0;
  while (done < bytes.size()) {
    size_t end = done;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    if (end > done) {
      done += tx.push_slice(bytes.slice(done, end));
      if (done < end) break;
    }
    if (end == bytes.size() || tx.free_len() < 2) break;
    (void)tx.push_slice(lib::Slice<const uint8_t>(kCrLf, 2));
    ++done;
  }
  return done;
}
}  // namespace

size_t PtyWriter::write(lib::Slice<const uint8_t> bytes) {
  bool onlcr = false;
  if (output_modes_.is_some()) {
    lib::Arc<Termios2> t = (*output_modes_)->load_termios();
    onlcr = t->has_oflag(OPOST) && t->has_oflag(ONLCR);
  }
  size_t n;
  {
    auto g = tx_.lock();
    n = onlcr ? push_onlcr(*g, bytes) : g->push_slice(bytes);
  }
  if (n != 0) (void)peer_input_->wake();
  return n;
}

bool PtyWriter::has_room() {
  auto g = tx_.lock();
  return !g->is_full();
}

void PtyWriter::register_room_waker(const ktask::Waker& w) { room_->register_waker(w); }

// ---- the slot table ----

namespace {

// What a live pair keeps for its slot; the slave Tty holds it, so it goes with the slave and
// frees the slot then.
class SlaveHold final : public TtyAttachment {
 public:
  SlaveHold(uint32_t n, lib::Arc<SimpleFs> fs, const lib::Arc<Tty>& slave)
      : number_(n), fs_(std::move(fs)), slave_(slave.downgrade()) {}
  ~SlaveHold() override;

  // The slave's node: the one that lives, else a new one (after every holder of the old
  // node let it go while the slave itself stayed held, by a session).
  KResult<lib::Arc<Device>> node();
  void set_node(const lib::Arc<Device>& n) { *node_.lock() = n.downgrade(); }
  // Made before its slot is taken (PTS_SLOTS: none yet), numbered once it is.
  void set_number(uint32_t n) { number_ = n; }

 private:
  uint32_t number_;
  lib::Arc<SimpleFs> fs_;
  lib::Weak<Tty> slave_;
  ksync::Mutex<lib::Weak<Device>> node_;
};

// The master end's hold on the slave: the slave's node (and so the slave) lives as long as
// the master does.
class MasterHold final : public TtyAttachment {
 public:
  explicit MasterHold(lib::Arc<Device> slave_node) : slave_node_(std::move(slave_node)) {}

 private:
  lib::Arc<Device> slave_node_;
};

struct PtsTable {
  lib::Weak<SlaveHold> slots[PTS_SLOTS];
  // Slots filled since start-up.
  size_t count = 0;
  uint16_t bitmap = 0;
};

// Made on first use and kept for the kernel's life.
constinit lib::Once<kspin::SpinNoIrq<PtsTable>*> PTS_TABLE;

kspin::SpinNoIrq<PtsTable>& pts_table() {
  return *PTS_TABLE.call_once([] { return new kspin::SpinNoIrq<PtsTable>(); });
}

DeviceId slave_id(uint32_t n) { return DeviceId::make(PTY_SLAVE_MAJOR, n); }

}  // namespace

SlaveHold::~SlaveHold() {
  if (number_ >= PTS_SLOTS) return;  // never had a slot
  lib::Weak<SlaveHold> gone;
  {
    auto g = pts_table().lock();
    g->bitmap = uint16_t(g->bitmap & ~(1u << number_));
    gone = std::move(g->slots[number_]);
  }
  KLOG_DEBUG("pty", "pseudo-terminal {} released", number_);
}

KResult<lib::Arc<Device>> SlaveHold::node() {
  auto g = node_.lock();
  if (auto n = g->upgrade(); n.is_some()) return std::move(*n);
  lib::Option<lib::Arc<Tty>> slave = slave_.upgrade();
  if (slave.is_none()) return lib::Err(KErrorKind::NotFound);
  auto n = TRY(Device::try_new(fs_, NodeType::CharacterDevice, slave_id(number_),
                               lib::Arc<kcore::vfs::DeviceOps>(*slave)));
  *g = n.downgrade();
  return n;
}

KResult<PtyPair> create_pty_pair() {
  // Ring A carries slave output to the master, ring B master input to the slave.
  auto [a_tx, a_rx] = TRY(lib::SpscRing::try_make(PTY_RING));
  auto [b_tx, b_rx] = TRY(lib::SpscRing::try_make(PTY_RING));
  auto master_input = TRY(lib::Arc<kpoll::PollSet>::try_make());
  auto slave_input = TRY(lib::Arc<kpoll::PollSet>::try_make());
  auto a_room = TRY(lib::Arc<kpoll::PollSet>::try_make());
  auto b_room = TRY(lib::Arc<kpoll::PollSet>::try_make());

  auto terminal = TRY(Terminal::try_make_default());
  auto master_read = TRY(lib::Arc<PtyReader>::try_make(std::move(a_rx), a_room));
  auto master_write = TRY(lib::Arc<PtyWriter>::try_make(std::move(b_tx), slave_input, b_room));
  auto master = TRY(Tty::try_new(terminal, TtyConfig{lib::Arc<TtyRead>(std::move(master_read)),
                                                     lib::Arc<TtyWrite>(std::move(master_write)),
                                                     ProcessMode::none(master_input)}));
  auto registrar = TRY(
      try_make_registrar([slave_input](const ktask::Waker& w) { slave_input->register_waker(w); }));
  auto slave_read = TRY(lib::Arc<PtyReader>::try_make(std::move(b_rx), b_room));
  auto slave_write =
      TRY(lib::Arc<PtyWriter>::try_make(std::move(a_tx), master_input, a_room, terminal));
  auto slave = TRY(Tty::try_new(terminal, TtyConfig{lib::Arc<TtyRead>(std::move(slave_read)),
                                                    lib::Arc<TtyWrite>(std::move(slave_write)),
                                                    ProcessMode::external(std::move(registrar))}));
  auto hangup = TRY(lib::Arc<PtyHangup>::try_make(master_input));
  hangup->set_slave(slave);
  master->set_pty_hangup(hangup);
  slave->set_pty_hangup(std::move(hangup));
  return PtyPair{std::move(master), std::move(slave)};
}

KResult<lib::Arc<Device>> add_slave(const lib::Arc<SimpleFs>& fs, const lib::Arc<Tty>& slave) {
  // The node is made first: making one takes sleeping locks, the table's lock is a spin lock.
  auto node = TRY(Device::try_new(fs, NodeType::CharacterDevice, slave_id(0),
                                  lib::Arc<kcore::vfs::DeviceOps>(slave)));
  // The slot's hold too: nothing can fail once a slot is taken.
  auto hold = TRY(lib::Arc<SlaveHold>::try_make(PTS_SLOTS, fs, slave));
  uint32_t n = PTS_SLOTS;
  {
    auto g = pts_table().lock();
    if (g->bitmap != uint16_t((1u << PTS_SLOTS) - 1)) {
      n = uint32_t(__builtin_ctz(uint32_t(~g->bitmap)));
      g->bitmap = uint16_t(g->bitmap | (1u << n));
      g->count += 1;
    }
  }
  if (n == PTS_SLOTS) {
    KLOG_DEBUG_RATELIMITED("pty", "[{:?}] all {} pseudo-terminals in use",
                           KError(KErrorKind::TooManyOpenFiles), PTS_SLOTS);
    return lib::Err(KErrorKind::TooManyOpenFiles);
  }
  // The slot is reserved; its hold is numbered outside the lock and then published.
  hold->set_number(n);
  hold->set_node(node);
  {
    auto g = pts_table().lock();
    g->slots[n] = hold.downgrade();
  }
  node->set_device_id(slave_id(n));
  slave->terminal()->set_pty_number(n);
  slave->attach(lib::Arc<TtyAttachment>(std::move(hold)));
  return node;
}

KResult<lib::Vec<uint32_t>> pts_numbers() {
  uint16_t bits;
  {
    auto g = pts_table().lock();
    bits = g->bitmap;
  }
  lib::Vec<uint32_t> out;
  TRY(out.try_reserve(PTS_SLOTS));
  for (uint32_t i = 0; i < PTS_SLOTS; ++i)
    if (bits & (1u << i)) (void)out.try_push(i);  // room reserved
  return out;
}

bool pts_has_free_slot() {
  auto g = pts_table().lock();
  return g->bitmap != uint16_t((1u << PTS_SLOTS) - 1);
}

KResult<lib::Arc<Device>> pts_node(uint32_t n) {
  if (n >= PTS_SLOTS) return lib::Err(KErrorKind::NotFound);
  lib::Weak<SlaveHold> weak;
  {
    auto g = pts_table().lock();
    if ((g->bitmap & (1u << n)) == 0) return lib::Err(KErrorKind::NotFound);
    weak = g->slots[n];
  }
  lib::Option<lib::Arc<SlaveHold>> hold = weak.upgrade();
  if (hold.is_none()) return lib::Err(KErrorKind::NotFound);
  lib::Arc<Device> node = TRY((*hold)->node());
  // A slave whose master has gone is no longer listed, as Linux's.
  if (auto slave = kcore::vfs::downcast<Tty>(node->ops());
      slave.is_some() && (*slave)->slave_hung_up())
    return lib::Err(KErrorKind::NotFound);
  return node;
}

// ---- /dev/pts ----

KResult<uint32_t> PtsDir::parse_name(lib::StrView name) {
  size_t i = 0;
  if (name.size() > 0 && name[0] == '+') i = 1;
  if (i == name.size()) return lib::Err(KErrorKind::InvalidData);
  uint64_t v = 0;
  for (; i < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return lib::Err(KErrorKind::InvalidData);
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return lib::Err(KErrorKind::InvalidData);
  }
  return uint32_t(v);
}

KResult<lib::Vec<lib::String>> PtsDir::child_names() {
  lib::Vec<lib::String> names;
  for (uint32_t n : TRY(pts_numbers())) {
    if (pts_node(n).is_err()) continue;
    auto name = lib::try_format("{}", n);
    if (name.is_err() || names.try_push(std::move(*name)).is_err())
      return lib::Err(KErrorKind::NoMemory);
  }
  return names;
}

KResult<kcore::vfs::NodeOpsMux> PtsDir::lookup_child(lib::StrView name) {
  const uint32_t n = TRY(parse_name(name));
  return kcore::vfs::NodeOpsMux(TRY(pts_node(n)));
}

// ---- /dev/ptmx ----

KResult<PtmxOpen> Ptmx::open_pair() {
  lib::Option<lib::Arc<SimpleFs>> fs = devfs_.upgrade();
  if (fs.is_none()) return lib::Err(KErrorKind::NoSuchDevice);
  // No pair (and no reader task) is made for an open that cannot get a slot. A pair that
  // loses the last slot to a concurrent open is dropped whole by add_slave's failure.
  if (!pts_has_free_slot()) return lib::Err(KErrorKind::TooManyOpenFiles);
  PtyPair pair = TRY(create_pty_pair());
  // A failure from here on drops the pair whole, which gives its slot back.
  lib::Arc<Device> slave_node = TRY(add_slave(*fs, pair.slave));
  const uint32_t n = pair.slave->terminal()->pty_number();
  auto master_hold = TRY(lib::Arc<MasterHold>::try_make(std::move(slave_node)));
  pair.master->attach(lib::Arc<TtyAttachment>(std::move(master_hold)));
  auto master_node =
      TRY(Device::try_new(*fs, NodeType::CharacterDevice, DeviceId::make(PTY_MASTER_MAJOR, n),
                          lib::Arc<kcore::vfs::DeviceOps>(pair.master)));
  return PtmxOpen{std::move(master_node), n};
}

namespace {
KError enxio() { return KError(kerrno::Errno(6)); }
}  // namespace

KResult<size_t> Ptmx::read_at(lib::Slice<uint8_t>, uint64_t) { return lib::Err(enxio()); }
KResult<size_t> Ptmx::write_at(lib::Slice<const uint8_t>, uint64_t) { return lib::Err(enxio()); }
KResult<size_t> Ptmx::ioctl(uint32_t, size_t) { return lib::Err(enxio()); }

}  // namespace kapi::vfs::dev
