// The logger's adapter for the host tests: records and the fake's operations go into one
// list of events, in the order they happen.
#pragma once

#include <string>
#include <vector>

namespace coverage_test {
// "warn: TEXT", "info: TEXT", "error: TEXT" for log records; the fake adds its own.
extern std::vector<std::string> EVENTS;
}  // namespace coverage_test
