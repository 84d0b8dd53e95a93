// Self-tests of user mode: programs from user_programs.S run in a test address space
// through UserContext::run, and a benchmark of the null system call.
#include "kcpu/instructions.h"
#include "kcpu/percpu.h"
#include "kcpu/userspace.h"
#include "klogger/klogger.h"
#include "kruntime/tick.h"
#include "ktask/api.h"
#include "memspace/backend.h"
#include "osvm/heap.h"
#include "osvm/osvm.h"
#include "user_test_space.h"

#define UNITTEST_MODULE "kcpu::userspace::tests"

using kcpu::userspace_common::ReturnReason;
using kcpu::x86_64::userspace::ExceptionKind;
using kcpu::x86_64::userspace::user_exit_counts;
using kcpu::x86_64::userspace::UserContext;
using memaddr::VirtAddr;
using memspace::AddrSpaceRef;
using page_table::PagingFlags;
using unittest::TestResult;
using namespace osvm::testing;
using Tag = ReturnReason::Tag;

extern "C" const uint8_t uprog_write_exit[], uprog_write_exit_ret[], uprog_msg[], uprog_int3[],
    uprog_int80[], uprog_ud2[], uprog_read_at[], uprog_write_at[], uprog_jump_to[], uprog_nops[],
    uprog_flags[], uprog_fsgs[], uprog_spin[], uprog_store_report[], uprog_null_loop[];

namespace {

constexpr uint32_t MSR_FS_BASE = 0xC0000100;
constexpr uint32_t MSR_GS_BASE = 0xC0000101;

}  // namespace

namespace osvm::testing {

memspace::AddrSpaceRef make_test_space() {
  AddrSpaceRef space = new_user_space();
  auto s = space->lock();
  auto anon = [] {
    return memspace::Backend::new_cow(VirtAddr(0), page_table::PageSize::Size4K, lib::None);
  };
  const PagingFlags U = PagingFlags::USER, R = PagingFlags::READ, W = PagingFlags::WRITE,
                    X = PagingFlags::EXECUTE;
  bool ok = s->map(VirtAddr(CODE), 0x1000, U | R | X, true, anon()).is_ok() &&
            s->map(VirtAddr(DATA), 0x1000, U | R | W, true, anon()).is_ok() &&
            s->map(VirtAddr(LAZY), LAZY_SIZE, U | R | W, false, anon()).is_ok() &&
            s->map(VirtAddr(STACK_TOP - 0x1000), 0x1000, U | R | W, true, anon()).is_ok() &&
            s->map(VirtAddr(LAST_PAGE), 0x1000, U | R | W, true, anon()).is_ok();
  const size_t len = size_t(user_programs_end - user_programs_start);
  if (len > 0x1000) LIB_PANIC("user programs do not fit their page");
  ok = ok && s->write(VirtAddr(CODE), lib::Slice<const uint8_t>(user_programs_start, len)).is_ok();
  if (!ok) LIB_PANIC("cannot build the user test space");
  return space;
}

}  // namespace osvm::testing

// ---- The trap frame and the return reasons ----

UNITTEST(test_exception_context_args) {
  kcpu::x86_64::ctx::ExceptionContext tf{};
  tf.rdi = 1, tf.rsi = 2, tf.rdx = 3, tf.r10 = 4, tf.r8 = 5, tf.r9 = 6, tf.rcx = 99;
  const uint64_t want[6] = {1, 2, 3, 4, 5, 6};
  const uint64_t got[6] = {tf.arg0(), tf.arg1(), tf.arg2(), tf.arg3(), tf.arg4(), tf.arg5()};
  for (size_t i = 0; i < 6; ++i) UT_ASSERT_EQ(got[i], want[i]);
  tf.set_arg0(10), tf.set_arg1(11), tf.set_arg2(12);
  UT_ASSERT_EQ(tf.rdi, uint64_t(10));
  UT_ASSERT_EQ(tf.rsi, uint64_t(11));
  UT_ASSERT_EQ(tf.rdx, uint64_t(12));
  return TestResult::Ok;
}

