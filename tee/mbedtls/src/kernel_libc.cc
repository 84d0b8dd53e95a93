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
