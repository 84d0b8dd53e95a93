/*
 * Walks the chain of saved frame pointers on a kernel stack and prints the return addresses as
 * functions, files and lines from the debug sections. Start-up stores the address ranges in
 * CONFIG, then builds a DWARF context on the heap and publishes it through CONTEXT. Capturing
 * needs CONFIG alone: the range is narrowed to the current stack and the frame records are read
 * into a vector. Symbol lookup and demangling wait until the trace is printed, which needs CONTEXT
 * too. Without CONFIG a walk gives no frames; without CONTEXT a fixed sentence is printed in their
 * place.
 */
#include "backtrace/backtrace.h"

#include <new>
#include <utility>

#include "backtrace/demangle.h"
#include "backtrace/dwarf.h"
#include "klogger/klogger.h"
#include "lib/alloc.h"
#include "lib/str.h"
#include "lib/string.h"

namespace backtrace {

constinit lib::Once<BacktraceConfig> CONFIG;

namespace {

// Run-once flag of the DWARF set-up, and its result (heap-allocated so that the global
// stays trivially destructible; it lives as long as the kernel).
constinit lib::Once<> INIT_ONCE;
// Stays unset when the set-up fails, which context() turns into a null pointer.
constinit lib::Once<const dwarf::Context*> CONTEXT;

const dwarf::Context* context() {
  auto c = CONTEXT.get();
  return c ? *c : nullptr;
}

void setup_dwarf(const dwarf::Sections& sections) {
  auto r = dwarf::Context::create(sections);
  if (r.is_err()) {
    KLOG_ERROR("backtrace::dwarf", "Failed to initialize DWARF symbolication context: {}",
               r.error());
    return;
  }
  void* mem = lib::try_alloc(sizeof(dwarf::Context), alignof(dwarf::Context));
  if (!mem) {
    KLOG_ERROR("backtrace::dwarf",
               "Failed to initialize DWARF symbolication context: out of memory");
    return;
  }
  // The context is moved into its final place before CONTEXT is set, so a reader that finds the
  // pointer finds a finished object.
  auto* ctx = ::new (mem) dwarf::Context(std::move(r).value());
  CONTEXT.call_once([&] { return static_cast<const dwarf::Context*>(ctx); });
  KLOG_INFO("backtrace::dwarf", "DWARF symbolication context initialized ({} units)",
            ctx->unit_count());
}

// The frame-pointer range of a walk: the configured range, narrowed to the stack the
// caller runs on when the kernel knows it.
BacktraceConfig effective_config(const BacktraceConfig& cfg) {
  // Works on a copy, so the narrowing holds for this walk and CONFIG keeps the range given at
  // start-up.
  BacktraceConfig c = cfg;
  uintptr_t lo, hi;
  if (__Backtrace_current_stack_bounds(&lo, &hi) && lo < hi) {
    // The result is the intersection: a configured [0x1000, 0x9000) and a stack [0x4000, 0x6000)
    // give [0x4000, 0x6000).
    if (lo > c.fp_range.start) c.fp_range.start = lo;
    if (hi < c.fp_range.end) c.fp_range.end = hi;
  }
  return c;
}

// Text with invalid UTF-8 sequences replaced by U+FFFD.
lib::String lossy_utf8(lib::StrView s) {
  lib::String out;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = lib::StrView::decode(s, i);
    out.push_char(c);
    i += n;
  }
  return out;
}

}  // namespace

lib::fmt::Result Frame::fmt_display(lib::fmt::Formatter& f) const {
  // The width 18 counts the "0x", which leaves 16 digits.
  return f.write_fmt("fp={:#018x}, ip={:#018x}", fp, ip);
}

lib::fmt::Result fmt_debug(const InvalidReason& r, lib::fmt::Formatter& f) {
  switch (r) {
    case InvalidReason::Null:
      return f.write_str("Null");
    case InvalidReason::Misaligned:
      return f.write_str("Misaligned");
    case InvalidReason::InvalidMemory:
      return f.write_str("InvalidMemory");
    case InvalidReason::Cycle:
      return f.write_str("Cycle");
  }
  return lib::Ok();
}

lib::fmt::Result BacktraceError::fmt_display(lib::fmt::Formatter& f) const {
  switch (kind) {
    case Kind::NotInitialized:
      return f.write_str("Backtrace not initialized. Call backtrace::init() first.");
    case Kind::InvalidFramePointer:
      return f.write_fmt("Invalid frame pointer {:#x}: {:?}", fp, reason);
    case Kind::OutOfRange:
      return f.write_fmt("Frame pointer {:#x} out of range [{:#x}, {:#x})", fp, range.start,
                         range.end);
    case Kind::StackTooLarge:
      return f.write_fmt("Stack too large: {:#x} bytes between {:#x} and {:#x}", size, prev_fp, fp);
    case Kind::UnsupportedArchitecture:
      return f.write_str("Backtrace not supported on this architecture");
    case Kind::DwarfUnavailable:
      return f.write_str("DWARF symbolication not available");
  }
  return lib::Ok();
}