UNITTEST(test_exception_context_ip_sp) {
  kcpu::x86_64::ctx::ExceptionContext tf{};
  tf.set_ip(0x401000);
  tf.set_sp(0x7fff0000);
  UT_ASSERT_EQ(tf.ip(), uint64_t(0x401000));
  UT_ASSERT_EQ(tf.rip, uint64_t(0x401000));
  UT_ASSERT_EQ(tf.sp(), uint64_t(0x7fff0000));
  UT_ASSERT_EQ(tf.rsp, uint64_t(0x7fff0000));
  return TestResult::Ok;
}

UNITTEST(test_exception_context_sysno_retval) {
  kcpu::x86_64::ctx::ExceptionContext tf{};
  tf.set_sysno(60);
  UT_ASSERT_EQ(tf.sysno(), uint64_t(60));
  // The result replaces the number in rax.
  tf.set_retval(uint64_t(-14));
  UT_ASSERT_EQ(tf.retval(), uint64_t(-14));
  UT_ASSERT_EQ(tf.sysno(), uint64_t(-14));
  return TestResult::Ok;
}

UNITTEST(test_return_reason_match) {
  using kcpu::x86_64::userspace::ExceptionInfo;
  const ReturnReason reasons[] = {
      ReturnReason::interrupt(),
      ReturnReason::syscall(),
      ReturnReason::page_fault(VirtAddr(0x2000), PagingFlags::READ | PagingFlags::USER),
      ReturnReason::exception(ExceptionInfo{0, 0, 17}),
      ReturnReason::unknown(),
  };
  size_t seen = 0;
  for (const ReturnReason& r : reasons) {
    switch (r.tag()) {
      case Tag::Interrupt:
      case Tag::Syscall:
      case Tag::Unknown:
        UT_ASSERT(r.as_page_fault().is_none() && r.as_exception().is_none());
        break;
      case Tag::PageFault:
        UT_ASSERT_EQ(r.as_page_fault()->addr, VirtAddr(0x2000));
        UT_ASSERT_EQ(r.as_page_fault()->access_flags, PagingFlags::READ | PagingFlags::USER);
        break;
      case Tag::Exception:
        UT_ASSERT_EQ(r.as_exception()->vector, uint8_t(17));
        UT_ASSERT(r.as_exception()->kind() == ExceptionKind::Other);  // #AC
        break;
    }
    UT_ASSERT_EQ(uint64_t(r.tag()), uint64_t(seen));
    ++seen;
  }
  return TestResult::Ok;
}

// ---- System calls ----

// SYSCALL enters the kernel with the user registers in the context; the result goes back
// in rax by SYSRET, and every register a system call keeps is kept.
UNITTEST(test_user_syscall_write_exit) {
  return in_test_space([](const AddrSpaceRef&) {
    UserContext c = UserContext::make(uaddr(uprog_write_exit), STACK_TOP, 0);
    const auto c0 = user_exit_counts();
    ReturnReason r = run_skip_irq(c);
    UT_ASSERT_REASON(r, Tag::Syscall);
    UT_ASSERT_EQ(c.tf.sysno(), uint64_t(1));
    UT_ASSERT_EQ(c.tf.arg0(), uint64_t(1));
    UT_ASSERT_EQ(c.tf.arg1(), uint64_t(uaddr(uprog_msg)));
    UT_ASSERT_EQ(c.tf.arg2(), uint64_t(14));
    UT_ASSERT_EQ(c.tf.vector, uint64_t(0x80));
    UT_ASSERT_EQ(c.tf.error_code, uint64_t(0));
    UT_ASSERT_EQ(c.tf.ip(), uint64_t(uaddr(uprog_write_exit_ret)));
    UT_ASSERT_EQ(c.tf.rcx, c.tf.rip);  // SYSCALL's own saves
    UT_ASSERT_EQ(c.tf.r11, c.tf.rflags);
    UT_ASSERT(c.tf.rflags & kcpu::RFLAGS_IF);
    UT_ASSERT_EQ(c.tf.sp(), uint64_t(STACK_TOP));
    UT_ASSERT_EQ(c.tf.cs, uint64_t(0x23));
    UT_ASSERT_EQ(c.tf.ss, uint64_t(0x1b));
    // The handler's view: the text, read through the accessor.
    auto text = osvm::heap::load_vec_unsafe(osvm::VirtPtr<uint8_t>(c.tf.arg1()), c.tf.arg2());
    UT_ASSERT(text.is_ok());
    UT_ASSERT(lib::StrView(reinterpret_cast<const char*>(text->data()), text->len()) ==
              lib::StrView("hello, world!\n"));
    c.tf.set_retval(14);
    const auto c1 = user_exit_counts();
    UT_ASSERT(c1.iret > c0.iret);  // a fresh context has rcx != rip

    r = run_skip_irq(c);
    UT_ASSERT_REASON(r, Tag::Syscall);
    const auto c2 = user_exit_counts();
    UT_ASSERT(c2.sysret > c1.sysret);
    UT_ASSERT_EQ(c.tf.sysno(), uint64_t(60));
    UT_ASSERT_EQ(c.tf.arg0(), uint64_t(14));  // what write "returned"
    const uint64_t kept[] = {c.tf.rbx, c.tf.rbp, c.tf.r12, c.tf.r13, c.tf.r14, c.tf.r15,
                             c.tf.r8,  c.tf.r9,  c.tf.r10, c.tf.rsi, c.tf.rdx};
    const uint64_t want[] = {0x1b1b, 0x1e1e, 0x1212, 0x1313,           0x1414, 0x1515,
                             0x0808, 0x0909, 0x1010, uaddr(uprog_msg), 14};
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); ++i) UT_ASSERT_EQ(kept[i], want[i]);
    UT_ASSERT_EQ(c.tf.sp(), uint64_t(STACK_TOP));
    return TestResult::Ok;
  });
}

