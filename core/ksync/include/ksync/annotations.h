// Thread-safety analysis attributes for the sleeping locks, beyond those kspin defines.
#pragma once

#include "kspin/spin.h"

#define KSYNC_ACQUIRE_SHARED(...) __attribute__((acquire_shared_capability(__VA_ARGS__)))
#define KSYNC_RELEASE_SHARED(...) __attribute__((release_shared_capability(__VA_ARGS__)))
#define KSYNC_TRY_ACQUIRE(...) __attribute__((try_acquire_capability(__VA_ARGS__)))
#define KSYNC_TRY_ACQUIRE_SHARED(...) __attribute__((try_acquire_shared_capability(__VA_ARGS__)))
#define KSYNC_REQUIRES_SHARED(...) __attribute__((requires_shared_capability(__VA_ARGS__)))
