// Resource limits: 16 soft and hard limit pairs indexed by the Linux resource number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kcore::task {

struct Rlimit {
  uint64_t current = 0;  // soft limit
  uint64_t max = 0;      // hard limit
  constexpr Rlimit() = default;
  constexpr Rlimit(uint64_t cur, uint64_t mx) : current(cur), max(mx) {}
  bool operator==(const Rlimit&) const = default;
};

inline constexpr uint64_t RLIM_INFINITY = ~uint64_t{0};
inline constexpr size_t RLIMIT_FSIZE = 1;
inline constexpr size_t RLIMIT_STACK = 3;
inline constexpr size_t RLIMIT_NOFILE = 7;
inline constexpr size_t RLIMIT_SIGPENDING = 11;
inline constexpr size_t RLIM_NLIMITS = 16;

// Callers accept only resource numbers below RLIM_NLIMITS.
class Rlimits {
 public:
  // Unlimited for everything but STACK (8 MiB soft, the main thread's stack), NOFILE (1024)
  // and SIGPENDING (1024, the real-time records a process may have queued): programs that
  // read a limit of 0 give up.
  constexpr Rlimits() {
    for (Rlimit& l : limits_) l = Rlimit(RLIM_INFINITY, RLIM_INFINITY);
    limits_[RLIMIT_STACK] = Rlimit(0x800000, RLIM_INFINITY);
    limits_[RLIMIT_SIGPENDING] = Rlimit(1024, 1024);
    limits_[RLIMIT_NOFILE] = Rlimit(1024, 1024);
  }
  Rlimit& operator[](size_t resource) { return limits_[resource]; }
  const Rlimit& operator[](size_t resource) const { return limits_[resource]; }

 private:
  Rlimit limits_[RLIM_NLIMITS];
};

}  // namespace kcore::task