// INT 0x80 is a system call too; its return cannot use SYSRET (rcx is the user's own).
UNITTEST(test_user_int80_is_syscall) {
  return in_test_space([](const AddrSpaceRef&) {
    UserContext c = UserContext::make(uaddr(uprog_int80), STACK_TOP, 0);
    ReturnReason r = run_skip_irq(c);
    UT_ASSERT_REASON(r, Tag::Syscall);
    UT_ASSERT_EQ(c.tf.sysno(), uint64_t(39));
    UT_ASSERT_EQ(c.tf.vector, uint64_t(0x80));
    UT_ASSERT_EQ(c.tf.ip(), uint64_t(uaddr(uprog_int80) + 7));  // after mov and int
    c.tf.set_retval(1234);
    const auto c0 = user_exit_counts();
    r = run_skip_irq(c);
    UT_ASSERT_REASON(r, Tag::Syscall);
    UT_ASSERT(user_exit_counts().iret > c0.iret);
    UT_ASSERT_EQ(c.tf.sysno(), uint64_t(60));
    UT_ASSERT_EQ(c.tf.arg0(), uint64_t(1234));
    return TestResult::Ok;
  });
}

// ---- Exceptions ----

UNITTEST(test_user_exceptions) {
  return in_test_space([](const AddrSpaceRef&) {
    struct Case {
      const uint8_t* prog;
      uint8_t vector;
      ExceptionKind kind;
      uintptr_t rip;  // where the frame says the program stopped
    } cases[] = {
        {uprog_int3, 3, ExceptionKind::Breakpoint, uaddr(uprog_int3) + 1},  // a trap: after it
        {uprog_ud2, 6, ExceptionKind::IllegalInstruction, uaddr(uprog_ud2)},
    };
    for (const Case& k : cases) {
      UserContext c = UserContext::make(uaddr(k.prog), STACK_TOP, 0);
      ReturnReason r = run_skip_irq(c);
      UT_ASSERT_REASON(r, Tag::Exception);
      UT_ASSERT_EQ(r.as_exception()->vector, k.vector);
      UT_ASSERT(r.as_exception()->kind() == k.kind);
      UT_ASSERT_EQ(c.tf.ip(), uint64_t(k.rip));
    }
    return TestResult::Ok;
  });
}

