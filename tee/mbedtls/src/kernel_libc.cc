// The one C string function Mbed TLS needs beyond what the kernel already has: strcmp, for
// the md and cipher layers' lookups by name.
extern "C" __attribute__((no_builtin)) int strcmp(const char* a, const char* b) {
  while (*a != 0 && *a == *b) {
    a++;
    b++;
  }
  return static_cast<int>(static_cast<unsigned char>(*a)) -
         static_cast<int>(static_cast<unsigned char>(*b));
}

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace {

struct Out {
  char* buf;
  size_t size;
  size_t len = 0;
  void put(char c) {
    if (len + 1 < size) buf[len] = c;
    len++;
  }
};

void put_unsigned(Out& out, uint64_t v, unsigned base) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0);
  while (n > 0) out.put(digits[--n]);
}

}  // namespace

// snprintf for the library's few formatted texts (object identifiers in dotted form):
// %c, %d, %u, %x, %s and %%, with the l and z length modifiers. The result is always
// terminated when size > 0; the return value is the full length, as C's snprintf.
extern "C" int snprintf(char* buf, size_t size, const char* fmt, ...) {
  Out out{buf, size};
  va_list ap;
  va_start(ap, fmt);
  for (const char* p = fmt; *p != 0; p++) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    p++;
    int longs = 0;
    bool size_t_arg = false;
    while (*p == 'l' || *p == 'z') {
      if (*p == 'z')
        size_t_arg = true;
      else
        longs++;
      p++;
    }
    switch (*p) {
      case 'c':
        out.put(static_cast<char>(va_arg(ap, int)));
        break;
      case 'd': {
        const int64_t v = size_t_arg  ? static_cast<int64_t>(va_arg(ap, size_t))
                          : longs > 0 ? va_arg(ap, long)
                                      : va_arg(ap, int);
        if (v < 0) out.put('-');
        put_unsigned(out, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), 10);
        break;
      }
      case 'u':
      case 'x': {
        const uint64_t v = size_t_arg  ? va_arg(ap, size_t)
                           : longs > 0 ? va_arg(ap, unsigned long)
                                       : va_arg(ap, unsigned);
        put_unsigned(out, v, *p == 'u' ? 10 : 16);
        break;
      }
      case 's':
        for (const char* s = va_arg(ap, const char*); *s != 0; s++) out.put(*s);
        break;
      case '%':
        out.put('%');
        break;
      default:  // not used by the library
        out.put('?');
        if (*p == 0) p--;
        break;
    }
  }
  va_end(ap);
  if (size > 0) buf[out.len < size ? out.len : size - 1] = 0;
  return static_cast<int>(out.len);
}
