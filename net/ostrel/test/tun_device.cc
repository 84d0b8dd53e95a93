/*
 * Carries bare IP packets between a TUN descriptor and the stack's token interface, logging them
 * to a pcap file when a path was given. open comes first: it sizes the receive buffer and sets the
 * back pointer that commit follows. receive fills that one buffer, so a packet's bytes last until
 * the next receive, and it hands out the same transmit token as transmit.
 */
#include "tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel_test {

bool TunDevice::open(const std::string& name, const std::string& pcap_path) {
  fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  if (fd_ < 0) return false;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The zeroed ifreq and the bound of IFNAMSIZ - 1 keep the name terminated; a longer one is cut
  // to 15 characters.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd_, TUNSETIFF, &ifr) < 0) return false;
  rx_.buf.resize(65536);
  tx_.dev = this;
  if (!pcap_path.empty()) {
    pcap_ = std::fopen(pcap_path.c_str(), "wb");
    if (!pcap_) return false;
    // pcap global header: magic, version 2.4, zone 0, sigfigs 0, snaplen, link type 101.
    uint32_t hdr[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};
    std::fwrite(hdr, sizeof hdr, 1, pcap_);
  }
  return true;
}

TunDevice::~TunDevice() {
  if (pcap_) std::fclose(pcap_);
  if (fd_ >= 0) ::close(fd_);
}

ostrel::phy::DeviceCapabilities TunDevice::capabilities() const {
  ostrel::phy::DeviceCapabilities c;
  c.medium = ostrel::phy::Medium::Ip;
  c.max_transmission_unit = 1500;
  c.max_burst_size = size_t(64);
  return c;
}

void TunDevice::record(const uint8_t* p, size_t n) {
  if (!pcap_) return;
  timeval tv;
  gettimeofday(&tv, nullptr);
  // The length goes in twice, as captured and as original length, because packets are stored
  // whole.
  uint32_t rec[4] = {uint32_t(tv.tv_sec), uint32_t(tv.tv_usec), uint32_t(n), uint32_t(n)};
  std::fwrite(rec, sizeof rec, 1, pcap_);
  std::fwrite(p, 1, n, pcap_);
}

bool TunDevice::receive(ostrel::Instant, ostrel::phy::RxToken** rx, ostrel::phy::TxToken** tx) {
  ssize_t n = ::read(fd_, rx_.buf.data(), rx_.buf.size());
  // The descriptor is non-blocking, so an empty queue gives -1 here, the same result as a read
  // error.
  if (n <= 0) return false;
  rx_.len = size_t(n);
  ++received;
  record(rx_.buf.data(), rx_.len);
  *rx = &rx_;
  *tx = &tx_;
  return true;
}

ostrel::phy::TxToken* TunDevice::transmit(ostrel::Instant) { return &tx_; }

void TunDevice::Tx::commit() {
  dev->record(buf.data(), buf.size());
  ++dev->sent;
  if (::write(dev->fd_, buf.data(), buf.size()) < 0) std::perror("tun write");
}

void TunDevice::wait(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, timeout_ms);
}

}  // namespace ostrel_test
