// The Linux x86-64 terminal records, byte for byte as the ioctls copy them: termios
// (36 bytes), termios2 (44 bytes) and winsize (8 bytes), with the queries the line
// discipline asks and the system's default mode record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ksignal/types.h"
#include "lib/option.h"

namespace kapi::terminal {

// Holds the terminal mode and window-size records as plain aggregates that can be copied whole
// between kernel and user memory. Termios carries the flag words and control characters and
// answers the questions asked about a typed byte; Termios2 wraps it, adds two speeds and forwards
// every query. Termio is a narrower view, filled from a Termios and merged back into one. Nothing
// here locks or allocates, so sharing a record between threads is left to its holder.
inline constexpr size_t NCCS = 19;

// Control-character indexes.
enum : size_t {
  VINTR = 0,
  VQUIT = 1,
  VERASE = 2,
  VKILL = 3,
  VEOF = 4,
  // VTIME and VMIN slots hold counts (tenths of a second, bytes), not characters, so is_cc has no
  // meaning for them.
  VTIME = 5,
  VMIN = 6,
  VSWTC = 7,
  VSTART = 8,
  VSTOP = 9,
  VSUSP = 10,
  VEOL = 11,
  VREPRINT = 12,
  VDISCARD = 13,
  VWERASE = 14,
  VLNEXT = 15,
  VEOL2 = 16,
};

// Flag bits.
inline constexpr uint32_t IGNCR = 0x80, ICRNL = 0x100, IXON = 0x400;
inline constexpr uint32_t OPOST = 0x1, ONLCR = 0x4;
// B38400 and CS8 span several bits, which is why has_cflag compares against the whole mask instead
// of testing for nonzero.
inline constexpr uint32_t B38400 = 15, CS8 = 0x30, CREAD = 0x80;
inline constexpr uint32_t ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20,
                          NOFLSH = 0x80, TOSTOP = 0x100, ECHOCTL = 0x200, ECHOKE = 0x800,
                          IEXTEN = 0x8000;

// A control character of value 0 is disabled (Linux's _POSIX_VDISABLE).
inline constexpr uint8_t VDISABLE = 0;

struct Termios {
  uint32_t c_iflag;
  uint32_t c_oflag;
  uint32_t c_cflag;
  uint32_t c_lflag;
  uint8_t c_line;
  uint8_t c_cc[NCCS];

  static constexpr Termios default_record() {
    // The words decode as ICRNL|IXON, OPOST|ONLCR, B38400|CS8|CREAD, and
    // ISIG|ICANON|ECHO|ECHOE|ECHOK|ECHOCTL|ECHOKE|IEXTEN. The empty braces zero c_cc, so
    // characters not set below, VEOL and VEOL2 among them, start disabled, and VTIME starts at 0.
    Termios t{0x500, 0x5, 0xBF, 0x8A3B, 0, {}};
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1C;
    t.c_cc[VERASE] = 0x7F;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 0x04;
    t.c_cc[VMIN] = 1;
    t.c_cc[VSUSP] = 0x1A;
    t.c_cc[VREPRINT] = 0x12;
    t.c_cc[VDISCARD] = 0x0F;
    t.c_cc[VWERASE] = 0x17;
    t.c_cc[VLNEXT] = 0x16;
    return t;
  }

  // True only when all bits of `f` are set; a mask of 0 is therefore always true.
  constexpr bool has_iflag(uint32_t f) const { return (c_iflag & f) == f; }
  constexpr bool has_oflag(uint32_t f) const { return (c_oflag & f) == f; }
  constexpr bool has_cflag(uint32_t f) const { return (c_cflag & f) == f; }
  constexpr bool has_lflag(uint32_t f) const { return (c_lflag & f) == f; }
  constexpr bool echo() const { return has_lflag(ECHO); }
  constexpr bool canonical() const { return has_lflag(ICANON); }
  constexpr bool contains_iexten() const { return has_lflag(IEXTEN); }
  // Whether `c` is the enabled control character at `index`.
  constexpr bool is_cc(size_t index, uint8_t c) const {
    // The first test keeps a typed NUL from matching a disabled entry, since both are 0. `index`
    // is not checked and must stay below NCCS.
    return c_cc[index] != VDISABLE && c_cc[index] == c;
  }
  constexpr bool is_eol(uint8_t c) const {
    // VEOF is not counted here, so a caller that ends lines on it must test it separately. With
    // the default record only "\n" matches.
    return c == '\n' || is_cc(VEOL, c) || (contains_iexten() && is_cc(VEOL2, c));
  }
  // The signal a typed byte raises: VINTR, VQUIT and VSUSP while ISIG is set.
  lib::Option<ksignal::Signo> signo_for(uint8_t c) const {
    if (!has_lflag(ISIG)) return lib::None;
    // The order decides when one byte is assigned to several entries: VINTR wins over VQUIT, and
    // VQUIT over VSUSP. By default 0x03 gives SIGINT and 0x1A gives SIGTSTP.
    if (is_cc(VINTR, c)) return ksignal::Signo::SIGINT;
    if (is_cc(VQUIT, c)) return ksignal::Signo::SIGQUIT;
    if (is_cc(VSUSP, c)) return ksignal::Signo::SIGTSTP;
    return lib::None;
  }
};

// The Termios comes first, so the leading 36 bytes are a complete termios and the speeds follow at
// offsets 36 and 40.
struct Termios2 {
  Termios termios;
  uint32_t c_ispeed;
  uint32_t c_ospeed;

