/* A user program without a C library for the loader's self-tests: writes its argument
   count, arguments, environment and auxiliary vector, one word of initialised data, the
   OR of a bss array and the stack pointer's alignment, then exits with status 0. */
typedef unsigned long u64;

static volatile unsigned char bss[64];
volatile long data_word = 0x5a;

static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

static void out(const char* s, u64 n) { sys3(1, 1, (long)s, (long)n); }

static void put(const char* s) {
  u64 n = 0;
  while (s[n]) n++;
  out(s, n);
}

static void hex(u64 v) {
  char b[18];
  int n = 0;
  char t[16];
  do {
    t[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  for (int i = 0; i < n; i++) b[i] = t[n - 1 - i];
  out(b, n);
}

static void line(const char* key, u64 v) {
  put(key);
  hex(v);
  put("\n");
}

void start_c(u64* sp) {
  u64 argc = sp[0];
  char** argv = (char**)(sp + 1);
  line("sp%16=", (u64)sp & 15);
  line("argc=", argc);
  for (u64 i = 0; i < argc; i++) {
    put("argv=");
    put(argv[i]);
    put("\n");
  }
  char** e = argv + argc + 1;
  for (; *e; e++) {
    put("envp=");
    put(*e);
    put("\n");
  }
  for (u64* a = (u64*)(e + 1); a[0]; a += 2) {
    put("auxv=");
    hex(a[0]);
    put(" ");
    hex(a[1]);
    put("\n");
    if (a[0] == 31) {
      put("execfn=");
      put((const char*)a[1]);
      put("\n");
    }
  }
  unsigned acc = 0;
  for (int i = 0; i < 64; i++) acc |= bss[i];
  line("bss=", acc);
  line("data=", (u64)data_word);
  sys3(231, 0, 0, 0);
  for (;;) {
  }
}

__asm__(
    ".globl _start\n"
    "_start:\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call start_c\n"
    "  hlt\n");
