// The kernel's memory functions under other names (kmem_memcpy, ...), so host tests can
// call them next to the host's own.
#define KALLOC_MEM_FN(name) kmem_##name
#include "../src/mem.cc"
