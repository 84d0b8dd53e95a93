// Pseudo-terminals: a master and a slave `Tty` sharing one Terminal, joined by two 4096-byte
// rings (ring A slave to master, ring B master to slave). The slave end processes its input
// in a "tty-reader" task like the console; the master end reads the slave's output raw.
//
// Slots: PTS_TABLE has 16, one per live pair; /dev/pts (`PtsDir`) lists them. A pair is held
// by its master end (which keeps the slave alive) and by whatever holds the slave (open files
// of /dev/pts/N, a session that took it as controlling terminal); when neither end is held
// the slave goes, its "tty-reader" task ends and its slot is free again.
//
// Writes into a full ring take what fits: a non-blocking writer gets WouldBlock when nothing
// fits, a blocking one (`Tty::write`) waits until the peer's reader takes bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kapi/vfs/dev/tty.h"
#include "kcore/vfs/simple_dir.h"
#include "kpoll/poll_set.h"
#include "kspin/spin.h"
#include "lib/arc.h"
#include "lib/spsc_ring.h"

namespace kapi::vfs::dev {

inline constexpr size_t PTY_RING = 4096;
inline constexpr size_t PTS_SLOTS = 16;
inline constexpr uint32_t PTY_MASTER_MAJOR = 128;
inline constexpr uint32_t PTY_SLAVE_MAJOR = 136;

// The consumer end of one ring; taking bytes wakes the writers waiting for room.
class PtyReader final : public kapi::terminal::TtyRead {
 public:
  PtyReader(lib::SpscConsumer rx, lib::Arc<kpoll::PollSet> room)
      : rx_(std::move(rx)), room_(std::move(room)) {}
  // As many bytes as the ring holds, up to the buffer's length; never waits.
  size_t read(lib::Slice<uint8_t> buf) override;

 private:
  lib::SpscConsumer rx_;
  lib::Arc<kpoll::PollSet> room_;
};

// The producer end of the peer's ring; pushing bytes wakes the peer's input poll set. The
// slave's writer processes output as its terminal's mode record says (OPOST with ONLCR: "\n"
// goes as "\r\n"), for the program's writes and the echo alike; the master's writes go raw.
class PtyWriter final : public kapi::terminal::TtyWrite {
 public:
  PtyWriter(lib::SpscProducer tx, lib::Arc<kpoll::PollSet> peer_input,
            lib::Arc<kpoll::PollSet> room,
            lib::Option<lib::Arc<kapi::terminal::Terminal>> output_modes = lib::None)
      : tx_(std::move(tx)),
        peer_input_(std::move(peer_input)),
        room_(std::move(room)),
        output_modes_(std::move(output_modes)) {}
  // As many leading bytes as the ring has room for (after output processing: a "\n" that
  // becomes "\r\n" goes only with room for both); never waits.
  size_t write(lib::Slice<const uint8_t> bytes) override;
  bool has_room() override;
  void register_room_waker(const ktask::Waker& w) override;

 private:
  // The writers of one end (its descriptors and, for the slave, its echo) take turns here.
  kspin::SpinNoPreempt<lib::SpscProducer> tx_;
  lib::Arc<kpoll::PollSet> peer_input_;
  lib::Arc<kpoll::PollSet> room_;
  lib::Option<lib::Arc<kapi::terminal::Terminal>> output_modes_;
};

struct PtyPair {
  lib::Arc<Tty> master;
  lib::Arc<Tty> slave;
};

// A new pair over a new Terminal (default mode record, 28 by 110, pty_number 0). The
// slave's "tty-reader" task starts at once and ends when the slave goes.
KResult<PtyPair> create_pty_pair();

// Gives the slave its slot: the lowest free one, N, becomes its pty_number, and a character
// device node 136:N is made for it in `fs`. TooManyOpenFiles when all 16 slots are taken.
// Returns the slave's node; the master end must hold it (`Ptmx::open_pair` does).
KResult<lib::Arc<kcore::vfs::Device>> add_slave(const lib::Arc<kcore::vfs::SimpleFs>& fs,
                                                const lib::Arc<Tty>& slave);

// The numbers of the taken slots, ascending.
KResult<lib::Vec<uint32_t>> pts_numbers();
// The slave node of slot `n`: NotFound when the slot is free or above 15. The same node while
// anything holds it.
KResult<lib::Arc<kcore::vfs::Device>> pts_node(uint32_t n);
// Whether a slot is free now.
bool pts_has_free_slot();

// /dev/pts: the taken slots by decimal number. Names are read as unsigned decimal numbers
// with an optional leading "+": anything else is InvalidData, a number above 15 or a free
// slot NotFound. Lookups are not cached (slots come and go).
class PtsDir final : public kcore::vfs::SimpleDirOps {
 public:
  KResult<lib::Vec<lib::String>> child_names() override;
  KResult<kcore::vfs::NodeOpsMux> lookup_child(lib::StrView name) override;
  bool supports_dentry_cache() override { return false; }
  // The name's number as lookup_child reads it.
  static KResult<uint32_t> parse_name(lib::StrView name);
};

// The master end of a new pair as the open call of /dev/ptmx gets it: the master's node
// (character device 128:N) and the pair's number N, under which the open call makes the
// node's entry in /dev/pts.
struct PtmxOpen {
  lib::Arc<kcore::vfs::Device> master_node;
  uint32_t number;
};

// The device operations of /dev/ptmx. Opening it never yields a file over this node: the
// open call asks `open_pair` for a new pair instead.
class Ptmx final : public kcore::vfs::DeviceOps {
 public:
  explicit Ptmx(const lib::Arc<kcore::vfs::SimpleFs>& devfs) : devfs_(devfs.downgrade()) {}

  // A new pair with its slot. TooManyOpenFiles, before anything is made, when no slot is
  // free; NoSuchDevice once devfs is gone.
  KResult<PtmxOpen> open_pair();

  KResult<size_t> read_at(lib::Slice<uint8_t>, uint64_t) override;
  KResult<size_t> write_at(lib::Slice<const uint8_t>, uint64_t) override;
  KResult<size_t> ioctl(uint32_t, size_t) override;
  kcore::vfs::TypeId type_token() const override { return kcore::vfs::type_id<Ptmx>(); }

 private:
  lib::Weak<kcore::vfs::SimpleFs> devfs_;
};

}  // namespace kapi::vfs::dev
