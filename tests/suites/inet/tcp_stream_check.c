// A 64 MiB stream over 127.0.0.1 with the default options (Nagle on) in 64 KiB writes:
// whole and in order (SHA-256 of both ends, computed outside the timed transfer), within
// 8 s of wall time (a generous bound that catches a stream waiting for delayed ACKs); then
// the sender's tcp_info: a measured loopback rtt below 20 ms (well under a delayed ACK's
// 40 ms, with room for a loaded host that stalls the machine now and then), an rto of at
// least 200 ms and below 2 s, a send window of at least 10 segments.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// ---- SHA-256 (FIPS 180-4) ----
typedef struct {
  uint32_t h[8];
  uint8_t block[64];
  size_t used;
  uint64_t bytes;
} Sha256;

static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void sha_block(Sha256* s, const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
           p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5],
           g = s->h[6], h = s->h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d;
  s->h[4] += e, s->h[5] += f, s->h[6] += g, s->h[7] += h;
}

static void sha_init(Sha256* s) {
  static const uint32_t h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->h, h0, sizeof h0);
  s->used = 0;
  s->bytes = 0;
}

static void sha_update(Sha256* s, const uint8_t* p, size_t n) {
  s->bytes += n;
  while (n > 0) {
    if (s->used == 0 && n >= 64) {
      sha_block(s, p);
      p += 64, n -= 64;
      continue;
    }
    size_t k = 64 - s->used < n ? 64 - s->used : n;
    memcpy(s->block + s->used, p, k);
    s->used += k, p += k, n -= k;
    if (s->used == 64) {
      sha_block(s, s->block);
      s->used = 0;
    }
  }
}

static void sha_final(Sha256* s, uint8_t out[32]) {
  uint64_t bits = s->bytes * 8;
  uint8_t pad = 0x80, zero = 0, len[8];
  sha_update(s, &pad, 1);
  while (s->used != 56) sha_update(s, &zero, 1);
  for (int i = 0; i < 8; ++i) len[i] = (uint8_t)(bits >> (56 - 8 * i));
  sha_update(s, len, 8);
  for (int i = 0; i < 32; ++i) out[i] = (uint8_t)(s->h[i / 4] >> (24 - 8 * (i % 4)));
}

// ---- the stream ----
static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void fill(uint8_t* buf, size_t n, uint64_t* x) {
  for (size_t i = 0; i < n; i += 8) {
    *x ^= *x << 13, *x ^= *x >> 7, *x ^= *x << 17;
    memcpy(buf + i, x, 8);
  }
}

// What the sender reports through the pipe.
struct Report {
  uint8_t digest[32];
  int ok;
  struct tcp_info ti;
};

int main(void) {
  const size_t total = 64u << 20, chunk = 64u << 10;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(l, (struct sockaddr*)&sa, sizeof sa) < 0 || listen(l, 1) < 0 ||
      getsockname(l, (struct sockaddr*)&sa, &len) < 0) {
    perror("listener");
    return 1;
  }
  int pfd[2];
  if (pipe(pfd) < 0) return 1;
  uint8_t* data = malloc(total);
  if (!data) return 1;
  pid_t p = fork();
  if (p == 0) {
    close(pfd[0]);
    struct Report r;
    memset(&r, 0, sizeof r);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    fill(data, total, &x);
    Sha256 s;
    sha_init(&s);
    sha_update(&s, data, total);
    sha_final(&s, r.digest);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    r.ok = connect(c, (struct sockaddr*)&sa, sizeof sa) == 0;
    for (size_t sent = 0; r.ok && sent < total; sent += chunk)
      if (write(c, data + sent, chunk) != (ssize_t)chunk) r.ok = 0;
    // Measured once the reader has taken everything: its end-of-stream answer is the
    // sign every byte was acknowledged.
    shutdown(c, SHUT_WR);
    char e;
    (void)read(c, &e, 1);
    socklen_t tl = sizeof r.ti;
    if (getsockopt(c, IPPROTO_TCP, TCP_INFO, &r.ti, &tl) < 0) r.ok = 0;
    if (write(pfd[1], &r, sizeof r) != (ssize_t)sizeof r) _exit(1);
    close(c);
    _exit(0);
  }
  close(pfd[1]);
  // Every page of the receiving buffer is touched before the clock starts.
  memset(data, 0, total);
  int b = accept(l, 0, 0);
  close(l);
  size_t got = 0;
  double t0 = 0;
  for (;;) {
    char extra;
    ssize_t n = got < total ? read(b, data + got, total - got) : read(b, &extra, 1);
    if (got == 0) t0 = now_s();
    if (n <= 0) break;
    got += (size_t)n;
  }
  const double t1 = now_s();
  close(b);
  Sha256 s;
  sha_init(&s);
  sha_update(&s, data, got < total ? got : total);
  uint8_t digest[32];
  sha_final(&s, digest);
  struct Report r;
  memset(&r, 0, sizeof r);
  if (read(pfd[0], &r, sizeof r) != (ssize_t)sizeof r) r.ok = 0;
  waitpid(p, 0, 0);
  printf("64 MiB received %d sha256 match %d within 8 s %d\n", got == total,
         r.ok && memcmp(digest, r.digest, 32) == 0, t1 - t0 < 8.0);
  printf("tcp_info rtt below 20 ms %d rto 200 ms to 2 s %d snd_cwnd at least 10 %d\n",
         r.ti.tcpi_rtt < 20000, r.ti.tcpi_rto >= 200000 && r.ti.tcpi_rto < 2000000,
         r.ti.tcpi_snd_cwnd >= 10);
  fprintf(stderr, "BENCH tcp_stream_64mib %.1f MiB/s rtt %u us rto %u us snd_cwnd %u\n",
          64.0 / (t1 - t0), r.ti.tcpi_rtt, r.ti.tcpi_rto, r.ti.tcpi_snd_cwnd);
  return 0;
}
