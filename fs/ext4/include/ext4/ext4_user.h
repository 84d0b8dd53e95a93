// The small C runtime the ext4 engine is linked against. The kernel's engine binding
// defines these hooks on the kernel heap and logger; host builds link a fake.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Memory aligned to 8 bytes; each block carries a size header so that freeing needs no
// size. A null result means the memory is exhausted.
void* ext4_user_malloc(size_t size);
void* ext4_user_calloc(size_t count, size_t size);
void ext4_user_free(void* ptr);

// The engine's diagnostic print (printf-style). The kernel logs the format string as
// "[ext4] {:?}" without substituting the arguments; returns 0.
int ext4_user_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Damage found on the volume that the engine works around, always reported (the console
// in the kernel): block group `group` failed the check `what` names ("block bitmap
// checksum", ...) and the group leaves allocation.
void ext4_user_bad_group(uint32_t group, const char* what);

}  // extern "C"
