// The scenario image's main: runs the test scenario that "scenario=NAME" on the boot
// command line names. One image serves every check of a fatal, interactive or plain boot
// that needs no link of its own (tools/qemu-run IMAGE -- -append "scenario=NAME").
#include "klogger/klogger.h"
#include "lib/str.h"
#include "x86_csv/multiboot.h"

namespace scenario {
int panic();
int panic_nested();
int page_fault();
int stack_overflow();
int serial_irq();
int irq_waker();
int task_stack_overflow();
int lock_reentry();
int lock_order();
int user_copy_lock();
int gpu_input();
int console_read();
int devfs_gpu_input();
// The start-up of the production image and power-off.
int boot() { return 0; }
}  // namespace scenario

namespace {

struct Scenario {
  const char* name;
  int (*run)();
};

constexpr Scenario SCENARIOS[] = {
    {"boot", scenario::boot},
    {"panic", scenario::panic},
    {"panic-nested", scenario::panic_nested},
    {"page-fault", scenario::page_fault},
    {"stack-overflow", scenario::stack_overflow},
    {"serial-irq", scenario::serial_irq},
    {"irq-waker", scenario::irq_waker},
    {"task-stack-overflow", scenario::task_stack_overflow},
    {"lock-reentry", scenario::lock_reentry},
    {"lock-order", scenario::lock_order},
    {"user-copy-lock", scenario::user_copy_lock},
    {"gpu-input", scenario::gpu_input},
    {"console-read", scenario::console_read},
    {"devfs-gpu-input", scenario::devfs_gpu_input},
};

}  // namespace

int main() {
  const lib::StrView name = x86_csv::mem::boot_option("scenario").unwrap_or(lib::StrView());
  for (const Scenario& s : SCENARIOS) {
    if (name == lib::StrView(s.name)) {
      const int rc = s.run();
      asm volatile("" ::: "memory");  // no tail call: back traces show main
      return rc;
    }
  }
  (void)klogger::print_fmt("unknown test scenario {:?}\n", name);
  return 1;
}
