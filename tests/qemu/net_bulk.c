// The guest side of 54-net-bulk.sh: MIB MiB each way over TCP with a host peer (the host at
// HOST: QEMU's user network or a tap device), each checked by its SHA-256. Runs the same on
// Linux in the same machine. Usage: net_bulk HOST SINK SOURCE PROBE MIB FILE
//   SINK    the host reads until end of stream and reports the bytes' SHA-256
//   SOURCE  the host sends MIB MiB, then reads until our close
//   PROBE   the host reads each connection to its end
// First (the boot's first contact with the host, its link address not known yet) and last
// (10 times), a non-blocking connect to PROBE followed by a pause (no poll) long enough for
// the handshake, and a send: "first contact: nonblocking connect then send: sent" and
// "nonblocking connect then send: N of 10 sent".
// Prints "to host: sha256 H", "from host: N bytes sha256 H" and "BENCH net_bulk_* N MiB/s"
// (the transfer alone: the bytes are made and hashed outside the timed part).
// Then the same bytes from a cached file (FILE, written first): to the host's sink once by
// sendfile and once by read and write in 64 KiB pieces (the sink reports each stream's
// SHA-256), and both ways again to a reader in the guest over 127.0.0.1, which prints
// "loopback FILE: N bytes sha256 H" ("BENCH net_bulk_{sendfile,readwrite}_{to_host,loopback}").
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// SHA-256 (FIPS 180-4).
static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};
#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
static void block(uint32_t h[8], const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
           p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = ROR(w[i - 15], 7) ^ ROR(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ROR(w[i - 2], 17) ^ ROR(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = k + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}
static void sha256_hex(const uint8_t* data, size_t n, char out[65]) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t i = 0;
  for (; i + 64 <= n; i += 64) block(h, data + i);
  uint8_t tail[128] = {0};
  const size_t r = n - i;
  memcpy(tail, data + i, r);
  tail[r] = 0x80;
  const size_t tl = r < 56 ? 64 : 128;
  const uint64_t bits = (uint64_t)n * 8;
  for (int j = 0; j < 8; ++j) tail[tl - 1 - j] = (uint8_t)(bits >> (8 * j));
  block(h, tail);
  if (tl == 128) block(h, tail + 64);
  for (int j = 0; j < 8; ++j) sprintf(out + 8 * j, "%08x", h[j]);
}

static struct sockaddr_in host;
static int dial(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = host;
  a.sin_port = htons((uint16_t)port);
  if (connect(s, (struct sockaddr*)&a, sizeof a) < 0) {
    printf("connect to port %d: %s\n", port, strerror(errno));
    exit(1);
  }
  return s;
}

static void print_retrans(const char* what, int s) {
  struct tcp_info ti;
  socklen_t tl = sizeof ti;
  memset(&ti, 0, sizeof ti);
  getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &tl);
  printf("BENCH net_bulk_%s_guest_retransmitted %u segments\n", what, ti.tcpi_total_retrans);
}

// A non-blocking connect to PORT, a pause with no call (long enough for the handshake), then
// a send of one byte: 1 when it went, else 0 with a line naming ROUND and the error.
static int connect_pause_send(int port, int round) {
  int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  struct sockaddr_in a = host;
  a.sin_port = htons((uint16_t)port);
  connect(c, (struct sockaddr*)&a, sizeof a);
  struct timespec pause = {0, 300 * 1000000L};
  nanosleep(&pause, 0);
  errno = 0;
  ssize_t n = send(c, "p", 1, 0);
  if (n != 1) printf("nonblocking connect then send: round %d: %s\n", round, strerror(errno));
  close(c);
  return n == 1;
}

// Sends the file's `total` bytes into s: by sendfile, else read and write in 64 KiB pieces.
static void send_file(int s, const char* file, size_t total, int by_sendfile, const char* what) {
  int fd = open(file, O_RDONLY);
  static char piece[65536];
  for (size_t sent = 0; sent < total;) {
    ssize_t n;
    if (by_sendfile) {
      n = sendfile(s, fd, 0, total - sent);
    } else {
      n = read(fd, piece, sizeof piece);
      for (ssize_t w = 0; n > 0 && w < n;) {
        ssize_t k = write(s, piece + w, (size_t)(n - w));
        if (k <= 0) {
          n = -1;
          break;
        }
        w += k;
      }
    }
    if (n <= 0) {
      printf("%s: %s\n", what, n < 0 ? strerror(errno) : "the file ended early");
      exit(1);
    }
    sent += (size_t)n;
  }
  close(fd);
}

static double cpu_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The file to s and the end of the stream; the rate once the reader has closed, and the
// rate per second of the sender's processor time (under QEMU's -icount a figure that a
// loaded host does not move).
static void timed_file_send(int s, const char* file, size_t total, int by_sendfile,
                            const char* what) {
  double t0 = now_s(), c0 = cpu_s();
  send_file(s, file, total, by_sendfile, what);
  shutdown(s, SHUT_WR);
  char c;
  while (read(s, &c, 1) > 0) {
  }
  double t1 = now_s(), c1 = cpu_s();
  // tcpi_data_segs_out, at byte 156 of Linux's struct tcp_info (the C library's copy of
  // the record ends before it).
  uint8_t ti[232] = {0};
  socklen_t tl = sizeof ti;
  uint32_t segs = 0;
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, ti, &tl) == 0 && tl >= 160) memcpy(&segs, ti + 156, 4);
  close(s);
  printf("BENCH net_bulk_%s %.1f MiB/s\n", what, (double)(total >> 20) / (t1 - t0));
  printf("BENCH net_bulk_%s_per_cpu %.1f MiB/s\n", what, (double)(total >> 20) / (c1 - c0));
  // Segments as the stack handed them to the device (one per TSO frame here).
  printf("BENCH net_bulk_%s_data_segments %u\n", what, segs);
}

