// Trap and system-call set-up of the running processor, the first step of the platform's
// early initialisation.
#include "kcpu/boot.h"

#include "kcpu/ex_table.h"
#include "kcpu/gdt.h"
#include "kcpu/idt.h"
#include "kcpu/instructions.h"

extern "C" void syscall_entry();

namespace kcpu::x86_64 {

namespace userspace {
namespace {
constexpr uint32_t MSR_EFER = 0xC0000080;
constexpr uint32_t MSR_STAR = 0xC0000081;
constexpr uint32_t MSR_LSTAR = 0xC0000082;
constexpr uint32_t MSR_SFMASK = 0xC0000084;
constexpr uint64_t EFER_SCE = 1;
}  // namespace

void init_syscall() {
  wrmsr(MSR_LSTAR, reinterpret_cast<uint64_t>(&syscall_entry));
  wrmsr(MSR_STAR, STAR_VALUE);
  wrmsr(MSR_SFMASK, SFMASK_VALUE);
  wrmsr(MSR_EFER, rdmsr(MSR_EFER) | EFER_SCE);
}
}  // namespace userspace

namespace boot {
void init_trap() {
  auto table = userspace_common::exception_table();
  if (table.size() >= 2) userspace_common::sort_exception_table(table);
  gdt::init();
  idt::init();
  userspace::init_syscall();
}
}  // namespace boot

}  // namespace kcpu::x86_64
