// A test scenario whose panic message panics again while it is printed, every time: the panic
// report must not recurse without end.
#include "kruntime/kruntime.h"
#include "lib/fmt.h"

namespace {
struct PanicsWhenPrinted {
  lib::fmt::Result fmt_display(lib::fmt::Formatter&) const {
    KPANIC("nested panic while printing {}", PanicsWhenPrinted{});
  }
};
}  // namespace

namespace scenario {

int panic_nested() { KPANIC("outer panic: {}", PanicsWhenPrinted{}); }

}  // namespace scenario
