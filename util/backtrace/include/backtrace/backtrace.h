// Kernel back traces: frame-pointer unwinding and printing with function names, files
// and lines read from the kernel image's own DWARF sections.
//
//   backtrace::init({_stext, _etext}, {boot_stack, UINTPTR_MAX});   // once, at start-up
//   auto bt = backtrace::Backtrace::capture();
//   klogger::print_fmt("{}\n", bt);   // "Backtrace:\n   0: kmain()\n            at ..."
//
// Unwinding follows the chain of frame records (saved frame pointer at the frame
// pointer, return address 8 bytes above it). Every frame pointer is checked before it
// is read: within the configured range *and* within the stack the walk runs on, as the
// kernel reports it through __Backtrace_current_stack_bounds, so a corrupt chain ends
// the walk instead of faulting inside a panic report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backtrace/dwarf.h"
#include "lib/fmt.h"
#include "lib/once.h"
#include "lib/slice.h"
#include "lib/vec.h"

extern "C" {
// The bounds [*lo, *hi) of the stack the caller runs on: the boot stack during start-up,
// the current task's kernel stack afterwards. Returns false when they are not known
// (the configured frame-pointer range alone then limits the walk).
bool __Backtrace_current_stack_bounds(uintptr_t* lo, uintptr_t* hi);
}

namespace backtrace {

// [start, end)
struct AddrRange {
  uintptr_t start;
  uintptr_t end;
  constexpr bool contains(uintptr_t a) const { return start <= a && a < end; }
};

struct BacktraceConfig {
  AddrRange ip_range;     // kernel code
  AddrRange fp_range;     // acceptable frame-pointer addresses
  size_t max_depth;       // most frames recorded
  size_t max_stack_size;  // largest distance between two consecutive frame pointers

  bool validate_fp(uintptr_t fp) const { return fp_range.contains(fp); }
  bool validate_ip(uintptr_t ip) const { return ip_range.contains(ip); }
};

inline constexpr size_t kMaxDepth = 32;
inline constexpr size_t kMaxStackSize = 0x800000;

// Set once by `init`; nothing is captured before.
extern lib::Once<BacktraceConfig> CONFIG;

struct Frame {
  uintptr_t fp;  // frame pointer of the caller's frame
  uintptr_t ip;  // return address into the caller
  bool operator==(const Frame&) const = default;
  // "fp=0x..., ip=0x..." with 16 hexadecimal digits each.
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

enum class InvalidReason : uint8_t { Null = 0, Misaligned = 1, InvalidMemory = 2, Cycle = 3 };
lib::fmt::Result fmt_debug(const InvalidReason& r, lib::fmt::Formatter& f);

struct BacktraceError {
  enum class Kind : uint8_t {
    NotInitialized = 0,
    InvalidFramePointer = 1,
    OutOfRange = 2,
    StackTooLarge = 3,
    UnsupportedArchitecture = 4,
    DwarfUnavailable = 5,
  };
  Kind kind;
  uintptr_t fp = 0;
  InvalidReason reason = InvalidReason::Null;  // InvalidFramePointer
  AddrRange range{0, 0};                       // OutOfRange
  uintptr_t prev_fp = 0;                       // StackTooLarge
  size_t size = 0;                             // StackTooLarge

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

// The frames of the chain starting at frame pointer `fp`, innermost first.
lib::Vec<Frame> unwind_stack(uintptr_t fp);

class Backtrace {
 public:
  explicit Backtrace(lib::Vec<Frame> frames) : frames_(static_cast<lib::Vec<Frame>&&>(frames)) {}

  // The chain of the caller: the first frame returns into the function that called
  // `capture`.
  [[gnu::noinline]] static Backtrace capture();
  // For an interrupted context: the trapped frame pointer and instruction pointer, and a
  // return-address register value (0 on x86). Always holds at least the trap frame.
  static Backtrace capture_trap(uintptr_t fp, uintptr_t ip, uintptr_t ra);

  lib::Slice<const Frame> frames() const { return frames_.as_slice(); }

  // "Backtrace:\n" followed by the frames (fmt_frames).
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;

 private:
  lib::Vec<Frame> frames_;
};

// Prints one or two lines per function frame (inlined functions numbered separately):
//    "   0: name\n            at file:line:column with fp=..., ip=...\n"
lib::fmt::Result fmt_frames(lib::fmt::Formatter& f, lib::Slice<const Frame> frames);

// Sets the configuration once (later calls change nothing) and builds the symbolisation
// context from the kernel's debug sections.
void init(AddrRange ip_range, AddrRange fp_range);

namespace detail {
// The unwinder proper, with an explicit configuration.
lib::Vec<Frame> unwind_with(const BacktraceConfig& cfg, uintptr_t fp);
// `init` with given debug sections (the kernel passes its own).
void init_with_sections(AddrRange ip_range, AddrRange fp_range, const dwarf::Sections& s);
// The kernel image's debug sections, between their linker symbols.
dwarf::Sections kernel_debug_sections();
}  // namespace detail

}  // namespace backtrace