UNITTEST(test_user_page_faults) {
  return in_test_space([](const AddrSpaceRef&) {
    const PagingFlags U = PagingFlags::USER;
    // A kernel address the user may not touch: this very function's code.
    const uintptr_t kernel_text = reinterpret_cast<uintptr_t>(&make_test_space);
    struct Case {
      const uint8_t* prog;
      uintptr_t target;
      PagingFlags access;
    } cases[] = {
        {uprog_read_at, UNMAPPED, PagingFlags::READ | U},
        {uprog_write_at, UNMAPPED, PagingFlags::WRITE | U},
        {uprog_jump_to, UNMAPPED, PagingFlags::READ | U | PagingFlags::EXECUTE},
        {uprog_write_at, CODE, PagingFlags::WRITE | U},  // present, read-only
        {uprog_read_at, kernel_text, PagingFlags::READ | U},
        {uprog_jump_to, kernel_text, PagingFlags::READ | U | PagingFlags::EXECUTE},
    };
    for (const Case& k : cases) {
      UserContext c = UserContext::make(uaddr(k.prog), STACK_TOP, k.target);
      ReturnReason r = run_skip_irq(c);
      UT_ASSERT_REASON(r, Tag::PageFault);
      UT_ASSERT_EQ(r.as_page_fault()->addr, VirtAddr(k.target));
      UT_ASSERT_EQ(r.as_page_fault()->access_flags, k.access);
      UT_ASSERT_EQ(c.tf.vector, uint64_t(14));
    }
    return TestResult::Ok;
  });
}

// The thread loop's part: a user fault on a lazily filled page is resolved through the
// address space and the program goes on.
UNITTEST(test_user_fault_resolved_then_resumed) {
  return in_test_space([](const AddrSpaceRef& space) {
    UserContext c = UserContext::make(uaddr(uprog_store_report), STACK_TOP, LAZY + 0x1008);
    ReturnReason r = run_skip_irq(c);
    UT_ASSERT_REASON(r, Tag::PageFault);
    UT_ASSERT_EQ(r.as_page_fault()->access_flags, PagingFlags::WRITE | PagingFlags::USER);
    UT_ASSERT(
        space->lock()->handle_page_fault(r.as_page_fault()->addr, r.as_page_fault()->access_flags));
    r = run_skip_irq(c);
    UT_ASSERT_REASON(r, Tag::Syscall);
    UT_ASSERT_EQ(c.tf.arg1(), uint64_t(0x5a5a5a5a));
    return TestResult::Ok;
  });
}

// ---- The saved context is not trusted ----

// Kernel selectors, IOPL 3, NT and VM in a saved context: the program still runs at
// privilege level 3 with IOPL 0 and interrupts on, so its CLI faults.
UNITTEST(test_user_context_sanitised) {
  return in_test_space([](const AddrSpaceRef&) {
    UserContext c = UserContext::make(uaddr(uprog_flags), STACK_TOP, 0);
    c.tf.cs = 0x08;
    c.tf.ss = 0x10;
    c.tf.rflags = 0x3000 | 0x4000 | 0x20000;  // IOPL 3, NT, VM; IF clear
    ReturnReason r = run_skip_irq(c);
    UT_ASSERT_REASON(r, Tag::Syscall);
    UT_ASSERT_EQ(c.tf.arg0(), uint64_t(0x23));  // CS as the program saw it
    UT_ASSERT_EQ(c.tf.arg1(), uint64_t(0x1b));  // SS
    const uint64_t flags = c.tf.arg2();
    UT_ASSERT(flags & 0x200);
    UT_ASSERT_EQ(flags & (0x3000 | 0x4000 | 0x20000), uint64_t(0));
    r = run_skip_irq(c);
    UT_ASSERT_REASON(r, Tag::Exception);
    UT_ASSERT_EQ(r.as_exception()->vector, uint8_t(13));
    UT_ASSERT_EQ(c.tf.cs, uint64_t(0x23));
    return TestResult::Ok;
  });
}

