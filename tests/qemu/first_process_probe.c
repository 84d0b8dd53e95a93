/* The /bin/sh of the first-process check: no C library, raw system calls. Writes its
 * argument count and each argument, as text and as hex, to descriptor 1, its environment
 * count to descriptor 2, and exits with status 3. */
typedef unsigned long u64;

static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}
static u64 len(const char *s) {
  u64 n = 0;
  while (s[n]) n++;
  return n;
}
static void put(int fd, const char *s, u64 n) { sys3(1, fd, (long)s, (long)n); }
static void puts_(int fd, const char *s) { put(fd, s, len(s)); }
static void putnum(int fd, u64 v) {
  char b[24];
  int i = 23;
  b[i] = 0;
  do {
    b[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  puts_(fd, b + i);
}
static void puthex(int fd, const char *s) {
  static const char hex[] = "0123456789abcdef";
  char b[64];
  u64 k = 0;
  for (u64 i = 0; s[i]; i++) {
    b[k++] = hex[(unsigned char)s[i] >> 4];
    b[k++] = hex[(unsigned char)s[i] & 15];
    if (k == sizeof(b)) {
      put(fd, b, k);
      k = 0;
    }
  }
  put(fd, b, k);
}

void __attribute__((noreturn)) probe_main(u64 *sp) {
  long argc = (long)sp[0];
  char **argv = (char **)(sp + 1);
  char **envp = argv + argc + 1;
  u64 envc = 0;
  while (envp[envc]) envc++;
  puts_(1, "probe: argc=");
  putnum(1, (u64)argc);
  puts_(1, "\n");
  for (long i = 0; i < argc; i++) {
    puts_(1, "probe: argv[");
    putnum(1, (u64)i);
    puts_(1, "]=");
    puts_(1, argv[i]);
    puts_(1, "<<end\nprobe: hex[");
    putnum(1, (u64)i);
    puts_(1, "]=");
    puthex(1, argv[i]);
    puts_(1, "\n");
  }
  puts_(2, "probe: envc=");
  putnum(2, envc);
  puts_(2, "\n");
  sys3(231, 3, 0, 0);
  for (;;) {
  }
}

__asm__(".globl _start\n_start:\n  mov %rsp, %rdi\n  and $-16, %rsp\n  call probe_main\n");
