/*
 * Answers the logger's platform hooks on the host and turns its output into entries of EVENTS. The
 * CPU is 0, the time is zero and the preemption guards do nothing. Text collects until a newline
 * completes a record.
 */
#include "log_capture.h"

#include <cstddef>
#include <cstdint>
#include <regex>

namespace coverage_test {
std::vector<std::string> EVENTS;
}

extern "C" {
bool __LoggerAdapter_cpu_id(size_t* id) {
  *id = 0;
  return true;
}
bool __LoggerAdapter_task_id(uint64_t*) { return false; }
void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos) {
  *secs = 0;
  *nanos = 0;
}
// A record arrives in pieces: "ESC[37m[header] ESC[<colour>m<text>ESC[m\nESC[m", the
// colour naming the level. Each complete line becomes one event.
void __LoggerAdapter_write_str(const char* s, size_t len) {
  // Static, because one line may be spread over several calls.
  static std::string pending;
  static const std::regex record("\x1b\\[37m\\[([^\\]]*)\\] \x1b\\[([0-9]+)m([^\x1b]*)\x1b\\[m\n");
  pending.append(s, len);
  size_t end;
  while ((end = pending.find('\n')) != std::string::npos) {
    const std::string line = pending.substr(0, end + 1);
    pending.erase(0, end + 1);
    std::smatch m;
    // The reset after one record's newline lands at the front of the next line, so the pattern is
    // searched for, not matched against the whole line.
    if (!std::regex_search(line, m, record)) {
      coverage_test::EVENTS.push_back("raw: " + line);
      continue;
    }
    const std::string colour = m[2];
    const char* level = colour == "31"   ? "error"
                        : colour == "33" ? "warn"
                        : colour == "32" ? "info"
                                         : "other";
    // The header ends with "target:line".
    const std::string header = m[1];
    // A header ending in " entry:42" gives "entry:42" here and "entry" below.
    const std::string target = header.substr(header.rfind(' ') + 1);
    coverage_test::EVENTS.push_back(std::string(level) + " " + target.substr(0, target.rfind(':')) +
                                    ": " + std::string(m[3]));
  }
}
void __KernelGuardIf_disable_preempt() {}
void __KernelGuardIf_enable_preempt() {}
}