// With TF set the exit is IRETQ (SYSRETQ would single-step in kernel mode), and the
// program stops after one instruction with a debug exception.
UNITTEST(test_user_trap_flag_leaves_by_iret) {
  return in_test_space([](const AddrSpaceRef&) {
    UserContext c = UserContext::make(uaddr(uprog_nops), STACK_TOP, 0);
    c.tf.rflags |= kcpu::x86_64::userspace::RFLAGS_TF;
    // Everything else would allow SYSRETQ.
    c.tf.rcx = c.tf.rip;
    c.tf.r11 = kcpu::x86_64::userspace::sanitize_rflags(c.tf.rflags);
    const auto c0 = user_exit_counts();
    ReturnReason r = run_skip_irq(c);
    const auto c1 = user_exit_counts();
    UT_ASSERT_REASON(r, Tag::Exception);
    UT_ASSERT_EQ(r.as_exception()->vector, uint8_t(1));
    UT_ASSERT_EQ(c.tf.ip(), uint64_t(uaddr(uprog_nops) + 1));
    UT_ASSERT_EQ(c1.sysret, c0.sysret);
    UT_ASSERT(c1.iret > c0.iret);
    return TestResult::Ok;
  });
}

// A non-canonical rip, FS base or GS base is the program's general-protection fault:
// user mode is not entered, the kernel's own bases stay, and the next good context runs.
UNITTEST(test_user_noncanonical_context_is_gp) {
  return in_test_space([](const AddrSpaceRef&) {
    struct Case {
      uint64_t rip_offset_or_abs;  // 0: the program's own rip
      uint64_t fs_base, gs_base;
    } cases[] = {
        {0x0000800000000000, 0, 0},
        {0xdead000000401000, 0, 0},
        {0, 0x0000800000000000, 0},
        {0, 0, 0xffff000000000000},
    };
    const uint64_t kfs = kcpu::rdmsr(MSR_FS_BASE);
    const uint64_t kgs = kcpu::rdmsr(MSR_GS_BASE);
    for (const Case& k : cases) {
      UserContext c = UserContext::make(uaddr(uprog_ud2), STACK_TOP, 0);
      if (k.rip_offset_or_abs) {
        c.tf.rip = k.rip_offset_or_abs;
        c.tf.rcx = c.tf.rip;  // as a system call would leave it
        c.tf.r11 = c.tf.rflags;
      }
      c.fs_base = k.fs_base;
      c.gs_base = k.gs_base;
      const auto c0 = user_exit_counts();
      ReturnReason r = c.run();
      const auto c1 = user_exit_counts();
      UT_ASSERT_REASON(r, Tag::Exception);
      UT_ASSERT_EQ(r.as_exception()->vector, uint8_t(13));
      UT_ASSERT_EQ(r.as_exception()->error_code, uint64_t(0));
      UT_ASSERT_EQ(c.tf.vector, uint64_t(13));
      UT_ASSERT_EQ(c1.sysret + c1.iret, c0.sysret + c0.iret);  // never entered
      UT_ASSERT(kcpu::irqs_enabled());
    }
    UT_ASSERT_EQ(kcpu::rdmsr(MSR_FS_BASE), kfs);
    UT_ASSERT_EQ(kcpu::rdmsr(MSR_GS_BASE), kgs);
    UserContext good = UserContext::make(uaddr(uprog_ud2), STACK_TOP, 0);
    ReturnReason r = run_skip_irq(good);
    UT_ASSERT_REASON(r, Tag::Exception);
    UT_ASSERT_EQ(r.as_exception()->vector, uint8_t(6));
    return TestResult::Ok;
  });
}

// ---- FS and GS bases ----

UNITTEST(test_user_fs_gs_bases) {
  return in_test_space([](const AddrSpaceRef& space) {
    const uint64_t words[2] = {0x1111222233334444, 0x5555666677778888};
    UT_ASSERT(space->lock()
                  ->write(VirtAddr(DATA + 0x100),
                          lib::Slice<const uint8_t>(reinterpret_cast<const uint8_t*>(words), 16))
                  .is_ok());
    const uint64_t kfs = kcpu::rdmsr(MSR_FS_BASE);
    UserContext c = UserContext::make(uaddr(uprog_fsgs), STACK_TOP, 0);
    c.set_tls(DATA + 0x100);
    c.gs_base = DATA + 0x108;
    ReturnReason r = run_skip_irq(c);
    UT_ASSERT_REASON(r, Tag::Syscall);
    UT_ASSERT_EQ(c.tf.arg0(), words[0]);
    UT_ASSERT_EQ(c.tf.arg1(), words[1]);
    UT_ASSERT_EQ(c.tls(), uint64_t(DATA + 0x100));
    UT_ASSERT_EQ(c.gs_base, uint64_t(DATA + 0x108));
    // The kernel's GS base, the per-CPU block, is back; FS base keeps the user's (the kernel
    // never addresses through %fs), so the next trip writes no MSR.
    (void)kfs;
    UT_ASSERT_EQ(kcpu::rdmsr(MSR_FS_BASE), uint64_t(DATA + 0x100));
    UT_ASSERT_EQ(kcpu::rdmsr(MSR_GS_BASE), reinterpret_cast<uint64_t>(kcpu::percpu::this_block()));
    UT_ASSERT_EQ(kcpu::percpu::this_block()->self_ptr,
                 reinterpret_cast<uint64_t>(kcpu::percpu::this_block()));
    return TestResult::Ok;
  });
}

