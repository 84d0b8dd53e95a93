// libFuzzer over the TCP socket: an interface with a listening socket and an established
// one; the input is a program of segments (sequence and acknowledgement numbers relative to
// the target connection's, so deep states are reached), user operations and time steps with
// polls. After every step the sockets' invariants are checked; any panic is a crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fake_device.h"
#include "ostrel/iface/interface.h"

using namespace ostrel;
namespace ip = ostrel::wire::ip;
namespace ipv4 = ostrel::wire::ipv4;
namespace wtcp = ostrel::wire::tcp;

namespace {

const ip::Address kUs = ip::Address::v4(10, 0, 0, 1);
const ip::Address kPeer = ip::Address::v4(10, 0, 0, 2);
const phy::ChecksumCapabilities kCaps{};

// Reads past the end give zeros, so a program cut off in the middle of a step still decodes to a
// complete one.
struct Input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
};

tcp::SocketBuffer ring(size_t n) {
  lib::Vec<uint8_t> v;
  (void)v.try_resize(n, 0);
  return tcp::SocketBuffer(std::move(v));
}

// The addresses go to the TCP emit as well as into the IP header, because the TCP checksum covers
// a pseudo-header built from them.
std::vector<uint8_t> packet(const wtcp::Repr& r, ip::Address src, ip::Address dst) {
  std::vector<uint8_t> out(ipv4::HEADER_LEN + r.buffer_len());
  ipv4::Repr hdr{src.as_ipv4(), dst.as_ipv4(), ip::Protocol::Tcp, r.buffer_len(), 64};
  lib::MutBytes all(out.data(), out.size());
  hdr.emit(ipv4::Packet<uint8_t>(all), kCaps);
  r.emit(wtcp::Packet<uint8_t>(all.slice_from(ipv4::HEADER_LEN)), src, dst, kCaps);
  return out;
}

void check(tcp::Socket& s) {
  if (s.recv_queue() > s.recv_capacity() || s.send_queue() > s.send_capacity()) __builtin_trap();
  // Out-of-order data lies within the free part of the receive ring.
  size_t extent = 0;
  for (size_t i = 0; i < storage::Assembler::CONTIG_COUNT; ++i)
    extent += s.assembler().contig(i).total_size();
  // The free part is the capacity less the queued bytes: with 4096 and 1000 queued, the extent may
  // reach 3096.
  if (!s.assembler().is_empty() && extent > s.recv_capacity() - s.recv_queue()) __builtin_trap();
  if (s.remote_endpoint().is_some()) {
    if (s.remote_last_seq() < s.local_seq_no()) __builtin_trap();
    // The 2 allows for SYN and FIN, which each take a sequence number but no room in the send
    // queue: with 100 bytes queued the difference may be 102.
    if (s.remote_last_seq() - s.local_seq_no() > s.send_queue() + 2) __builtin_trap();
  }
}

// Built anew for each input, so connections do not carry over. dev and now must stay declared
// before iface, whose initializer uses both.
struct Rig {
  ostrel_test::FakeDevice dev;
  Instant now = Instant::from_secs(1000);
  Interface iface{Config{5, HardwareAddress::ip(), SipKey{}}, dev, now};
  SocketSet sockets;
  SocketHandle listener, conn;

  Rig() {
    iface.update_ip_addrs([](IpAddrs& a) { a.push(ip::Cidr::new_(kUs, 24)); });
    listener = sockets.add(tcp::Socket(ring(4096), ring(4096)));
    conn = sockets.add(tcp::Socket(ring(4096), ring(2048)));
    (void)sockets.get<tcp::Socket>(listener).listen(ip::ListenEndpoint{lib::None, 80});
    reconnect();
    // Complete the handshake of the active socket.
    tcp::Socket& c = sockets.get<tcp::Socket>(conn);
    wtcp::Repr synack;
    synack.src_port = 8080;
    synack.dst_port = 40000;
    synack.control = wtcp::Control::Syn;
    synack.seq_number = wtcp::SeqNumber::from_u32(0x10000000);
    // Read after reconnect(), because connecting sets up the sequence number. The SYN takes one
    // number, hence the 1.
    synack.ack_number = c.local_seq_no() + 1;
    synack.window_len = 1000;
    synack.max_seg_size = 536;
    synack.window_scale = 2;
    synack.sack_permitted = true;
    dev.rx_queue.push_back(packet(synack, kPeer, kUs));
    poll();
  }
  // The ports match those segment() uses for conn, so segments still reach the socket after a
  // reconnect. The result is dropped because user_op() calls this in whatever state the socket is
  // in.
  void reconnect() {
    (void)sockets.get<tcp::Socket>(conn).connect(iface.inner(), ip::Endpoint{kPeer, 8080},
                                                 ip::ListenEndpoint{lib::None, 40000});
    poll();
  }
  // Clearing sent first limits the size check to packets from this poll. Both sockets are checked,
  // whichever one the step touched.
  void poll() {
    dev.sent.clear();
    iface.poll(now, dev, sockets);
    for (auto& p : dev.sent)
      if (p.size() > 1500) __builtin_trap();
    check(sockets.get<tcp::Socket>(listener));
    check(sockets.get<tcp::Socket>(conn));
  }
};