// A reader over 127.0.0.1 in a child: takes what arrives into a buffer of its own (touched
// before the parent connects), then hashes it and closes.
static int loopback_pair(size_t total, const char* what) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (bind(l, (struct sockaddr*)&a, sizeof a) < 0 || listen(l, 1) < 0 ||
      getsockname(l, (struct sockaddr*)&a, &al) < 0) {
    printf("loopback listener: %s\n", strerror(errno));
    exit(1);
  }
  int ready[2];
  if (pipe(ready) < 0) exit(1);
  if (fork() == 0) {
    uint8_t* buf = malloc(total + 1);
    if (!buf) _exit(1);
    memset(buf, 0, total + 1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    int s = accept(l, 0, 0);
    size_t got = 0;
    for (;;) {
      ssize_t n = read(s, buf + got, got < total ? total - got : 1);
      if (n <= 0) break;
      got += (size_t)n;
      if (got > total) break;
    }
    close(s);
    char hex[65];
    sha256_hex(buf, got < total ? got : total, hex);
    printf("loopback %s: %zu bytes sha256 %s\n", what, got, hex);
    _exit(0);
  }
  close(l);
  char r;
  if (read(ready[0], &r, 1) != 1) exit(1);
  close(ready[0]);
  close(ready[1]);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, (struct sockaddr*)&a, sizeof a) < 0) {
    printf("loopback connect: %s\n", strerror(errno));
    exit(1);
  }
  return c;
}

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: net_bulk HOST SINK SOURCE PROBE MIB FILE\n");
    return 2;
  }
  setvbuf(stdout, 0, _IONBF, 0);
  memset(&host, 0, sizeof host);
  host.sin_family = AF_INET;
  inet_pton(AF_INET, argv[1], &host.sin_addr);
  const int sink = atoi(argv[2]), source = atoi(argv[3]), probe = atoi(argv[4]);
  const size_t total = (size_t)atoi(argv[5]) << 20;

  // The boot's first contact with the host, whose link address is not known yet: the
  // address, the handshake and the send all go without a call between.
  if (connect_pause_send(probe, 0))
    printf("first contact: nonblocking connect then send: sent\n");

  uint8_t* buf = malloc(total);
  if (!buf) return 1;
  char hex[65];

  // Guest to host: a xorshift stream, hashed before the clock starts.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < total; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    memcpy(buf + i, &x, 8);
  }
  sha256_hex(buf, total, hex);
  printf("to host: sha256 %s\n", hex);
  int s = dial(sink);
  double t0 = now_s();
  for (size_t sent = 0; sent < total;) {
    ssize_t n = write(s, buf + sent, total - sent < (1 << 20) ? total - sent : (1 << 20));
    if (n <= 0) {
      printf("to host: write: %s\n", strerror(errno));
      return 1;
    }
    sent += (size_t)n;
  }
  shutdown(s, SHUT_WR);
  char c;
  while (read(s, &c, 1) > 0) {  // the host closes once it has everything
  }
  double t1 = now_s();
  print_retrans("to_host", s);
  close(s);
  printf("BENCH net_bulk_to_host %.1f MiB/s\n", (double)(total >> 20) / (t1 - t0));

  // The same bytes from a cached file: written, then read back once.
  const char* file = argv[6];
  int fd = open(file, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, buf, total) != (ssize_t)total || fsync(fd) < 0) {
    printf("%s: %s\n", file, strerror(errno));
    return 1;
  }
  close(fd);
  // The disk's own write-back of the new file stalls the network for a moment when it
  // comes: it comes before the timed part.
  sync();
  sleep(6);
  fd = open(file, O_RDONLY);
  static char piece[65536];
  while (read(fd, piece, sizeof piece) > 0) {
  }
  close(fd);
  timed_file_send(dial(sink), file, total, 1, "sendfile_to_host");
  timed_file_send(dial(sink), file, total, 0, "readwrite_to_host");
  timed_file_send(loopback_pair(total, "sendfile"), file, total, 1, "sendfile_loopback");
  wait(0);
  timed_file_send(loopback_pair(total, "readwrite"), file, total, 0, "readwrite_loopback");
  wait(0);
  unlink(file);

  // Host to guest: into the buffer, hashed after the clock stops.
  memset(buf, 0, total);
  s = dial(source);
  size_t got = 0;
  t0 = now_s();
  for (;;) {
    ssize_t n = read(s, buf + got, got < total ? total - got : 1);
    if (n <= 0) break;
    got += (size_t)n;
    if (got > total) break;
  }
  t1 = now_s();
  struct tcp_info ti;
  socklen_t tl = sizeof ti;
  memset(&ti, 0, sizeof ti);
  getsockopt(s, IPPROTO_TCP, TCP_INFO, &ti, &tl);
  printf("BENCH net_bulk_from_host_guest_rcv_space %u bytes\n", ti.tcpi_rcv_space);
  close(s);
  sha256_hex(buf, got < total ? got : total, hex);
  printf("from host: %zu bytes sha256 %s\n", got, hex);
  printf("BENCH net_bulk_from_host %.1f MiB/s\n", (double)(got >> 20) / (t1 - t0));
  // A send once the handshake has had time to end, with no poll between: never EAGAIN.
  int sent_ok = 0;
  for (int i = 0; i < 10; ++i) sent_ok += connect_pause_send(probe, i + 1);
  printf("nonblocking connect then send: %d of 10 sent\n", sent_ok);
  printf("done\n");
  return 0;
}
