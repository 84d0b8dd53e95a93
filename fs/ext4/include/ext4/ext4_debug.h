// Engine diagnostics: each module prints only when its bit in the debug mask is set.
// The mask starts at 0, so nothing is printed unless a caller enables a module.
#pragma once

#include <cstdint>

#include "ext4/ext4_user.h"

#define DEBUG_BALLOC (1u << 0)
#define DEBUG_BCACHE (1u << 1)
#define DEBUG_BLOCK_GROUP (1u << 2)
#define DEBUG_BLOCKDEV (1u << 3)
#define DEBUG_DIR_IDX (1u << 4)
#define DEBUG_DIR (1u << 5)
#define DEBUG_EXTENT (1u << 6)
#define DEBUG_FS (1u << 7)
#define DEBUG_HASH (1u << 8)
#define DEBUG_IALLOC (1u << 9)
#define DEBUG_INODE (1u << 10)
#define DEBUG_SUPER (1u << 11)
#define DEBUG_NOPREFIX (1u << 31)
#define DEBUG_ALL (0xFFFFFFFFu)

#define DBG_NONE ""
#define DBG_INFO "[info]  "
#define DBG_WARN "[warn]  "
#define DBG_ERROR "[error] "

void ext4_dmask_set(uint32_t m);
void ext4_dmask_clr(uint32_t m);
uint32_t ext4_dmask_get();
// The module prefix ("ext4_bcache: ") of one debug bit.
const char* ext4_dmask_id2str(uint32_t m);

#define ext4_dbg(m, ...)                              \
  do {                                                \
    if ((m)&ext4_dmask_get()) {                       \
      if (!((m)&DEBUG_NOPREFIX)) {                    \
        ext4_user_printf("%s", ext4_dmask_id2str(m)); \
        ext4_user_printf("l: %d   ", __LINE__);       \
      }                                               \
      ext4_user_printf(__VA_ARGS__);                  \
    }                                                 \
  } while (0)

// Programming errors (a missing argument, releasing a block nobody holds): printed
// always, then the processor traps (a kernel panic through the fault handler).
[[noreturn]] void ext4_assert_fail(const char* expr, const char* file, int line);
#define ext4_assert(e) ((e) ? (void)0 : ext4_assert_fail(#e, __FILE__, __LINE__))
