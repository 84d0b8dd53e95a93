// The host build's entropy source: the C library's getrandom.
#include <sys/random.h>

#include "krandom/chacha20.h"

namespace krandom {

bool EntropySource::fill(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = getrandom(out + done, n - done, 0);
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

const char* EntropySource::kind() { return "getrandom"; }

}  // namespace krandom
