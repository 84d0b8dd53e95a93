/*
 * Checks the parts of trap handling that can run in an ordinary process: page-fault code decoding,
 * the exception table, the handler lists, the frame's layout and the encoding of GDT, TSS and IDT
 * entries. No descriptor table is loaded; the tests build tables and gates as plain values and
 * compare their bits. The logger's hooks are defined here and append to one shared string, which
 * the handler-list fixture clears before each of its tests so that warnings can be checked. The
 * panics of a full GDT are checked as death tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kcpu/ctx.h"
#include "kcpu/ex_table.h"
#include "kcpu/excp.h"
#include "kcpu/gdt.h"
#include "kcpu/idt.h"
#include "kcpu/percpu.h"

namespace {
// All logger output ends up here, so a test can look for a warning or for its absence.
std::string g_log;
}  // namespace

extern "C" {
// Stand in for the kernel's side of the logger. Processor 0 and time zero are constant, which
// keeps the output the same from run to run.
bool __LoggerAdapter_cpu_id(size_t* id) {
  *id = 0;
  return true;
}
// False means that there is no task id to report.
bool __LoggerAdapter_task_id(uint64_t*) { return false; }
void __LoggerAdapter_now(uint64_t* secs, uint32_t* nanos) {
  *secs = 0;
  *nanos = 0;
}
void __LoggerAdapter_write_str(const char* s, size_t len) { g_log.append(s, len); }
// Nothing has to be held off in a test process, so the preemption hooks do nothing.
void __KernelGuardIf_disable_preempt() {}
void __KernelGuardIf_enable_preempt() {}
}

namespace {

using kcpu::x86_64::excp::err_code_to_flags;
using page_table::PagingFlags;

TEST(ErrCodeToFlags, AccessKinds) {
  // Bit 1 chooses WRITE in place of READ, while bits 2 and 4 add USER and EXECUTE. So 0x6 gives W
  // | U without R, and 0x15 (present, user, fetch) gives R | U | X.
  const PagingFlags R = PagingFlags::READ, W = PagingFlags::WRITE, U = PagingFlags::USER,
                    X = PagingFlags::EXECUTE;
  struct Case {
    uint64_t code;
    PagingFlags want;
  } cases[] = {
      {0x0, R},           // kernel read of a missing page
      {0x1, R},           // present bit is ignored
      {0x2, W},           // write
      {0x3, W},           // write to a present page
      {0x4, R | U},       // user read
      {0x6, W | U},       // user write
      {0x7, W | U},       //
      {0x10, R | X},      // instruction fetch
      {0x15, R | U | X},  // user fetch from a present page
      {0x12, W | X},      // write and fetch bits both set: both reported
      {0x100, R},         // bits the processor does not define are ignored
      {0x40000000, R},    //
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = err_code_to_flags(cases[i].code);
    ASSERT_TRUE(r.is_ok()) << std::hex << cases[i].code;
    EXPECT_EQ(r.unwrap().bits(), cases[i].want.bits()) << std::hex << cases[i].code;
  }
}

// One rejected bit is enough, whatever else is set: 0x1F is the five ordinary codes' bits 0, 1, 2
// and 4 together with the reserved-bit flag 0x8.
TEST(ErrCodeToFlags, RejectedCodesComeBackUnchanged) {
  // Reserved-bit violation, protection key, shadow stack, bit 7, SGX, RMP; alone and
  // combined with ordinary bits.
  for (uint64_t code : {0x8ull, 0x9ull, 0x20ull, 0x40ull, 0x80ull, 0x8000ull, 0x80000000ull,
                        0x80000007ull, 0x1Full}) {
    auto r = err_code_to_flags(code);
    ASSERT_TRUE(r.is_err()) << std::hex << code;
    // The error carries the whole code, not just the offending bit, so that a report can print
    // what the processor pushed.
    EXPECT_EQ(r.unwrap_err(), code);
  }
}

TEST(Mnemonics, NamedAndUnnamedVectors) {
  using kcpu::x86_64::excp::mnemonic;
  // The name is a pointer with a length, so the string is built from both and does not count on a
  // terminating NUL.
  EXPECT_EQ(std::string(mnemonic(0).data(), mnemonic(0).size()), "#DE");
  EXPECT_EQ(std::string(mnemonic(2).data(), mnemonic(2).size()), "NMI");
  EXPECT_EQ(std::string(mnemonic(8).data(), mnemonic(8).size()), "#DF");
  EXPECT_EQ(std::string(mnemonic(14).data(), mnemonic(14).size()), "#PF");
  EXPECT_EQ(std::string(mnemonic(20).data(), mnemonic(20).size()), "#VE");
  // Vectors without a name give an empty view. 32 is the first one past the exceptions and has to
  // be handled the same way.
  for (uint64_t v : {9u, 15u, 21u, 29u, 31u, 32u}) EXPECT_TRUE(mnemonic(v).empty()) << v;
}

using kcpu::userspace_common::ExceptionTableEntry;
using kcpu::userspace_common::search_exception_table;
using kcpu::userspace_common::sort_exception_table;

TEST(ExceptionTable, SortedThenSearchedByExactAddress) {
  // Deliberately out of order, and each fix-up has a different distance from its address (2, 3, 4,
  // 1, 5), so a sort that moved only the keys would be noticed.
  std::vector<ExceptionTableEntry> t = {
      {0x5000, 0x5002}, {0x1000, 0x1003}, {0x9000, 0x9004}, {0x3000, 0x3001}, {0x7000, 0x7005}};
  sort_exception_table({t.data(), t.size()});
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].from, t[i].from);
  // Each entry keeps its own fix-up after sorting.
  for (auto [from, to] : std::vector<std::pair<uintptr_t, uintptr_t>>{{0x1000, 0x1003},
                                                                      {0x3000, 0x3001},
                                                                      {0x5000, 0x5002},
                                                                      {0x7000, 0x7005},
                                                                      {0x9000, 0x9004}}) {
    auto r = search_exception_table({t.data(), t.size()}, from);
    ASSERT_TRUE(r.is_some()) << std::hex << from;
    EXPECT_EQ(*r, to);
  }
  // Only the exact instruction address matches: neighbours, the gaps and the ends do not.
  for (uintptr_t ip : {0x0ul, 0xFFFul, 0x1001ul, 0x4000ul, 0x8FFFul, 0x9001ul, ~0ul})
    EXPECT_TRUE(search_exception_table({t.data(), t.size()}, ip).is_none()) << std::hex << ip;
}

TEST(ExceptionTable, EmptyAndSingleEntry) {
  // An empty table has no entry to look at and must answer none.
  EXPECT_TRUE(search_exception_table({}, 0x1000).is_none());
  ExceptionTableEntry one[] = {{0x1000, 0x1002}};
  sort_exception_table(one);
  EXPECT_EQ(*search_exception_table(one, 0x1000), 0x1002u);
  // 0x1002 is the entry's fix-up address; only the faulting address is a key.
  EXPECT_TRUE(search_exception_table(one, 0x1002).is_none());
}

// ---- Handler lists ----

int g_calls[3];
// Accepts only 0x24, so a test can see both answers come back through the list.
bool first(size_t v) {
  g_calls[0]++;
  return v == 0x24;
}
// Accepts everything: were it called by mistake, the list's result would change as well as the
// count.
bool second(size_t) {
  g_calls[1]++;
  return true;
}

class HandlerListTest : public ::testing::Test {
 protected:
  // The logger is set up once for the whole suite; the tests share it.
  static void SetUpTestSuite() { klogger::init_klogger(); }
  // The log and the counters are globals, so each test has to start by clearing what the one
  // before it left.
  void SetUp() override {
    g_log.clear();
    g_calls[0] = g_calls[1] = 0;
  }
};

TEST_F(HandlerListTest, EmptyListWarnsAndIsUnhandled) {
  kcpu::excp::HandlerList<kcpu::excp::IrqHandler> list{"IRQ", {}};
  // With nobody to call, the answer is false, and the warning names both the caller's target and
  // the list.
  EXPECT_FALSE(list.call("kcpu::x86_64::excp", size_t(0x20)));
  EXPECT_NE(g_log.find("kcpu::x86_64::excp"), std::string::npos) << g_log;
  EXPECT_NE(g_log.find("No registered handler for trap IRQ"), std::string::npos) << g_log;
}

TEST_F(HandlerListTest, SingleMemberIsCalledWithoutWarning) {
  const kcpu::excp::IrqHandler one[] = {first};
  kcpu::excp::HandlerList<kcpu::excp::IrqHandler> list{"IRQ", one};
  EXPECT_TRUE(list.call("t", size_t(0x24)));
  EXPECT_FALSE(list.call("t", size_t(0x25)));  // the member's own answer comes back
  // Both calls reached the handler; its refusal of 0x25 is an answer, not a missing handler, and
  // so logs nothing.
  EXPECT_EQ(g_calls[0], 2);
  EXPECT_EQ(g_log, "");
}

TEST_F(HandlerListTest, SeveralMembersWarnAndOnlyTheFirstRuns) {
  const kcpu::excp::IrqHandler two[] = {first, second};
  kcpu::excp::HandlerList<kcpu::excp::IrqHandler> list{"PAGE_FAULT", two};
  // first refuses 1 and second would accept it, so false shows that the list does not go on to the
  // next member after a refusal.
  EXPECT_FALSE(list.call("kcpu::x86_64::userspace", size_t(1)));
  EXPECT_EQ(g_calls[0], 1);
  EXPECT_EQ(g_calls[1], 0);
  EXPECT_NE(g_log.find("kcpu::x86_64::userspace"), std::string::npos) << g_log;
  EXPECT_NE(g_log.find("Multiple handlers for trap PAGE_FAULT are not currently supported"),
            std::string::npos)
      << g_log;
}

// ---- Frame ----

TEST(ExceptionContext, DebugFormListsEveryFieldInFrameOrderInHex) {
  kcpu::x86_64::ctx::ExceptionContext tf{};
  // The frame is 22 consecutive 64-bit words. Word i gets 0x100 + i, so a field that is misplaced
  // or printed out of order shows the wrong number: rip is word 17 and must print as 0x111.
  uint64_t* words = reinterpret_cast<uint64_t*>(&tf);
  for (size_t i = 0; i < 22; ++i) words[i] = 0x100 + i;
  lib::String s = lib::format("{:#x?}", tf);
  const char* names[] = {"rax",        "rcx", "rdx", "rbx",    "rbp", "rsi", "rdi", "r8",
                         "r9",         "r10", "r11", "r12",    "r13", "r14", "r15", "vector",
                         "error_code", "rip", "cs",  "rflags", "rsp", "ss"};
  std::string want = "ExceptionContext {\n";
  for (size_t i = 0; i < 22; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "    %s: 0x%zx,\n", names[i], size_t(0x100 + i));
    want += line;
  }
  want += "}";
  EXPECT_EQ(std::string(s.as_str().data(), s.as_str().size()), want);
}

TEST(ExceptionContext, SyscallAccessors) {
  kcpu::x86_64::ctx::ExceptionContext tf{};
  tf.rax = 60;
  // The fourth argument is in r10, not rcx, because SYSCALL overwrites rcx with the return
  // address.
  tf.rdi = 1, tf.rsi = 2, tf.rdx = 3, tf.r10 = 4, tf.r8 = 5, tf.r9 = 6;
  EXPECT_EQ(tf.sysno(), 60u);
  // Each argument gets its own decimal digit: 1 + 20 + 300 + 4000 + 50000 + 600000 = 654321. Two
  // swapped registers would swap two digits.
  EXPECT_EQ(tf.arg0() + tf.arg1() * 10 + tf.arg2() * 100 + tf.arg3() * 1000 + tf.arg4() * 10000 +
                tf.arg5() * 100000,
            654321u);
  // The result replaces the system call number in rax; a negative error is stored in two's
  // complement.
  tf.set_retval(uint64_t(-2));
  EXPECT_EQ(tf.rax, uint64_t(-2));
  // The zeroed frame has cs 0, which is privilege level 0. The low two bits of 0x23 are 3, user
  // mode.
  EXPECT_FALSE(tf.is_user());
  tf.cs = 0x23;
  EXPECT_TRUE(tf.is_user());
}

// ---- Descriptor tables ----

TEST(Gdt, SlotsGiveTheSelectorsSyscallNeeds) {
  using namespace kcpu::x86_64::gdt;
  // The order of the appends fixes the selectors. Slot 0 is the null descriptor, so kernel code
  // gets 0x08, kernel data 0x10, user data 0x1b, user code 0x23 and the TSS 0x28. The TSS takes
  // two slots, which makes the length 7.
  Gdt g = new_gdt();
  EXPECT_EQ(g.append(KERNEL_CODE64), KERNEL_CODE_SELECTOR);
  EXPECT_EQ(g.append(KERNEL_DATA), KERNEL_DATA_SELECTOR);
  EXPECT_EQ(g.append(USER_DATA), USER_DATA_SELECTOR);
  EXPECT_EQ(g.append(USER_CODE64), USER_CODE_SELECTOR);
  EXPECT_EQ(g.append_system(tss_descriptor(0xffff800001234560, 103)), TSS_SELECTOR);
  EXPECT_EQ(g.len, 7u);
  // STAR's SYSRET base 0x13: SS = base + 8, CS = base + 16.
  EXPECT_EQ(0x13 + 8, USER_DATA_SELECTOR);
  EXPECT_EQ(0x13 + 16, USER_CODE_SELECTOR);
}

TEST(Gdt, TssDescriptorEncoding) {
  using namespace kcpu::x86_64::gdt;
  const auto d = tss_descriptor(0xffff800012345678, 103);
  // limit 103, base bits 0..23 at 16, type 9 (available 64-bit TSS), present,
  // base bits 24..31 at 56; the high half holds base bits 32..63.
  EXPECT_EQ(d.low, 0x1200893456780067ull);
  EXPECT_EQ(d.high, 0xffff8000ull);
}

TEST(GdtDeathTest, FullTablePanics) {
  using namespace kcpu::x86_64::gdt;
  Gdt g = new_gdt();
  // With the null descriptor this makes six of the eight slots used.
  for (int i = 0; i < 5; ++i) g.append(KERNEL_DATA);
  Gdt exact = g;  // two slots left: the system descriptor just fits
  EXPECT_EQ(exact.append_system(tss_descriptor(0, 103)), 6 << 3);
  EXPECT_EQ(exact.len, 8u);
  g.append(KERNEL_DATA);  // one slot left
  // The death test runs its statement in a child process, so g still has its free slot for the
  // append below.
  EXPECT_DEATH(g.append_system(tss_descriptor(0, 103)),
               "GDT requires two free spaces to hold a SystemSegment");
  // An ordinary descriptor needs only one slot and still fits in the last one, slot 7.
  EXPECT_EQ(g.append(KERNEL_DATA), 7 << 3);
  EXPECT_DEATH(g.append(KERNEL_DATA), "GDT full");
}

TEST(Gdt, CanonicalAddresses) {
  using kcpu::x86_64::gdt::is_canonical;
  EXPECT_TRUE(is_canonical(0x00007fffffffffff));
  EXPECT_TRUE(is_canonical(0xffff800000000000));
  // Bits 48 to 63 must repeat bit 47. Here bit 47 is set and they are clear; in the next address
  // only bits 48 to 51 are wrong.
  EXPECT_FALSE(is_canonical(0x0000800000000000));
  EXPECT_FALSE(is_canonical(0xfff0800000000000));
}

TEST(Idt, GatePrivilegeAndDoubleFaultStack) {
  using namespace kcpu::x86_64::idt;
  // The three parts of this address differ (0x1230, 0x0150, 0xffff8000), so swapped offset fields
  // would not rebuild it.
  const uint64_t h = 0xffff800001501230;
  for (unsigned v = 0; v < 256; ++v) {
    const IdtEntry e = make_gate(v, h, 0x08, 1);
    const uint64_t target =
        e.offset_low | (uint64_t(e.offset_mid) << 16) | (uint64_t(e.offset_high) << 32);
    ASSERT_EQ(target, h) << v;
    ASSERT_EQ(e.selector, 0x08) << v;
    // 0x8E00 is a present 64-bit interrupt gate of privilege level 0. 0xEE00 raises the level to
    // 3, which lets user mode execute INT3 and INT 0x80; INT to another gate gives it a
    // general-protection fault.
    uint16_t want = (v == 3 || v == 0x80) ? 0xEE00 : 0x8E00;
    if (v == 8) want |= 1;  // IST1
    ASSERT_EQ(e.options, want) << v;
  }
}

TEST(PerCpu, TemplateBlock) {
  const kcpu::percpu::PerCpuBlock b = kcpu::percpu::new_block();
  // The null descriptor already counts, so the first append goes to slot 1.
  EXPECT_EQ(b.gdt.len, 1u);
  EXPECT_EQ(b.gdt.table[0], 0u);
  // 104 is the size of the TSS and lies past its limit of 103, which tells the processor that
  // there is no I/O permission bitmap.
  EXPECT_EQ(b.tss.iomap_base, 104);
  EXPECT_EQ(b.next_deadline, 0u);
  EXPECT_EQ(b.active_exception_context_ptr, 0u);
}

}  // namespace
