// Test support: the logger's link-time hooks (and the preemption hooks of its lock),
// writing into a string the tests inspect.
#pragma once

#include <string>

namespace bt_test {
// Everything the kernel logger wrote since the last take_log().
std::string take_log();
}  // namespace bt_test