// Bit 3 of flags adds an acknowledgement, bit 4 a segment size, bit 5 window scale and SACK. For
// example, 0x4A sent to the listener is a FIN with an acknowledgement from port 1001.
void segment(Rig& rig, Input& in) {
  const bool to_conn = in.u8() & 1;
  tcp::Socket& s = rig.sockets.get<tcp::Socket>(to_conn ? rig.conn : rig.listener);
  const uint8_t flags = in.u8();
  wtcp::Repr r;
  r.src_port = to_conn ? 8080 : uint16_t(1000 + (flags >> 6));
  r.dst_port = to_conn ? 40000 : 80;
  switch (flags & 7) {
    case 1:
      r.control = wtcp::Control::Syn;
      break;
    case 2:
      r.control = wtcp::Control::Fin;
      break;
    case 3:
      r.control = wtcp::Control::Rst;
      break;
    case 4:
      r.control = wtcp::Control::Psh;
      break;
    default:
      break;
  }
  const int16_t seq_off = int16_t(in.u16());
  const int16_t ack_off = int16_t(in.u16());
  // Offset 0 lands just past the bytes waiting in the receive queue; negative offsets give old
  // data and positive ones leave a gap.
  wtcp::SeqNumber base = s.remote_seq_no() + s.recv_queue();
  // Widening before the negation keeps the lowest offset valid: -32768 becomes 32768.
  r.seq_number = seq_off >= 0 ? base + size_t(seq_off) : base - size_t(-int32_t(seq_off));
  if (flags & 8)
    r.ack_number = ack_off >= 0 ? s.local_seq_no() + size_t(ack_off)
                                : s.local_seq_no() - size_t(-int32_t(ack_off));
  r.window_len = in.u16();
  if (flags & 16) r.max_seg_size = in.u16();
  if (flags & 32) {
    // Keeps the shift within 0 to 14, the range TCP allows.
    r.window_scale = uint8_t(in.u8() % 15);
    r.sack_permitted = true;
    // These edges are plain 16-bit values, not offsets from the connection's numbers.
    r.sack_ranges[0] = wtcp::SackRange{in.u16(), in.u16()};
  }
  // Sized for the largest length byte: 255 * 6 is 1530, so one byte can also ask for a payload
  // above the device's 1500-byte MTU.
  static uint8_t data[255 * 6];
  size_t len = size_t(in.u8()) * 6;
  for (size_t i = 0; i < len; ++i) data[i] = uint8_t(i);
  r.payload = lib::Bytes(data, len);
  rig.dev.rx_queue.push_back(packet(r, kPeer, kUs));
  rig.poll();
}

// Bit 0 picks the socket, the bits above it the operation, and bit 7 the setting where one is
// needed. For example, 0x99 is 153: odd, so conn; 76 % 10 is 6, keep-alive; bit 7 is set, so 75
// seconds.
void user_op(Rig& rig, Input& in) {
  const uint8_t op = in.u8();
  tcp::Socket& s = rig.sockets.get<tcp::Socket>(op & 1 ? rig.conn : rig.listener);
  // Shared by send, receive and peek, so later sends carry what was read before. The maximum of
  // 3060 bytes exceeds conn's 2048-byte send ring.
  static uint8_t buf[255 * 12];
  switch ((op >> 1) % 10) {
    case 0:
      (void)s.send_slice(lib::Bytes(buf, size_t(in.u8()) * 12));
      break;
    case 1:
      (void)s.recv_slice(lib::MutBytes(buf, size_t(in.u8()) * 12));
      break;
    case 2:
      (void)s.peek_slice(lib::MutBytes(buf, size_t(in.u8()) * 12));
      break;
    case 3:
      s.close();
      break;
    case 4:
      s.abort();
      break;
    case 5:
      s.abandon();
      break;
    case 6:
      s.set_keep_alive(op & 0x80 ? lib::Option<Duration>(Duration::from_secs(75)) : lib::None);
      break;
    case 7:
      s.set_nagle_enabled(op & 0x80);
      break;
    case 8:
      if (op & 1)
        rig.reconnect();
      else
        (void)s.listen(ip::ListenEndpoint{lib::None, 80});
      break;
    case 9:
      s.set_ack_delay(op & 0x80 ? lib::Option<Duration>()
                                : lib::Option<Duration>(Duration::from_millis(10)));
      break;
  }
  rig.poll();
}

void time_step(Rig& rig, Input& in) {
  const uint8_t how = in.u8();
  if (how & 1) {
    // Jump to the next deadline the interface names.
    auto at = rig.iface.poll_at(rig.now, rig.sockets);
    // A deadline that is not later than now is ignored, so the clock does not run backwards.
    if (at && *at > rig.now) rig.now = *at;
  } else {
    // Reaches about 65 seconds in steps of 1 ms, or about 109 minutes in steps of 100 ms when bit
    // 1 is set.
    rig.now = rig.now + Duration::from_millis(uint64_t(in.u16()) * (how & 2 ? 100 : 1));
  }
  rig.poll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig rig;
  Input in{data, size};
  // Each step uses at least one byte; the cap of 200 bounds the time spent on long inputs.
  for (int steps = 0; !in.empty() && steps < 200; ++steps) {
    switch (in.u8() % 4) {
      case 0:
      case 1:
        segment(rig, in);
        break;
      case 2:
        user_op(rig, in);
        break;
      case 3:
        time_step(rig, in);
        break;
    }
  }
  return 0;
}