namespace detail {

lib::Vec<Frame> unwind_with(const BacktraceConfig& cfg, uintptr_t fp) {
  lib::Vec<Frame> frames;
  if (!cfg.validate_fp(fp)) {
    BacktraceError e{BacktraceError::Kind::OutOfRange};
    e.fp = fp;
    e.range = cfg.fp_range;
    KLOG_ERROR("backtrace", "Stack unwinding failed: {}", e);
    return frames;
  }
  frames.reserve(cfg.max_depth);
  uintptr_t cur = fp, prev = 0;
  while (frames.size() < cfg.max_depth) {
    // The whole 16-byte record must lie inside the range before it is read.
    if (!cfg.validate_fp(cur) || cur == 0 || cur % 16 != 0) break;
    // Subtracting cannot wrap, because validate_fp has just shown cur < end; cur + 16 could
    // overflow when the range ends at UINTPTR_MAX.
    if (cfg.fp_range.end - cur < 2 * sizeof(uintptr_t)) break;
    const auto* record = reinterpret_cast<const uintptr_t*>(cur);
    uintptr_t next = record[0];
    uintptr_t ip = record[1];
    // A zero in either word marks the outermost record; it is not added as a frame.
    if (next == 0 || ip == 0) break;
    // Two records that point at each other, A -> B -> A, are caught at B, where next equals the
    // previous address A. In the first turn prev is 0, which next cannot be here.
    if (next == prev) {
      KLOG_WARN("backtrace::unwinder", "Detected frame pointer cycle at {:#x}", cur);
      break;
    }
    // Callers lie at higher addresses, so each step must go up. This also guarantees that the loop
    // makes progress.
    if (next <= cur) {
      KLOG_WARN("backtrace::unwinder", "Frame pointer not increasing: {:#x} -> {:#x}", cur, next);
      break;
    }
    uintptr_t limit;
    if (next - cur >= cfg.max_stack_size &&
        !__builtin_add_overflow(cur, cfg.max_stack_size, &limit)) {
      // A jump of 0x800000 bytes or more discards the frames gathered so far as well, so the
      // caller gets an empty vector, not a partial one.
      frames.clear();
      BacktraceError e{BacktraceError::Kind::StackTooLarge};
      e.fp = next;
      e.prev_fp = cur;
      e.size = next - cur;
      KLOG_ERROR("backtrace", "Stack unwinding failed: {}", e);
      return frames;
    }
    frames.push(Frame{next, ip});
    prev = cur;
    cur = next;
  }
  return frames;
}

void init_with_sections(AddrRange ip_range, AddrRange fp_range, const dwarf::Sections& s) {
  CONFIG.call_once([&] { return BacktraceConfig{ip_range, fp_range, kMaxDepth, kMaxStackSize}; });
  // The flag is separate from CONTEXT, so a failed DWARF set-up is not tried again by a later
  // call.
  INIT_ONCE.call_once([&] {
    setup_dwarf(s);
    return lib::OnceUnit{};
  });
}

}  // namespace detail

lib::Vec<Frame> unwind_stack(uintptr_t fp) {
  auto cfg = CONFIG.get();
  if (!cfg) {
    KLOG_ERROR("backtrace", "{}", BacktraceError{BacktraceError::Kind::NotInitialized});
    return {};
  }
  return detail::unwind_with(effective_config(*cfg), fp);
}

Backtrace Backtrace::capture() {
  // The record at this function's own frame holds the return address into the caller, which makes
  // the caller the first frame.
  auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  Backtrace bt(unwind_stack(fp));
  // The walk starts at this frame: it must stay in place (no tail call) while it runs.
  asm volatile("" ::: "memory");
  return bt;
}

Backtrace Backtrace::capture_trap(uintptr_t fp, uintptr_t ip, uintptr_t ra) {
  lib::Vec<Frame> frames = unwind_stack(fp);
  auto cfg = CONFIG.get();
  // If the first return address lies outside kernel code, the value from the return-address
  // register replaces it.
  if (!frames.empty() && cfg && !cfg->validate_ip(frames[0].ip)) frames[0].ip = ra;
  // fmt_frames looks up ip - 1, which is right for return addresses. The trapped address is the
  // instruction itself, so one is added: 0x1000 is stored as 0x1001 and looked up as 0x1000.
  frames.insert(0, Frame{fp, ip + 1});
  return Backtrace(std::move(frames));
}

lib::fmt::Result Backtrace::fmt_display(lib::fmt::Formatter& f) const {
  TRY(f.write_str("Backtrace:\n"));
  return fmt_frames(f, frames());
}

lib::fmt::Result fmt_frames(lib::fmt::Formatter& f, lib::Slice<const Frame> frames) {
  const dwarf::Context* ctx = context();
  if (!ctx) return f.write_str("Backtracing is not initialized.");
  size_t index = 0;
  for (const Frame& frame : frames) {
    // A return address points behind the call and may already belong to the next line or function;
    // one byte less falls inside the call.
    uintptr_t probe = frame.ip ? frame.ip - 1 : 0;
    // One address can give several functions through inlining, each with its own index. An address
    // no function covers prints nothing and uses up no number.
    for (const dwarf::FunctionFrame& fn : ctx->lookup(probe)) {
      lib::String name;
      if (fn.name.empty()) {
        name.push_str("<unknown>");
      } else {
        name = lossy_utf8(fn.name);
        if (dwarf::is_cplusplus(fn.language)) {
          // When demangling fails the raw symbol name stays.
          if (auto d = demangle_cpp(name.as_str())) name = lib::String::from(d->view());
        }
      }
      TRY(f.write_fmt("{:>4}: {}\n", index, name.as_str()));
      if (fn.location) {
        const dwarf::Location& loc = *fn.location;
        TRY(f.write_str("            at "));
        if (loc.file) {
          TRY(f.write_str(loc.file->as_str()));
          if (loc.line) {
            TRY(f.write_fmt(":{}", loc.line));
            if (loc.column) TRY(f.write_fmt(":{}", loc.column));
          }
        } else {
          TRY(f.write_str("??"));
        }
      }
      TRY(f.write_fmt(" with {}\n", frame));
      ++index;
    }
  }
  return lib::Ok();
}

void init(AddrRange ip_range, AddrRange fp_range) {
  detail::init_with_sections(ip_range, fp_range, detail::kernel_debug_sections());
}

}  // namespace backtrace
