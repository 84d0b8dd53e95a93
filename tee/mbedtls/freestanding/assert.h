/* The library's internal consistency checks compile away, as with NDEBUG. */
#ifndef TALVEX_MBEDTLS_ASSERT_H
#define TALVEX_MBEDTLS_ASSERT_H
#define assert(x) ((void)0)
#ifndef __cplusplus
#define static_assert _Static_assert
#endif
#endif