  static constexpr Termios2 default_record() {
    return Termios2{Termios::default_record(), B38400, B38400};
  }

  constexpr bool has_iflag(uint32_t f) const { return termios.has_iflag(f); }
  constexpr bool has_oflag(uint32_t f) const { return termios.has_oflag(f); }
  constexpr bool has_cflag(uint32_t f) const { return termios.has_cflag(f); }
  constexpr bool has_lflag(uint32_t f) const { return termios.has_lflag(f); }
  constexpr bool echo() const { return termios.echo(); }
  constexpr bool canonical() const { return termios.canonical(); }
  constexpr bool contains_iexten() const { return termios.contains_iexten(); }
  constexpr bool is_cc(size_t index, uint8_t c) const { return termios.is_cc(index, c); }
  constexpr bool is_eol(uint8_t c) const { return termios.is_eol(c); }
  constexpr uint8_t cc(size_t index) const { return termios.c_cc[index]; }
  lib::Option<ksignal::Signo> signo_for(uint8_t c) const { return termios.signo_for(c); }
};

// The old System V record of TCGETA and TCSETA*: 16-bit flags and the first NCC control
// characters. A set replaces the low 16 bits of each flag word and those characters only.
inline constexpr size_t NCC = 8;
struct Termio {
  uint16_t c_iflag;
  uint16_t c_oflag;
  uint16_t c_cflag;
  uint16_t c_lflag;
  uint8_t c_line;
  uint8_t c_cc[NCC];

  static Termio from(const Termios& t) {
    // The casts drop the upper 16 bits of each word; the default c_lflag 0x8A3B fits and survives
    // whole.
    Termio o{uint16_t(t.c_iflag),
             uint16_t(t.c_oflag),
             uint16_t(t.c_cflag),
             uint16_t(t.c_lflag),
             t.c_line,
             {}};
    // Copies indexes 0 to 7, VINTR through VSWTC; VSUSP at 10 and the later ones have no place in
    // this record.
    for (size_t i = 0; i < NCC; ++i) o.c_cc[i] = t.c_cc[i];
    return o;
  }
  void apply_to(Termios& t) const {
    // Keeps the high half and replaces the low one: 0x00010500 with a c_iflag of 0x0100 becomes
    // 0x00010100. Because the merge reads the old value, `t` must already hold the current record.
    t.c_iflag = (t.c_iflag & 0xffff0000u) | c_iflag;
    t.c_oflag = (t.c_oflag & 0xffff0000u) | c_oflag;
    t.c_cflag = (t.c_cflag & 0xffff0000u) | c_cflag;
    t.c_lflag = (t.c_lflag & 0xffff0000u) | c_lflag;
    t.c_line = c_line;
    for (size_t i = 0; i < NCC; ++i) t.c_cc[i] = c_cc[i];
  }
};

struct WindowSize {
  uint16_t ws_row;
  uint16_t ws_col;
  uint16_t ws_xpixel;
  uint16_t ws_ypixel;

  static constexpr WindowSize default_size() { return WindowSize{28, 110, 0, 0}; }
  // Compares all four fields, so a change in pixel size alone makes two sizes differ.
  constexpr bool operator==(const WindowSize&) const = default;
};

// 16 bytes of flags, one of c_line and 19 characters make 36 with no padding; a change to NCCS or
// a field breaks the build here.
static_assert(sizeof(Termios) == 36 && alignof(Termios) == 4);
static_assert(sizeof(Termios2) == 44 && alignof(Termios2) == 4);
static_assert(sizeof(WindowSize) == 8 && alignof(WindowSize) == 2);
// The fields take 17 bytes, rounded up to 18 by the 2-byte alignment.
static_assert(sizeof(Termio) == 18 && alignof(Termio) == 2);

// The terminal ioctls.
inline constexpr uint32_t TCGETS = 0x5401, TCSETS = 0x5402, TCSETSW = 0x5403, TCSETSF = 0x5404,
                          TCGETA = 0x5405, TCSETA = 0x5406, TCSETAW = 0x5407, TCSETAF = 0x5408,
                          TIOCSCTTY = 0x540E, TIOCGPGRP = 0x540F, TIOCSPGRP = 0x5410,
                          TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414, TIOCNOTTY = 0x5422,
                          TIOCGSID = 0x5429, TCGETS2 = 0x802c542a, TCSETS2 = 0x402c542b,
                          TCSETSW2 = 0x402c542c, TCSETSF2 = 0x402c542d, TIOCGPTN = 0x80045430,
                          TIOCSPTLCK = 0x40045431, TCSBRK = 0x5409, TCSBRKP = 0x5425;

}  // namespace kapi::terminal
