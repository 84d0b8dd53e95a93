// The guest side of 53-net-peers.sh: sockets against a real peer over eth0 (the host at
// 10.0.2.2, QEMU's user network or a tap device). Runs the same on Linux in the same
// machine. Usage: net_peer HOST UDP_ECHO TCP_SINK TCP_SOURCE TCP_RESET MIB
//   UDP_ECHO   echoes each datagram back
//   TCP_SINK   reads until end of stream and reports the count and its rate
//   TCP_SOURCE sends MIB MiB and closes
//   TCP_RESET  sends 1000 bytes, then reports how soon our reset arrived
// Prints facts ("udp ..."), and "BENCH ..." lines with the figures measured here.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_in host;

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static struct sockaddr_in at(int port) {
  struct sockaddr_in a = host;
  a.sin_port = htons((uint16_t)port);
  return a;
}

static int dial(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = at(port);
  if (connect(s, (struct sockaddr*)&a, sizeof a) < 0) {
    printf("connect to port %d: %s\n", port, strerror(errno));
    exit(1);
  }
  return s;
}

// Datagrams of `size` bytes to the echo, each awaited for 2 s: how many came back whole.
static void udp_echo(int port, size_t size, int count) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = at(port);
  static char out[65507], in[65536];
  int back = 0;
  for (int i = 0; i < count; ++i) {
    for (size_t k = 0; k < size; ++k) out[k] = (char)(k * 7 + i);
    if (sendto(s, out, size, 0, (struct sockaddr*)&a, sizeof a) != (ssize_t)size) {
      printf("udp %zu: sendto: %s\n", size, strerror(errno));
      continue;
    }
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) continue;
    ssize_t n = recv(s, in, sizeof in, 0);
    back += n == (ssize_t)size && memcmp(in, out, size) == 0;
  }
  printf("udp %zu bytes: %d of %d echoed whole\n", size, back, count);
  close(s);
}

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: net_peer HOST UDP_ECHO TCP_SINK TCP_SOURCE TCP_RESET MIB\n");
    return 2;
  }
  setvbuf(stdout, 0, _IONBF, 0);
  memset(&host, 0, sizeof host);
  host.sin_family = AF_INET;
  inet_pton(AF_INET, argv[1], &host.sin_addr);
  const int echo = atoi(argv[2]), sink = atoi(argv[3]), source = atoi(argv[4]);
  const int rst = atoi(argv[5]);
  const size_t mib = (size_t)atoi(argv[6]);

  udp_echo(echo, 1472, 5);
  udp_echo(echo, 8000, 5);
  udp_echo(echo, 65507, 2);

  // Guest to host: the sink reports its own figure; ours counts until close returns.
  int s = dial(sink);
  static char buf[1 << 16];
  memset(buf, 'g', sizeof buf);
  double t0 = now_s();
  for (size_t sent = 0; sent < mib << 20; sent += sizeof buf)
    if (write(s, buf, sizeof buf) != (ssize_t)sizeof buf) {
      printf("tcp to host: write: %s\n", strerror(errno));
      return 1;
    }
  shutdown(s, SHUT_WR);
  // The sink closes once it has read everything.
  while (read(s, buf, sizeof buf) > 0) {
  }
  double t1 = now_s();
  struct tcp_info ti;
  socklen_t tl = sizeof ti;
  memset(&ti, 0, sizeof ti);
  getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &tl);
  close(s);
  printf("BENCH net_tcp_guest_to_host %.1f MiB/s\n", (double)mib / (t1 - t0));
  printf(
      "BENCH net_tcp_guest_to_host_tcp_info rtt %u us rttvar %u us rto %u us snd_cwnd %u "
      "snd_mss %u\n",
      ti.tcpi_rtt, ti.tcpi_rttvar, ti.tcpi_rto, ti.tcpi_snd_cwnd, ti.tcpi_snd_mss);

  // Host to guest.
  s = dial(source);
  size_t got = 0;
  t0 = now_s();
  for (;;) {
    ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) break;
    got += (size_t)n;
  }
  t1 = now_s();
  close(s);
  printf("tcp from host: %s\n", got == mib << 20 ? "all bytes" : "short");
  printf("BENCH net_tcp_host_to_guest %.1f MiB/s\n", (double)mib / (t1 - t0));

  // Close with unread data: the peer must see a reset at once.
  s = dial(rst);
  struct pollfd p = {s, POLLIN, 0};
  poll(&p, 1, 2000);
  usleep(100000);
  close(s);
  usleep(1500000);  // the peer's report comes after the reset
  printf("done\n");
  return 0;
}