// The thread-local base is part of a task's context.
UNITTEST(test_task_context_switches_fs_base) {
  const uint64_t kfs = kcpu::rdmsr(MSR_FS_BASE);
  uint64_t seen[2] = {0, 0};
  ktask::TaskRef t = ktask::TaskInner::make(
      [&seen] {
        seen[0] = kcpu::rdmsr(MSR_FS_BASE);
        ktask::api::yield_now();
        seen[1] = kcpu::rdmsr(MSR_FS_BASE);
      },
      "fs-base", 0x10000);
  t->ctx().fs_base = 0x12345000;
  t = ktask::api::spawn_task(std::move(t));
  (void)t->join();
  UT_ASSERT_EQ(seen[0], uint64_t(0x12345000));
  UT_ASSERT_EQ(seen[1], uint64_t(0x12345000));
  UT_ASSERT_EQ(kcpu::rdmsr(MSR_FS_BASE), kfs);
  return TestResult::Ok;
}

// ---- Interrupts ----

// A timer interrupt in user mode comes back as Interrupt after the handler ran.
UNITTEST(test_user_interrupt) {
  return in_test_space([](const AddrSpaceRef&) {
    UserContext c = UserContext::make(uaddr(uprog_spin), STACK_TOP, 0);
    const uint64_t ticks = kruntime::timer_ticks();
    ReturnReason r = c.run();
    UT_ASSERT_REASON(r, Tag::Interrupt);
    UT_ASSERT(c.tf.vector >= 32);
    UT_ASSERT_EQ(c.tf.ip(), uint64_t(uaddr(uprog_spin)));
    UT_ASSERT(kruntime::timer_ticks() > ticks);
    UT_ASSERT(kcpu::irqs_enabled());
    c.tf.set_ip(uaddr(uprog_ud2));
    r = run_skip_irq(c);
    UT_ASSERT_REASON(r, Tag::Exception);
    return TestResult::Ok;
  });
}

// ---- Benchmark ----

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "kcpu::userspace::bench"

// The round trip of a system call whose handler returns at once: SYSCALL, the trip back
// out of run, run again, SYSRET.
UNITTEST(bench_null_syscall_round_trip) {
  return in_test_space([](const AddrSpaceRef&) {
    constexpr uint64_t N = 20000;
    UserContext c = UserContext::make(uaddr(uprog_null_loop), STACK_TOP, N);
    uint64_t calls = 0, irqs = 0, t0 = 0, t1 = 0;
    for (;;) {
      ReturnReason r = c.run();
      if (r.tag() == Tag::Interrupt) {
        ++irqs;
        continue;
      }
      UT_ASSERT_REASON(r, Tag::Syscall);
      if (c.tf.sysno() == 60) {
        t1 = kcpu::rdtsc();
        break;
      }
      UT_ASSERT_EQ(c.tf.sysno(), uint64_t(0x3ff));
      if (++calls == 1) t0 = kcpu::rdtsc();  // the first call is the warm-up
      c.tf.set_retval(0);
    }
    UT_ASSERT_EQ(calls, N);
    (void)klogger::print_fmt(
        "userspace bench: null system call round trip (SYSCALL, return from run, run, "
        "SYSRET): {} cycles ({} interrupts)\n",
        (t1 - t0) / N, irqs);
    return TestResult::Ok;
  });
}
